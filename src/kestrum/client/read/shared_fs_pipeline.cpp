/*
 * Reads shared-filesystem objects and copies each into its request's memory regions, in groups,
 * with two groups at most under way in a run. The run task starts reads within a window, queues
 * finished payloads and cuts them into groups; reads and groups report back through one inbox, and
 * only the run task touches the counters. Records come in completion order, so they are matched by
 * index. A cancelled run keeps taking completions until no read or group is left, and only then
 * throws. A separate synchronous path serves a single request on the calling thread.
 */
#include "kestrum/client/read/shared_fs_pipeline.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "kestrum/client/read/access.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/client/read/hot_cache.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/cuda/copy.hpp"

namespace kestrum::client::shared_fs_pipeline {

namespace asio = boost::asio;
using runtime::RequestDeadline;
using runtime::Task;
using transport::pinned_pool::PinnedPoolBuf;

namespace {

// A group is cut as soon as this many payloads are ready; a smaller one goes out only when no
// further read can arrive.
constexpr std::uint64_t kGroupTarget = 8;
// Limits the groups of one run and, through the process-wide semaphore, the groups of concurrent
// runs together.
constexpr std::uint64_t kCopySlots = 2;
// A queued copy that ends just after a check is noticed about this much later.
constexpr auto kCopyPollInterval = std::chrono::microseconds(100);

// Clamps at the maximum: a wrapped sum would look small and could fail a capacity check that
// should pass.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The overflow test divides before multiplying, and the test of `a` comes first so that it never
// divides by zero.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// Turns a failure into a record that carries the request's index and start time, so one bad object
// does not end the run for the others.
GetItemRecord miss(const SharedFsScatterRequest& request, Error error) {
    return missed_item(request.index, std::move(error), request.started);
}

// The file is the object only when it holds exactly the bytes its record names.
std::optional<Error> payload_len_error(const SharedFsScatterRequest& request, std::uint64_t len) {
    if (len == request.metadata.size) return std::nullopt;
    return make_error("object {}: shared-fs file holds {} bytes, metadata size is {}", request.key, len,
                      request.metadata.size);
}

// The throwing form, for callers whose surrounding try block already turns an exception into that
// request's error.
void check_payload_len(const SharedFsScatterRequest& request, std::uint64_t len) {
    if (auto e = payload_len_error(request, len)) throw *e;
}

// A read stage that has ended: the payload, or why there is none.
struct ReadDone {
    // Travels back with the result, because the run task gave the request away when it started the
    // read.
    SharedFsScatterRequest request;
    // The answer of the should_cache hook, asked before the read and acted on only after the copy;
    // stays false without a hook.
    bool cache = false;
    std::optional<ScatterPayload> payload;
    // When set, the run reports a miss and does not look at the payload.
    std::optional<Error> error;
};

// A copy group that has ended: its reads back, one result per read, and the error that
// decides every read of the group when the group as a whole failed.
struct GroupDone {
    std::vector<SharedFsRead> reads;
    // Has the same length and order as `reads` by the time the group is pushed, since the run
    // indexes both with one counter.
    std::vector<Result<std::uint64_t>> per_read;
    std::optional<Error> group_error;
};

using Completion = std::variant<ReadDone, GroupDone>;

// Where the read stages and copy groups of one run report their ends. Each stage pushes
// exactly one completion, however it ended; the run task takes them one at a time.
struct Inbox {
    // Guards both queues; it is held only to move one item in or out, never across a suspension.
    std::mutex mu;
    std::deque<ReadDone> reads;
    std::deque<GroupDone> groups;
    runtime::Notify wake;

