#pragma once
// RemoteSlotLedger: a cache node's book of the arena ranges ("slots") it lends to peers. It
// remembers reservations handed out but not yet written, knows every written slot with its
// key, object id and range, and orders them W-TinyLFU style: a small admission window in
// front of a main region, both on one recency list, guarded by a frequency sketch. When a new
// reservation does not fit it picks a victim, demotes it to the shared filesystem when it has
// been read often enough, and otherwise removes its metadata and releases its range.
//
// All state sits under one async mutex, held only for bookkeeping: a victim is taken out of
// the state first, and the slow work (Redis, the shared filesystem, the arena) runs on it
// without the lock; a victim that must stay is put back under a new lock hold. Operations are
// static and take the ledger's shared handle by value.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrum/error/error.hpp"
#include "kestrum/local_objects/table.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/observability/metrics.hpp"
#include "kestrum/observability/remote_slot_ledger_stats.hpp"
#include "kestrum/runtime/clock.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/tier/backend.hpp"
#include "kestrum/tier/cache_node/ledger_metadata.hpp"
#include "kestrum/tier/local_dram.hpp"
#include "kestrum/tier/tiny_lfu.hpp"

namespace kestrum::tier::cache_node {

// The identity of a hosted range inside this node's arena.
struct SlotKey {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t segment_index = 0;

    bool operator==(const SlotKey&) const = default;
};

struct SlotKeyHash {
    std::size_t operator()(const SlotKey& k) const noexcept;
};

// A range handed out by a reservation and not yet written. `frame_object_ids` names the
// objects whose frames claimed it and put it back after a handled failure: only a RELEASE
// naming one of them frees it (a reservation no frame named is the writer's FREE's or the
// reaper's), so another writer's RELEASE of the range cannot take it from its owner.
// Reservations age on the steady clock (steady_ms): a wall clock set forward reaps none early.
struct PendingReservation {
    std::string key;
    std::uint64_t reserved_at_ms = 0;  // steady_ms
    std::vector<std::uint64_t> frame_object_ids;

    bool operator==(const PendingReservation&) const = default;
};

// Milliseconds of the clock's steady reading: the time base of reservations and unconfirmed
// holds, shared by the ledger and the reaper.
std::uint64_t steady_ms(const runtime::TimeSource& clock);

// A slot whose bytes are bound while no record is known to name them yet: the writer's
// commit (the node's own for the commit frames, the writer's followed by TRACK_COMMITTED for
// the others) is still under way. Such a slot is never an eviction victim: evicting it would
// find no record to remove, and the commit that follows would then name a range lent to
// someone else.
struct UnconfirmedSlot {
    std::uint64_t object_id = 0;
    std::string key;
    std::uint64_t bound_at_ms = 0;  // steady_ms
};

// One written, hosted slot. The links are object ids of the neighbours on the recency list
// and, while the entry belongs to the window, on the window list.
struct LedgerEntry {
    std::optional<std::uint64_t> lru_prev, lru_next;
    std::optional<std::uint64_t> window_prev, window_next;
    std::string key;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t segment_index = 0;
    bool in_main = false;

    SlotKey slot() const { return SlotKey{offset, size, segment_index}; }
    bool operator==(const LedgerEntry&) const = default;
};

// The ledger's state, used under its mutex only.
//
// Invariants: every entry is on the recency list exactly once; it is on the window list
// exactly when in_main is false; by_slot maps every entry's slot to its id; window_slots and
// window_bytes count the window entries and bound_bytes sums all (saturating, never below 0);
// after track_written a slot is pending or bound, never both; a slot in `unconfirmed` is in
// neither `pending` nor `by_slot`, and on no list. List operations on an unknown id do nothing.
struct LedgerState {
    std::optional<std::uint64_t> lru_head, lru_tail;        // oldest, newest
    std::optional<std::uint64_t> window_head, window_tail;  // oldest, newest window entry
    TinyLfuSketch sketch;
    std::unordered_map<SlotKey, PendingReservation, SlotKeyHash> pending;
    std::unordered_map<SlotKey, std::uint64_t, SlotKeyHash> by_slot;
    std::unordered_map<std::uint64_t, LedgerEntry> entries;
    std::unordered_map<SlotKey, UnconfirmedSlot, SlotKeyHash> unconfirmed;
    std::uint64_t window_bps = 500;  // window share of the entry count, basis points
    std::uint64_t window_slots = 0;
    std::uint64_t window_bytes = 0;
    std::uint64_t bound_bytes = 0;
    std::uint8_t promote_after = 2;  // estimate at which a touched window entry joins main

    // From the settings: KESTRUM_REMOTE_DRAM_WINDOW_PERCENT_BPS and _WINDOW_PROMOTE_AFTER.
    static LedgerState from_settings();

