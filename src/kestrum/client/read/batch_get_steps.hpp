#pragma once
// Steps the three batch reads share: the batch's metadata lookup and each key's locate under
// the request deadline, leasing an object's bytes in the arena (directly or as the local copy
// of a shared-filesystem object), collecting the local copy job, and the per-batch tally of
// hits and misses with its metrics.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/read/get_item_record.hpp"
#include "kestrum/client/read/local_copy.hpp"
#include "kestrum/client/read/locate.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "kestrum/client/read/read.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/local_store.hpp"

namespace kestrum::client {

inline constexpr std::string_view kGetTarget = "kestrum::client::get";

// "{context}: {message}" over `error`, keeping its typed cause (a time-out stays a time-out).
Error with_context(const Error& error, std::string_view context);

// lookup_objects with its Redis step under the deadline ("redis lookup_objects"; the memory
// step only checks the time left); its error when it failed or ran out of time. A cancelled
// caller gets the cancellation.
runtime::Task<Result<std::vector<LookupResult>>> lookup_for_batch(ClientPtr client, std::vector<std::string> keys,
                                                                 runtime::RequestDeadline deadline);

// locate under the deadline ("locate"); its error when it failed or ran out of time.
runtime::Task<Result<Located>> locate_for_batch(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                                model::GetOptions options, runtime::RequestDeadline deadline);

// Touches a local object and leases its bytes in the arena. None when they are gone; with
// `invalidate`, the vanished object's entry and record are then cleaned up.
runtime::Task<std::optional<transport::LeasedObjectRef>> lease_local_object(ClientPtr client, std::string key,
                                                                           std::uint64_t object_id,
                                                                           bool invalidate);

// The same from a thread outside the runtime: touches the object and leases its bytes; none
// when they are gone (the caller then takes the coroutine path, which cleans up).
std::optional<transport::LeasedObjectRef> lease_local_object_now(const KestrumClient& client,
                                                                 std::uint64_t object_id);

// lease_local_object_now for each object in order; none, with every lease taken so far dropped,
// when one of them is gone.
std::optional<std::vector<transport::LeasedObjectRef>> lease_local_objects_now(
    const KestrumClient& client, const std::vector<std::uint64_t>& object_ids);

// A batch planned from memory, split: an item whose key failed gets its missed record in `slots`
// (one per item); the others, in item order, with their objects touched and leased. None when
// one of those objects is gone. `plan_of(i)` is item i's plan; every item's reads count from
// `started` (one clock reading for the whole batch), kept in `started` per item.
struct PlannedLocals {
    std::vector<std::chrono::steady_clock::time_point> started;
    std::vector<std::size_t> positions;
    std::vector<transport::LeasedObjectRef> leases;
};
std::optional<PlannedLocals> lease_planned_now(const KestrumClient& client, std::size_t n,
                                               const std::function<const Result<std::uint64_t>&(std::size_t)>& plan_of,
                                               std::vector<std::optional<GetItemRecord>>& slots,
                                               std::chrono::steady_clock::time_point started);

// Whether a batch may be served on the calling thread: it is no runtime thread, no device memory
// is possible in this process (a device copy goes to the blocking pool), and time is left.
bool may_serve_here(const runtime::RequestDeadline& deadline);
// The same with the time left judged at `now`, the caller's reading of the steady clock.
bool may_serve_here(const runtime::RequestDeadline& deadline, std::chrono::steady_clock::time_point now);

// The error the items of a key fail with when its lookup found no object: the lookup's failure,
// or the cache miss of the key. None when the lookup gave a record.
std::optional<Error> unanswered_error(const LookupResult& answer, const std::string& key);

// A batch's keys answered from memory alone, on the calling thread (lookup_in_memory_now, then
// plan_from_record): for each key, the id of its object in this arena, or the error its items
// fail with (a miss the negative cache knows, a record no read may use). None when some key
// needs I/O: Redis must answer it, or its object is a peer's or a shared-filesystem file.
std::optional<std::vector<Result<std::uint64_t>>> plan_in_memory_now(const ClientPtr& client,
                                                                    std::vector<std::string> keys,
                                                                    const model::GetOptions& options);
// The same for keys whose lookup the caller has already settled from memory (`found`, one per
// key, as settled_answers gives them); `now_ms`, when given, is the caller's reading of the
// wall clock.
std::optional<std::vector<Result<std::uint64_t>>> plan_found_now(const ClientPtr& client,
                                                                const std::vector<std::string>& keys,
                                                                const std::vector<LookupResult>& found,
                                                                const model::GetOptions& options,
                                                                std::optional<std::uint64_t> now_ms = std::nullopt);

// The local copy of a shared-filesystem object, leased: `found` says whether the table named
// one, `lease` whether its bytes were still in the arena (a vanished copy is discarded).
struct CacheOnlyLease {
    bool found = false;
    std::optional<transport::LeasedObjectRef> lease;
};
runtime::Task<CacheOnlyLease> lease_cache_only_copy(ClientPtr client, std::string key, std::uint64_t object_id);

// The local half of a batch: the positions of its items, the copy job over them and the bytes
// it copies at most, and that job once started (early, to overlap the batch's other reads).
struct LocalCopy {
    std::vector<std::size_t> positions;
    std::function<LocalJobOutput()> job;
    std::uint64_t bytes = 0;
    std::optional<BlockingCopyJob<LocalJobOutput>> started;
};

// The copy of `items` with `copy` (copy_local_objects or copy_local_ranges), not started.
LocalCopy plan_local_copy(std::vector<PendingLocal> items, LocalJobOutput (*copy)(const std::vector<PendingLocal>&));

// Prepares the copy of `items` with `copy` (copy_local_objects or copy_local_ranges); with
// `overlap` the job starts at once (an inline one runs to its end here), else finish_local_copy
// runs it.
LocalCopy prepare_local_copy(const runtime::Executor& ex, std::vector<PendingLocal> items,
                             LocalJobOutput (*copy)(const std::vector<PendingLocal>&), bool overlap);

// The local items' records once the job has ended: its own records, or, when it ran past the
// deadline or ended abnormally, "{label} timed out: {}" or "{label} task failed: {}" for every
// position (latency from the batch start). A job that returned logs DEBUG `label` with `items`
// (its copy segments) and `elapsed_us` (its own time).
runtime::Task<std::vector<GetItemRecord>> finish_local_copy(ClientPtr client, LocalCopy copy,
                                                            runtime::RequestDeadline deadline, std::string label,
                                                            std::chrono::steady_clock::time_point batch_start);

// finish_local_copy for a copy that was not started, run to its end on the calling thread
// (a thread outside the runtime, whose memory the copy fills): the same records.
std::vector<GetItemRecord> finish_local_copy_here(const KestrumClient& client, LocalCopy copy,
                                                  const runtime::RequestDeadline& deadline, const std::string& label,
                                                  std::chrono::steady_clock::time_point batch_start);

// Counts one batch's gathered items and records their metrics.
struct BatchTally {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t local_hits = 0;
    std::uint64_t remote_hits = 0;
    std::uint64_t shared_fs_hits = 0;
    std::uint64_t bytes = 0;