    void push(ReadDone done) {
        {
            std::lock_guard lock(mu);
            reads.push_back(std::move(done));
        }
        // Notified after the lock is released, so the woken run task does not at once block on the
        // mutex.
        wake.notify_one();
    }
    void push(GroupDone done) {
        {
            std::lock_guard lock(mu);
            groups.push_back(std::move(done));
        }
        wake.notify_one();
    }
};

// The next completion. When both kinds are waiting, `prefer_reads` says which goes first; the
// caller alternates it, so neither kind can starve the other.
Task<Completion> next_completion(std::shared_ptr<Inbox> inbox, bool prefer_reads) {
    // The notification carries no item, so the queues are looked at again after every wake, and
    // also before the first wait.
    for (;;) {
        {
            std::lock_guard lock(inbox->mu);
            // Reads go first when preferred or when no group waits; with prefer_reads false and
            // only reads queued, a read is still taken at once.
            const bool take_read = !inbox->reads.empty() && (prefer_reads || inbox->groups.empty());
            if (take_read) {
                Completion out(std::in_place_index<0>, std::move(inbox->reads.front()));
                inbox->reads.pop_front();
                co_return out;
            }
            if (!inbox->groups.empty()) {
                Completion out(std::in_place_index<1>, std::move(inbox->groups.front()));
                inbox->groups.pop_front();
                co_return out;
            }
        }
        auto woken = inbox->wake.notified();
        co_await std::move(woken);
    }
}

// Reads one object's file, into a pinned staging buffer when the pool gives one in time.
Task<ScatterPayload> read_payload(std::shared_ptr<const PipelineEnv> env, tier::Slot slot, std::uint64_t object_id,
                                  std::uint64_t size, RequestDeadline deadline) {
    // The buffer is sized from the metadata record before the file is read; the caller compares
    // the length actually read with that size afterwards.
    auto admission = deadline.run_any("shared-fs pinned staging admission",
                                      transport::pinned_pool::acquire_pinned_buf_for_async(false, size));
    auto buf = co_await std::move(admission);
    if (buf) {
        auto reading = deadline.run("shared-fs batched read", env->read_pinned(std::move(slot), std::move(*buf)));
        auto filled = co_await std::move(reading);
        co_return ScatterPayload(std::move(filled));
    }
    // Without a staging buffer the read still goes ahead through the unpinned hook, so a full pool
    // costs speed and not the object.
    auto reading = deadline.run("shared-fs batched read", env->read_cloned(object_id, std::move(slot)));
    auto bytes = co_await std::move(reading);
    co_return ScatterPayload(std::move(bytes));
}

// Reads one request and turns every outcome, an aborted read included, into a completion. The run
// lowers its count of reads in flight only on receiving one, so an end that went unreported would
// leave it waiting.
Task<void> read_stage(std::shared_ptr<const PipelineEnv> env, SharedFsScatterRequest request,
                      RequestDeadline deadline, std::shared_ptr<Inbox> inbox) {
    ReadDone done;
    try {
        auto slot = tier::Slot::from_location(request.metadata.location);
        if (env->should_cache) {
            auto asking = env->should_cache(request.key, request.metadata);
            done.cache = co_await std::move(asking);
        }
        auto reading = read_payload(env, std::move(slot), request.metadata.object_id, request.metadata.size, deadline);
        auto payload = co_await std::move(reading);
        check_payload_len(request, payload.as_slice().size());
        done.payload.emplace(std::move(payload));
    } catch (...) {
        done.error = to_error(std::current_exception());
    }
    // Moved last, after the try block, because the length check and its error text still use the
    // request and the error path needs it too.
    done.request = std::move(request);
    inbox->push(std::move(done));
}


// The reads of requests admitted together, their files read as one batch. Pushes one
// completion per request, however it ended.
Task<void> read_batch_stage(std::shared_ptr<const PipelineEnv> env, std::vector<SharedFsScatterRequest> requests,
                            RequestDeadline deadline, std::shared_ptr<Inbox> inbox) {
    const auto n = requests.size();
    std::vector<ReadDone> done(n);
    std::vector<tier::shared_fs::ObjectFileRead> reads;
    // Maps a position in the batch to its request. If the second of three requests has a bad
    // location, `reads` holds two files and read_at is {0, 2}, so batch result 1 lands in done[2].
    std::vector<std::size_t> read_at;
    reads.reserve(n);
    read_at.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        try {
            auto slot = tier::Slot::from_location(requests[i].metadata.location);
            if (env->should_cache) {
                auto asking = env->should_cache(requests[i].key, requests[i].metadata);
                done[i].cache = co_await std::move(asking);
            }
            reads.push_back({requests[i].metadata.object_id, std::move(slot)});
            read_at.push_back(i);
        } catch (...) {
            // A location that cannot be parsed or a failing cache hook costs only this request; it
            // is left out of the batch and the loop goes on.
            done[i].error = to_error(std::current_exception());
        }
    }
    try {
        auto reading = deadline.run("shared-fs batched read", env->read_batch(std::move(reads), true));
        auto read = co_await std::move(reading);
        for (std::size_t j = 0; j < read_at.size(); ++j) {
            auto& d = done[read_at[j]];
            // Guards against a result list shorter than the batch: the requests at its tail get an
            // error and not an out-of-range access.
            if (j >= read.size()) {
                d.error = Error("shared-fs batched read ended without its result");
            } else if (!read[j].ok()) {
                d.error = read[j].error();
            } else {
                d.payload.emplace(ScatterPayload(std::move(read[j].value())));
            }
        }
    } catch (...) {
        auto e = to_error(std::current_exception());
        // The batch failed as a whole. Only requests that were in it take this error; those
        // rejected earlier keep their own.
        for (auto i : read_at) done[i].error = e;
    }
    for (std::size_t i = 0; i < n; ++i) {
        auto& d = done[i];
        // The length is judged per file here, outside the batch's try block, so one file of the
        // wrong size does not turn its neighbours into misses.
        if (d.payload) {
            if (auto wrong = payload_len_error(requests[i], d.payload->as_slice().size())) {
                d.error = std::move(*wrong);
                // Dropped at once, which frees the staging memory of a payload that will not be
                // copied.
                d.payload.reset();
            }
        }
        d.request = std::move(requests[i]);
        inbox->push(std::move(d));
    }
}

// Waits for the group's queued copies by polling the event, without blocking a thread. No
// deadline: copies that were queued into caller memory are always awaited to their end.
Task<void> wait_for_cuda_copy(transport::cuda::CudaCopyEvent event) {
    for (;;) {
        bool complete = false;
        try {
            complete = event.is_complete();
        } catch (const Error&) {
            try {
                // The copies may still be running when the check fails. The caller frees their
                // source payloads once this throws, so their end is awaited first; a second error
                // from that wait is dropped in favour of the first.
                event.synchronize();
            } catch (...) {
            }
            throw;
        }
        if (complete) co_return;
        co_await runtime::sleep_for(kCopyPollInterval);
    }
}

// The permit comes from the semaphore shared by all runs, so a group that has a free slot in its
// own run may still wait here, up to the deadline.
Task<runtime::Permit> acquire_copy_permit(RequestDeadline deadline) {
    auto sem = copy_semaphore();
    return deadline.run_any("shared-fs copy admission", sem->acquire(1));
}

// One copy group from permit to completion. Started as its own task and never cancelled: the
// run waits for its completion whatever happens to the run itself.
Task<void> copy_group(std::vector<SharedFsRead> reads, RequestDeadline deadline, std::shared_ptr<Inbox> inbox) {
    GroupDone done;
    done.reads = std::move(reads);
    std::optional<runtime::Permit> permit;
    try {
        auto admission = acquire_copy_permit(deadline);
        permit.emplace(co_await std::move(admission));
    } catch (...) {
        auto e = to_error(std::current_exception());
        // A closed semaphore gets a message that names it; other errors, such as a time-out, pass
        // on with their type intact.
        done.group_error = e.is_closed() ? Error("shared-fs copy semaphore closed") : std::move(e);
    }
    if (done.group_error) {
        // No copy: the group error decides every read.
        for (const auto& read : done.reads) done.per_read.emplace_back(std::uint64_t{read.payload.as_slice().size()});
        inbox->push(std::move(done));
        co_return;
    }
    try {
        // A small host copy runs inline; a larger one, or one that may reach a device, runs on
        // the blocking pool, joined, and the reads it copies from stay in this frame until it
        // has ended.
        const std::vector<SharedFsRead>* group = &done.reads;
        const auto stream_key = next_copy_stream_key();
        std::uint64_t bytes = 0;
        for (const auto& read : done.reads) bytes = saturating_add(bytes, read.payload.as_slice().size());
        auto job = [group, stream_key] { return submit_scatter_group(*group, stream_key); };
        auto submitting = transport::run_caller_copy(bytes, std::move(job));
        auto submission = co_await std::move(submitting);
        // Taken even when the submission failed; the group error set below then outranks these
        // results.
        done.per_read = std::move(submission.per_read);
        if (!submission.submitted.ok()) {
            done.group_error = submission.submitted.error();
        } else if (auto& event = submission.submitted.value(); event) {
            auto waiting = wait_for_cuda_copy(std::move(*event));
            co_await std::move(waiting);
        }
    } catch (...) {
        done.group_error = to_error(std::current_exception());
    }
    // An exception above leaves per_read empty. It is padded to one entry per read so the run can
    // index it, and the zeros are never reported as hits because a group error is set in the same
    // case.
    if (done.per_read.size() != done.reads.size()) {
        done.per_read.assign(done.reads.size(), Result<std::uint64_t>(std::uint64_t{0}));
        if (!done.group_error) done.group_error = Error("shared-fs scatter group ended without its results");
    }
    // Released before the completion is pushed, so the group that the run starts in response can
    // find the permit free.
    permit.reset();
    inbox->push(std::move(done));
}

// Rethrows to inspect the type, since a cancellation can arrive in two forms: Asio's
// operation_aborted or the project's own Error. Anything else counts as a real failure.
bool is_cancellation(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (const Error& e) {
        return e.is_cancelled();
    } catch (...) {
    }
    return false;
}

}  // namespace

