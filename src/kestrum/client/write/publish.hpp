#pragma once
// Staged metadata publication: after a put batch has answered, the client's publisher commits
// the records of the batch's local-DRAM objects to Redis in pipelines of insert-if-absent calls
// and settles each object by its outcome: published and cached, released as the loser of a
// same-key race, or (when its entry vanished meanwhile) its fresh record removed again. A put
// only appends its objects to the publisher's queue; the batches that arrive while a
// publication is in flight share the next one. A round carries at most
// KESTRUM_PUBLICATION_ROUND_RECORDS records, so a backlog goes out as consecutive rounds that
// each cost Redis a few tens of milliseconds, never one round near the operation limit; and a
// put that finds more than KESTRUM_PUBLICATION_BACKLOG_RECORDS objects waiting (fewer while
// rounds are cut short, see PublicationQueue) waits for the publisher (within its own
// deadline) before it stores more.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/sender_queue.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/model/shared_metadata.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"

namespace kestrum::client {

// One local-DRAM object of a put batch whose record still has to reach Redis.
struct StagedPut {
    // The record, shared with the object's table entry and cache entry and never changed.
    model::SharedObjectMetadata metadata;
    std::uint64_t index = 0;         // the item's position in its batch
    std::uint64_t redis_ttl_ms = 0;  // the object's ttl_ms + 30000
    std::uint64_t stored_size = 0;   // the slot's size in the arena

    local_objects::StagedObject staged_object() const;
};

// What the publication task holds of the client: shared handles only, never the client.
struct PublicationContext {
    std::string client_id;
    std::shared_ptr<local_objects::LocalObjectTable> local_table;
    std::shared_ptr<metadata::RedisMetadataStore> metadata;
    std::shared_ptr<MetadataCache> metadata_cache;
    std::shared_ptr<tier::LocalDramBackend> local_dram;
    std::shared_ptr<SegmentRecord> segment;
    std::shared_ptr<observability::ProcessMetrics> metrics;
    std::shared_ptr<std::atomic<bool>> restore_requested;

    static PublicationContext of(const KestrumClient& client);
};

// The client's publisher: the staged objects of put batches wait here for their publication.
// A put appends its objects (moved out of its own list, which it keeps and frees itself) and
// returns; the put that finds the publisher idle starts its one
// drain task (on that put's context, as one of the client's tracked publications), which
// takes everything queued and publishes it in rounds of at most round_records() objects, and
// repeats until the queue is empty. So no put runs a step of a publication, at most one
// publication of the client is in flight, and the puts that come while it is share the next
// rounds. Objects keep their order: a batch's own order, batches in the order they were
// appended. A put waits only when waiting() has reached backlog_records() (room). A round that
// Redis answers slowly (a loaded or stalled server) halves the next one, so that a round stays
// well within the operation limit however slow Redis is; quick answers grow them back. The
// backlog bound shrinks and grows with the rounds (the setting while rounds have their full
// size, half of it while they are halved, and so on): it counts rounds' worth of records, so the
// records waiting when a writer stops take a few rounds' time to publish however slow Redis
// is, and however many writers share it, instead of the setting's count at Redis's pace.
class PublicationQueue {
public:
    // The round and backlog bounds of KESTRUM_PUBLICATION_ROUND_RECORDS and
    // KESTRUM_PUBLICATION_BACKLOG_RECORDS.
    PublicationQueue();

    // Appends the objects of `staged` (not empty), moving them out, and, when the publisher is
    // idle, starts its drain task on `ex`. A start the client refuses (between stop and the
    // next start) leaves the queued objects pending in the local table, without records, as a
    // refused publication always did (start's restore publishes them).
    static void push(std::shared_ptr<PublicationQueue> self, runtime::Executor ex, const KestrumClient& client,
                     std::vector<StagedPut>& staged);

    // How many times the drain tasks of this queue took the queue (tests).
    std::uint64_t rounds() const;

    // Called by a put that evicted on its own thread, before it appends: the drain task's next
    // round first waits a short while (kStreamGathering) when the arena holds enough objects,
    // so that the records of the puts of such a stream share one commit (see drain).
    void gather_next_round() { gather_next_.store(true, std::memory_order_release); }

    // How many rounds waited so (tests).
    std::uint64_t gathered_rounds() const { return gathered_rounds_.load(std::memory_order_relaxed); }

    // The objects whose records wait for publication: queued, in the drain task's hands and
    // not yet through their round, or in a failed round and not yet restored. Three atomic
    // loads: a figure of a moment ago.
    std::uint64_t waiting() const {
        return queue_.queued() + in_flight_.load(std::memory_order_acquire) +
               unrestored_.load(std::memory_order_acquire);
    }
    // The restore side has put back every record it held due (those of the failed rounds
    // among them): their objects no longer count as waiting, and the waiting puts look again.
    void restored();
    // Whether a put must wait before it stores more: waiting() has reached the backlog bound.
    bool behind() const { return waiting() >= backlog_bound_.load(std::memory_order_relaxed); }

