#pragma once
// LocalObjectTable: the index of the objects whose bytes lie in this node's local DRAM arena —
// its own puts (pending until their metadata is in Redis, then published), objects it hosts
// for peers as a cache node, and hot-cache copies of shared-filesystem objects (cache-only).
// Entries sit on two intrusive recency lists: the main list over every linked entry (memory
// pressure takes victims from its head) and the cache-only list (the hot cache's victims).
// A key index finds the pending or published entry of a key; cache-only copies are grouped by
// key with a byte total. Pure bookkeeping: it never touches arena bytes, Redis or metrics.
//
// An entry is "leaving" from the moment a release takes it (an eviction or demotion pops it, the
// hot cache's scan takes it, a remove begins) until it is gone or put back; it is then on
// neither list. The mark is set under the table's lock before
// the release removes the object's record, and every path that could re-publish or re-link
// the object looks at it under the same lock: `holds` answers false, a touch leaves it alone,
// the held-records snapshot and the staged-publication checks pass it over. So whatever
// inserts a record for an object and then finds it held ran before the mark, and the
// release's own removal takes that record; one that finds it leaving withdraws its insert.
//
// A leaving entry is also "removing" once its release has committed to deleting the object's
// record (a remove, an eviction that drops it): that mark too is set under the table's lock
// before the deletion is sent. A put of the key must not be answered with such an object, which
// is about to be gone, so it waits until the release has forgotten the entry or put it back. A
// demotion pops its victim (leaving) but keeps the object's id in its rewritten record, so the
// object stays a right answer to a put and the entry is not marked removing. A remove that finds
// its object already taken by such a release marks it removing all the same and claims it: until
// the remove ends, a put-back by the other release is only noted, and the remove's end either
// leaves the object gone or carries out that put-back (or clears its mark for the other release
// to settle).
//
// A record so withdrawn is not always gone for good: many releases put their object back (kept
// after all). The table remembers that an entry's record was withdrawn while it was leaving, and
// the one put-back step every release shares (reattach_lru_tail, its blocking and batch forms,
// the end of a remove's claim) marks such an entry due for re-publication and calls the
// republish hook, so the object's record comes back whichever release put it back. A withdrawal
// still on its way when the entry is put back is settled by its end (end_withdrawals) the same
// way, after its deletion has landed.
//
// Used by the client and by the cache node, so it sits below both. Every operation takes the
// table's read-write lock once, runs without waiting on
// anything else and returns copies, so no caller keeps a reference into the table. Every
// operation holds it exclusively, except touch: touches share it, so the reads of many threads
// do not queue behind one another, and move their entry's links under a plain mutex of the
// links (held for those few stores only). Nothing but a touch reads or writes the links while
// the lock is shared, and no touch adds or removes an entry.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrum/model/records.hpp"
#include "kestrum/model/shared_metadata.hpp"
#include "kestrum/runtime/clock.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/rwlock.hpp"
#include "kestrum/runtime/sync.hpp"

namespace kestrum::local_objects {

enum class LocalObjectState : std::uint8_t {
    Pending = 0,    // put here; metadata staged, not yet in Redis
    Published = 1,  // put here; metadata in Redis
    Hosted = 2,     // written into this arena by a peer through the cache-node RPC; never ours to publish
    CacheOnly = 3,  // hot-cache copy of a shared-filesystem object
};

enum class RecordWithdrawal : std::uint8_t { None = 0, InFlight = 1, Done = 2 };

// One entry; its handle is the metadata's object_id. The four links are handles of the
// neighbours on the main and cache-only lists.
struct LocalObjectEntry {
    std::optional<std::uint64_t> lru_prev;
    std::optional<std::uint64_t> lru_next;
    std::optional<std::uint64_t> cache_prev;
    std::optional<std::uint64_t> cache_next;
    std::string key;
    model::SharedObjectMetadata metadata;  // immutable; a put shares it with its cache entry and publication
    std::uint64_t offset = 0;  // the slot in the local arena (the metadata location's offset)
    std::uint64_t size = 0;    // and its length (the location's size)
    bool in_lru = false;
    bool in_cache_lru = false;
    bool leaving = false;  // a release has taken it; never linked while set
    bool removing = false;  // leaving, and its release deletes the object's record (or has)
    bool removal_claimed = false;  // a remove marked it removing while another release had it
    bool put_back_due = false;     // that other release put it back while the remove had its claim
    bool taker_removing = false;   // that other release marked it removing itself while claimed
    // Whether a record inserted for it was withdrawn because it was leaving: being deleted
    // (InFlight) or deleted (Done). Cleared when the entry is due for re-publication.
    RecordWithdrawal withdrawal = RecordWithdrawal::None;
    LocalObjectState state = LocalObjectState::Pending;