// The view points into this payload, so it holds only while the payload is alive and not moved
// from.
std::span<const std::uint8_t> ScatterPayload::as_slice() const {
    if (const auto* owned = std::get_if<transport::Bytes>(&bytes_)) return {owned->data(), owned->size()};
    return storage::backend::file_bytes(std::get<storage::backend::ObjectFileBytes>(bytes_));
}

// Owned bytes are moved out without a copy. File bytes in a staging buffer are copied into a fresh
// vector, so the result does not hold on to that buffer.
transport::Bytes ScatterPayload::take_bytes() && {
    if (auto* owned = std::get_if<transport::Bytes>(&bytes_)) return std::move(*owned);
    auto slice = as_slice();
    return transport::Bytes(slice.begin(), slice.end());
}

// A read concurrency of 32 with groups of 8 and 2 slots gives 32 + 8 * 2 = 48: reads can stay at
// full concurrency while two full groups are being copied. The floor of 1 lets a run make progress
// even when every setting is 0.
std::uint64_t pipeline_read_window(std::uint64_t read_concurrency, std::uint64_t group_target,
                                   std::uint64_t copy_slots) {
    return std::max<std::uint64_t>(1, saturating_add(read_concurrency, saturating_mul(group_target, copy_slots)));
}

// Decides whether a group may start now and how long it is. With a target of 8, 20 ready reads
// give 8, and 5 give nothing until `flush` is set and then give 5. No free slot or a blocked run
// gives nothing, flush or not.
std::optional<std::uint64_t> next_ready_group_len(std::uint64_t ready, bool flush, std::uint64_t free_slots,
                                                  bool blocked, std::uint64_t group_target) {
    // A target of 0 is taken as 1; otherwise the result could be a group of length 0, which would
    // use a slot and move no read.
    const auto target = std::max<std::uint64_t>(group_target, 1);
    if (!flush && ready < target) return std::nullopt;
    if (blocked || ready == 0 || free_slots == 0) return std::nullopt;
    return std::min(target, ready);
}

