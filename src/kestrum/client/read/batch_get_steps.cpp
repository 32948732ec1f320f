/*
 * Supplies the steps a batch read is put together from: looking up the keys, planning where each
 * object lies, leasing arena objects, copying them, reading the rest and gathering one result per
 * item. Records carry the item's position in the batch, so steps may finish in a different order
 * and the caller can still put each record into its slot. The Task functions suspend for their
 * work, while the plain ones stay on the calling thread, and several of those return none when
 * memory alone cannot settle the batch. Failures travel as records or Results, and the tally comes
 * last, when every slot holds a record.
 */
#include "kestrum/client/read/batch_get_steps.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kestrum/client/read/access.hpp"
#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/read/hot_cache.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/runtime/task_group.hpp"

namespace kestrum::client {

using runtime::RequestDeadline;
using runtime::Task;

namespace {

bool is_cancellation(const Error& e) { return e.is_cancelled(); }

const char* read_label(bool range) { return range ? "read object range scatter" : "read object scatter"; }

// One item read on its own.
Task<std::vector<GetItemRecord>> read_located_item(ClientPtr client, LocatedRead item, RequestDeadline deadline) {
    std::vector<GetItemRecord> out;
    try {
        // An item read alone takes either the range read or the whole-object read; a remote item
        // does not come this way, because add_located_reads sends it to read_remote_items.
        auto read = item.range ? read_located_range_into_scatter(client, item.key, item.metadata, item.plan,
                                                                 item.range_offset, item.range_len, item.regions)
                               : read_located_into_scatter(client, item.key, item.metadata, item.plan, item.regions,
                                                           model::GetOptions{});
        // Whatever the read or its deadline throws ends in the handler below, so a failing item
        // becomes one missed record and does not stop the rest of the batch.
        auto reading = deadline.run(read_label(item.range), std::move(read));
        auto [bytes, outcome] = co_await std::move(reading);
        // The time runs from item.started, not from the start of this task, so waiting before the
        // task ran counts too.
        out.push_back(GetItemRecord{item.index, Result<std::uint64_t>(bytes), outcome, elapsed_us_since(item.started)});
    } catch (...) {
        out.push_back(missed_item(item.index, to_error(std::current_exception()), item.started));
    }
    co_return out;
}

// The items of one remote holder, read together.
Task<std::vector<GetItemRecord>> read_remote_items(ClientPtr client, std::vector<LocatedRead> items,
                                                   RequestDeadline deadline) {
    std::vector<RemoteRead> reads;
    reads.reserve(items.size());
    // One deadline label covers the whole group: a single range item is enough to give it the
    // range label.
    bool any_range = false;
    for (auto& item : items) {
        any_range = any_range || item.range;
        // Only the regions are moved out. The items must outlive the read, because their index,
        // start time and plan are used again below. std::get relies on add_located_reads putting
        // only remote plans into a group.
        reads.push_back(RemoteRead{item.key, item.metadata.clone(), std::get<LocatedRemote>(item.plan.plan),
                                   std::move(item.regions), item.range, item.range_offset, item.range_len});
    }
    // Each connection the reads use takes a turn of the peer's gate (read_remote_batch).
    auto read = read_remote_batch(client, std::move(reads));
    std::vector<GetItemRecord> out;
    out.reserve(items.size());
    // The error is kept here instead of being handled in the catch block, because the steps after
    // it use co_await, which the language forbids inside a handler. A failure leaves `done` and
    // `to_touch` empty.
    std::optional<Error> failure;
    std::vector<Result<ReadOutcome>> done;
    std::vector<std::uint64_t> to_touch;
    try {
        auto reading = deadline.run(read_label(any_range), std::move(read));
        auto read_back = co_await std::move(reading);
        done = std::move(read_back.outcomes);
        to_touch = std::move(read_back.to_touch);
    } catch (...) {
        failure = to_error(std::current_exception());
    }
    if (!to_touch.empty()) {
        // Once the reads are over, and behind the batch's answer on this context.
        const auto ex = co_await boost::asio::this_coro::executor;
        // The group was formed by endpoint, so the first item's endpoint holds for all of them.
        // The group has at least one item, since add_located_reads creates it together with its
        // first.
        const auto& remote = std::get<LocatedRemote>(items.front().plan.plan);
        touch_remote_objects(*client, ex, remote.holder, remote.endpoint, std::move(to_touch));
    }
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& item = items[k];
        // Outcomes are matched to items by position. A failure of the whole read gives each item
        // the same error; a list that is too short gives an error only to the items beyond its
        // end.
        if (failure || k >= done.size()) {
            out.push_back(missed_item(item.index, failure ? *failure : Error("internal: missing read result"),
                                      item.started));
        } else if (!done[k].ok()) {
            out.push_back(missed_item(item.index, done[k].error(), item.started));
        } else {
            const auto& hit = done[k].value();
            out.push_back(GetItemRecord{item.index, Result<std::uint64_t>(hit.bytes), hit.outcome,
                                        elapsed_us_since(item.started)});
        }
    }
    co_return out;
}

}  // namespace