    bool operator==(const LocalObjectEntry&) const = default;
};

// What a put finds under its key: the key's unexpired pending or published object, and whether
// a release is removing that object (its record is going or gone: not the put's answer until
// the release has ended, one way or the other).
struct PutLookup {
    std::optional<model::ObjectMetadata> existing;
    bool removing = false;
};

// What identifies a staged put's entry: its handle, key and arena slot.
struct StagedObject {
    std::uint64_t object_id = 0;
    std::string key;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// What tracking a batch's new objects did, under one hold of the table's lock: per object (in
// the order given) whether its handle was new, and the cache-only copies of their keys that
// were taken out of the table in the same hold (for the caller to release).
struct TrackedBatch {
    std::vector<bool> new_entries;
    std::vector<LocalObjectEntry> copies;
};

// How a publication's staged objects were settled, under one hold of the table's lock: per
// applied object whether it is published now, per lost object its entry when it was taken out.
struct StagedSettlement {
    std::vector<bool> published;
    std::vector<std::optional<LocalObjectEntry>> taken;
};

// The table's state, used under the table's mutex only.
//
// Invariants: an entry is on the main (cache-only) list exactly when in_lru (in_cache_lru)
// is set, and each list runs head to tail through every linked entry once. by_key maps a key
// to the handle last inserted for it as pending or published; an older entry that lost the
// row lives on under its handle. cache_only_by_key holds every cache-only handle under its
// key and no empty set; cache_only_bytes sums their sizes (saturating both ways). Inserting
// never links; removing always unlinks from both lists first.
struct LocalObjectTableState {
    std::optional<std::uint64_t> lru_head, lru_tail;
    std::optional<std::uint64_t> cache_head, cache_tail;
    std::unordered_map<std::uint64_t, LocalObjectEntry> entries;
    std::unordered_map<std::string, std::uint64_t> by_key;
    std::unordered_map<std::string, std::unordered_set<std::uint64_t>> cache_only_by_key;
    std::uint64_t cache_only_bytes = 0;
    // Entries whose record must be inserted again (see the header comment); removing an entry
    // drops its handle.
    std::unordered_set<std::uint64_t> republish_due;
    // Called under the table's lock when an entry becomes due; must not wait or use the table.
    std::function<void()> republish_hook;

    // Replaces any entry under `h`; true when there was none.
    bool insert_entry(std::uint64_t h, LocalObjectEntry e);
    std::optional<LocalObjectEntry> remove_entry(std::uint64_t h);
    // No-ops for a missing entry or one already linked (attach) / not linked (detach).
    void attach_lru_tail(std::uint64_t h);
    void detach_lru(std::uint64_t h);
    void attach_cache_lru_tail(std::uint64_t h);
    void detach_cache_lru(std::uint64_t h);
    // Moves an entry on the main list to its tail (and to the cache-only list's tail when it is
    // on that one too); its key, or nothing when there is no entry. An entry a release has
    // taken (leaving, or unlinked by a pop) is never linked again here: a second reclaimer
    // could otherwise take the same object.
    std::optional<std::string> touch(std::uint64_t h);
};

// Operations are static and take the table's shared handle by value, so a waiting operation
// keeps the table alive.
class LocalObjectTable {
public:
    using Table = std::shared_ptr<LocalObjectTable>;
    using Predicate = std::function<bool(const LocalObjectEntry&)>;

    // An empty table reading the time from `clock` (the system's when none is given).
    static Table create(std::shared_ptr<runtime::TimeSource> clock = nullptr);
    explicit LocalObjectTable(std::shared_ptr<runtime::TimeSource> clock);