    void attach_tail(std::uint64_t id);
    void attach_window_tail(std::uint64_t id);  // window entries only
    bool detach_keep_entry(std::uint64_t id);
    bool detach_window_keep_entry(std::uint64_t id);
    // Unlinks and removes the entry and its slot mapping, lowering the byte and slot counts.
    std::optional<LedgerEntry> detach(std::uint64_t id);
    std::optional<std::pair<std::uint64_t, LedgerEntry>> detach_oldest_window();
    // The oldest main entry on the recency list (window entries are skipped).
    std::optional<std::uint64_t> oldest_main_id() const;
    // Moves the oldest window entries into main until the window holds its share:
    // max(ceil(entries * window_bps / 10000), 1), or 0 with no entries or a share of 0.
    void rebalance_window();
    // Inserts the entry (unlinked) and links it at the newest end (of both lists for a window entry).
    void reattach_tail(std::uint64_t id, LedgerEntry entry);
    observability::RemoteSlotLedgerStats stats() const;
};

struct ExpiredPendingReservation {
    std::string key;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t segment_index = 0;
    std::vector<std::uint64_t> frame_object_ids;

    bool operator==(const ExpiredPendingReservation&) const = default;
};

struct TakenSlot {
    enum class Kind : std::uint8_t { Pending, Hosted, Unknown };
    Kind kind = Kind::Unknown;
    std::uint64_t object_id = 0;  // Hosted only
    std::uint64_t size = 0;       // Hosted only
    std::optional<PendingReservation> reservation = std::nullopt;  // Pending from take_hosted_if: taken out

    bool operator==(const TakenSlot&) const = default;
};

// A victim taken out of the state, with how it was chosen.
struct PoppedVictim {
    enum class Kind : std::uint8_t { WindowVictim, MainVictim, Protected };
    std::uint64_t object_id = 0;
    LedgerEntry entry;
    Kind kind = Kind::WindowVictim;
    std::uint8_t candidate_frequency = 0;
    std::uint8_t victim_frequency = 0;
    bool promoted = false;  // a window entry won the duel and joined main
};

struct EvictOutcome {
    enum class Kind : std::uint8_t { Retry, Evicted, Failed };
    Kind kind = Kind::Retry;
    std::uint64_t bytes = 0;      // Evicted
    std::optional<Error> error;   // Failed
};

// What eviction works on: the cache node's metadata store, object table, arena and, when it
// has one, its shared-filesystem tier.
struct EvictionContext {
    std::shared_ptr<LedgerMetadataStore> metadata;
    std::shared_ptr<local_objects::LocalObjectTable> local_objects;
    std::shared_ptr<LocalDramBackend> local_dram;
    std::shared_ptr<TierBackend> shared_fs;  // none: victims are never demoted
};

class RemoteSlotLedger {
public:
    using Handle = std::shared_ptr<RemoteSlotLedger>;

    struct Config {
        LedgerState state;
        // Victims estimated at least this often are demoted; none: never.
        std::optional<std::uint8_t> demote_min_frequency;
        std::shared_ptr<observability::ProcessMetrics> metrics;  // may be null
        std::shared_ptr<runtime::TimeSource> clock;               // null: the system's
    };

    // State and demotion floor from the settings (read once per process).
    static Handle create(std::shared_ptr<observability::ProcessMetrics> metrics);
    static Handle create(Config config);
    explicit RemoteSlotLedger(Config config);

    std::optional<std::uint8_t> demote_min_frequency() const { return demote_min_frequency_; }