// Appends to `reads` one task per non-remote item and one per remote endpoint. tasks[c] and
// positions[c] must stay parallel, because run_located_reads uses the positions to report a failed
// task. For example, items 0 (shared filesystem), 1 (peer X), 2 (peer Y) and 3 (peer X) give the
// positions {0}, {1, 3} and {2}.
void add_located_reads(const ClientPtr& client, std::vector<LocatedRead> items, const RequestDeadline& deadline,
                       LocatedReads& reads) {
    std::vector<std::pair<std::string, std::vector<LocatedRead>>> by_endpoint;
    for (auto& item : items) {
        const auto* remote = std::get_if<Located::Remote>(&item.plan.plan);
        if (!remote) {
            // The index is read before the item is moved into its task on the next line.
            reads.positions.push_back({item.index});
            reads.tasks.push_back(read_located_item(client, std::move(item), deadline));
            continue;
        }
        // A linear search keeps the groups in the order in which their endpoints first appear; its
        // cost grows with the number of distinct peers, not with the number of items.
        auto it = std::find_if(by_endpoint.begin(), by_endpoint.end(),
                               [&](const auto& g) { return g.first == remote->endpoint; });
        if (it == by_endpoint.end()) {
            by_endpoint.emplace_back(remote->endpoint, std::vector<LocatedRead>{});
            it = std::prev(by_endpoint.end());
        }
        // `remote` points into the item, so the endpoint has to be compared and copied before this
        // move.
        it->second.push_back(std::move(item));
    }
    for (auto& [endpoint, group] : by_endpoint) {
        // The positions are copied out first, because the group then moves into its task and could
        // no longer name its items if that task failed.
        std::vector<std::size_t> positions;
        positions.reserve(group.size());
        for (const auto& item : group) positions.push_back(item.index);
        reads.positions.push_back(std::move(positions));
        reads.tasks.push_back(read_remote_items(client, std::move(group), deadline));
    }
}

// Runs the tasks and flattens their records into one list, ordered by task and not by item;
// callers place each record by its index. A task that fails as a whole still yields one missed
// record for each of its positions.
Task<std::vector<GetItemRecord>> run_located_reads(LocatedReads reads,
                                                   std::chrono::steady_clock::time_point batch_start) {
    std::vector<Result<std::vector<GetItemRecord>>> finished;
    if (reads.tasks.size() == 1) {
        // A lone task (one holder's reads, say) runs here: no other thread is woken for it.
        try {
            finished.emplace_back(co_await std::move(reads.tasks.front()));
        } catch (const Error& e) {
            // Cancellation ends the whole batch; turning it into item errors would let a cancelled
            // request carry on.
            if (e.is_cancelled()) throw;
            finished.emplace_back(e);
        }
    } else {
        finished = co_await runtime::run_task_group(std::move(reads.tasks));
    }
    std::vector<GetItemRecord> out;
    for (std::size_t c = 0; c < finished.size(); ++c) {
        if (finished[c].ok()) {
            for (auto& record : finished[c].value()) out.push_back(std::move(record));
        } else {
            // The items went into the failed task together with their own start times, so the
            // batch start is used to time these misses.
            for (auto pos : reads.positions[c]) out.push_back(missed_item(pos, finished[c].error(), batch_start));
        }
    }
    co_return out;
}