    // Tracks the object under its object_id, replacing any entry there, linked at the tail(s);
    // true when the handle was new.
    static runtime::Task<bool> track(Table table, model::SharedObjectMetadata metadata, LocalObjectState state);
    static runtime::Task<std::optional<std::string>> touch(Table table, std::uint64_t handle);
    // The metadata of the key's unexpired pending or published entry. A miss drops a key row
    // that leads nowhere usable; the entry itself stays. Lists are not touched.
    static runtime::Task<std::optional<model::ObjectMetadata>> lookup_local(Table table, std::string key);
    // lookup_local for a put: the entry found says whether a release is removing it.
    static runtime::Task<PutLookup> lookup_for_put(Table table, std::string key);
    // An unexpired cache-only copy of `key` under `handle`; a hit moves it to both tails.
    static runtime::Task<bool> lookup_cache_only(Table table, std::uint64_t handle, std::string key);
    // The same test without the move.
    static runtime::Task<bool> contains_cache_only(Table table, std::uint64_t handle, std::string key);
    // Removes the cache-only copy of `key` under `handle`, expired or not.
    static runtime::Task<std::optional<LocalObjectEntry>> take_cache_only(Table table, std::uint64_t handle, std::string key);
    static runtime::Task<std::optional<LocalObjectEntry>> remove(Table table, std::uint64_t handle);
    // remove of every handle, in order, under one hold of the lock.
    static runtime::Task<std::vector<std::optional<LocalObjectEntry>>> remove_each(Table table,
                                                                                  std::vector<std::uint64_t> handles);
    // Removes every cache-only copy of `key`, under one hold of the lock.
    static runtime::Task<std::vector<LocalObjectEntry>> release_cache_only_for_key(Table table, std::string key);
    // Unlinks the head of the main list (and a cache-only copy from its own list too), marks it
    // leaving and returns a copy; the entry stays in the table until the caller removes it or
    // puts it back with reattach_lru_tail.
    static runtime::Task<std::optional<std::pair<std::uint64_t, LocalObjectEntry>>> pop_lru(Table table);
    // Puts a popped or leaving entry back: the marks are cleared and the entry linked at the
    // tail of the main list (and of the cache-only list for a cache-only copy). A linked entry
    // keeps its place. An entry a remove has claimed is only noted as put back: the remove's
    // end_removal_claim does it, unless the remove took the object for good.
    static runtime::Task<void> reattach_lru_tail(Table table, std::uint64_t handle);
    // Marks the entry leaving and unlinks it, as a release does before it removes the
    // object's record; true when this call made the mark (false: no entry, or another
    // release has it). Undone by reattach_lru_tail.
    static runtime::Task<bool> begin_release(Table table, std::uint64_t handle);
    // begin_release for a release that deletes the object's record: the entry is marked
    // removing as well. Marked when this call took the entry (undone by reattach_lru_tail);
    // Claimed when another release had taken it and had not marked it removing: it is marked
    // removing now, and the caller ends its claim with end_removal_claim unless it takes the
    // object for good; None when there is no entry or it is removing already.
    enum class Removal { Marked, Claimed, None };
    static runtime::Task<Removal> begin_removal(Table table, std::uint64_t handle);
    // Ends a claim begin_removal made, the object staying: the put-back its other release asked
    // for meanwhile is done now; without one, the removing mark is cleared (unless that release
    // has marked the entry removing for its own deletion since) and that release, still under
    // way, settles the entry.
    static runtime::Task<void> end_removal_claim(Table table, std::uint64_t handle);
    // Marks removing each entry of `handles` that a release has taken (leaving), before that
    // release deletes the objects' records or frees their slots.
    static runtime::Task<void> mark_removing(Table table, std::vector<std::uint64_t> handles);
    // Drops the key rows that name one of `handles`, the entries left in place: for a released
    // object whose slot could not be freed, so that its key finds nothing rather than an object
    // whose record is gone.
    static runtime::Task<void> forget_keys(Table table, std::vector<std::uint64_t> handles);
    // begin_removal for an entry its caller found unpublished: the marks are made only while
    // the entry is not published. One published since then has a record in Redis, which a
    // release must remove before it frees the slot.
    enum class UnpublishedRelease { Marked, Published, NotMarked };
    static runtime::Task<UnpublishedRelease> begin_unpublished_release(Table table, std::uint64_t handle);
    // Offers up to min(copies on the cache-only list, max(limit, 1)) heads of that list to
    // `admit` (called under the table's mutex: it must not wait or use the table). The first
    // one admitted is unlinked from both lists, marked leaving (taken for the caller's release)
    // and returned; a refused one moves to both tails. A copy a release has taken is on neither
    // list: it is never offered, and never linked again here.
    static runtime::Task<std::optional<LocalObjectEntry>> pop_lru_cache_only_admitted(Table table, std::uint64_t limit, Predicate admit);
    static runtime::Task<std::uint64_t> cache_only_bytes(Table table);
    // Every entry with its handle, in no particular order.
    static runtime::Task<std::vector<std::pair<std::uint64_t, LocalObjectEntry>>> snapshot(Table table);
    // The metadata of every published entry, of every pending entry whose key's row names no
    // other entry (a pending copy that lost the row to a later-tracked one, as the later copies
    // of a key staged twice in one batch do, is about to lose its publication), and the confirmed
    // record of every hosted entry: every record this node's bytes back, in no particular
    // order. Leaving entries are passed over.
    static runtime::Task<std::vector<model::ObjectMetadata>> held_metadata_snapshot(Table table);
    // Whether a pending entry is among the oldest entries of the main list that together hold
    // at least `bytes` (the whole list when it holds less): the entries a reclaim for that
    // much room would take first.
    static runtime::Task<bool> pending_among_oldest(Table table, std::uint64_t bytes);
    // What a restore pass's applied insert found, per object: the entry held and not leaving
    // (pending -> published, as mark_published does); leaving (its release may have removed the
    // record before the insert): the caller withdraws its insert and then calls end_withdrawals,
    // and a put-back meanwhile or later makes the entry due again; or no entry (withdraw, nothing
    // to end).
    enum class Restored { Published, Withdraw, Gone };
    static runtime::Task<std::vector<Restored>> settle_restored(Table table, std::vector<std::uint64_t> handles);
    // The withdrawals of `handles` have ended (landed or failed): an entry put back meanwhile is
    // due for re-publication now; one still leaving becomes due when it is put back.
    static runtime::Task<void> end_withdrawals(Table table, std::vector<std::uint64_t> handles);
    // Marks the entries of `handles` that are still tracked due for re-publication (a
    // publication round that failed, whose Redis may not answer yet): no hook call, the
    // client's restore side takes them after its next good heartbeat.
    static runtime::Task<void> request_republish(Table table, std::vector<std::uint64_t> handles);
    // Takes the due entries that are held and not leaving, as held_metadata_snapshot would give
    // their records; a leaving one stays due, to be taken once its release puts it back.
    static runtime::Task<std::vector<model::ObjectMetadata>> take_republish_due(Table table);
    // Installs the hook called when an entry becomes due (the client wakes its restore task).
    static runtime::Task<void> set_republish_hook(Table table, std::function<void()> hook);
    // Whether an entry of any state that is not leaving is tracked under `handle`.
    static runtime::Task<bool> holds(Table table, std::uint64_t handle);
    // Whether the object under `handle` is still here for a put to be answered with: held (a
    // leaving entry whose record stays, as a demotion's, included), being removed, or gone.
    enum class Holding { Held, Removing, Gone };
    static runtime::Task<Holding> holding(Table table, std::uint64_t handle);
    // holds, and in the same hold of the lock pending -> published: true when the entry is
    // there and not leaving. A release that pops the entry afterwards sees it published and
    // removes its record.
    static runtime::Task<bool> mark_published(Table table, std::uint64_t handle);
    // The staged forms below see only an entry that is not leaving.
    // A pending entry with the staged key and slot whose expiry is after `now_ms`.
    static runtime::Task<bool> pending_matches(Table table, StagedObject staged, std::uint64_t now_ms);
    // Pending -> published when key and slot match (expiry aside); true as well for the entry
    // a restore pass published while the publication's commit was on its way.
    static runtime::Task<bool> mark_staged_published(Table table, StagedObject staged);
    // Removes the pending entry when key and slot match (expiry aside).
    static runtime::Task<std::optional<LocalObjectEntry>> take_staged(Table table, StagedObject staged);
    // The batch forms a publication uses, each under one hold of the lock for the whole batch:
    // pending_matches of every object, in order;
    static runtime::Task<std::vector<bool>> pending_matching(Table table, std::vector<StagedObject> staged,
                                                             std::uint64_t now_ms);
    // mark_staged_published of every applied object, then take_staged of every lost one. An
    // applied object whose entry a release has taken is noted as withdrawn, as settle_restored
    // notes it: the caller withdraws the commit, then calls end_withdrawals.
    static runtime::Task<StagedSettlement> settle_staged(Table table, std::vector<StagedObject> applied,
                                                         std::vector<StagedObject> lost);
    // A put's new objects, in the order given: each tracked as pending (as track does), then
    // the cache-only copies of its key taken out (as release_cache_only_for_key does).
    static runtime::Task<TrackedBatch> track_pending(Table table, std::vector<model::SharedObjectMetadata> objects);