std::shared_ptr<runtime::AsyncSemaphore> copy_semaphore() {
    // A function-local static: built on first use, thread-safe, and the same object for every
    // caller in the process.
    static const auto sem = std::make_shared<runtime::AsyncSemaphore>(kCopySlots);
    return sem;
}

std::uint64_t next_copy_stream_key() {
    static std::atomic<std::uint64_t> counter{0};
    // Yields 0, 1, 0, 1 and so on across all callers. Relaxed order is enough because nothing but
    // the number itself is shared, and the counter's wrap keeps the alternation.
    return counter.fetch_add(1, std::memory_order_relaxed) % 2;
}

// Flattens the regions of all reads into one entry list and submits it once. Each read is checked
// on its own: one that fails adds no entries and does not stop the others, and its place in
// per_read holds the error. The entries point into the payloads, so the caller must keep `reads`
// alive until the returned event, if there is one, has completed.
GroupSubmission submit_scatter_group(std::span<const SharedFsRead> reads, std::uint64_t stream_key) {
    std::size_t region_count = 0;
    for (const auto& read : reads) region_count += read.request.regions.size();
    std::vector<transport::cuda::CopyEntry> entries;
    entries.reserve(region_count);
    GroupSubmission out;
    out.per_read.reserve(reads.size());
    for (const auto& read : reads) {
        const auto bytes = read.payload.as_slice();
        const std::uint64_t len = bytes.size();
        const auto base = reinterpret_cast<std::uint64_t>(bytes.data());
        std::uint64_t capacity = 0;
        // Region lengths come from the caller, so the sum saturates; two huge regions must not add
        // up to a small capacity.
        for (const auto& region : read.request.regions) capacity = saturating_add(capacity, region.len);
        if (capacity < len) {
            out.per_read.emplace_back(make_error("object {}: {}", read.request.key,
                                                 fmt::format("object is {} bytes, total dst capacity is {}", len,
                                                             capacity)));
            continue;
        }
        // Remembers where this read's entries begin, so they can be taken back if a later region
        // turns out to be null.
        const auto first_entry = entries.size();
        std::uint64_t offset = 0;
        bool null_region = false;
        for (const auto& region : read.request.regions) {
            // Stops before looking at regions the object does not reach: a 10-byte object with
            // regions of 10 bytes and a null one is accepted.
            if (offset >= len) break;
            if (region.ptr == 0) {
                null_region = true;
                break;
            }
            const auto chunk = std::min(region.len, len - offset);
            entries.push_back({region.ptr, base + offset, chunk});
            offset += chunk;
        }
        if (null_region) {
            // Takes back the entries already added for this read, so no part of it is copied; the
            // entries of earlier reads stay.
            entries.resize(first_entry);
            out.per_read.emplace_back(make_error("object {}: {}", read.request.key, "destination buffer pointer is null"));
            continue;
        }
        // Only the planned length: it counts as a result once the submission has succeeded and its
        // event has completed.
        out.per_read.emplace_back(len);
    }
    try {
        out.submitted = transport::cuda::copy_caller_aware_batch_impl_async_on_device(entries, false, std::nullopt,
                                                                                     stream_key);
    } catch (...) {
        // Kept as a value and not thrown, so the per-read results found above reach the caller as
        // well.
        out.submitted = to_error(std::current_exception());
    }
    return out;
}