// Puts the context in front of the old message, so context "copy timed out" and message "late"
// give "copy timed out: late".
Error with_context(const Error& error, std::string_view context) {
    return error.context(fmt::format("{}: {}", context, error.message()));
}

// Looks the keys up in two stages, first in memory and then in the store for those still open.
// Failures come back inside the Result, while cancellation leaves as an exception, so a caller
// must be ready for both.
Task<Result<std::vector<LookupResult>>> lookup_for_batch(ClientPtr client, std::vector<std::string> keys,
                                                         RequestDeadline deadline) {
    try {
        // The caches and the local table answer from memory, so no timer is raced against
        // them; only the time left is checked. Redis, when a key is still open, runs under the
        // deadline.
        deadline.remaining();
        auto memory = lookup_in_memory(client, std::move(keys));
        auto partial = co_await std::move(memory);
        if (partial.open.empty()) {
            // With no key open, this call only turns the partial answers into the final list,
            // which is why it runs without the deadline around it.
            auto answered = lookup_in_store(std::move(client), std::move(partial));
            co_return co_await std::move(answered);
        }
        auto lookup = deadline.run_any("redis lookup_objects", lookup_in_store(std::move(client), std::move(partial)));
        co_return co_await std::move(lookup);
    } catch (...) {
        auto e = to_error(std::current_exception());
        if (is_cancellation(e)) throw;
        co_return Result<std::vector<LookupResult>>(std::move(e));
    }
}

// Finds where one object is to be read from, trying the cheap routes first: its own or a
// shared-filesystem object, then a peer known from memory, then the full locate under the
// deadline. Errors are returned as in lookup_for_batch, with cancellation rethrown.
Task<Result<Located>> locate_for_batch(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                       model::GetOptions options, RequestDeadline deadline) {
    try {
        // Planning an object of this client or of the shared filesystem looks nothing up, so
        // no timer is raced against it; only the time left is checked.
        const auto& location = metadata.location;
        if (location.tier == model::Tier::SharedFs || location.holder == client->client_id()) {
            deadline.remaining();
            auto planning = locate(std::move(client), std::move(key), std::move(metadata), std::move(options));
            co_return co_await std::move(planning);
        }
        // Nor does a peer's object whose holder the peer cache knows: racing a timer against
        // it would cost each item a spawned task and its completion on the caller's context.
        // The time left is checked first and the record next, in the raced path's order.
        deadline.remaining();
        // When the record alone settles the plan, the peer cache is skipped and locate below gives
        // the answer, so a remembered peer cannot override what the record says.
        if (!plan_from_record(*client, key, metadata, options)) {
            if (auto planned = remote_plan_from_memory_now(*client, metadata)) co_return std::move(*planned);
        }
        auto locating = deadline.run("locate", locate(std::move(client), std::move(key), std::move(metadata),
                                                      std::move(options)));
        co_return co_await std::move(locating);
    } catch (...) {
        auto e = to_error(std::current_exception());
        if (is_cancellation(e)) throw;
        co_return Result<Located>(std::move(e));
    }
}

// Marks the object as used, then leases it. An empty result means that the arena no longer holds
// it; with `invalidate` set, the stale entry for the key is cleaned up before returning, otherwise
// that is left to the caller.
Task<std::optional<transport::LeasedObjectRef>> lease_local_object(ClientPtr client, std::string key,
                                                                   std::uint64_t object_id, bool invalidate) {
    auto touching = touch_local_object(client, object_id);
    co_await std::move(touching);
    auto leasing = client->local_dram()->store().leased_object_ref(object_id);
    auto lease = co_await std::move(leasing);
    if (!lease && invalidate) {
        auto cleaning = invalidate_missing_local_object(client, std::move(key), object_id);
        co_await std::move(cleaning);
    }
    co_return lease;
}

// The answer has three states: nothing found, found with a lease, and found without one because
// the bytes have left the arena. Callers must therefore check `lease` and not just `found`.
Task<CacheOnlyLease> lease_cache_only_copy(ClientPtr client, std::string key, std::uint64_t object_id) {
    CacheOnlyLease out;
    auto looking = lookup_cache_only_object(client, key, object_id);
    out.found = co_await std::move(looking);
    if (!out.found) co_return out;
    // The copy is bound in the arena under the shared-filesystem object's id.
    auto leasing = client->local_dram()->store().leased_object_ref(object_id);
    out.lease = co_await std::move(leasing);
    if (!out.lease) {
        // Dropping the stale entry keeps later lookups from finding a copy that cannot be leased.
        // This is the last use of the key, so it can be moved here, whereas the lookup above
        // needed a copy.
        auto discarding = discard_missing_cache_only_object(client, std::move(key), object_id);
        co_await std::move(discarding);
    }
    co_return out;
}

