#pragma once
// Staged metadata publication: after a put batch has answered, the client's publisher commits
// the records of the batch's local-DRAM objects to Redis in one pipeline of insert-if-absent
// calls and settles each object by its outcome: published and cached, released as the loser of
// a same-key race, or (when its entry vanished meanwhile) its fresh record removed again. A put
// only appends its objects to the publisher's queue; the batches that arrive while a
// publication is in flight share the next one.

#include <atomic>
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
#include "kestrum/runtime/runtime.hpp"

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
// publishes everything queued as one publication and repeats until the queue is empty. So no
// put waits for a publication or runs a step of one, at most one publication of the client is
// in flight, and the puts that come while it is share the next round trip. Objects keep their
// order: a batch's own order, batches in the order they were appended.
class PublicationQueue {
public:
    // Appends the objects of `staged` (not empty), moving them out, and, when the publisher is
    // idle, starts its drain task on `ex`. A start the client refuses (between stop and the
    // next start) leaves the queued objects pending in the local table, without records, as a
    // refused publication always did (start's restore publishes them).
    static void push(std::shared_ptr<PublicationQueue> self, runtime::Executor ex, const KestrumClient& client,
                     std::vector<StagedPut>& staged);

    // How many publications the drain tasks of this queue have run (tests).
    std::uint64_t rounds() const;

    // Called by a put that evicted on its own thread, before it appends: the drain task's next
    // round first waits a short while (kStreamGathering) when the arena holds enough objects,
    // so that the records of the puts of such a stream share one commit (see drain).
    void gather_next_round() { gather_next_.store(true, std::memory_order_release); }

    // How many rounds waited so (tests).
    std::uint64_t gathered_rounds() const { return gathered_rounds_.load(std::memory_order_relaxed); }

private:
    using Queue = SenderQueue<StagedPut>;

    static runtime::Task<void> drain(std::shared_ptr<PublicationQueue> self, PublicationContext ctx, Queue::Busy busy);

    // The appended objects, batches in the order they came.
    Queue queue_;
    std::atomic<bool> gather_next_{false};
    std::atomic<std::uint64_t> gathered_rounds_{0};
};

// Appends the objects of `staged` to the client's publisher (PublicationQueue::push, which
// moves them out) and returns at once; the caller keeps the emptied list.
void publish_staged_metadata_async(runtime::Executor ex, const KestrumClient& client, std::vector<StagedPut>& staged);

// One publication: the objects still pending are committed in one pipeline and settled, the
// table's bookkeeping for the whole list done in one hold of its lock before the commit and one
// after it.
runtime::Task<void> publish_staged_metadata(PublicationContext ctx, std::vector<StagedPut> staged);

// Test seam: awaited by every publication just before its commit reaches Redis (after its
// objects were checked in the table). Empty: nothing.
void set_publication_pause(std::function<runtime::Task<void>()> pause);

// Frees the slot of a staged object that lost its publication, its entry already taken out of
// the table (by settle_staged); logs its own failure.
runtime::Task<void> release_taken_staged_object(PublicationContext ctx, std::uint64_t object_id,
                                                local_objects::LocalObjectEntry entry);

}  // namespace kestrum::client
