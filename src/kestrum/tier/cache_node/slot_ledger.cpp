// The victim choice ("the duel"), under one lock hold:
//  - a non-empty window gives up its oldest entry W. Without main entries W is the victim.
//    Otherwise W duels the oldest main entry M on their sketch estimates: W loses ties (the
//    resident stays) and is the victim; a W estimated higher joins main at the newest end and
//    M is the victim instead;
//  - with an empty window the oldest main entry M faces the candidate itself: M is the victim
//    only when the candidate is estimated higher, else M is protected and goes back.

#include "kestrum/tier/cache_node/slot_ledger.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <limits>

#include "kestrum/cache/id_list.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::tier::cache_node {

namespace {

constexpr std::string_view kTarget = "kestrum::tier::cache_node::slot_ledger";
// Added to an object's remaining lifetime when its record is moved to the shared tier;
// ttl_with_grace shows the sum.
constexpr std::uint64_t kDemoteGraceMs = 30000;
// Written as the segment index into a demoted object's record. The shared file is located by the
// storage reference, so the index is just a marker at the top of the range, and a DRAM segment
// must not use it.
constexpr std::uint32_t kSharedFsSegmentIndex = std::numeric_limits<std::uint32_t>::max();
// Upper bound on how many protected main entries one eviction call may pass over before it gives
// up, so a large ledger of popular slots is not rotated from end to end.
constexpr std::uint64_t kMaxProtectedPerRound = 16;
// Counts victims that had to be put back because their metadata could not be read or removed. The
// fourth such victim ends the call, so a store that is down is not asked once per slot.
constexpr int kMaxFailedVictimsPerRound = 4;

// Tests against max - b before adding, because the unsigned sum itself would wrap round. The
// result stays at the maximum instead.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
// Stops at zero. Ages depend on this: a timestamp later than `now` gives age 0 rather than a huge
// unsigned number that would look expired.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// One of the two intrusive lists: its links and its ends.
struct ListFields {
    // Pointers to members select which prev/next pair and which head/tail the helpers work on, so
    // link_tail and unlink serve both lists and an entry can sit on both at once.
    cache::IdListLinks<LedgerEntry> links;
    std::optional<std::uint64_t> LedgerState::*head;
    std::optional<std::uint64_t> LedgerState::*tail;
};
// Recency covers window and main entries alike, oldest at the head. Main has no list of its own;
// oldest_main_id finds its oldest entry by walking this one.
constexpr ListFields kRecency{{&LedgerEntry::lru_prev, &LedgerEntry::lru_next}, &LedgerState::lru_head,
                              &LedgerState::lru_tail};
// Holds just the entries whose in_main is false, again oldest at the head. It lets pop_victim and
// rebalance_window reach the oldest window entry without a walk.
constexpr ListFields kWindow{{&LedgerEntry::window_prev, &LedgerEntry::window_next}, &LedgerState::window_head,
                             &LedgerState::window_tail};

void link_tail(LedgerState& s, const ListFields& f, std::uint64_t id) {
    // An unknown id is ignored. An id already on the list must be unlinked first, as record_touch
    // does, or its neighbours would keep links to the old position.
    if (s.entries.count(id) == 0) return;
    cache::id_list_push_back(s.entries, s.*f.head, s.*f.tail, f.links, id);
}

// Returns whether the entry exists, not whether it was on the list: a main entry gives true for
// the window list although nothing is changed.
bool unlink(LedgerState& s, const ListFields& f, std::uint64_t id) {
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return false;
    // An entry that is not on this list has no links and is not an end of it.
    const auto& e = it->second;
    // The head test covers the list of one, whose entry has neither neighbour but is still head
    // and tail. No tail test is needed, since a tail without a predecessor is also the head.
    if (e.*f.links.prev || e.*f.links.next || s.*f.head == id) {
        cache::id_list_unlink(s.entries, s.*f.head, s.*f.tail, f.links, id);
    }
    return true;
}

// Moves a window entry into main, keeping its place on the recency list.
void promote(LedgerState& s, std::uint64_t id) {
    // Throws when the id is unknown, so callers pass an id they have just found under the same
    // lock.
    auto& e = s.entries.at(id);
    unlink(s, kWindow, id);
    // The flag and the two window counters must change together: detach later looks at in_main to
    // decide whether to subtract the entry from the window. bound_bytes stays, because the slot is
    // still bound.
    e.in_main = true;
    s.window_slots = sat_sub(s.window_slots, 1);
    s.window_bytes = sat_sub(s.window_bytes, e.size);
}

}  // namespace

