#pragma once
// The scatter read pipeline for the shared-filesystem objects of one batch read. A bounded
// window of file reads runs at once, each into a pinned staging buffer when the pool has one;
// finished reads are gathered into copy groups of up to 8 objects, and each group is moved
// into its callers' regions (host or GPU) by one batched copy. At most two groups of a batch
// copy at once, and at most two in the whole process (one shared semaphore). Every request ends
// with exactly one record, in completion order; the pipeline never fails as a whole.
//
// Every stage runs under the request deadline and names itself when time runs out. After the
// deadline, nothing new starts: requests not yet read and reads not yet grouped are reported at
// once, and what is in flight is awaited and reported as timed out. A copy that has started is
// always awaited to its end, also when the caller gives up waiting for the pipeline, so nothing
// writes into a caller's region after run has returned.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/read/get_item_record.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/observability/registry.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/tier/backend.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/pinned_pool/pinned_pool.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::client {

// One shared-filesystem object of a batch read.
struct SharedFsScatterRequest {
    std::string key;
    model::ObjectMetadata metadata;
    std::vector<transport::MemRegion> regions;     // caller memory, filled in order
    std::chrono::steady_clock::time_point started;  // the item's latency counts from here
    std::size_t index = 0;                          // position in the caller's batch
};

namespace shared_fs_pipeline {

// The bytes of one finished file read: a pinned staging buffer, a pooled one (a batched read
// that found no pinned buffer free), or an owned buffer.
class ScatterPayload {
public:
    explicit ScatterPayload(transport::Bytes owned) : bytes_(std::move(owned)) {}
    explicit ScatterPayload(transport::pinned_pool::PinnedPoolBuf pinned)
        : bytes_(storage::backend::ObjectFileBytes(std::move(pinned))) {}
    explicit ScatterPayload(storage::backend::ObjectFileBytes staged) : bytes_(std::move(staged)) {}

    std::span<const std::uint8_t> as_slice() const;
    // Owned bytes of the payload (moved out of an owned payload, copied from a staging buffer).
    transport::Bytes take_bytes() &&;

private:
    std::variant<transport::Bytes, storage::backend::ObjectFileBytes> bytes_;
};

// Where a run stands when it waits for its next read or copy to end.
struct PipelineCounts {
    std::uint64_t reads_in_flight = 0;
    std::uint64_t ready = 0;  // read, not yet in a copy group
    std::uint64_t groups_in_flight = 0;
};

// What a pipeline run reads through and reports to. run() takes these from the client; the
// pipeline's own tests hand in stand-ins. Every callable must outlive nothing it captures
// by reference: the run holds the environment until its last read and copy have ended.
struct PipelineEnv {
    // The object's file into a pinned staging buffer, or into owned memory. Both empty: the
    // client has no shared filesystem.
    std::function<runtime::Task<transport::pinned_pool::PinnedPoolBuf>(tier::Slot,
                                                                      transport::pinned_pool::PinnedPoolBuf)>
        read_pinned;
    std::function<runtime::Task<transport::Bytes>(std::uint64_t, tier::Slot)> read_cloned;
    // Set when the tier reads files in batches: the requests a run admits together are read
    // as one batch (into pinned staging buffers when free at once, with `true`), one result
    // per read; the two above are then not used.
    std::function<runtime::Task<std::vector<Result<storage::backend::ObjectFileBytes>>>(
        std::vector<tier::shared_fs::ObjectFileRead>, bool)>
        read_batch;
    // Whether a read object goes into the local hot cache (it also counts the read there).
    std::function<runtime::Task<bool>(std::string, model::ObjectMetadata)> should_cache;
    // Puts a copied object into the local hot cache; best effort, its failures are its own.
    std::function<runtime::Task<void>(std::string, model::ObjectMetadata, ScatterPayload)> cache_payload;
    // Records one served read (key, bytes) in the background.
    std::function<void(std::string, std::uint64_t)> report_access;
    // "kestrum_get_hit_shared_fs_total".
    std::optional<observability::Counter> hits;
    // Test seams: told the size of each copy group when it is formed, and the run's counts
    // each time it waits for the next read or copy to end.
    std::function<void(std::size_t)> on_group;
    std::function<void(const PipelineCounts&)> on_wait;
};

// Reads the requests' objects into their regions; one record per request, in completion
// order. Records of failures carry GetOutcome::Miss, successes GetOutcome::SharedFs and the
// payload length.
runtime::Task<std::vector<GetItemRecord>> run(ClientPtr client, std::vector<SharedFsScatterRequest> requests,
                                              runtime::RequestDeadline deadline);
runtime::Task<std::vector<GetItemRecord>> run_with(std::shared_ptr<const PipelineEnv> env,
                                                   std::vector<SharedFsScatterRequest> requests,
                                                   runtime::RequestDeadline deadline);

// One request served on the calling thread, for a thread outside the runtime whose regions are
// host memory: the steps run() takes for it on a tier that reads files in batches (the hot-cache
// count, the file read with its checks, the copy into the regions with its checks, the
// deadline's verdict, the hit counted and the access reported), with no task and no blocking
// job: the file is opened, read and closed by this thread. A single region that holds the
// whole file is read into straight. None, with nothing counted or read, when the request is
// left to run(): the tier does not read files in batches, no read permit is free at once, or
// this read would take the object into the hot cache.
std::optional<GetItemRecord> read_here(const ClientPtr& client, const SharedFsScatterRequest& request,
                                       const runtime::RequestDeadline& deadline);

// How many reads may be in flight, ready or queued for copy at once:
// max(1, read concurrency + group target * copy slots), saturating.
std::uint64_t pipeline_read_window(std::uint64_t read_concurrency, std::uint64_t group_target,
                                   std::uint64_t copy_slots);

// How many ready reads to take as a copy group now, if any: a full group, or whatever is ready
// once `flush` says no more reads can come; never while `blocked` or with no free copy slot.
// A target of 0 counts as 1.
std::optional<std::uint64_t> next_ready_group_len(std::uint64_t ready, bool flush, std::uint64_t free_slots,
                                                  bool blocked, std::uint64_t group_target);

// The process-wide semaphore of the two copy permits.
std::shared_ptr<runtime::AsyncSemaphore> copy_semaphore();

// 0, 1, 0, 1, ... across the process: consecutive copy groups use alternate copy streams.
std::uint64_t next_copy_stream_key();

// A read taking part in a copy group.
struct SharedFsRead {
    ScatterPayload payload;
    SharedFsScatterRequest request;
    bool cache = false;  // put into the local hot cache after a successful copy
};

// What the batched copy of a group was given: one result per read (its payload length, or why
// its own entries were left out), and the submission's outcome (an event to wait for when the
// copies were queued on a GPU stream).
struct GroupSubmission {
    std::vector<Result<std::uint64_t>> per_read;
    Result<std::optional<transport::cuda::CudaCopyEvent>> submitted{std::nullopt};
};

// Builds the copy entries of the group's reads and submits them as one batch on the copy
// stream `stream_key`. Blocking (a host copy completes inside).
GroupSubmission submit_scatter_group(std::span<const SharedFsRead> reads, std::uint64_t stream_key);

}  // namespace shared_fs_pipeline
}  // namespace kestrum::client