// The form of lease_local_object that does not suspend. It touches and leases in the same order
// but cleans up nothing when the object is gone.
std::optional<transport::LeasedObjectRef> lease_local_object_now(const KestrumClient& client,
                                                                 std::uint64_t object_id) {
    touch_local_object_now(client, object_id);
    return client.local_dram()->store().lease_now(object_id);
}

std::optional<std::vector<transport::LeasedObjectRef>> lease_local_objects_now(
    const KestrumClient& client, const std::vector<std::uint64_t>& object_ids) {
    // Each step takes its lock once for the whole batch, not once per object.
    touch_local_objects_now(client, object_ids);
    return client.local_dram()->store().lease_many_now(object_ids);
}

// Leases every planned object at once and fills the slots of the items that failed planning. With
// plans 7, miss and 9, slot 1 gets the miss, positions become {0, 2} and ids 7 and 9 are leased,
// so leases[k] belongs to item positions[k]. `slots` needs at least n entries.
std::optional<PlannedLocals> lease_planned_now(const KestrumClient& client, std::size_t n,
                                               const std::function<const Result<std::uint64_t>&(std::size_t)>& plan_of,
                                               std::vector<std::optional<GetItemRecord>>& slots,
                                               std::chrono::steady_clock::time_point started) {
    PlannedLocals out;
    out.started.assign(n, started);
    std::vector<std::uint64_t> object_ids;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& answer = plan_of(i);
        if (!answer.ok()) {
            slots[i] = missed_item(i, answer.error(), out.started[i]);
            continue;
        }
        out.positions.push_back(i);
        object_ids.push_back(answer.value());
    }
    // A vanished object is reported by the coroutine path.
    auto leases = lease_local_objects_now(client, object_ids);
    // One missing object gives up the whole batch. Miss records may already be in `slots` by then,
    // so the caller must not use them as results after none.
    if (!leases) return std::nullopt;
    out.leases = std::move(*leases);
    return out;
}

// Work on the calling thread blocks it, so a runtime thread is refused, as is a process where
// device copies are possible or a deadline that has run out.
bool may_serve_here(const RequestDeadline& deadline) {
    return !runtime::on_runtime_thread() && !transport::device_copies_possible() && !deadline.is_expired();
}

// The same test for a caller that has already read the clock, which saves a second reading.
bool may_serve_here(const RequestDeadline& deadline, std::chrono::steady_clock::time_point now) {
    return !runtime::on_runtime_thread() && !transport::device_copies_possible() && !deadline.is_expired_at(now);
}

// Separates a failed lookup from a key without a record, which becomes a cache miss. None means
// that a record exists, not that its object can be read here.
std::optional<Error> unanswered_error(const LookupResult& answer, const std::string& key) {
    if (!answer.ok()) return answer.error();
    if (!answer.value()) return Error(KestrumError::cache_miss(key));
    return std::nullopt;
}

// None can come from either half: a key that memory cannot settle, or a record that needs more
// than a local plan.
std::optional<std::vector<Result<std::uint64_t>>> plan_in_memory_now(const ClientPtr& client,
                                                                    std::vector<std::string> keys,
                                                                    const model::GetOptions& options) {
    auto found = settled_answers(lookup_in_memory_now(client, keys));
    if (!found) return std::nullopt;
    return plan_found_now(client, keys, *found, options);
}