// The running value is shifted into each step, so the order of the fields matters: exchanging
// offset and size generally gives another hash. Segment index is included because equal offsets
// occur in different segments.
std::size_t SlotKeyHash::operator()(const SlotKey& k) const noexcept {
    std::size_t h = std::hash<std::uint64_t>{}(k.offset);
    h ^= std::hash<std::uint64_t>{}(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::uint32_t>{}(k.segment_index) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// ---- LedgerState ----

LedgerState LedgerState::from_settings() {
    LedgerState s;
    // Basis points, where 10000 is the whole ledger. A larger setting is cut to that, which keeps
    // the target of rebalance_window from exceeding the number of entries.
    s.window_bps = std::min<std::uint64_t>(env::KESTRUM_REMOTE_DRAM_WINDOW_PERCENT_BPS.get(), 10000);
    s.promote_after = std::min<std::uint8_t>(env::KESTRUM_REMOTE_DRAM_WINDOW_PROMOTE_AFTER.get(), 15);
    return s;
}

void LedgerState::attach_tail(std::uint64_t id) { link_tail(*this, kRecency, id); }

// Refuses main entries, so the window list and the window counters keep describing the same set.
void LedgerState::attach_window_tail(std::uint64_t id) {
    auto it = entries.find(id);
    if (it == entries.end() || it->second.in_main) return;
    link_tail(*this, kWindow, id);
}

// The two keep_entry forms take an id off one list but leave the entry, its slot mapping and the
// byte counters alone. They are for moving an entry, and an attach has to follow under the same
// lock.
bool LedgerState::detach_keep_entry(std::uint64_t id) { return unlink(*this, kRecency, id); }
bool LedgerState::detach_window_keep_entry(std::uint64_t id) { return unlink(*this, kWindow, id); }

// Removes an entry from the lists, the slot index and the counters in one go and hands it to the
// caller. After this the ledger no longer knows the range, so the caller must reattach the entry
// or see to the range itself.
std::optional<LedgerEntry> LedgerState::detach(std::uint64_t id) {
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    // Both unlinks come before the erase, because they look the entry up and repair the links of
    // its neighbours.
    unlink(*this, kRecency, id);
    if (!it->second.in_main) unlink(*this, kWindow, id);
    LedgerEntry e = std::move(it->second);
    entries.erase(it);
    auto slot = by_slot.find(e.slot());
    // The mapping is dropped only if it still names this object. track_written_locked may have
    // cleared it already, and a slot that now belongs to another id must keep its mapping.
    if (slot != by_slot.end() && slot->second == id) by_slot.erase(slot);
    bound_bytes = sat_sub(bound_bytes, e.size);
    if (!e.in_main) {
        window_slots = sat_sub(window_slots, 1);
        window_bytes = sat_sub(window_bytes, e.size);
    }
    return e;
}

std::optional<std::pair<std::uint64_t, LedgerEntry>> LedgerState::detach_oldest_window() {
    if (!window_head) return std::nullopt;
    // The id is copied out first, since detach moves window_head on to the next entry.
    const std::uint64_t id = *window_head;
    auto e = detach(id);
    if (!e) return std::nullopt;
    return std::pair{id, std::move(*e)};
}

std::optional<std::uint64_t> LedgerState::oldest_main_id() const {
    // Walks from the oldest end past window entries, so the cost grows with the number of window
    // entries older than the oldest main one. None means that main is empty.
    for (auto cur = lru_head; cur;) {
        const auto& e = entries.at(*cur);
        if (e.in_main) return cur;
        cur = e.lru_next;
    }
    return std::nullopt;
}

// Moves the oldest window entries into main until the window fits its share. Nothing is evicted
// here; an entry changes region and keeps its bytes.
void LedgerState::rebalance_window() {
    // A target of 0, for a share of 0, empties the window: each new entry then goes straight on to
    // main.
    std::uint64_t target = 0;
    if (!entries.empty() && window_bps != 0) {
        const std::uint64_t n = entries.size();
        // Rounds up and keeps at least one slot. With a share of 100 basis points, 250 entries
        // give (25000 + 9999) / 10000 = 3, and 10 entries give (1000 + 9999) / 10000 = 1.
        target = std::max<std::uint64_t>((n * window_bps + 9999) / 10000, 1);
    }
    while (window_slots > target && window_head) promote(*this, *window_head);
}

// Inserts the entry at the newest end, in the region its in_main flag names. It does not
// rebalance, so a caller that adds to the window calls rebalance_window afterwards.
void LedgerState::reattach_tail(std::uint64_t id, LedgerEntry entry) {
    // An entry already stored under this id is taken out with its counters first; otherwise its
    // bytes would be counted twice and its neighbours would link to a replaced entry.
    detach(id);
    // A popped entry may come back long after its neighbours have changed, so links from its
    // earlier place must not survive.
    entry.lru_prev = entry.lru_next = entry.window_prev = entry.window_next = std::nullopt;
    // Read now because the entry is moved into the map before the window list is updated. The slot
    // mapping is written ahead of that move for the same reason.
    const bool window = !entry.in_main;
    if (window) {
        window_slots = sat_add(window_slots, 1);
        window_bytes = sat_add(window_bytes, entry.size);
    }
    bound_bytes = sat_add(bound_bytes, entry.size);
    by_slot[entry.slot()] = id;
    entries.insert_or_assign(id, std::move(entry));
    // Linking has to follow the insertion: link_tail ignores an id that is not in the map.
    attach_tail(id);
    if (window) attach_window_tail(id);
}

observability::RemoteSlotLedgerStats LedgerState::stats() const {
    observability::RemoteSlotLedgerStats st;
    st.window_percent_bps = window_bps;
    // Unconfirmed slots are bound too: counted in the totals, in neither region.
    std::uint64_t unconfirmed_bytes = 0;
    // The size comes from the slot key, as an unconfirmed slot has no ledger entry and is not part
    // of bound_bytes.
    for (const auto& [slot, u] : unconfirmed) unconfirmed_bytes = sat_add(unconfirmed_bytes, slot.size);
    // For example, 10 entries of which 2 are in the window, plus 3 unconfirmed slots, give slots
    // 13, window 2 and main 8. Window and main therefore need not add up to the total.
    st.slots = entries.size() + unconfirmed.size();
    st.bytes = sat_add(bound_bytes, unconfirmed_bytes);
    st.window_slots = window_slots;
    st.window_bytes = window_bytes;
    st.main_slots = sat_sub(entries.size(), window_slots);
    st.main_bytes = sat_sub(bound_bytes, window_bytes);
    return st;
}

// ---- free functions ----

std::uint64_t steady_ms(const runtime::TimeSource& clock) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonic().time_since_epoch());
    // A clock reading before its epoch becomes 0 instead of wrapping to a very large unsigned
    // time.
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

std::uint64_t ttl_with_grace(const model::ObjectMetadata& metadata, std::uint64_t now_ms) {
    // With expiry at 100000 and now at 40000 the result is 60000 + 30000 = 90000 ms. A record that
    // has just expired still gets the 30000 ms.
    return sat_add(sat_sub(metadata.expire_at_ms, now_ms), kDemoteGraceMs);
}

bool remote_victim_metadata_matches(const model::ObjectMetadata& m, std::uint64_t object_id, const LedgerEntry& entry,
                                    const model::SegmentId& node_segment, std::uint64_t now_ms) {
    const auto& loc = m.location;
    // True only while the record still describes this very copy: same object, visible, unexpired,
    // held in this node's DRAM at exactly the entry's segment, offset and size. A record expiring
    // at now_ms counts as expired. After a rewrite or a move the bytes here must not be published
    // under the key.
    return m.object_id == object_id && m.state == model::ObjectState::Visible && now_ms < m.expire_at_ms &&
           loc.holder == node_segment.client_id && loc.tier == model::Tier::Dram &&
           loc.segment_id.client_id == node_segment.client_id &&
           loc.segment_id.segment_index == entry.segment_index && loc.offset == entry.offset &&
           loc.size == entry.size && m.size == loc.size;
}

// ---- RemoteSlotLedger ----

RemoteSlotLedger::RemoteSlotLedger(Config config)
    : state_(std::move(config.state)),
      demote_min_frequency_(config.demote_min_frequency
                                ? std::optional<std::uint8_t>(std::min<std::uint8_t>(*config.demote_min_frequency, 15))
                                : std::nullopt),
      metrics_(std::move(config.metrics)),
      clock_(config.clock ? std::move(config.clock) : runtime::system_time()) {
    // Clamped again here because a Config can be built without from_settings; the rest of the
    // class relies on these ranges.
    state_.window_bps = std::min<std::uint64_t>(state_.window_bps, 10000);
    state_.promote_after = std::min<std::uint8_t>(state_.promote_after, 15);
}

RemoteSlotLedger::Handle RemoteSlotLedger::create(std::shared_ptr<observability::ProcessMetrics> metrics) {
    // The null clock makes the constructor take the system's time source.
    return create(Config{LedgerState::from_settings(), env::KESTRUM_REMOTE_DRAM_EVICT_TO_SHARED_FS_MIN_FREQ.get(),
                         std::move(metrics), nullptr});
}

RemoteSlotLedger::Handle RemoteSlotLedger::create(Config config) {
    return std::make_shared<RemoteSlotLedger>(std::move(config));
}

// Records that a range has been lent for `key` and stamps it with steady time, from which
// reap_expired_pending counts. Reserving the same slot again replaces the former reservation and
// starts its age anew.
runtime::Task<void> RemoteSlotLedger::reserve_pending(Handle ledger, SlotKey slot, std::string key) {
    auto guard = co_await ledger->mu_.lock();
    ledger->state_.pending.insert_or_assign(slot, PendingReservation{std::move(key), ledger->steady_now_ms(), {}});
}

namespace {

// The slot now holds the object under `key`; see track_written.
void track_written_locked(LedgerState& s, SlotKey slot, std::uint64_t object_id, std::string key) {
    // Gives a key without history one count, so a new entry does not enter the duel at zero. A key
    // that evict_one_lru_for_candidate has already recorded as candidate is not counted a second
    // time.
    if (s.sketch.estimate(key) == 0) s.sketch.record(key);
    // An object written to a new slot loses its old entry first, so one id never has two slots.
    s.detach(object_id);
    // The range was overwritten, so another object still listed there has lost its bytes. Its
    // entry goes too, which keeps one owner per slot.
    if (auto held = s.by_slot.find(slot); held != s.by_slot.end() && held->second != object_id) {
        // Copied before the erase, which invalidates the iterator.
        const std::uint64_t other = held->second;
        s.by_slot.erase(held);
        s.detach(other);
    }
    LedgerEntry e;
    e.key = std::move(key);
    e.offset = slot.offset;
    e.size = slot.size;
    e.segment_index = slot.segment_index;
    s.reattach_tail(object_id, std::move(e));
    // Follows the insertion because the target depends on the number of entries, the new one
    // included. If the window is now too large its oldest entry moves to main, not the one just
    // added at the tail.
    s.rebalance_window();
}

}  // namespace

// Turns a reservation into a tracked slot in one lock hold, so the reaper cannot expire the
// reservation between its removal and the new entry.
runtime::Task<void> RemoteSlotLedger::track_written(Handle ledger, SlotKey slot, std::uint64_t object_id) {
    auto guard = co_await ledger->mu_.lock();
    auto& s = ledger->state_;
    std::string key;
    if (auto node = s.pending.extract(slot); !node.empty()) {
        key = std::move(node.mapped().key);
    } else {
        // No reservation means no known key, so the decimal object id stands in for it.
        // confirm_committed can replace it once the record's key is known.
        key = std::to_string(object_id);
    }
    track_written_locked(s, slot, object_id, std::move(key));
}

// Parks a slot whose commit is not yet known to have taken effect. It is kept off both lists, so
// pop_victim cannot choose it; it leaves through confirm_committed, confirm_expired_unconfirmed or
// one of the take calls. Its age starts now, not at the reservation.
runtime::Task<void> RemoteSlotLedger::hold_unconfirmed(Handle ledger, SlotKey slot, std::uint64_t object_id,
                                                       PendingReservation reservation) {
    auto guard = co_await ledger->mu_.lock();
    auto& s = ledger->state_;
    s.pending.erase(slot);
    // A claimed reservation is in no other table, so nothing else names this slot.
    s.unconfirmed.insert_or_assign(slot, UnconfirmedSlot{object_id, std::move(reservation.key), ledger->steady_now_ms()});
}

// Can be repeated: an unconfirmed slot becomes tracked, a slot already tracked for this object
// gives true again, and false means that the ledger does not hold this object in this slot. A key
// from the record takes precedence over the one given at reservation.
runtime::Task<bool> RemoteSlotLedger::confirm_committed(Handle ledger, SlotKey slot, std::uint64_t object_id,
                                                        std::optional<std::string> record_key) {
    auto guard = co_await ledger->mu_.lock();
    auto& s = ledger->state_;
    if (auto it = s.unconfirmed.find(slot); it != s.unconfirmed.end() && it->second.object_id == object_id) {
        // The key is moved out before the erase destroys the entry that owns it.
        auto key = record_key ? std::move(*record_key) : std::move(it->second.key);
        s.unconfirmed.erase(it);
        track_written_locked(s, slot, object_id, std::move(key));
        co_return true;
    }
    auto held = s.by_slot.find(slot);
    if (held == s.by_slot.end() || held->second != object_id) co_return false;
    if (record_key) {
        // Just the stored key changes. The entry keeps its place on the lists, and later estimates
        // and the metadata removal use the new key.
        if (auto e = s.entries.find(object_id); e != s.entries.end()) e->second.key = std::move(*record_key);
    }
    co_return true;
}

runtime::Task<bool> RemoteSlotLedger::holds(Handle ledger, SlotKey slot, std::uint64_t object_id) {
    auto guard = co_await ledger->mu_.lock();
    const auto& s = ledger->state_;
    // An unconfirmed slot decides the answer alone, for either id; by_slot is consulted only when
    // the slot is not waiting for confirmation. Pending reservations do not count as held.
    if (auto it = s.unconfirmed.find(slot); it != s.unconfirmed.end()) co_return it->second.object_id == object_id;
    auto held = s.by_slot.find(slot);
    co_return held != s.by_slot.end() && held->second == object_id;
}

// Same lookup order as holds, but returns the key the object is known by. None stands for a slot
// that is free, still pending or held by another object.
runtime::Task<std::optional<std::string>> RemoteSlotLedger::held_key(Handle ledger, SlotKey slot,
                                                                   std::uint64_t object_id) {
    auto guard = co_await ledger->mu_.lock();
    const auto& s = ledger->state_;
    if (auto it = s.unconfirmed.find(slot); it != s.unconfirmed.end()) {
        if (it->second.object_id != object_id) co_return std::nullopt;
        co_return it->second.key;
    }
    auto held = s.by_slot.find(slot);
    if (held == s.by_slot.end() || held->second != object_id) co_return std::nullopt;
    auto e = s.entries.find(object_id);
    if (e == s.entries.end()) co_return std::nullopt;
    co_return e->second.key;
}

// Asks whether the slot is bound to some object, whichever it is. A reservation without a bound
// object gives false, and so does a victim popped for eviction, which is in none of the tables.
runtime::Task<bool> RemoteSlotLedger::holds_any(Handle ledger, SlotKey slot) {
    auto guard = co_await ledger->mu_.lock();
    co_return ledger->state_.unconfirmed.count(slot) > 0 || ledger->state_.by_slot.count(slot) > 0;
}

// Starts tracking slots that have waited ttl_ms or longer without an answer, which makes them
// ordinary candidates for eviction. Returns how many were moved.
runtime::Task<std::uint64_t> RemoteSlotLedger::confirm_expired_unconfirmed(Handle ledger, std::uint64_t ttl_ms,
                                                                           std::uint64_t now_ms) {
    auto guard = co_await ledger->mu_.lock();
    auto& s = ledger->state_;
    std::uint64_t moved = 0;
    for (auto it = s.unconfirmed.begin(); it != s.unconfirmed.end();) {
        if (sat_sub(now_ms, it->second.bound_at_ms) < ttl_ms) {
            ++it;
            continue;
        }
        // Slot, id and key are taken out before the erase ends their life. The iterator stays
        // valid across track_written_locked, which does not touch the unconfirmed table.
        const auto slot = it->first;
        const auto id = it->second.object_id;
        auto key = std::move(it->second.key);
        it = s.unconfirmed.erase(it);
        track_written_locked(s, slot, id, std::move(key));
        ++moved;
    }
    co_return moved;
}

// Removing the reservation under the lock makes the claim exclusive: of two frames for the same
// slot one gets it and the other gets none. While it is claimed the reaper cannot see it, so the
// claimant has to bind the slot, restore the reservation or free the range.
runtime::Task<std::optional<PendingReservation>> RemoteSlotLedger::claim_pending(Handle ledger, SlotKey slot) {
    auto guard = co_await ledger->mu_.lock();
    auto node = ledger->state_.pending.extract(slot);
    if (node.empty()) co_return std::nullopt;
    co_return std::move(node.mapped());
}

// The original timestamp comes back with the reservation, so a failed attempt does not extend its
// life.
runtime::Task<void> RemoteSlotLedger::restore_pending(Handle ledger, SlotKey slot, PendingReservation reservation) {
    auto guard = co_await ledger->mu_.lock();
    ledger->state_.pending.insert_or_assign(slot, std::move(reservation));
}

runtime::Task<void> RemoteSlotLedger::restore_expired(Handle ledger, SlotKey slot, PendingReservation reservation) {
    // A time of 0 makes the age equal to the steady clock's reading, so the next reaper pass takes
    // it once that reading has reached the time to live.
    reservation.reserved_at_ms = 0;
    co_await restore_pending(std::move(ledger), slot, std::move(reservation));
}

// Takes the slot out of the ledger only if it belongs to object_id, looking at pending, then
// unconfirmed, then tracked slots. The first table that knows the slot decides; a mismatch there
// returns an empty result and changes nothing. The arena range itself is left for the caller to
// free.
runtime::Task<TakenSlot> RemoteSlotLedger::take_hosted_if(Handle ledger, SlotKey slot, std::uint64_t object_id) {
    auto guard = co_await ledger->mu_.lock();
    auto& s = ledger->state_;
    if (auto it = s.pending.find(slot); it != s.pending.end()) {
        // A reservation has no owner yet, just the ids of frames that worked on it. An id not
        // among them has no claim to the slot.
        const auto& ids = it->second.frame_object_ids;
        if (std::find(ids.begin(), ids.end(), object_id) == ids.end()) co_return TakenSlot{};
        auto reservation = std::move(it->second);
        s.pending.erase(it);
        // The reservation is handed back whole, so the caller can put it back if freeing the range
        // does not succeed.
        co_return TakenSlot{TakenSlot::Kind::Pending, 0, 0, std::move(reservation)};
    }
    if (auto it = s.unconfirmed.find(slot); it != s.unconfirmed.end()) {
        if (it->second.object_id != object_id) co_return TakenSlot{};
        s.unconfirmed.erase(it);
        co_return TakenSlot{TakenSlot::Kind::Hosted, object_id, slot.size};
    }
    auto held = s.by_slot.find(slot);
    if (held == s.by_slot.end() || held->second != object_id) co_return TakenSlot{};
    s.by_slot.erase(held);
    auto e = s.detach(object_id);
    // The size normally comes from the entry; the slot key's size covers the case that the index
    // named an id without one.
    co_return TakenSlot{TakenSlot::Kind::Hosted, object_id, e ? e->size : slot.size};
}

// Like take_hosted_if but without asking for an id: whatever occupies the slot is removed. For a
// pending slot the reservation is dropped and not returned, so it cannot be restored from the
// result.
runtime::Task<TakenSlot> RemoteSlotLedger::take_by_slot(Handle ledger, SlotKey slot) {
    auto guard = co_await ledger->mu_.lock();
    auto& s = ledger->state_;
    if (s.pending.erase(slot) > 0) co_return TakenSlot{TakenSlot::Kind::Pending, 0, 0};
    if (auto node = s.unconfirmed.extract(slot); !node.empty()) {
        co_return TakenSlot{TakenSlot::Kind::Hosted, node.mapped().object_id, slot.size};
    }
    auto held = s.by_slot.find(slot);
    if (held == s.by_slot.end()) co_return TakenSlot{};
    const std::uint64_t id = held->second;
    s.by_slot.erase(held);
    auto e = s.detach(id);
    co_return TakenSlot{TakenSlot::Kind::Hosted, id, e ? e->size : slot.size};
}

// Discards what was taken. This clears the ledger's knowledge of the slot and does not free the
// arena range.
runtime::Task<void> RemoteSlotLedger::forget_by_slot(Handle ledger, SlotKey slot) {
    co_await take_by_slot(std::move(ledger), slot);
}

runtime::Task<void> RemoteSlotLedger::reattach_tail(Handle ledger, std::uint64_t object_id, LedgerEntry entry) {
    auto guard = co_await ledger->mu_.lock();
    ledger->state_.reattach_tail(object_id, std::move(entry));
}

runtime::Task<std::uint8_t> RemoteSlotLedger::estimate_frequency(Handle ledger, std::string key) {
    auto guard = co_await ledger->mu_.lock();
    co_return ledger->state_.sketch.estimate(key);
}

// Counts an access and moves the entry to the newest end. Objects that are not tracked,
// unconfirmed ones included, are ignored.
runtime::Task<void> RemoteSlotLedger::record_touch(Handle ledger, std::uint64_t object_id) {
    bool promoted = false;
    {
        auto guard = co_await ledger->mu_.lock();
        auto& s = ledger->state_;
        auto it = s.entries.find(object_id);
        if (it == s.entries.end()) co_return;
        s.sketch.record(it->second.key);
        const std::uint8_t f = s.sketch.estimate(it->second.key);
        // Off the list now and back at the tail below. The entry itself stays in the map
        // throughout, so `it` remains valid and the counters do not move.
        s.detach_keep_entry(object_id);
        // With promote_after 3, a touch that leaves the estimate at 2 just renews the entry's
        // place, while one that leaves it at 3 moves it to main. A value of 0 turns promotion by
        // touch off.
        if (!it->second.in_main && s.promote_after != 0 && f >= s.promote_after) {
            promote(s, object_id);
            promoted = true;
        }
        s.attach_tail(object_id);
        // A window entry must be renewed on its own list as well, because pop_victim takes the
        // head of that list as the oldest. One promoted just above has already left it.
        if (!it->second.in_main) {
            s.detach_window_keep_entry(object_id);
            s.attach_window_tail(object_id);
        }
    }
    // Counted after the lock is released; hence the flag that outlives the inner block.
    if (promoted && ledger->metrics_) ledger->metrics_->remote_dram_window_promotions_total.inc();
}

// Removes reservations that have reached their time to live and returns what is needed to free
// their ranges. The ledger frees nothing here, so a caller that drops the result loses the ranges.
runtime::Task<std::vector<ExpiredPendingReservation>> RemoteSlotLedger::reap_expired_pending(Handle ledger,
                                                                                            std::uint64_t ttl_ms,
                                                                                            std::uint64_t now_ms) {
    auto guard = co_await ledger->mu_.lock();
    std::vector<ExpiredPendingReservation> out;
    auto& pending = ledger->state_.pending;
    for (auto it = pending.begin(); it != pending.end();) {
        // The limit is inclusive: with a ttl of 30000, a reservation made at 10000 stays at 39999
        // and is taken at 40000.
        if (sat_sub(now_ms, it->second.reserved_at_ms) >= ttl_ms) {
            out.push_back({std::move(it->second.key), it->first.offset, it->first.size, it->first.segment_index,
                           std::move(it->second.frame_object_ids)});
            it = pending.erase(it);
        } else {
            ++it;
        }
    }
    co_return out;
}

runtime::Task<observability::RemoteSlotLedgerStats> RemoteSlotLedger::stats(Handle ledger) {
    auto guard = co_await ledger->mu_.lock();
    co_return ledger->state_.stats();
}

// The chosen victim is already detached when this returns, so two evictions cannot pick the same
// slot. In exchange each result must be finished or reattached, including a Protected one. None
// means that there are no entries to choose from.
runtime::Task<std::optional<PoppedVictim>> RemoteSlotLedger::pop_victim(Handle ledger, std::string candidate_key) {
    auto guard = co_await ledger->mu_.lock();
    auto& s = ledger->state_;
    if (auto w = s.detach_oldest_window()) {
        auto& [wid, wentry] = *w;
        const std::uint8_t ew = s.sketch.estimate(wentry.key);
        auto mid = s.oldest_main_id();
        // There is no opponent, so the window entry's own estimate fills both frequency fields.
        if (!mid) co_return PoppedVictim{wid, std::move(wentry), PoppedVictim::Kind::WindowVictim, ew, ew, false};
        const std::uint8_t em = s.sketch.estimate(s.entries.at(*mid).key);
        // For example, 2 against 2 evicts the window entry, while 3 against 2 evicts the main one
        // and lets the window entry move up.
        if (ew <= em) co_return PoppedVictim{wid, std::move(wentry), PoppedVictim::Kind::WindowVictim, ew, em, false};
        auto m = s.detach(*mid);
        // Set before reattaching, since reattach_tail counts and links the entry by this flag. The
        // entry returns at the newest end and not at its former place.
        wentry.in_main = true;
        s.reattach_tail(wid, std::move(wentry));
        co_return PoppedVictim{*mid, std::move(*m), PoppedVictim::Kind::MainVictim, ew, em, true};
    }
    auto mid = s.oldest_main_id();
    if (!mid) co_return std::nullopt;
    const std::uint8_t ec = s.sketch.estimate(candidate_key);
    const std::uint8_t em = s.sketch.estimate(s.entries.at(*mid).key);
    auto m = s.detach(*mid);
    const auto kind = ec <= em ? PoppedVictim::Kind::Protected : PoppedVictim::Kind::MainVictim;
    co_return PoppedVictim{*mid, std::move(*m), kind, ec, em, false};
}

// Frees one slot for the candidate and returns its size, or none if no victim could be evicted.
// The size may be less than the candidate needs, so the caller tries to reserve again and may come
// back. An error while releasing a victim's range is thrown.
runtime::Task<std::optional<std::uint64_t>> RemoteSlotLedger::evict_one_lru_for_candidate(Handle ledger,
                                                                                          std::string candidate_key,
                                                                                          EvictionContext ctx) {
    std::uint64_t limit = 0;
    {
        auto guard = co_await ledger->mu_.lock();
        // Recorded once per call and before the first duel, so the request itself counts in the
        // candidate's favour while further rounds of the loop do not raise it.
        ledger->state_.sketch.record(candidate_key);
    }
    {
        auto guard = co_await ledger->mu_.lock();
        // An empty ledger gives 1, 5 entries give 5 and 40 give 16. With few entries the loop thus
        // stops after about one turn through main.
        limit = std::clamp<std::uint64_t>(ledger->state_.entries.size(), 1, kMaxProtectedPerRound);
    }
    const auto& metrics = ledger->metrics_;
    std::uint64_t protected_count = 0;
    int failures = 0;
    for (;;) {
        auto victim = co_await pop_victim(ledger, candidate_key);
        if (!victim) co_return std::nullopt;
        if (victim->kind == PoppedVictim::Kind::Protected) {
            if (metrics) metrics->remote_dram_tinylfu_protected_total.inc();
            KESTRUM_LOG_DEBUG(kTarget, "cache-node ledger: TinyLFU protected remote DRAM slot",
                              log::field("object_id", victim->object_id),
                              log::field("candidate_key", candidate_key),
                              log::field("victim_key", victim->entry.key),
                              log::field("candidate_frequency", victim->candidate_frequency),
                              log::field("victim_frequency", victim->victim_frequency));
            // Goes back at the newest end, so the next pop meets a different main entry; putting
            // it back as the oldest would bring up the same one each time.
            co_await reattach_tail(ledger, victim->object_id, victim->entry);
            if (++protected_count < limit) continue;
            co_return std::nullopt;
        }
        if (victim->kind == PoppedVictim::Kind::WindowVictim) {
            KESTRUM_LOG_DEBUG(
                kTarget, "cache-node ledger: remote window evicted LRU slot for incoming candidate",
                log::field("object_id", victim->object_id), log::field("candidate_key", candidate_key),
                log::field("victim_key", victim->entry.key));
        } else {
            KESTRUM_LOG_DEBUG(kTarget, "cache-node ledger: TinyLFU admitted candidate over victim",
                              log::field("object_id", victim->object_id),
                              log::field("candidate_key", candidate_key),
                              log::field("victim_key", victim->entry.key),
                              log::field("candidate_frequency", victim->candidate_frequency),
                              log::field("victim_frequency", victim->victim_frequency));
        }
        // Saved for the metrics below, as the victim is moved into the next call.
        const auto kind = victim->kind;
        const bool promoted = victim->promoted;
        // Runs without the ledger's lock held, since it waits for metadata and storage. Each
        // helper takes the lock briefly on its own, so other connections can use the ledger
        // meanwhile.
        auto outcome = co_await finish_evict_popped(ledger, std::move(*victim), ctx);
        switch (outcome.kind) {
            case EvictOutcome::Kind::Evicted:
                if (metrics) {
                    if (kind == PoppedVictim::Kind::WindowVictim) {
                        metrics->remote_dram_window_evictions_total.inc();
                    } else {
                        metrics->remote_dram_main_evictions_total.inc();
                        if (promoted) metrics->remote_dram_window_promotions_total.inc();
                    }
                }
                co_return outcome.bytes;
            case EvictOutcome::Kind::Retry:
                // The first three failures go on to another victim, which the reattachment at the
                // newest end makes likely; the fourth returns none.
                if (++failures < kMaxFailedVictimsPerRound) continue;
                co_return std::nullopt;
            case EvictOutcome::Kind::Failed:
                throw *outcome.error;
        }
    }
}

// Carries out the eviction of a detached victim: demote it if it qualifies, otherwise remove its
// record, then free the range. The record goes before the range, because a range lent again while
// a record still names it would let readers fetch another object's bytes.
runtime::Task<EvictOutcome> RemoteSlotLedger::finish_evict_popped(Handle ledger, PoppedVictim victim,
                                                                  EvictionContext ctx) {
    // The hosted object is marked leaving in the local object table before its record is
    // removed or moved: a restore pass that puts the record back then finds it leaving and
    // withdraws it, rather than leave it naming the range freed below.
    const bool marked = co_await local_objects::LocalObjectTable::begin_release(ctx.local_objects, victim.object_id);
    // Undoes the pop when the record must stay: the victim becomes a normal object of the local
    // table again, provided this call marked it, and returns to the ledger as its newest entry.
    // The parameters are taken by value so that they live in the coroutine's own frame.
    auto keep = [](Handle l, PoppedVictim v, EvictionContext c, bool unmark) -> runtime::Task<EvictOutcome> {
        if (unmark) co_await local_objects::LocalObjectTable::reattach_lru_tail(c.local_objects, v.object_id);
        co_await reattach_tail(l, v.object_id, std::move(v.entry));
        co_return EvictOutcome{EvictOutcome::Kind::Retry, 0, std::nullopt};
    };
    Demotion demotion = Demotion::NotDemoted;
    // Demotion needs both a configured minimum frequency and a shared tier. Without either, the
    // victim is simply evicted.
    if (ledger->demote_min_frequency_ && ctx.shared_fs) {
        demotion = co_await try_demote_popped_to_shared_fs(ledger, victim, ctx, *ledger->demote_min_frequency_);
    }
    // The record's state is unknown here, so neither removing it nor freeing the range would be
    // justified.
    if (demotion == Demotion::Keep) {
        auto kept = keep(ledger, std::move(victim), ctx, marked);
        co_return co_await std::move(kept);
    }
    // Skipped after a demotion: the record then names the shared file and is what readers will
    // use.
    if (demotion == Demotion::NotDemoted) {
        std::optional<Error> failure;
        try {
            co_await ctx.metadata->remove_object(victim.entry.key, victim.object_id);
        } catch (const Error& e) {
            // Copied out because C++ does not allow co_await inside a catch handler, and putting
            // the victim back needs one. The other failure variables in these functions follow the
            // same pattern.
            failure = e;
        }
        if (failure) {
            KESTRUM_LOG_WARN(kTarget, "cache-node ledger: metadata removal failed; trying next slot",
                             log::field("object_id", victim.object_id), log::field("key", victim.entry.key),
                             log::field("err", *failure));
            auto kept = keep(ledger, std::move(victim), ctx, marked);
            co_return co_await std::move(kept);
        }
    }
    // From here on the record no longer leads to this range, so a failure cannot be answered by
    // putting the victim back into the ledger as a hosted slot.
    std::optional<Error> release_error;
    try {
        co_await release_popped_slot(ledger, victim, ctx);
    } catch (const Error& e) {
        release_error = e;
    }
    if (release_error) {
        // Nothing names the range now but this victim: it goes back as an expired reservation
        // of the victim's id, so that the reaper's next pass (or a later one) releases the
        // object and frees the range rather than the range staying lent until a restart.
        PendingReservation back{victim.entry.key, 0, {victim.object_id}};
        co_await restore_pending(ledger, victim.entry.slot(), std::move(back));
        co_return EvictOutcome{EvictOutcome::Kind::Failed, 0, std::move(release_error)};
    }
    const bool demoted = demotion == Demotion::Demoted;
    KESTRUM_LOG_AT(demoted ? log::Level::info : log::Level::debug, kTarget,
                   demoted ? "cache-node ledger: demoted remote DRAM victim to SharedFs"
                           : "cache-node ledger: evicted remote DRAM slot",
                   log::field("object_id", victim.object_id), log::field("key", victim.entry.key),
                   log::field("offset", victim.entry.offset), log::field("size", victim.entry.size));
    co_return EvictOutcome{EvictOutcome::Kind::Evicted, victim.entry.size, std::nullopt};
}

// Copies the victim's bytes to the shared tier and points its record there. Demoted means the
// record now names the new file, NotDemoted that ordinary eviction should go on, and Keep that the
// record could not be read and the victim should stay.
runtime::Task<RemoteSlotLedger::Demotion> RemoteSlotLedger::try_demote_popped_to_shared_fs(
    Handle ledger, PoppedVictim victim, EvictionContext ctx, std::uint8_t min_frequency) {
    const std::uint64_t id = victim.object_id;
    const std::string& key = victim.entry.key;
    const auto& metrics = ledger->metrics_;
    auto count_failure = [&] {
        if (metrics) metrics->shared_fs_demote_failed_total.inc();
    };

    const std::uint8_t f = co_await estimate_frequency(ledger, key);
    // The minimum is inclusive: with 4, an estimate of 4 is demoted and one of 3 is not.
    if (f < min_frequency) co_return Demotion::NotDemoted;

    std::optional<model::ObjectMetadata> record;
    std::optional<Error> failure;
    try {
        record = co_await ctx.metadata->get_object(key);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        KESTRUM_LOG_WARN(kTarget, "cache-node ledger: metadata fetch failed before SharedFs demote",
                         log::field("object_id", id), log::field("key", key), log::field("err", *failure));
        co_return Demotion::Keep;
    }
    // Without a record, or with one that describes something else, there is nothing to move. These
    // cases are not counted as failed demotions.
    if (!record) co_return Demotion::NotDemoted;
    if (!remote_victim_metadata_matches(*record, id, victim.entry, ctx.local_dram->segment_id(), ledger->now_ms())) {
        co_return Demotion::NotDemoted;
    }

    // A separate copy of the bytes, which is then moved into the write. The victim's range stays
    // allocated until release_popped_slot, so the demotion can still be given up.
    auto payload = co_await ctx.local_dram->store().get_cloned(id);
    if (!payload) {
        count_failure();
        KESTRUM_LOG_WARN(kTarget, "cache-node ledger: remote victim payload missing before SharedFs demote",
                         log::field("object_id", id), log::field("key", key));
        co_return Demotion::NotDemoted;
    }
    // A length other than the recorded one would publish a file that readers of the record could
    // not use as described.
    if (payload->size() != record->size) {
        count_failure();
        KESTRUM_LOG_WARN(kTarget,
                         "cache-node ledger: remote victim payload size mismatch before SharedFs demote",
                         log::field("object_id", id), log::field("key", key),
                         log::field("payload_bytes", payload->size()), log::field("meta_size", record->size));
        co_return Demotion::NotDemoted;
    }

    std::optional<Slot> slot;
    try {
        // A named request: g++ 12 destroys a class temporary inside a co_await expression twice.
        ReserveRequest request{key, id, record->size, record->version};
        slot = co_await ctx.shared_fs->reserve(std::move(request));
        // Turns a full tier into the same failure path as a reserve that throws.
        if (!slot) throw Error("shared-fs tier has no room for the object");
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        count_failure();
        KESTRUM_LOG_WARN(kTarget, "cache-node ledger: SharedFs reserve failed for remote victim",
                         log::field("object_id", id), log::field("key", key), log::field("err", *failure));
        co_return Demotion::NotDemoted;
    }
    // Used on the paths that give the file up after it was reserved. It swallows the tier's error
    // so that cleaning up cannot stop the eviction.
    auto free_slot = [](std::shared_ptr<TierBackend> fs, Slot s) -> runtime::Task<void> {
        try {
            co_await fs->free(s);
        } catch (const Error&) {
            // The file is orphaned at worst; the victim is evicted either way.
        }
    };

    // The bytes are written before the record is changed, so a reader who follows the new location
    // finds them in place.
    try {
        co_await ctx.shared_fs->write_bytes(id, *slot, std::move(*payload));
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        count_failure();
        KESTRUM_LOG_WARN(kTarget, "cache-node ledger: SharedFs write failed for remote victim",
                         log::field("object_id", id), log::field("key", key), log::field("err", *failure));
        co_await free_slot(ctx.shared_fs, *slot);
        co_return Demotion::NotDemoted;
    }

    // Starts from the record as read, so just the location changes. The holder is still this node;
    // the offset is 0 and the storage reference from the reservation leads to the file.
    model::ObjectMetadata moved = *record;
    const auto& node = ctx.local_dram->segment_id();
    moved.location = model::ObjectLocation{node.client_id, model::SegmentId{node.client_id, kSharedFsSegmentIndex},
                                           model::Tier::SharedFs, 0, record->size, slot->storage_ref};
    std::optional<metadata::CommitOutcome> outcome;
    try {
        // Conditional on the object id, because the key may have been rewritten since the record
        // was read. The new lifetime is what is left of the old one plus the grace period.
        outcome = co_await ctx.metadata->update_object_if_current(moved, id, ttl_with_grace(*record, ledger->now_ms()));
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        // A rewrite that may have been applied can leave the record naming the new file: keep the
        // file (it expires with the object) rather than send readers to a missing one.
        if (!metadata::may_have_applied(*failure)) co_await free_slot(ctx.shared_fs, *slot);
        count_failure();
        KESTRUM_LOG_WARN(kTarget, "cache-node ledger: SharedFs metadata publish failed for remote victim",
                         log::field("object_id", id), log::field("key", key), log::field("err", *failure));
        co_return Demotion::NotDemoted;
    }
    // The record is no longer the one that was read, so nothing refers to the new file and it can
    // be freed.
    if (outcome->is_stale()) {
        co_await free_slot(ctx.shared_fs, *slot);
        co_return Demotion::NotDemoted;
    }
    try {
        co_await ctx.shared_fs->note_committed_object(*slot, moved);
    } catch (const Error& e) {
        failure = e;
    }
    // Logged and nothing more: the record already names the file, so the demotion has taken effect
    // and undoing it would mislead readers.
    if (failure) {
        KESTRUM_LOG_WARN(kTarget, "cache-node ledger: SharedFs commit notification failed for remote victim",
                         log::field("object_id", id), log::field("key", key), log::field("err", *failure));
    }
    if (metrics) metrics->shared_fs_demote_total.inc();
    co_return Demotion::Demoted;
}

// Drops the object from the local table, then gives its range back to the arena. It runs once the
// record is removed or moved, and throws if the range could not be released.
runtime::Task<void> RemoteSlotLedger::release_popped_slot(Handle ledger, PoppedVictim victim, EvictionContext ctx) {
    const std::uint64_t id = victim.object_id;
    const auto& metrics = ledger->metrics_;
    auto removed = co_await local_objects::LocalObjectTable::remove(ctx.local_objects, id);
    // The gauge goes down only if the object was in the table, so an object already removed
    // elsewhere is not subtracted twice.
    if (removed && metrics) metrics->local_objects_current.dec();

    Slot slot;
    // The ledger entry stores just the segment index; the client id is that of this node's own
    // segment.
    slot.segment_id = model::SegmentId{ctx.local_dram->segment_id().client_id, victim.entry.segment_index};
    slot.offset = victim.entry.offset;
    slot.size = victim.entry.size;
    ReleaseOutcome released = ReleaseOutcome::NotBound;
    std::optional<Error> failure;
    try {
        released = co_await LocalDramBackend::release_bound_object(ctx.local_dram, id, slot);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        KESTRUM_LOG_WARN(kTarget, "cache-node ledger: local object release failed after metadata removal",
                         log::field("object_id", id), log::field("offset", victim.entry.offset),
                         log::field("size", victim.entry.size), log::field("err", *failure));
        // finish_evict_popped catches this and stores the range as an expired reservation, which
        // lets a later reaper pass try again.
        throw *failure;
    }
    // NotBound means that this call gave back no range, so the eviction counters stay as they are.
    // The gauges below are refreshed only after a real release.
    if (released == ReleaseOutcome::NotBound || !metrics) co_return;
    metrics->remote_dram_evictions_total.inc();
    metrics->remote_dram_evicted_bytes_total.inc_by(victim.entry.size);
    // Read after the release, so that the ledger and arena gauges both show the state without the
    // victim.
    auto st = co_await stats(ledger);
    metrics->set_remote_dram_ledger(st);
    metrics->set_remote_dram_arena(ctx.local_dram->capacity_total(), ctx.local_dram->allocated_now());
}

}  // namespace kestrum::tier::cache_node
