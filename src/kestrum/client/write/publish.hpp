#pragma once
// Staged metadata publication: after a put batch has answered, one background task commits the
// records of the batch's local-DRAM objects to Redis in one pipeline of insert-if-absent calls
// and settles each object by its outcome: published and cached, released as the loser of a
// same-key race, or (when its entry vanished meanwhile) its fresh record removed again.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

// One local-DRAM object of a put batch whose record still has to reach Redis.
struct StagedPut {
    model::ObjectMetadata metadata;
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

// Starts the publication of `staged` on `ex` (the put's runtime) as one of the client's
// tracked publications and returns at once. Refused between stop and the next start: the
// objects then stay pending, without records (see ClientRuntime::spawn_publication).
void publish_staged_metadata_async(runtime::Executor ex, const KestrumClient& client, std::vector<StagedPut> staged);

// The publication task's body.
runtime::Task<void> publish_staged_metadata(PublicationContext ctx, std::vector<StagedPut> staged);

// Test seam: awaited by every publication just before its commit reaches Redis. Empty: nothing.
void set_publication_pause(std::function<runtime::Task<void>()> pause);

// Takes a staged object that lost its publication out of the table and frees its slot, when
// its entry is still the staged one; logs its own failure.
runtime::Task<void> release_pending_staged_object(PublicationContext ctx, StagedPut staged);

}  // namespace kestrum::client