namespace {

// The environment of a run over the client's own shared-filesystem tier, hot cache and metrics.
std::shared_ptr<const PipelineEnv> client_env(const ClientPtr& client) {
    auto env = std::make_shared<PipelineEnv>();
    if (auto fs = client->tiers().shared_fs()) {
        env->read_pinned = [fs](tier::Slot slot, PinnedPoolBuf buf) {
            return fs->read_pinned(std::move(slot), std::move(buf));
        };
        env->read_cloned = [fs](std::uint64_t object_id, tier::Slot slot) {
            return fs->read_cloned(object_id, std::move(slot));
        };
        // Whether this hook is set picks the read mode: with it, requests admitted together become
        // one batch task; without it, each gets a task of its own.
        if (fs->does_file_batches()) {
            env->read_batch = [fs](std::vector<tier::shared_fs::ObjectFileRead> reads, bool pinned) {
                return fs->read_batch(std::move(reads), pinned);
            };
        }
    }
    env->should_cache = [client](std::string key, model::ObjectMetadata metadata) {
        return should_admit_shared_fs_cache(client, std::move(key), std::move(metadata));
    };
    env->cache_payload = [client](std::string key, model::ObjectMetadata metadata, ScatterPayload payload) {
        // Uses up the payload: the bytes are moved or copied into a shared vector, so the cache
        // does not keep the staging buffer.
        auto bytes = std::make_shared<const transport::Bytes>(std::move(payload).take_bytes());
        return cache_shared_fs_payload(client, std::move(key), std::move(metadata), std::move(bytes));
    };
    env->report_access = [client](std::string key, std::uint64_t bytes) {
        report_shared_fs_access(*client, std::move(key), bytes);
    };
    env->hits = client->metrics()->get_hit_shared_fs_total;
    return env;
}

}  // namespace