    // Records a reservation just handed out (replacing one of the same slot).
    static runtime::Task<void> reserve_pending(Handle ledger, SlotKey slot, std::string key);
    // The slot now holds the object: a new window entry at the newest end, keyed by the
    // reservation's key (the decimal object id without one). An older entry of the same id,
    // or another id's entry on the slot, is forgotten first.
    static runtime::Task<void> track_written(Handle ledger, SlotKey slot, std::uint64_t object_id);
    static runtime::Task<TakenSlot> take_by_slot(Handle ledger, SlotKey slot);
    // Takes the slot out of the ledger only when it holds `object_id` (confirmed or not):
    // Hosted when it did, Pending when it is a reservation a frame of `object_id` put back
    // (taken out too, in the same lock hold, and handed over: the caller frees the range or
    // restores it), Unknown otherwise (a slot hosting another id, or a reservation no frame of
    // `object_id` named, is left in place).
    static runtime::Task<TakenSlot> take_hosted_if(Handle ledger, SlotKey slot, std::uint64_t object_id);
    // A frame that writes into a reserved slot takes its reservation out of the pending table
    // while it works, so that neither the reaper nor another frame can free or use the range
    // meanwhile; none when the slot is not pending. The frame then puts the reservation back
    // (restore_pending, with its first reservation time) or ends it (hold_unconfirmed).
    static runtime::Task<std::optional<PendingReservation>> claim_pending(Handle ledger, SlotKey slot);
    static runtime::Task<void> restore_pending(Handle ledger, SlotKey slot, PendingReservation reservation);
    // Puts a reservation whose range could not be freed back as already expired, so that the
    // reaper's next pass tries again (the writer's FREE may come first). The reaper releases
    // an object bound there under one of its frame_object_ids before it frees the range.
    static runtime::Task<void> restore_expired(Handle ledger, SlotKey slot, PendingReservation reservation);
    // A claimed reservation whose bytes are now bound under `object_id`: the slot waits,
    // unconfirmed and out of eviction's reach, for confirm_committed (keyed by the
    // reservation's key).
    static runtime::Task<void> hold_unconfirmed(Handle ledger, SlotKey slot, std::uint64_t object_id,
                                                PendingReservation reservation);
    // A record naming the object at this slot was committed (or may have been): an unconfirmed
    // slot of `object_id` becomes an ordinary entry (track_written). True when the ledger holds
    // the object at the slot afterwards (already confirmed included); false when it does not
    // (released or evicted meanwhile), and then nothing changes. With `record_key` the entry is
    // keyed by it rather than by the reservation's key: eviction then removes that record.
    static runtime::Task<bool> confirm_committed(Handle ledger, SlotKey slot, std::uint64_t object_id,
                                                 std::optional<std::string> record_key = std::nullopt);
    // Whether the ledger holds `object_id` at the slot, confirmed or not.
    static runtime::Task<bool> holds(Handle ledger, SlotKey slot, std::uint64_t object_id);
    // The key of the reservation `object_id` is held under at the slot (confirmed or not);
    // none when the ledger does not hold it there.
    static runtime::Task<std::optional<std::string>> held_key(Handle ledger, SlotKey slot, std::uint64_t object_id);
    // Whether the slot holds any object, confirmed or not.
    static runtime::Task<bool> holds_any(Handle ledger, SlotKey slot);
    // Unconfirmed slots bound at least `ttl_ms` ago become ordinary entries, evictable like
    // any other (eviction removes their record, if it came, before it frees them): a writer
    // that never confirms does not pin the range for good. Returns how many.
    static runtime::Task<std::uint64_t> confirm_expired_unconfirmed(Handle ledger, std::uint64_t ttl_ms,
                                                                    std::uint64_t now_ms);
    static runtime::Task<void> forget_by_slot(Handle ledger, SlotKey slot);
    static runtime::Task<void> reattach_tail(Handle ledger, std::uint64_t object_id, LedgerEntry entry);
    static runtime::Task<std::uint8_t> estimate_frequency(Handle ledger, std::string key);
    // A peer read or touched the object: counts the key, makes it the newest entry and
    // promotes a window entry whose estimate reached promote_after (never when that is 0).
    static runtime::Task<void> record_touch(Handle ledger, std::uint64_t object_id);
    static runtime::Task<std::vector<ExpiredPendingReservation>> reap_expired_pending(Handle ledger,
                                                                                     std::uint64_t ttl_ms,
                                                                                     std::uint64_t now_ms);
    static runtime::Task<observability::RemoteSlotLedgerStats> stats(Handle ledger);

    // One victim choice under one lock hold (see the header of the cpp for the duel).
    static runtime::Task<std::optional<PoppedVictim>> pop_victim(Handle ledger, std::string candidate_key);
    // One eviction round for a reservation of `candidate_key` that did not fit: the bytes
    // freed, or nothing when every choice was protected or four victims could not be freed.
    // Throws when releasing a victim's range fails.
    static runtime::Task<std::optional<std::uint64_t>> evict_one_lru_for_candidate(Handle ledger,
                                                                                   std::string candidate_key,
                                                                                   EvictionContext ctx);
    // Frees a chosen victim, demoting it first when allowed. A victim whose release fails goes
    // back as an expired reservation naming its id, for the reaper to free.
    static runtime::Task<EvictOutcome> finish_evict_popped(Handle ledger, PoppedVictim victim, EvictionContext ctx);

private:
    enum class Demotion : std::uint8_t { Demoted, NotDemoted, Keep };
    static runtime::Task<Demotion> try_demote_popped_to_shared_fs(Handle ledger, PoppedVictim victim,
                                                                  EvictionContext ctx, std::uint8_t min_frequency);
    static runtime::Task<void> release_popped_slot(Handle ledger, PoppedVictim victim, EvictionContext ctx);
    std::uint64_t now_ms() const { return clock_->wall_ms(); }
    std::uint64_t steady_now_ms() const { return steady_ms(*clock_); }

    runtime::AsyncMutex mu_;
    LedgerState state_;  // guarded by mu_
    std::optional<std::uint8_t> demote_min_frequency_;
    std::shared_ptr<observability::ProcessMetrics> metrics_;
    std::shared_ptr<runtime::TimeSource> clock_;
};

// max(expire_at_ms - now, 0) + 30000, saturating: the Redis time to live of a demoted record.
std::uint64_t ttl_with_grace(const model::ObjectMetadata& metadata, std::uint64_t now_ms);

// Whether the record still describes the victim exactly where this node holds it: same
// object id, Visible, unexpired, held by this node in its DRAM segment at the entry's range,
// and a size equal to its location's.
bool remote_victim_metadata_matches(const model::ObjectMetadata& metadata, std::uint64_t object_id,
                                    const LedgerEntry& entry, const model::SegmentId& node_segment,
                                    std::uint64_t now_ms);

}  // namespace kestrum::tier::cache_node
