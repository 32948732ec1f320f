#pragma once
// The direct-tier item of a put: an object placed on the shared filesystem or a cache node is
// written and its record committed by the writer before the put answers (no background
// publication). One item gathers the caller's regions into its slot, commits the record with
// insert-if-absent under the put's deadline (unless the tier committed it itself), tells the
// tier, caches the record, and yields one completion record. It never fails: failures are in
// the record's result.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/write/placement.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"
#include "kestrum/tier/remote_dram.hpp"

namespace kestrum::client {

// A direct item whose bytes its tier holds and whose record is not committed yet: a batch
// commits these together once all its items are written (finish_direct_tier_puts).
struct UncommittedDirect {
    std::uint64_t index = 0;
    std::string path;  // "shared_fs" or "remote"
    std::shared_ptr<tier::TierBackend> backend;
    tier::Slot slot;
    model::ObjectMetadata metadata;
    bool bound = true;  // false: pushed to a cache node whose BIND is still to be sent
};

// What one direct item yields to its put.
struct DirectCompletion {
    bool committed = false;        // this item stored and committed a new object
    std::uint64_t stored_size = 0;  // counted only when committed
    Result<model::PutAck> result = Result<model::PutAck>(Error("internal: missing put result"));
    std::string path;  // "shared_fs" or "remote"
    std::uint64_t index = 0;
    // Set when the item's record is left to the batch (only with `defer_commit`); `result` is
    // then not the item's yet.
    std::optional<UncommittedDirect> uncommitted;
};

// Writes the item into its slot and, unless `defer_commit`, commits it. With `defer_commit` an
// item that its tier did not commit itself ends with `uncommitted` set, unbound when its tier
// is a cache node reached over a transport that cannot export.

runtime::Task<DirectCompletion> write_and_commit_direct_pending(ClientPtr client, runtime::RequestDeadline deadline,
                                                                std::uint64_t index,
                                                                std::vector<transport::MemRegion> regions,
                                                                ReservedPlacement placement,
                                                                model::ObjectMetadata metadata,
                                                                std::uint64_t stored_size, std::uint64_t redis_ttl_ms,
                                                                bool defer_commit = false);

// The rest of a direct item whose bytes were written elsewhere (on the caller's thread):
// `written` is the tier's answer (a commit of its own, none for a cache node still to be
// bound) or the write's error, settled as write_and_commit_direct_pending settles it without
// `defer_commit` (a failed write logged and its slot freed; else the record committed).
runtime::Task<DirectCompletion> settle_written_direct(ClientPtr client, runtime::RequestDeadline deadline,
                                                      std::uint64_t index, ReservedPlacement placement,
                                                      model::ObjectMetadata metadata,
                                                      Result<std::optional<tier::TierCommit>> written);

// settle_written_direct for the object of a single put written on the calling thread, a thread
// outside the runtime, into a shared filesystem (put_single_shared_fs_here): its record is
// committed from this thread (RedisMetadataStore::commit_object_here), so the put waits for one
// wake-up, the commit's reply, and sends no work to the runtime; a record that is ours is
// cached here and the item answers. Whatever else (a failed write, a commit that cannot begin
// here, one that fails or finds another object) is settled on the runtime with
// settle_written_direct's steps, with the same outcome, texts and log lines.
DirectCompletion settle_written_shared_fs_here(runtime::Runtime& runtime, const ClientPtr& client,
                                               const runtime::RequestDeadline& deadline, std::uint64_t index,
                                               ReservedPlacement placement, model::ObjectMetadata metadata,
                                               Result<std::optional<tier::TierCommit>> written);

// An item of a put whose bytes are still to be written, with the batch's other items bound for
// the same shared-filesystem tier or the same cache node.
struct PendingDirectWrite {
    std::uint64_t index = 0;
    std::vector<transport::MemRegion> regions;
    ReservedPlacement placement;
    model::ObjectMetadata metadata;
    std::uint64_t stored_size = 0;
    std::uint64_t redis_ttl_ms = 0;
};

// write_and_commit_direct_pending with `defer_commit` for a batch's shared-filesystem items on
// one tier that does file batches (`fs`): their files are written as one file batch, and each
// item yields its completion record (its commit left to the batch, or its write failure, its
// slot then freed). Returns only when every file write has ended.
runtime::Task<std::vector<DirectCompletion>> write_shared_fs_direct_batch(
    ClientPtr client, std::shared_ptr<tier::shared_fs::SharedFsBackend> fs, std::vector<PendingDirectWrite> items);

// write_and_commit_direct_pending with `defer_commit` for the items of a batch bound for one
// cache node, whose pushes go back to back on one data-plane connection: one completion per
// item, in order.
runtime::Task<std::vector<DirectCompletion>> write_direct_remote_group(ClientPtr client,
                                                                       runtime::RequestDeadline deadline,
                                                                       std::shared_ptr<tier::RemoteDramBackend> node,
                                                                       std::vector<PendingDirectWrite> items);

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

// The commits of a batch's deferred items, in their order: the unbound ones are bound first
// (pipelined per cache node; a failed BIND releases the slot and fails the item as a failed
// write does), then every record is committed in one pipeline (commit_object alone for a single
// item), and each item is settled as finish_direct_tier_put settles it. The cache nodes holding
// committed items are told with pipelined TRACK_COMMITTEDs after the answer, by a task of the
// client's (ClientRuntime::spawn_late_track; from the put itself, before it answers, once the
// client has begun to stop): an item is acknowledged once its bytes are bound and its record
// committed. A late TRACK that fails is logged and sent again until it lands (the item stays
// committed meanwhile); a node's refusal withdraws its record by compare-and-set on the object id.
runtime::Task<std::vector<DirectCommit>> finish_direct_tier_puts(
    ClientPtr client, std::vector<UncommittedDirect> items, runtime::RequestDeadline deadline,
    std::string failure_message = "put_raw_gather failed: direct tier commit");

// Test seam: awaited by every late TRACK_COMMITTED exchange (the first and each one sent again)
// just before it takes a connection; a hook that throws fails that exchange.
// Empty: nothing.
void set_late_track_pause(std::function<runtime::Task<void>()> pause);

}  // namespace kestrum::client