// Gives each key the id of its local object or the item's error. `found` must hold an answer for
// every key in the same order, as it is indexed without a check.
std::optional<std::vector<Result<std::uint64_t>>> plan_found_now(const ClientPtr& client,
                                                                const std::vector<std::string>& keys,
                                                                const std::vector<LookupResult>& found,
                                                                const model::GetOptions& options,
                                                                std::optional<std::uint64_t> wall_ms) {
    std::vector<Result<std::uint64_t>> out;
    out.reserve(keys.size());
    // The clock is read once, so all items of the batch are judged at the same moment.
    const auto now_ms = wall_ms ? *wall_ms : client->clock()->wall_ms();
    for (std::size_t k = 0; k < keys.size(); ++k) {
        const auto& answer = found[k];
        if (!answer.ok()) {
            out.emplace_back(answer.error());
            continue;
        }
        const auto& record = answer.value();
        // An absent record is passed as null and a present one by pointer into `found`, without a
        // copy. An error in the result is a settled answer for this item, while none stops the
        // whole batch.
        auto planned = plan_local_now(*client, keys[k], record ? &*record : nullptr, options, now_ms);
        if (!planned) return std::nullopt;
        out.push_back(std::move(*planned));
    }
    return out;
}

// Bundles the items into one job without running it. An empty batch gets no job, and the empty
// positions are what the finishing functions test before they touch it.
LocalCopy plan_local_copy(std::vector<PendingLocal> items, LocalJobOutput (*copy)(const std::vector<PendingLocal>&)) {
    LocalCopy out;
    for (const auto& item : items) out.positions.push_back(item.index);
    if (items.empty()) return out;
    out.bytes = local_copy_bytes(items);
    // Positions and byte count are taken before this move. The job shares ownership of the items,
    // so they live until its last copy is gone, even if the LocalCopy is destroyed earlier.
    auto shared = std::make_shared<std::vector<PendingLocal>>(std::move(items));
    out.job = [shared, copy] { return copy(*shared); };
    return out;
}

LocalCopy prepare_local_copy(const runtime::Executor& ex, std::vector<PendingLocal> items,
                             LocalJobOutput (*copy)(const std::vector<PendingLocal>&), bool overlap) {
    auto out = plan_local_copy(std::move(items), copy);
    // With `overlap` the copy starts at once and runs while the caller does other reads; otherwise
    // finish_local_copy starts it. The job is copied, not moved, into the starter.
    if (overlap && !out.positions.empty()) {
        out.started = BlockingCopyJob<LocalJobOutput>::start(ex, out.bytes, out.job);
    }
    return out;
}

namespace {

// The records of a local copy that has ended: its own, or the failure for every position.
std::vector<GetItemRecord> local_copy_records(const KestrumClient& client, const LocalCopy& copy,
                                              BlockingCopyJob<LocalJobOutput>::End end, const std::string& label,
                                              std::chrono::steady_clock::time_point batch_start) {
    // Lateness is checked before failure, so a job that is both is reported as timed out. The
    // value is read only when neither is set.
    std::optional<Error> failure;
    if (end.late) {
        failure = with_context(*end.late, label + " timed out");
    } else if (end.failure) {
        failure = with_context(to_error(end.failure), label + " task failed");
    }
    std::vector<GetItemRecord> records;
    if (failure) {
        records.reserve(copy.positions.size());
        // One job copies all the items, so its failure is charged to each position, also to those
        // whose bytes may already have been written.
        for (auto pos : copy.positions) records.push_back(missed_item(pos, *failure, batch_start));
        return records;
    }
    KESTRUM_LOG_DEBUG(kGetTarget, label, log::field("client_id", client.client_id()),
                      log::field("items", end.value->segments), log::field("elapsed_us", end.value->job_us));
    return std::move(end.value->records);
}

}  // namespace

// Ends what prepare_local_copy began: it waits for a copy already under way, or runs the job now
// if none was started.
Task<std::vector<GetItemRecord>> finish_local_copy(ClientPtr client, LocalCopy copy, RequestDeadline deadline,
                                                   std::string label,
                                                   std::chrono::steady_clock::time_point batch_start) {
    if (copy.positions.empty()) co_return std::vector<GetItemRecord>{};
    auto waiting = copy.started ? copy.started->wait(deadline, label)
                                : BlockingCopyJob<LocalJobOutput>::run_now(deadline, label, copy.bytes, copy.job);
    auto end = co_await std::move(waiting);
    co_return local_copy_records(*client, copy, std::move(end), label, batch_start);
}

