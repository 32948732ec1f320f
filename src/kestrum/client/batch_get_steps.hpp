#pragma once
// Steps the three batch reads share: the batch's metadata lookup and each key's locate under
// the request deadline, leasing an object's bytes in the arena (directly or as the local copy
// of a shared-filesystem object), collecting the local copy job, and the per-batch tally of
// hits and misses with its metrics.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/get_item_record.hpp"
#include "kestrum/client/local_copy.hpp"
#include "kestrum/client/locate.hpp"
#include "kestrum/client/lookup.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/local_store.hpp"

namespace kestrum::client {

inline constexpr std::string_view kGetTarget = "kestrum::client::get";

// "{context}: {message}" over `error`, keeping its typed cause (a time-out stays a time-out).
Error with_context(const Error& error, std::string_view context);

// lookup_objects under the deadline ("redis lookup_objects"); its error when it failed or ran
// out of time. A cancelled caller gets the cancellation.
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

// The local copy of a shared-filesystem object, leased: `found` says whether the table named
// one, `lease` whether its bytes were still in the arena (a vanished copy is discarded).
struct CacheOnlyLease {
    bool found = false;
    std::optional<transport::LeasedObjectRef> lease;
};
runtime::Task<CacheOnlyLease> lease_cache_only_copy(ClientPtr client, std::string key, std::uint64_t object_id);

// The records of a local copy job, or, when it ran past the deadline or ended abnormally, one
// failed record per position it served: "{label} timed out: {}" or "{label} task failed: {}",
// latency from the batch start. The job has ended either way.
struct LocalJobRecords {
    std::vector<GetItemRecord> records;
    std::optional<LocalJobOutput> output;  // set when the job returned in time
};
LocalJobRecords local_job_records(BlockingCopyJob<LocalJobOutput>::End end, const std::string& label,
                                  const std::vector<std::size_t>& positions,
                                  std::chrono::steady_clock::time_point batch_start);

// Counts one batch's gathered items and records their metrics.
struct BatchTally {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::uint64_t local_hits = 0;
    std::uint64_t remote_hits = 0;
    std::uint64_t shared_fs_hits = 0;
    std::uint64_t bytes = 0;

    // A miss records its latency (and counts in "kestrum_get_miss_total"); a hit records its
    // bytes and latency under its outcome, and a local hit of the local job also counts in
    // "kestrum_get_hit_local_total".
    void add(const KestrumClient& client, const GetItemRecord& record, bool served_by_local_job);
};

}  // namespace kestrum::client