    // A miss records its latency (and counts in "kestrum_get_miss_total") at once; a hit's bytes
    // and latency are kept under its outcome for record_hits, and a local hit of the local job
    // also counts in "kestrum_get_hit_local_total" there.
    void add(const KestrumClient& client, const GetItemRecord& record, bool served_by_local_job);
    // Records the hits kept since the last call, each outcome's at once (in the order they
    // were added), so a batch finds each metric series once rather than once per item.
    void record_hits(const KestrumClient& client);

private:
    // One outcome's hits: the first few latencies kept in place, so a small batch allocates
    // nothing for them.
    struct PathHits {
        static constexpr std::size_t kInPlace = 16;
        std::uint64_t bytes = 0;
        std::size_t count = 0;
        std::array<std::uint64_t, kInPlace> first{};
        std::vector<std::uint64_t> more;

        void add(std::uint64_t b, std::uint64_t latency_us);
        // Every latency in order, for as long as this holds them.
        std::span<const std::uint64_t> latencies_us();
    };
    PathHits local_;
    PathHits remote_;
    PathHits shared_fs_;
    std::uint64_t local_job_hits_ = 0;
};

// The answer of a batch whose every item has its record (`slots`, in item order): each record
// is counted into `tally` in item order (an item that `local_positions` names was served by the
// local copy job) and its result moved into the answer; `each`, when given, sees each item's
// record first.
std::vector<Result<std::uint64_t>> take_tallied_results(
    const KestrumClient& client, std::vector<std::optional<GetItemRecord>>& slots,
    const std::vector<std::size_t>& local_positions, BatchTally& tally,
    const std::function<void(std::size_t, const GetItemRecord&)>& each = nullptr);

// An item of a batch read from where it was located (not by the local copy job): the whole
// object, or with `range` the bytes [range_offset, range_offset + range_len) of it.
struct LocatedRead {
    std::string key;
    model::ObjectMetadata metadata;
    std::vector<transport::MemRegion> regions;
    Located plan;
    std::chrono::steady_clock::time_point started;
    std::size_t index = 0;
    bool range = false;
    std::uint64_t range_offset = 0;
    std::uint64_t range_len = 0;
};

// The reads of a batch's located items, to run together: the items held by one remote peer in
// one task (read_remote_batch: back to back on a few connections, each under one turn of the
// peer's gate), any other item in a task of its own; each under the deadline ("read object
// scatter", or "read object range scatter"). `positions` names the items of each task, in order.
struct LocatedReads {
    std::vector<runtime::Task<std::vector<GetItemRecord>>> tasks;
    std::vector<std::vector<std::size_t>> positions;
};
void add_located_reads(const ClientPtr& client, std::vector<LocatedRead> items, const runtime::RequestDeadline& deadline,
                       LocatedReads& reads);

// Runs `reads` together (a lone one on the calling context, more in a task group): the record
// of every item they read; a task that failed as a whole
// misses each of its items, with the latency from `batch_start`.
runtime::Task<std::vector<GetItemRecord>> run_located_reads(LocatedReads reads,
                                                           std::chrono::steady_clock::time_point batch_start);

}  // namespace kestrum::client
