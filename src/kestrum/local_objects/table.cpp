/*
 * Tracks objects by handle, with an index by key, two recency lists and a byte total for
 * cache-only copies, and lends entries to releases. A release marks an entry leaving, which takes
 * it off both lists, and then either removes it or puts it back at the tail. Coroutine methods
 * await the table lock and the `_now` forms block for it; touches share it and guard the links
 * with a second mutex. A restore pass settles entries as published, notes withdrawals for those
 * that are leaving, and has put-back entries queued for publishing again.
 */
#include "kestrum/local_objects/table.hpp"

#include "kestrum/cache/id_list.hpp"

namespace kestrum::local_objects {

namespace {

// These two states own a row in `by_key`. A cache-only copy is indexed in `cache_only_by_key`
// instead, and a hosted entry is in neither index.
bool keyed(LocalObjectState s) { return s == LocalObjectState::Pending || s == LocalObjectState::Published; }

// The test comes before the addition so that the sum cannot wrap: with b = 10, any a above
// UINT64_MAX - 10 gives UINT64_MAX. The subtraction below stops at 0 in the same way, so 5 - 8
// gives 0.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// One intrusive list of the state: its links, the flag saying an entry is on it, and its ends.
struct ListFields {
    cache::IdListLinks<LocalObjectEntry> links;
    bool LocalObjectEntry::*linked;
    std::optional<std::uint64_t> LocalObjectTableState::*head;
    std::optional<std::uint64_t> LocalObjectTableState::*tail;
};

// Member pointers let one attach and one detach serve both lists. A cache-only copy can be on both
// at once, so each list has its own links and its own flag.
constexpr ListFields kMain{{&LocalObjectEntry::lru_prev, &LocalObjectEntry::lru_next}, &LocalObjectEntry::in_lru,
                           &LocalObjectTableState::lru_head, &LocalObjectTableState::lru_tail};
constexpr ListFields kCacheOnly{{&LocalObjectEntry::cache_prev, &LocalObjectEntry::cache_next},
                                &LocalObjectEntry::in_cache_lru, &LocalObjectTableState::cache_head,
                                &LocalObjectTableState::cache_tail};

void attach_tail(LocalObjectTableState& s, const ListFields& f, std::uint64_t h) {
    auto it = s.entries.find(h);
    // The flag makes attaching repeatable: pushing a handle that is already linked would overwrite
    // its links and break the list. An unknown handle is ignored, here and in detach.
    if (it == s.entries.end() || it->second.*f.linked) return;
    cache::id_list_push_back(s.entries, s.*f.head, s.*f.tail, f.links, h);
    it->second.*f.linked = true;
}

void detach(LocalObjectTableState& s, const ListFields& f, std::uint64_t h) {
    auto it = s.entries.find(h);
    if (it == s.entries.end() || !(it->second.*f.linked)) return;
    cache::id_list_unlink(s.entries, s.*f.head, s.*f.tail, f.links, h);
    it->second.*f.linked = false;
}

// The comparison is strict: an entry with expire_at_ms 1000 is live at 999 and expired at 1000.
bool unexpired(const LocalObjectEntry& e, std::uint64_t now) { return e.metadata->expire_at_ms > now; }

// The key is compared as well as the handle, so a handle that now stands for another key's object
// does not match. The leaving mark is not looked at: a copy that a release has taken still matches
// until it is removed.
bool is_cache_only_copy(const LocalObjectTableState& s, std::uint64_t h, const std::string& key, std::uint64_t now) {
    auto it = s.entries.find(h);
    return it != s.entries.end() && it->second.state == LocalObjectState::CacheOnly && it->second.key == key &&
           unexpired(it->second, now);
}

// The staged object's entry while it is pending (or, with `published_too`, published) and no
// release has it.
LocalObjectEntry* staged_entry(LocalObjectTableState& s, const StagedObject& staged, bool published_too = false) {
    auto it = s.entries.find(staged.object_id);
    if (it == s.entries.end()) return nullptr;
    auto& e = it->second;
    const bool state_ok = e.state == LocalObjectState::Pending ||
                          (published_too && e.state == LocalObjectState::Published);
    // The id alone does not identify the staged object. If the handle has been tracked again with
    // another key, offset or size, the entry belongs to a different object and must not be
    // published or taken in its place.
    if (!state_ok || e.leaving || e.key != staged.key || e.offset != staged.offset || e.size != staged.size) {
        return nullptr;
    }
    return &e;
}

// Marks the entry leaving and unlinks it; false when there is no entry or it is leaving already.
bool mark_leaving(LocalObjectTableState& s, std::uint64_t handle) {
    auto it = s.entries.find(handle);
    if (it == s.entries.end() || it->second.leaving) return false;
    // The entry stays in `entries` and in its key index, so lookups still find it until the
    // release removes it or forgets its key. Each detach does nothing when the entry is not on
    // that list.
    it->second.leaving = true;
    s.detach_lru(handle);
    s.detach_cache_lru(handle);
    return true;
}

// mark_leaving for a release that deletes the object's record: the entry is removing too. An
// entry another release took without that mark is marked and claimed (see begin_removal).
LocalObjectTable::Removal mark_removal(LocalObjectTableState& s, std::uint64_t handle) {
    auto it = s.entries.find(handle);
    if (it == s.entries.end()) return LocalObjectTable::Removal::None;
    auto& e = it->second;
    if (!e.leaving) {
        mark_leaving(s, handle);
        e.removing = true;
        return LocalObjectTable::Removal::Marked;
    }
    // Another removal is already under way, so this caller gets None and has nothing to end.
    if (e.removing) return LocalObjectTable::Removal::None;
    e.removing = true;
    // The claim holds back a put-back by the release that took the entry first: `reattach_locked`
    // then only notes it, and `end_removal_claim` carries it out.
    e.removal_claimed = true;
    return LocalObjectTable::Removal::Claimed;
}

// Marks the entry due for re-publication and says so through the hook.
void make_republish_due(LocalObjectTableState& s, std::uint64_t handle, LocalObjectEntry& e) {
    e.withdrawal = RecordWithdrawal::None;
    s.republish_due.insert(handle);
    // The hook runs while the caller holds the table lock exclusively, so it must not wait for
    // that lock itself; it can only signal that `take_republish_due` has work.
    if (s.republish_hook) s.republish_hook();
}

// The one put-back step: clears the marks and links the entry at the tail(s) again. An entry
// whose record a restore pass withdrew while it was leaving is due for re-publication; one whose
// withdrawal is still on its way is made due by that withdrawal's end.
void put_back(LocalObjectTableState& s, std::uint64_t handle, LocalObjectEntry& e) {
    e.leaving = false;
    e.removing = false;
    e.put_back_due = false;
    e.taker_removing = false;
    // The leaving mark is gone by now, so scans may meet the entry again. It comes back as the
    // most recently used one, whatever its place was before it was taken.
    s.attach_lru_tail(handle);
    if (e.state == LocalObjectState::CacheOnly) s.attach_cache_lru_tail(handle);
    // A handle may have been due since before the put-back: `take_republish_due` passes over
    // leaving entries and keeps them in the set. The hook is called again for those, or nobody
    // would know that they can be taken now.
    if (e.withdrawal == RecordWithdrawal::Done || s.republish_due.contains(handle)) make_republish_due(s, handle, e);
}

// Whether a restore re-publishes the entry's record: published, hosted, or pending while its
// key's row names it (a later-tracked entry of the key owns its row: this one is about to lose
// its publication to it, as a batch finishes a key staged twice with its first object).
bool republishable(const LocalObjectTableState& s, std::uint64_t h, const LocalObjectEntry& e) {
    if (e.state == LocalObjectState::Pending) {
        auto row = s.by_key.find(e.key);
        // Only a row that names another handle rules a pending entry out. Without any row the
        // entry still counts.
        if (row != s.by_key.end() && row->second != h) return false;
    }
    return keyed(e.state) || e.state == LocalObjectState::Hosted;
}

}  // namespace

bool LocalObjectTableState::insert_entry(std::uint64_t h, LocalObjectEntry e) {
    // The old entry goes through `remove_entry` first, which unlinks it and takes it out of the
    // indexes and the total. Writing over it would leave stale links and count it twice: a
    // cache-only handle that goes from 100 to 60 bytes must lower the total by 100 before 60 is
    // added.
    const bool was_new = !remove_entry(h).has_value();
    if (keyed(e.state)) {
        // The latest entry of a key takes over its row. An older entry of the same key stays in
        // `entries` under its own handle.
        by_key[e.key] = h;
    } else if (e.state == LocalObjectState::CacheOnly) {
        cache_only_bytes = sat_add(cache_only_bytes, e.size);
        cache_only_by_key[e.key].insert(h);
    }
    // Comes after the index updates because it moves `e` away. The entry is on no list yet: the
    // caller links it, as `track_locked` does.
    entries.insert_or_assign(h, std::move(e));
    return was_new;
}

std::optional<LocalObjectEntry> LocalObjectTableState::remove_entry(std::uint64_t h) {
    // Unlinking has to come before the extraction. Afterwards detach would find no entry and
    // return, and the neighbours and list ends would still name a handle that is gone.
    detach_lru(h);
    detach_cache_lru(h);
    auto node = entries.extract(h);
    if (node.empty()) return std::nullopt;
    republish_due.erase(h);
    LocalObjectEntry e = std::move(node.mapped());
    if (keyed(e.state)) {
        auto row = by_key.find(e.key);
        // The row goes only while it names this handle. If a key was tracked as 5 and then as 9,
        // removing 5 must leave the row at 9.
        if (row != by_key.end() && row->second == h) by_key.erase(row);
    } else if (e.state == LocalObjectState::CacheOnly) {
        // A copy's bytes count from insertion until this point. Marking it leaving does not lower
        // the total, so bytes held by a release are still included.
        cache_only_bytes = sat_sub(cache_only_bytes, e.size);
        auto set = cache_only_by_key.find(e.key);
        if (set != cache_only_by_key.end()) {
            set->second.erase(h);
            if (set->second.empty()) cache_only_by_key.erase(set);
        }
    }
    return e;
}

void LocalObjectTableState::attach_lru_tail(std::uint64_t h) { attach_tail(*this, kMain, h); }
void LocalObjectTableState::detach_lru(std::uint64_t h) { detach(*this, kMain, h); }
void LocalObjectTableState::attach_cache_lru_tail(std::uint64_t h) { attach_tail(*this, kCacheOnly, h); }
void LocalObjectTableState::detach_cache_lru(std::uint64_t h) { detach(*this, kCacheOnly, h); }

std::optional<std::string> LocalObjectTableState::touch(std::uint64_t h) {
    auto it = entries.find(h);
    if (it == entries.end()) return std::nullopt;
    std::string key = it->second.key;
    if (!it->second.in_lru) return key;  // taken by a release: it is not ours to link again
    // A cache-only copy moves to the tail of both lists; moving it on one alone would leave it
    // looking idle to the scan that uses the other.
    const bool on_cache_list = it->second.in_cache_lru;
    detach_lru(h);
    attach_lru_tail(h);
    if (on_cache_list) {
        detach_cache_lru(h);
        attach_cache_lru_tail(h);
    }
    return key;
}

// Expiry in lookups is judged by this clock's wall time; a null pointer selects the system time
// source.
LocalObjectTable::LocalObjectTable(std::shared_ptr<runtime::TimeSource> clock)
    : clock_(clock ? std::move(clock) : runtime::system_time()) {}

LocalObjectTable::Table LocalObjectTable::create(std::shared_ptr<runtime::TimeSource> clock) {
    return std::make_shared<LocalObjectTable>(std::move(clock));
}

bool LocalObjectTable::track_locked(model::SharedObjectMetadata metadata, LocalObjectState state) {
    auto& s = state_;
    const std::uint64_t h = metadata->object_id;
    LocalObjectEntry e;
    e.key = metadata->key;
    e.offset = metadata->location.offset;
    e.size = metadata->location.size;
    e.state = state;
    // Moved last, because the handle and the fields above are read from it.
    e.metadata = std::move(metadata);
    const bool was_new = s.insert_entry(h, std::move(e));
    // Every state goes on the main list, at the tail as the most recent entry. `insert_entry` has
    // just taken off any older entry with this handle, so the new one always gets linked.
    s.attach_lru_tail(h);
    if (state == LocalObjectState::CacheOnly) s.attach_cache_lru_tail(h);
    return was_new;
}

// Finds the key's live object and drops a row that no longer leads to one. Since it may erase that
// row, its callers hold the table lock exclusively even for a plain lookup. The result also
// carries the removing mark, so that a put can tell an object that stays from one that is on its
// way out.
PutLookup LocalObjectTable::lookup_for_put_locked(const std::string& key) {
    auto& s = state_;
    auto row = s.by_key.find(key);
    if (row == s.by_key.end()) return {};
    const std::uint64_t now = clock_->wall_ms();
    auto it = s.entries.find(row->second);
    if (it != s.entries.end() && keyed(it->second.state) && unexpired(it->second, now)) {
        return PutLookup{it->second.metadata.clone(), it->second.removing};
    }
    // Only the row goes. An expired entry keeps its place in `entries` and on its lists until a
    // release or a remove takes it.
    s.by_key.erase(row);
    return {};
}

// A reader may still read an object a release is removing (its lease holds the bytes), so a
// read's lookup finds such entries too.
std::optional<model::ObjectMetadata> LocalObjectTable::lookup_local_locked(const std::string& key) {
    return lookup_for_put_locked(key).existing;
}

bool LocalObjectTable::lookup_cache_only_locked(std::uint64_t handle, const std::string& key) {
    if (!is_cache_only_copy(state_, handle, key, clock_->wall_ms())) return false;
    // The links mutex is not needed here: the caller's exclusive hold already keeps out the
    // touches, which share the table lock.
    state_.touch(handle);
    return true;
}

// The coroutine forms take the table by value: the shared pointer lives in the coroutine's frame,
// so the table stays alive while the call waits for the lock.
runtime::Task<bool> LocalObjectTable::track(Table table, model::SharedObjectMetadata metadata, LocalObjectState state) {
    auto guard = co_await table->mu_.write();
    co_return table->track_locked(std::move(metadata), state);
}

// A touch only moves links: it shares the table with other touches and takes the links' own
// mutex for the move, so readers on many threads do not queue behind each other.
runtime::Task<std::optional<std::string>> LocalObjectTable::touch(Table table, std::uint64_t handle) {
    auto guard = co_await table->mu_.read();
    co_return table->touch_shared(handle);
}

std::optional<std::string> LocalObjectTable::touch_now(const Table& table, std::uint64_t handle) {
    auto guard = table->mu_.read_blocking();
    return table->touch_shared(handle);
}

std::vector<std::optional<std::string>> LocalObjectTable::touch_many_now(const Table& table,
                                                                        const std::vector<std::uint64_t>& handles) {
    std::vector<std::optional<std::string>> keys;
    keys.reserve(handles.size());
    auto guard = table->mu_.read_blocking();
    // Lock order is the table lock first, then the links mutex, as on the way into `touch_shared`.
    // Both are taken once for the batch, and the keys line up with `handles`, with nullopt for an
    // unknown one.
    std::lock_guard links(table->links_mu_);
    for (const auto handle : handles) keys.push_back(table->state_.touch(handle));
    return keys;
}

// The caller holds the table lock at least shared, which keeps entries from being added or
// removed; the mutex then puts the link changes of concurrent touches one after another.
std::optional<std::string> LocalObjectTable::touch_shared(std::uint64_t handle) {
    std::lock_guard links(links_mu_);
    return state_.touch(handle);
}

runtime::Task<std::optional<model::ObjectMetadata>> LocalObjectTable::lookup_local(Table table, std::string key) {
    auto guard = co_await table->mu_.write();
    co_return table->lookup_local_locked(key);
}

runtime::Task<PutLookup> LocalObjectTable::lookup_for_put(Table table, std::string key) {
    auto guard = co_await table->mu_.write();
    co_return table->lookup_for_put_locked(key);
}

std::optional<model::ObjectMetadata> LocalObjectTable::lookup_local_now(const Table& table, const std::string& key) {
    auto guard = table->mu_.write_blocking();
    return table->lookup_local_locked(key);
}

runtime::Task<bool> LocalObjectTable::lookup_cache_only(Table table, std::uint64_t handle, std::string key) {
    auto guard = co_await table->mu_.write();
    co_return table->lookup_cache_only_locked(handle, key);
}

bool LocalObjectTable::lookup_cache_only_now(const Table& table, std::uint64_t handle, const std::string& key) {
    auto guard = table->mu_.write_blocking();
    return table->lookup_cache_only_locked(handle, key);
}

runtime::Task<bool> LocalObjectTable::contains_cache_only(Table table, std::uint64_t handle, std::string key) {
    auto guard = co_await table->mu_.write();
    // Only asks: unlike `lookup_cache_only`, it leaves the copy where it is on both lists.
    co_return is_cache_only_copy(table->state_, handle, key, table->clock_->wall_ms());
}

runtime::Task<std::optional<LocalObjectEntry>> LocalObjectTable::take_cache_only(Table table, std::uint64_t handle,
                                                                                std::string key) {
    auto guard = co_await table->mu_.write();
    auto& s = table->state_;
    auto it = s.entries.find(handle);
    // State and key must match, but expiry is not checked, so an expired copy can be taken too.
    if (it == s.entries.end() || it->second.state != LocalObjectState::CacheOnly || it->second.key != key) {
        co_return std::nullopt;
    }
    co_return s.remove_entry(handle);
}

runtime::Task<std::optional<LocalObjectEntry>> LocalObjectTable::remove(Table table, std::uint64_t handle) {
    auto guard = co_await table->mu_.write();
    co_return table->state_.remove_entry(handle);
}

runtime::Task<std::vector<std::optional<LocalObjectEntry>>> LocalObjectTable::remove_each(
    Table table, std::vector<std::uint64_t> handles) {
    std::vector<std::optional<LocalObjectEntry>> removed;
    removed.reserve(handles.size());
    auto guard = co_await table->mu_.write();
    // The results line up with `handles`. A handle listed twice gives its entry the first time and
    // nullopt the second.
    for (const auto handle : handles) removed.push_back(table->state_.remove_entry(handle));
    co_return removed;
}

std::vector<std::optional<LocalObjectEntry>> LocalObjectTable::remove_each_now(const Table& table,
                                                                              const std::vector<std::uint64_t>& handles) {
    std::vector<std::optional<LocalObjectEntry>> removed;
    removed.reserve(handles.size());
    auto guard = table->mu_.write_blocking();
    for (const auto handle : handles) removed.push_back(table->state_.remove_entry(handle));
    return removed;
}

runtime::Task<std::vector<LocalObjectEntry>> LocalObjectTable::release_cache_only_for_key(Table table,
                                                                                         std::string key) {
    auto guard = co_await table->mu_.lock();
    co_return table->take_cache_only_for_key_locked(key);
}

std::vector<LocalObjectEntry> LocalObjectTable::take_cache_only_for_key_locked(const std::string& key) {
    std::vector<LocalObjectEntry> removed;
    auto set = state_.cache_only_by_key.find(key);
    if (set == state_.cache_only_by_key.end()) return removed;
    // remove_entry changes the key's set: walk a copy of its handles.
    const std::vector<std::uint64_t> handles(set->second.begin(), set->second.end());
    for (auto h : handles) {
        if (auto e = state_.remove_entry(h)) removed.push_back(std::move(*e));
    }
    return removed;
}

runtime::Task<std::optional<std::pair<std::uint64_t, LocalObjectEntry>>> LocalObjectTable::pop_lru(Table table) {
    auto guard = co_await table->mu_.write();
    auto& s = table->state_;
    if (!s.lru_head) co_return std::nullopt;
    const std::uint64_t h = *s.lru_head;
    auto it = s.entries.find(h);
    if (it == s.entries.end()) co_return std::nullopt;
    // Off both lists: a cache-only copy left on its own list would be offered to the hot
    // cache's scan while this release has it.
    mark_leaving(s, h);
    // The caller gets a copy with the leaving mark already set, while the entry itself stays in
    // the table. The caller has to end this with a remove or a reattach; otherwise the entry stays
    // off the lists and no scan meets it again.
    co_return std::pair{h, it->second};
}

runtime::Task<void> LocalObjectTable::reattach_lru_tail(Table table, std::uint64_t handle) {
    auto guard = co_await table->mu_.write();
    table->reattach_locked(handle);
}

void LocalObjectTable::reattach_locked(std::uint64_t handle) {
    auto it = state_.entries.find(handle);
    if (it == state_.entries.end()) return;
    // A remove has claimed the entry while this release held it. Linking it now would offer an
    // object whose record is being deleted, so the put-back waits for the claim's end.
    if (it->second.removal_claimed) {
        it->second.put_back_due = true;
        return;
    }
    put_back(state_, handle, it->second);
}

void LocalObjectTable::reattach_lru_tail_now(const Table& table, const std::vector<std::uint64_t>& handles) {
    auto guard = table->mu_.write_blocking();
    for (const auto handle : handles) table->reattach_locked(handle);
}

// Judges entries from the head of the main list, all in one exclusive hold, so `judge` must not
// wait for the table lock. Stop returns what was taken so far, Abandon gives it all back, Keep
// sends the entry to the tail, and any other verdict takes it. With A, B, C on the list and the
// verdicts Keep, take, Stop, B is returned and the list is left as C, A.
std::vector<LocalObjectTable::Victim> LocalObjectTable::take_victims_now(const Table& table, const Judge& judge) {
    std::vector<Victim> taken;
    auto guard = table->mu_.write_blocking();
    auto& s = table->state_;
    // Each entry is judged once at most: one kept goes to the tail, where the scan would meet it again.
    for (std::size_t judged = 0; s.lru_head && judged < s.entries.size(); ++judged) {
        const std::uint64_t h = *s.lru_head;
        auto it = s.entries.find(h);
        if (it == s.entries.end()) break;
        auto& e = it->second;
        const auto verdict = judge(h, e);
        if (verdict == Verdict::Stop) break;
        if (verdict == Verdict::Abandon) {
            // The victims return at the tail in the order they were taken, not to their former
            // places at the head. The put-back clears both of their marks.
            for (const auto& v : taken) table->reattach_locked(v.handle);
            taken.clear();
            break;
        }
        if (verdict == Verdict::Keep) {
            // Only the main list changes: a cache-only copy that is kept holds its place on the
            // cache list.
            s.detach_lru(h);
            s.attach_lru_tail(h);
            continue;
        }
        mark_leaving(s, h);
        // Set in the same hold as the leaving mark, so a later `begin_removal` finds the entry
        // already removing and gets None instead of a claim.
        e.removing = true;
        taken.push_back(Victim{h, e.key, e.offset, e.size});
    }
    return taken;
}

runtime::Task<void> LocalObjectTable::end_removal_claim(Table table, std::uint64_t handle) {
    auto guard = co_await table->mu_.write();
    auto& s = table->state_;
    auto it = s.entries.find(handle);
    if (it == s.entries.end() || !it->second.removal_claimed) co_return;
    it->second.removal_claimed = false;
    // If the release gave the object back during the claim, the put-back happens now and clears
    // the removing mark as well. Otherwise that release still has the entry, and the removing mark
    // stays only if the release set it on its own account through `mark_removing`.
    if (it->second.put_back_due) {
        put_back(s, handle, it->second);
    } else if (!it->second.taker_removing) {
        it->second.removing = false;
    }
}

runtime::Task<bool> LocalObjectTable::begin_release(Table table, std::uint64_t handle) {
    auto guard = co_await table->mu_.write();
    co_return mark_leaving(table->state_, handle);
}

runtime::Task<LocalObjectTable::Removal> LocalObjectTable::begin_removal(Table table, std::uint64_t handle) {
    auto guard = co_await table->mu_.write();
    // A caller that gets Claimed must call `end_removal_claim`, unless it takes the entry out for
    // good. Until then a put-back of the entry is held up.
    co_return mark_removal(table->state_, handle);
}

runtime::Task<void> LocalObjectTable::mark_removing(Table table, std::vector<std::uint64_t> handles) {
    auto guard = co_await table->mu_.write();
    auto& s = table->state_;
    for (const auto handle : handles) {
        auto it = s.entries.find(handle);
        // The mark is only for entries that a release already has; one that is free or gone is
        // passed over.
        if (it == s.entries.end() || !it->second.leaving) continue;
        it->second.removing = true;
        // Under a remove's claim, the mark is this release's too: the claim's end leaves it.
        if (it->second.removal_claimed) it->second.taker_removing = true;
    }
}

runtime::Task<void> LocalObjectTable::forget_keys(Table table, std::vector<std::uint64_t> handles) {
    auto guard = co_await table->mu_.write();
    table->forget_keys_locked(handles);
}

void LocalObjectTable::forget_keys_now(const Table& table, const std::vector<std::uint64_t>& handles) {
    auto guard = table->mu_.write_blocking();
    table->forget_keys_locked(handles);
}

void LocalObjectTable::forget_keys_locked(const std::vector<std::uint64_t>& handles) {
    for (const auto handle : handles) {
        auto it = state_.entries.find(handle);
        if (it == state_.entries.end()) continue;
        auto row = state_.by_key.find(it->second.key);
        // The entry itself stays and can still be reached by its handle, but a lookup of the key
        // no longer finds it. A row that a later entry of the key has taken over is left alone.
        if (row != state_.by_key.end() && row->second == handle) state_.by_key.erase(row);
    }
}

runtime::Task<LocalObjectTable::UnpublishedRelease> LocalObjectTable::begin_unpublished_release(Table table,
                                                                                                 std::uint64_t handle) {
    auto guard = co_await table->mu_.write();
    auto& s = table->state_;
    auto it = s.entries.find(handle);
    // The check and the mark share one hold, so `mark_published` cannot come between them. A
    // published entry that is already leaving does not stop here: it goes on to `mark_removal`,
    // and both None and Claimed are reported as NotMarked.
    if (it != s.entries.end() && !it->second.leaving && it->second.state == LocalObjectState::Published) {
        co_return UnpublishedRelease::Published;
    }
    // A claim needs no ending here: the release goes on to take the object for good.
    co_return mark_removal(s, handle) == Removal::Marked ? UnpublishedRelease::Marked : UnpublishedRelease::NotMarked;
}

runtime::Task<std::optional<LocalObjectEntry>> LocalObjectTable::pop_lru_cache_only_admitted(Table table,
                                                                                            std::uint64_t limit,
                                                                                            Predicate admit) {
    auto guard = co_await table->mu_.write();
    auto& s = table->state_;
    std::uint64_t count = 0;
    // The copies on the list: one a release has taken is on neither list and is not offered.
    for (const auto& [h, e] : s.entries) count += e.in_cache_lru ? 1 : 0;
    if (count == 0 || !s.cache_head) co_return std::nullopt;
    // A limit of 0 still examines one copy, and the count caps the scan so that a refused copy is
    // not offered twice in one call. With three copies on the list, limit 0 gives a budget of 1
    // and limit 10 a budget of 3.
    const std::uint64_t budget = std::min(count, std::max<std::uint64_t>(limit, 1));
    for (std::uint64_t i = 0; i < budget; ++i) {
        if (!s.cache_head) co_return std::nullopt;
        const std::uint64_t h = *s.cache_head;
        auto it = s.entries.find(h);
        if (it == s.entries.end()) co_return std::nullopt;
        // A release has it: not ours to offer or to link again (it is never linked while
        // leaving; this only keeps a stray link from handing it out twice).
        if (it->second.leaving) {
            s.detach_cache_lru(h);
            s.detach_lru(h);
            continue;
        }
        s.detach_cache_lru(h);
        s.detach_lru(h);
        // `admit` gets a copy of the entry taken after both detaches, so it sees the entry as
        // linked nowhere. It runs under the table lock and must not wait for that lock.
        LocalObjectEntry copy = it->second;
        if (admit(copy)) {
            // Taken for the hot cache's release, as a pop takes its victim.
            it->second.leaving = true;
            copy.leaving = true;
            co_return copy;
        }
        // A refused copy goes to the tail of both lists, so the next call starts with the one that
        // came after it. On the main list this has the same effect as a touch.
        s.attach_lru_tail(h);
        s.attach_cache_lru_tail(h);
    }
    co_return std::nullopt;
}

runtime::Task<std::uint64_t> LocalObjectTable::cache_only_bytes(Table table) {
    auto guard = co_await table->mu_.write();
    co_return table->state_.cache_only_bytes;
}

runtime::Task<std::vector<std::pair<std::uint64_t, LocalObjectEntry>>> LocalObjectTable::snapshot(Table table) {
    auto guard = co_await table->mu_.write();
    // Leaving entries are included, marks and all; a caller that wants only held objects has to
    // check for itself.
    std::vector<std::pair<std::uint64_t, LocalObjectEntry>> out(table->state_.entries.begin(),
                                                               table->state_.entries.end());
    co_return out;
}

runtime::Task<std::vector<model::ObjectMetadata>> LocalObjectTable::held_metadata_snapshot(Table table) {
    auto guard = co_await table->mu_.write();
    const auto& s = table->state_;
    std::vector<model::ObjectMetadata> out;
    for (const auto& [h, e] : s.entries) {
        // Cache-only copies fail `republishable`. Leaving entries are skipped here; one whose
        // withdrawal is noted gets queued when it is put back.
        if (!e.leaving && republishable(s, h, e)) out.push_back(e.metadata.clone());
    }
    co_return out;
}

runtime::Task<bool> LocalObjectTable::pending_among_oldest(Table table, std::uint64_t bytes) {
    auto guard = co_await table->mu_.write();
    const auto& s = table->state_;
    std::uint64_t seen = 0;
    // Walks from the oldest entry until the sizes seen reach `bytes`; the entry that crosses the
    // limit is still examined. For 100 bytes and sizes 60, 60, 60 it looks at two entries, and for
    // 0 bytes at none.
    for (auto h = s.lru_head; h && seen < bytes;) {
        auto it = s.entries.find(*h);
        if (it == s.entries.end()) break;
        if (it->second.state == LocalObjectState::Pending) co_return true;
        seen = sat_add(seen, it->second.size);
        h = it->second.lru_next;
    }
    co_return false;
}

runtime::Task<bool> LocalObjectTable::holds(Table table, std::uint64_t handle) {
    auto guard = co_await table->mu_.write();
    auto it = table->state_.entries.find(handle);
    co_return it != table->state_.entries.end() && !it->second.leaving;
}

runtime::Task<LocalObjectTable::Holding> LocalObjectTable::holding(Table table, std::uint64_t handle) {
    auto guard = co_await table->mu_.write();
    auto it = table->state_.entries.find(handle);
    if (it == table->state_.entries.end()) co_return Holding::Gone;
    // An entry that is leaving without the removing mark still counts as Held, because its release
    // may yet put it back; `holds` answers false for the same entry.
    co_return it->second.removing ? Holding::Removing : Holding::Held;
}

runtime::Task<bool> LocalObjectTable::mark_published(Table table, std::uint64_t handle) {
    auto guard = co_await table->mu_.write();
    auto it = table->state_.entries.find(handle);
    if (it == table->state_.entries.end() || it->second.leaving) co_return false;
    // Other states keep their state and still return true: the result says that the object is
    // held, not that it changed.
    if (it->second.state == LocalObjectState::Pending) it->second.state = LocalObjectState::Published;
    co_return true;
}

runtime::Task<std::vector<LocalObjectTable::Restored>> LocalObjectTable::settle_restored(
    Table table, std::vector<std::uint64_t> handles) {
    auto guard = co_await table->mu_.write();
    auto& s = table->state_;
    std::vector<Restored> out;
    out.reserve(handles.size());
    for (const auto handle : handles) {
        auto it = s.entries.find(handle);
        if (it == s.entries.end()) {
            out.push_back(Restored::Gone);
        } else if (it->second.leaving) {
            // The record was restored for an object that a release has, so the caller must
            // withdraw it again and then call `end_withdrawals`. InFlight lets a put-back in the
            // meantime leave the re-publication to that call.
            it->second.withdrawal = RecordWithdrawal::InFlight;
            out.push_back(Restored::Withdraw);
        } else {
            if (it->second.state == LocalObjectState::Pending) it->second.state = LocalObjectState::Published;
            out.push_back(Restored::Published);
        }
    }
    co_return out;
}

runtime::Task<void> LocalObjectTable::end_withdrawals(Table table, std::vector<std::uint64_t> handles) {
    auto guard = co_await table->mu_.write();
    auto& s = table->state_;
    for (const auto handle : handles) {
        auto it = s.entries.find(handle);
        // Only a withdrawal in flight is ended, so a second call for the same handle changes
        // nothing.
        if (it == s.entries.end() || it->second.withdrawal != RecordWithdrawal::InFlight) continue;
        // The order of the two events decides. While the object is still leaving, Done is a note
        // that `put_back` acts on later; if it is already back, no later step would see the note,
        // so it is made due at once.
        if (it->second.leaving) {
            it->second.withdrawal = RecordWithdrawal::Done;
        } else {
            make_republish_due(s, handle, it->second);
        }
    }
}

runtime::Task<void> LocalObjectTable::request_republish(Table table, std::vector<std::uint64_t> handles) {
    auto guard = co_await table->mu_.write();
    auto& s = table->state_;
    for (const auto handle : handles) {
        // Only fills the set: the hook is not called here. Handles without an entry are left out,
        // since `remove_entry` could never clear them again.
        if (s.entries.contains(handle)) s.republish_due.insert(handle);
    }
}

runtime::Task<std::vector<model::ObjectMetadata>> LocalObjectTable::take_republish_due(Table table) {
    auto guard = co_await table->mu_.write();
    auto& s = table->state_;
    std::vector<model::ObjectMetadata> out;
    for (auto h = s.republish_due.begin(); h != s.republish_due.end();) {
        auto it = s.entries.find(*h);
        if (it != s.entries.end() && it->second.leaving) {
            // Stays in the set while a release has it: `put_back` finds it there and signals
            // again, or `remove_entry` erases it.
            ++h;
            continue;
        }
        if (it != s.entries.end() && republishable(s, *h, it->second)) out.push_back(it->second.metadata.clone());
        // A handle leaves the set even when its entry no longer needs publishing. The iterator
        // returned by erase carries the loop on, since the erased one is no longer valid.
        h = s.republish_due.erase(h);
    }
    co_return out;
}

runtime::Task<void> LocalObjectTable::set_republish_hook(Table table, std::function<void()> hook) {
    auto guard = co_await table->mu_.write();
    // Setting the hook does not signal for handles that are already due; they wait for the next
    // take or the next signal.
    table->state_.republish_hook = std::move(hook);
}

runtime::Task<bool> LocalObjectTable::pending_matches(Table table, StagedObject staged, std::uint64_t now_ms) {
    auto guard = co_await table->mu_.write();
    const auto* e = staged_entry(table->state_, staged);
    // Expiry is judged at the caller's `now_ms`, not by the table's clock. `pending_matching` does
    // the same, which gives a whole batch one moment in time.
    co_return e != nullptr && unexpired(*e, now_ms);
}

runtime::Task<bool> LocalObjectTable::mark_staged_published(Table table, StagedObject staged) {
    auto guard = co_await table->mu_.write();
    // An entry that is already published is accepted too, so repeating the call still returns
    // true.
    auto* e = staged_entry(table->state_, staged, true);
    if (!e) co_return false;
    e->state = LocalObjectState::Published;
    co_return true;
}

runtime::Task<std::optional<LocalObjectEntry>> LocalObjectTable::take_staged(Table table, StagedObject staged) {
    auto guard = co_await table->mu_.write();
    // A staged object that has been published meanwhile, or that a release has, is left in the
    // table.
    if (!staged_entry(table->state_, staged)) co_return std::nullopt;
    co_return table->state_.remove_entry(staged.object_id);
}

runtime::Task<std::vector<bool>> LocalObjectTable::pending_matching(Table table, std::vector<StagedObject> staged,
                                                                    std::uint64_t now_ms) {
    auto guard = co_await table->mu_.write();
    std::vector<bool> out;
    out.reserve(staged.size());
    for (const auto& s : staged) {
        const auto* e = staged_entry(table->state_, s);
        out.push_back(e != nullptr && unexpired(*e, now_ms));
    }
    co_return out;
}

// Settles a batch in one hold: `published` lines up with `applied` and `taken` with `lost`. The
// applied objects go first, so one named in both lists is published and then no longer counts as
// pending, which leaves its `taken` slot empty.
runtime::Task<StagedSettlement> LocalObjectTable::settle_staged(Table table, std::vector<StagedObject> applied,
                                                                std::vector<StagedObject> lost) {
    auto guard = co_await table->mu_.write();
    auto& s = table->state_;
    StagedSettlement out;
    out.published.reserve(applied.size());
    for (const auto& a : applied) {
        auto* e = staged_entry(s, a, true);
        if (e) {
            e->state = LocalObjectState::Published;
        } else if (auto it = s.entries.find(a.object_id); it != s.entries.end() && it->second.leaving) {
            // The publisher withdraws this commit; a release that puts the object back needs it again.
            it->second.withdrawal = RecordWithdrawal::InFlight;
        }
        out.published.push_back(e != nullptr);
    }
    out.taken.reserve(lost.size());
    for (const auto& l : lost) {
        // Must still be pending: an object that got published by another path stays, and the empty
        // slot tells the caller that there is nothing to release.
        if (staged_entry(s, l)) {
            out.taken.push_back(s.remove_entry(l.object_id));
        } else {
            out.taken.emplace_back();
        }
    }
    co_return out;
}

TrackedBatch LocalObjectTable::track_pending_locked(std::vector<model::SharedObjectMetadata> objects) {
    TrackedBatch out;
    out.new_entries.reserve(objects.size());
    for (auto& m : objects) {
        // In one hold the copies may go first: they are other handles than the new entry.
        for (auto& copy : take_cache_only_for_key_locked(m->key)) out.copies.push_back(std::move(copy));
        // A key that comes twice in a batch gets two entries, and its row ends up at the later
        // one. `m` is moved only here, after its key has been used for the copies.
        out.new_entries.push_back(track_locked(std::move(m), LocalObjectState::Pending));
    }
    return out;
}

runtime::Task<TrackedBatch> LocalObjectTable::track_pending(Table table, std::vector<model::SharedObjectMetadata> objects) {
    auto guard = co_await table->mu_.write();
    co_return table->track_pending_locked(std::move(objects));
}

TrackedBatch LocalObjectTable::track_pending_now(const Table& table, std::vector<model::SharedObjectMetadata> objects) {
    auto guard = table->mu_.write_blocking();
    return table->track_pending_locked(std::move(objects));
}

PutLookup LocalObjectTable::lookup_for_put_now(const Table& table, const std::string& key,
                                               std::vector<LocalObjectEntry>* copies) {
    auto guard = table->mu_.write_blocking();
    auto found = table->lookup_for_put_locked(key);
    // The lookup and the taking share one hold, so no object of this key can be tracked between
    // them. The assignment replaces whatever `copies` held, while the batch form below appends.
    if (!found.existing && copies) *copies = table->take_cache_only_for_key_locked(key);
    return found;
}

// Answers the keys in order but may stop early, so the result can be shorter than `keys`, its last
// element being the answer that ended the batch. If the second of three keys has an object that is
// being removed, two answers come back and the third key is not looked at. Copies taken for
// earlier keys stay in `copies`.
std::vector<PutLookup> LocalObjectTable::lookup_for_put_batch_now(const Table& table, const std::vector<BatchKey>& keys,
                                                                 std::vector<LocalObjectEntry>& copies) {
    std::vector<PutLookup> out;
    out.reserve(keys.size());
    auto guard = table->mu_.write_blocking();
    for (const auto& k : keys) {
        // The batch refers to its keys by pointer: each must be non-null and stay valid for the
        // whole call.
        auto& found = out.emplace_back(table->lookup_for_put_locked(*k.key));
        if (found.removing) break;
        if (found.existing) continue;
        // No object exists and this key may not give up its copies, so the batch ends with an
        // empty answer and the copies stay in the table.
        if (!k.takes_copies) break;
        for (auto& copy : table->take_cache_only_for_key_locked(*k.key)) copies.push_back(std::move(copy));
    }
    return out;
}

}  // namespace kestrum::local_objects
