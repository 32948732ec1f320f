#pragma once
// The direct-tier item of a put: an object placed on the shared filesystem or a cache node is
// written and its record committed by the writer before the put answers (no background
// publication). One item gathers the caller's regions into its slot, commits the record with
// insert-if-absent under the put's deadline (unless the tier committed it itself), tells the
// tier, caches the record, and yields one completion record. It never fails: failures are in
// the record's result.

#include <cstdint>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/write/placement.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

// What one direct item yields to its put.
struct DirectCompletion {
    bool committed = false;        // this item stored and committed a new object
    std::uint64_t stored_size = 0;  // counted only when committed
    Result<model::PutAck> result = Result<model::PutAck>(Error("internal: missing put result"));
    std::string path;  // "shared_fs" or "remote"
    std::uint64_t index = 0;
};

runtime::Task<DirectCompletion> write_and_commit_direct_pending(ClientPtr client, runtime::RequestDeadline deadline,
                                                                std::uint64_t index,
                                                                std::vector<transport::MemRegion> regions,
                                                                ReservedPlacement placement,
                                                                model::ObjectMetadata metadata,
                                                                std::uint64_t stored_size, std::uint64_t redis_ttl_ms);

// The writer's commit of an object whose bytes the tier holds: commit, notify the tier, cache.
// Whether it committed, and the item's result. A failed commit is logged as a warning under
// `failure_message`, the put operation's own wording.
struct DirectCommit {
    bool committed = false;
    Result<model::PutAck> result = Result<model::PutAck>(Error("internal: missing put result"));
};
runtime::Task<DirectCommit> finish_direct_tier_put(ClientPtr client, std::shared_ptr<tier::TierBackend> backend,
                                                   tier::Slot slot, model::ObjectMetadata metadata,
                                                   runtime::RequestDeadline deadline,
                                                   std::string failure_message = "put_raw_gather failed: direct tier commit");

}  // namespace kestrum::client