    // Waits until the queue is no longer behind, or until `deadline`; false when the deadline
    // came first. Every round's end wakes it to look again. A put that has waited half its time
    // is let through by a round that committed meanwhile while fewer objects than the backlog
    // setting wait: after Redis slowed down, the bound falls to a few of the small rounds, far
    // under the backlog of the moment before, and a put must not fail while rounds still
    // commit only because the backlog has not yet drained to that bound.
    static runtime::Task<bool> room(std::shared_ptr<PublicationQueue> self,
                                    runtime::RequestDeadline deadline);
    // Waits for the end of the round under way (or the next one), within `deadline`: false at
    // once when nothing waits for publication, false as well when the deadline came first.
    static runtime::Task<bool> next_round(std::shared_ptr<PublicationQueue> self,
                                          runtime::RequestDeadline deadline);

    std::uint64_t round_records() const { return round_records_.load(std::memory_order_relaxed); }
    // The size of the next round (the restore side's rounds follow it too).
    std::uint64_t next_round_records() const { return next_round_records_.load(std::memory_order_relaxed); }
    // A round of records reached Redis and took `took` (failed: Redis did not answer it in
    // time or refused it): the next round, the publisher's or the restore side's, is sized
    // from it. A round Redis answered slowly halves the next one, a quick one doubles it; a
    // failed one drops it to the smallest at once, since it was at least four times too large
    // for the pace of the moment, and halving it round by round would time out two or three
    // more rounds, enough to open the store's circuit breaker while Redis is only slow.
    void note_round(std::chrono::steady_clock::duration took, bool failed);
    // The backlog bound now: the setting scaled by the next round's share of the full round.
    std::uint64_t backlog_records() const { return backlog_bound_.load(std::memory_order_relaxed); }
    // Other bounds than the settings' (tests).
    void set_bounds(std::uint64_t round_records, std::uint64_t backlog_records);
    // The most objects one round has carried (tests).
    std::uint64_t largest_round() const { return largest_round_.load(std::memory_order_relaxed); }

private:
    using Queue = SenderQueue<StagedPut>;
    class InFlight;

    static runtime::Task<void> drain(std::shared_ptr<PublicationQueue> self, PublicationContext ctx, Queue::Busy busy);
    // A round ended (or the drain task did): the waiting puts and next_round callers look again.
    void round_ended();
    // Sets the next round's size and the backlog bound that goes with it.
    void set_next_round(std::uint64_t records);

    // The appended objects, batches in the order they came.
    Queue queue_;
    std::atomic<bool> gather_next_{false};
    std::atomic<std::uint64_t> gathered_rounds_{0};
    std::atomic<std::uint64_t> in_flight_{0};
    // The rounds that committed their records, for the puts that wait (room).
    std::atomic<std::uint64_t> committed_rounds_{0};
    // The objects of failed rounds, handed to the restore side: they still wait for their
    // records, so they hold puts back as queued ones do, until a restore pass has put every
    // due record back (restored()). Without them a Redis that fails every round at once (an
    // open circuit breaker) would empty the queue as fast as puts fill the arena.
    std::atomic<std::uint64_t> unrestored_{0};
    std::atomic<std::uint64_t> round_records_;
    // The size of the next round: round_records_ while rounds answer quickly, halved after a
    // round that took more than a quarter of the Redis operation limit, kMinRoundRecords after
    // one that failed, doubled again after one that took less than a sixteenth, never below
    // kMinRoundRecords.
    std::atomic<std::uint64_t> next_round_records_;
    std::atomic<std::uint64_t> backlog_records_;
    // backlog_records_ * next_round_records_ / round_records_ (at least 1), kept beside them so
    // that a put reads one figure.
    std::atomic<std::uint64_t> backlog_bound_;
    std::atomic<std::uint64_t> largest_round_{0};

    // Round ends, for the waiters: each round's end sets the event and replaces it.
    std::mutex round_mu_;
    std::shared_ptr<runtime::Event> round_end_;  // guarded by round_mu_

};

// The error of a put item given up because the client's publication stayed behind until the
// put's deadline.
Error publication_behind_error(const PublicationQueue& queue, const std::string& key);

// A put's wait for the client's publisher before it stores anything (PublicationQueue::room):
// true at once when the publisher keeps up; otherwise the wait is counted in
// "kestrum_put_publication_waits_total" and true once the backlog is under its bound, false
// when the deadline came first. A put on a caller's thread that finds the queue behind() goes
// to the runtime to wait there.
runtime::Task<bool> wait_for_publication_room(ClientPtr client, runtime::RequestDeadline deadline);

// Appends the objects of `staged` to the client's publisher (PublicationQueue::push, which
// moves them out) and returns at once; the caller keeps the emptied list.
void publish_staged_metadata_async(runtime::Executor ex, const KestrumClient& client, std::vector<StagedPut>& staged);

// One publication: the objects still pending are committed in one pipeline and settled, the
// table's bookkeeping for the whole list done in one hold of its lock before the commit and one
// after it. Answers the objects a failed commit left pending (a restore is asked for them);
// none when the commit went through.
runtime::Task<std::vector<local_objects::StagedObject>> publish_staged_metadata(
    PublicationContext ctx, std::vector<StagedPut> staged);

// Test seam: awaited by every publication just before its commit reaches Redis (after its
// objects were checked in the table). Empty: nothing.
void set_publication_pause(std::function<runtime::Task<void>()> pause);

// Frees the slot of a staged object that lost its publication, its entry already taken out of
// the table (by settle_staged); logs its own failure.
runtime::Task<void> release_taken_staged_object(PublicationContext ctx, std::uint64_t object_id,
                                                local_objects::LocalObjectEntry entry);

}  // namespace kestrum::client