// Serves one request on the calling thread, blocking it for the read and the copy. The empty
// result means the request was not taken and no byte was read, so the caller can still send it
// another way. Past those early returns each outcome is a final record, with exceptions from the
// read and copy turned into misses.
std::optional<GetItemRecord> read_here(const ClientPtr& client, const SharedFsScatterRequest& request,
                                       const RequestDeadline& deadline) {
    const auto& fs = client->tiers().shared_fs();
    if (!fs) return std::nullopt;
    auto permit = fs->read_permit_here();
    if (!permit) return std::nullopt;
    if (!count_shared_fs_read_here(*client, request.key, request.metadata)) return std::nullopt;
    const auto slot = tier::Slot::from_location(request.metadata.location);
    const auto& regions = request.regions;
    try {
        std::uint64_t bytes = 0;
        // A single non-null region that can hold the whole slot takes the file directly, with no
        // staging copy: a 4096-byte slot fits a region of 4096 or more. Several regions, a null
        // one or a short one go through staging, where the group's checks give the precise error.
        if (regions.size() == 1 && regions.front().ptr != 0 && regions.front().len >= slot.size) {
            bytes = fs->read_into_here(request.metadata.object_id, slot,
                                       reinterpret_cast<std::uint8_t*>(regions.front().ptr), regions.front().len,
                                       std::move(*permit));
            // The length is checked after the bytes are already in the caller's region, so a miss
            // from here on does not mean the region is unchanged.
            check_payload_len(request, bytes);
            // A read that ended too late is a miss even though its bytes arrived, the same rule as
            // in the asynchronous run.
            if (deadline.is_expired()) return miss(request, deadline.timeout_error("shared-fs batched read"));
        } else {
            // Read into staging, then copied as a copy group of one, with the group's checks.
            auto file = fs->read_file_here(request.metadata.object_id, slot, std::move(*permit));
            check_payload_len(request, storage::backend::file_bytes(file).size());
            if (deadline.is_expired()) return miss(request, deadline.timeout_error("shared-fs batched read"));
            // The read and its payload must outlive the submission and the wait below, as the copy
            // entries point into them. The cache flag is false because nothing here passes the
            // payload on to the cache.
            const SharedFsRead read{ScatterPayload(std::move(file)), request, false};
            auto group = submit_scatter_group(std::span(&read, 1), next_copy_stream_key());
            if (!group.submitted.ok()) {
                const auto& cause = group.submitted.error();
                return miss(request, cause.context(fmt::format("shared-fs scatter group failed: {}", cause.message())));
            }
            // A host copy has ended inside the submission; a queued device copy is waited for.
            if (auto& event = group.submitted.value(); event) event->synchronize();
            if (group.per_read.size() != 1) throw Error("shared-fs scatter group ended without its results");
            if (!group.per_read.front().ok()) return miss(request, group.per_read.front().error());
            bytes = group.per_read.front().value();
            if (deadline.is_expired()) return miss(request, deadline.timeout_error("shared-fs scatter completion"));
        }
        // Counted only after every check has passed, so a miss adds neither a hit nor an access
        // report.
        client->metrics()->get_hit_shared_fs_total.inc();
        report_shared_fs_access(*client, request.key, bytes);
        return GetItemRecord{request.index, Result<std::uint64_t>(bytes), GetOutcome::SharedFs,
                             elapsed_us_since(request.started)};
    } catch (...) {
        return miss(request, to_error(std::current_exception()));
    }
}

Task<std::vector<GetItemRecord>> run(ClientPtr client, std::vector<SharedFsScatterRequest> requests,
                                     RequestDeadline deadline) {
    auto env = client_env(client);
    return run_with(std::move(env), std::move(requests), std::move(deadline));
}