// Runs the job on the calling thread and does not look at `started`, so it is meant for a copy
// that has not been started; one under way would be done twice.
std::vector<GetItemRecord> finish_local_copy_here(const KestrumClient& client, LocalCopy copy,
                                                  const RequestDeadline& deadline, const std::string& label,
                                                  std::chrono::steady_clock::time_point batch_start) {
    if (copy.positions.empty()) return {};
    auto end = BlockingCopyJob<LocalJobOutput>::run_here(deadline, label, copy.job);
    return local_copy_records(client, copy, std::move(end), label, batch_start);
}

// Turns the filled slots into results in item order. Each slot must hold a record, since it is
// dereferenced without a check, and each local position must be below the number of slots.
std::vector<Result<std::uint64_t>> take_tallied_results(
    const KestrumClient& client, std::vector<std::optional<GetItemRecord>>& slots,
    const std::vector<std::size_t>& local_positions, BatchTally& tally,
    const std::function<void(std::size_t, const GetItemRecord&)>& each) {
    const auto n = slots.size();
    std::vector<bool> served_locally(n, false);
    for (auto pos : local_positions) served_locally[pos] = true;
    std::vector<Result<std::uint64_t>> results;
    results.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto& record = *slots[i];
        // The tally and the callback read the record before its result is moved out on the last
        // line of the loop.
        tally.add(client, record, served_locally[i]);
        if (each) each(i, record);
        results.push_back(std::move(record.result));
    }
    tally.record_hits(client);
    return results;
}

// A miss reaches the metrics at once, while hits are only gathered by path until record_hits
// writes them in one go. Without that call the hits would not show in the metrics.
void BatchTally::add(const KestrumClient& client, const GetItemRecord& record, bool served_by_local_job) {
    if (!record.result.ok()) {
        observe_get_miss_us(client, record.elapsed_us);
        ++misses;
        return;
    }
    const auto b = record.result.value();
    ++hits;
    bytes += b;
    PathHits* path = nullptr;
    switch (record.outcome) {
        case GetOutcome::Local:
            ++local_hits;
            // A local outcome does not by itself mean that the batch's copy job served the item,
            // so these hits are counted apart.
            if (served_by_local_job) ++local_job_hits_;
            path = &local_;
            break;
        case GetOutcome::Remote:
            ++remote_hits;
            path = &remote_;
            break;
        case GetOutcome::SharedFs:
            ++shared_fs_hits;
            path = &shared_fs_;
            break;
        case GetOutcome::Miss:
            // A success never carries this outcome; counted as before, under its own label.
            client.metrics()->record_get_hit(label(record.outcome), b, record.elapsed_us);
            return;
    }
    path->add(b, record.elapsed_us);
}

// The first kInPlace latencies stay in the fixed array and need no allocation. The next one copies
// them all into `more` and is appended, so from then on `more` holds the full list in order.
void BatchTally::PathHits::add(std::uint64_t b, std::uint64_t latency_us) {
    bytes += b;
    if (count < kInPlace) {
        first[count] = latency_us;
    } else {
        if (more.empty()) more.assign(first.begin(), first.end());
        more.push_back(latency_us);
    }
    ++count;
}

// A count equal to kInPlace still fits the array, hence the inclusive comparison. The span points
// into this object and ends with the next add or reset.
std::span<const std::uint64_t> BatchTally::PathHits::latencies_us() {
    if (count <= kInPlace) return std::span<const std::uint64_t>(first.data(), count);
    return more;
}

// Writes the gathered hits once per path. Each path is cleared after the metrics have read its
// latencies, and the job count is set to zero, so a second call does not count the same hits
// again. The public totals are left as they are.
void BatchTally::record_hits(const KestrumClient& client) {
    auto& metrics = *client.metrics();
    const auto flush = [&metrics](GetOutcome outcome, PathHits& path) {
        if (path.count == 0) return;
        metrics.record_get_hits(label(outcome), path.bytes, path.latencies_us());
        path = PathHits{};
    };
    flush(GetOutcome::Local, local_);
    flush(GetOutcome::Remote, remote_);
    flush(GetOutcome::SharedFs, shared_fs_);
    if (local_job_hits_ > 0) metrics.get_hit_local_total.inc_by(std::exchange(local_job_hits_, 0));
}

}  // namespace kestrum::client