    // The same operations for a thread outside the runtime, with the same effects: the
    // thread blocks for the table's lock (AsyncRwLock's blocking forms), which every operation
    // holds only for its bookkeeping.
    static std::optional<std::string> touch_now(const Table& table, std::uint64_t handle);
    // touch_now of every handle in order, under one hold of the lock: each one's key, or none.
    static std::vector<std::optional<std::string>> touch_many_now(const Table& table,
                                                                  const std::vector<std::uint64_t>& handles);
    static std::optional<model::ObjectMetadata> lookup_local_now(const Table& table, const std::string& key);
    static bool lookup_cache_only_now(const Table& table, std::uint64_t handle, const std::string& key);
    static TrackedBatch track_pending_now(const Table& table, std::vector<model::SharedObjectMetadata> objects);
    // lookup_for_put and, when it finds nothing and `copies` is given, the key's cache-only
    // copies taken out into `copies` in the same hold of the lock.
    static PutLookup lookup_for_put_now(const Table& table, const std::string& key,
                                        std::vector<LocalObjectEntry>* copies);
    // lookup_for_put_now of a batch's keys in order, under one hold of the lock: a key that
    // finds nothing and `takes_copies` has its cache-only copies taken out into `copies`. The
    // lookups stop after the first key that finds an object being removed, or finds nothing
    // without taking copies (an item its put goes on with elsewhere): one answer per key looked
    // up.
    struct BatchKey {
        const std::string* key;
        bool takes_copies;
    };
    static std::vector<PutLookup> lookup_for_put_batch_now(const Table& table, const std::vector<BatchKey>& keys,
                                                           std::vector<LocalObjectEntry>& copies);