// Each turn of the main loop does the same steps in order: settle what the deadline has cut off,
// start reads up to the window, cut ready payloads into groups, then wait for one completion and
// apply it. All counters belong to this coroutine, so they need no lock.
Task<std::vector<GetItemRecord>> run_with(std::shared_ptr<const PipelineEnv> env,
                                          std::vector<SharedFsScatterRequest> requests, RequestDeadline deadline) {
    std::vector<GetItemRecord> results;
    if (requests.empty()) co_return results;
    results.reserve(requests.size());
    // Either the batch hook alone or both single-read hooks are needed, since a single read falls
    // back from pinned to cloned.
    if (!env->read_batch && (!env->read_pinned || !env->read_cloned)) {
        for (const auto& request : requests) {
            results.push_back(miss(request, Error("shared-fs is not configured on this client")));
        }
        co_return results;
    }

    const auto window = pipeline_read_window(env::shared_fs_read_io_concurrency(), kGroupTarget, kCopySlots);
    const auto ex = co_await asio::this_coro::executor;
    // Shared with every stage, so a task that outlasts this coroutine still has an inbox to push
    // to.
    auto inbox = std::make_shared<Inbox>();
    std::vector<runtime::TaskHandle> read_tasks;
    read_tasks.reserve(std::min<std::size_t>(requests.size(), window));
    std::size_t next = 0;
    std::uint64_t reads_in_flight = 0;
    std::uint64_t groups_in_flight = 0;
    // Reads now inside copy groups. Their payloads still hold memory, so they count against the
    // window until their group ends.
    std::uint64_t queued = 0;
    std::deque<SharedFsRead> ready;
    bool input_done = false;
    bool aborted = false;
    bool cancelled = false;
    bool prefer_reads = true;

    for (;;) {
        // Requests not yet started and payloads not yet in a group become time-out misses here,
        // once. Reads and groups already under way are not dropped; the loop goes on until each
        // has reported, and they are settled then.
        if (!aborted && deadline.is_expired()) {
            aborted = true;
            input_done = true;
            for (; next < requests.size(); ++next) {
                results.push_back(miss(requests[next], deadline.timeout_error("shared-fs read pipeline")));
            }
            for (const auto& read : ready) {
                results.push_back(miss(read.request, deadline.timeout_error("shared-fs scatter submit")));
            }
            ready.clear();
        }

        std::vector<SharedFsScatterRequest> admitted;
        while (!aborted && !input_done) {
            if (next == requests.size()) {
                input_done = true;
                break;
            }
            // Bounds the payloads held at once, not just the open reads: with a window of 48, 30
            // reading, 10 ready and 8 being copied, nothing new starts until something ends.
            if (window <= reads_in_flight + ready.size() + queued) break;
            // Gathered first and started after the loop, so everything that fits the window in
            // this turn is read as one batch.
            if (env->read_batch) {
                admitted.push_back(std::move(requests[next]));
            } else {
                read_tasks.push_back(
                    runtime::TaskHandle::spawn(ex, read_stage(env, std::move(requests[next]), deadline, inbox)));
            }
            ++next;
            ++reads_in_flight;
        }
        if (!admitted.empty()) {
            // On the run's own context: the batch's jobs report back here without a hop.
            read_tasks.push_back(
                runtime::TaskHandle::spawn_on(ex, read_batch_stage(env, std::move(admitted), deadline, inbox)));
        }

        for (;;) {
            const auto free_slots = groups_in_flight >= kCopySlots ? 0 : kCopySlots - groups_in_flight;
            // The flush flag turns true only when all input is admitted and no read is out, so
            // nothing can still fill the last group. Twenty successful reads thus make groups of
            // 8, 8 and 4.
            const auto n = next_ready_group_len(ready.size(), input_done && reads_in_flight == 0, free_slots, aborted,
                                                kGroupTarget);
            if (!n) break;
            std::vector<SharedFsRead> group;
            group.reserve(*n);
            for (std::uint64_t i = 0; i < *n; ++i) {
                group.push_back(std::move(ready.front()));
                ready.pop_front();
            }
            // Moves the reads from one window term to the other; without it the window would seem
            // to free up while their payloads are still held.
            queued += *n;
            ++groups_in_flight;
            if (env->on_group) env->on_group(group.size());
            // The handle is dropped: the group always runs to its end and reports it.
            runtime::TaskHandle::spawn(ex, copy_group(std::move(group), deadline, inbox));
        }

        // The one way out of a normal, expired or cancelled run: it needs every started read and
        // group to have reported, so no copy is still writing into the caller's regions.
        if (reads_in_flight == 0 && groups_in_flight == 0 && ready.empty() && input_done) break;

        if (env->on_wait) env->on_wait(PipelineCounts{reads_in_flight, ready.size(), groups_in_flight});
        std::optional<Completion> completion;
        try {
            auto waiting = next_completion(inbox, prefer_reads);
            completion.emplace(co_await std::move(waiting));
        } catch (...) {
            // Anything but a cancellation ends the run at once; a cancellation leaves `completion`
            // empty and is handled below.
            if (!is_cancellation(std::current_exception())) throw;
        }
        prefer_reads = !prefer_reads;
        if (!completion) {
            // The caller gave up on the run. Nothing new starts and the reads are stopped, but
            // the run still waits for its copy groups: they write into the caller's regions.
            if (!cancelled) {
                cancelled = true;
                aborted = true;
                input_done = true;
                next = requests.size();
                ready.clear();
                for (const auto& task : read_tasks) task.abort();
            }
            // Asio keeps the cancelled state set, and the next co_await would throw again at once.
            // Clearing it lets the loop wait properly for the remaining completions.
            co_await asio::this_coro::reset_cancellation_state();
            continue;
        }

        if (auto* read = std::get_if<ReadDone>(&*completion)) {
            --reads_in_flight;
            // After a cancellation only the counters matter, because the run ends by throwing and
            // its records are discarded.
            if (cancelled) continue;
            if (read->error) {
                results.push_back(miss(read->request, std::move(*read->error)));
            } else if (deadline.is_expired()) {
                // A payload that arrives after the deadline is not queued, since its copy could no
                // longer end in time.
                results.push_back(miss(read->request, deadline.timeout_error("shared-fs batched read")));
            } else {
                ready.push_back(SharedFsRead{std::move(*read->payload), std::move(read->request), read->cache});
            }
            continue;
        }

        auto& group = std::get<GroupDone>(*completion);
        --groups_in_flight;
        // Clamped so that the unsigned count cannot wrap below zero, which would close the window
        // for the rest of the run.
        queued -= std::min<std::uint64_t>(queued, group.reads.size());
        if (cancelled) continue;
        // Sampled once for the whole group: caching inside the loop below may suspend, and later
        // reads must not expire because of it.
        const bool expired = deadline.is_expired();
        if (group.group_error) {
            // Every read fails alike, and the cause stays typed (a time-out stays a time-out).
            const auto& cause = *group.group_error;
            auto failed = cause.context(fmt::format("shared-fs scatter group failed: {}", cause.message()));
            for (const auto& read : group.reads) results.push_back(miss(read.request, failed));
            continue;
        }
        for (std::size_t i = 0; i < group.reads.size(); ++i) {
            auto& read = group.reads[i];
            auto& copied = group.per_read[i];
            // A read's own error comes before the time-out check, so the more precise cause is
            // reported when both apply.
            if (!copied.ok()) {
                results.push_back(miss(read.request, copied.error()));
                continue;
            }
            if (expired) {
                results.push_back(miss(read.request, deadline.timeout_error("shared-fs scatter completion")));
                continue;
            }
            const auto bytes = copied.value();
            if (env->hits) env->hits->inc();
            if (env->report_access) env->report_access(read.request.key, bytes);
            // The payload can be given away here because its copy has ended. Caching is awaited
            // before the record is made, so its time is part of this request's latency.
            if (read.cache && env->cache_payload) {
                try {
                    auto caching = env->cache_payload(read.request.key, read.request.metadata, std::move(read.payload));
                    co_await std::move(caching);
                } catch (...) {
                    // Caching is best effort: the caller already has the bytes.
                }
            }
            results.push_back(GetItemRecord{read.request.index, Result<std::uint64_t>(bytes), GetOutcome::SharedFs,
                                            elapsed_us_since(read.request.started)});
        }
    }

    // Thrown only after the drain, so a caller that sees the cancellation may free its regions
    // without a copy group still using them.
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    co_return results;
}

}  // namespace kestrum::client::shared_fs_pipeline