    // The eviction victims of one write, taken from the head of the main list under one hold
    // of the lock, so that each entry is judged as it stands at the moment it is taken. `judge`
    // (called under the lock: it must not wait or use the table) sees each head in turn: Take
    // unlinks the entry and marks it leaving and removing, as a pop followed by a drop's
    // removal mark does; Keep moves it to the tail, as a pop put back does; Stop ends the scan
    // there; Abandon ends it and puts back every entry this call took, in the same hold. The
    // scan also ends when the list is empty. Only each victim's handle, key and slot are copied.
    enum class Verdict { Take, Keep, Stop, Abandon };
    struct Victim {
        std::uint64_t handle = 0;
        std::string key;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
    };
    using Judge = std::function<Verdict(std::uint64_t handle, const LocalObjectEntry& entry)>;
    static std::vector<Victim> take_victims_now(const Table& table, const Judge& judge);
    // reattach_lru_tail of every handle, under one hold of the lock.
    static void reattach_lru_tail_now(const Table& table, const std::vector<std::uint64_t>& handles);
    // remove_each and forget_keys from a thread outside the runtime.
    static std::vector<std::optional<LocalObjectEntry>> remove_each_now(const Table& table,
                                                                        const std::vector<std::uint64_t>& handles);
    static void forget_keys_now(const Table& table, const std::vector<std::uint64_t>& handles);

private:
    // The bodies both forms share; the caller holds mu_.
    bool track_locked(model::SharedObjectMetadata metadata, LocalObjectState state);
    PutLookup lookup_for_put_locked(const std::string& key);
    std::optional<model::ObjectMetadata> lookup_local_locked(const std::string& key);
    bool lookup_cache_only_locked(std::uint64_t handle, const std::string& key);
    // A touch; the caller holds mu_ shared.
    std::optional<std::string> touch_shared(std::uint64_t handle);
    std::vector<LocalObjectEntry> take_cache_only_for_key_locked(const std::string& key);
    TrackedBatch track_pending_locked(std::vector<model::SharedObjectMetadata> objects);
    void reattach_locked(std::uint64_t handle);
    void forget_keys_locked(const std::vector<std::uint64_t>& handles);

    std::shared_ptr<runtime::TimeSource> clock_;
    runtime::AsyncRwLock mu_;
    // The list links (the entries' four links and in_lru flags, the lists' ends) while mu_ is
    // shared; under an exclusive hold of mu_ it is not needed.
    std::mutex links_mu_;
    LocalObjectTableState state_;  // guarded by mu_ (the links as above)
};

}  // namespace kestrum::local_objects
