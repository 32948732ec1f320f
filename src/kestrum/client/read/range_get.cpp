/*
 * Serves batches in which each item reads one byte range of an object into its own regions. The
 * asynchronous path looks up and locates each distinct key once, then splits the items into leased
 * local copies and other reads. The in-memory path does the whole batch on the calling thread or
 * declines before it has consumed any item. Both write one record per item into a slot chosen by
 * item index, and a shared last step turns the slots into results. The blocking entry tries the
 * in-memory path first and passes the same items on when it declines.
 */
#include "kestrum/client/read/batch_get.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <unordered_map>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "kestrum/client/read/batch_get_steps.hpp"
#include "kestrum/client/read/local_copy.hpp"
#include "kestrum/client/read/read.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/client/entry_guard.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task_group.hpp"

namespace kestrum::client {

namespace asio = boost::asio;
using runtime::RequestDeadline;
using runtime::Task;

namespace {

// What the batch knows of one distinct key, shared by all its items.
struct FoundKey {
    // Several items may share this answer, so the loop over the items copies the plan and clones
    // the metadata instead of moving them out.
    Located plan;
    model::ObjectMetadata metadata;
};
using KeyAnswer = std::variant<FoundKey, Error>;

// The batch's distinct keys in order of first appearance, and each key's position among them.
struct DistinctKeys {
    // For each key, keys[position[key]] is that key. Whatever is later computed per key must keep
    // this order.
    std::vector<std::string> keys;
    std::unordered_map<std::string, std::size_t> position;
};

DistinctKeys distinct_keys(const std::vector<RangeScatterGetItem>& items) {
    DistinctKeys out;
    for (const auto& item : items) {
        // A repeated key fails to emplace and keeps its first position. Items a, b, a give keys
        // [a, b] with a at 0 and b at 1.
        if (out.position.emplace(item.key, out.keys.size()).second) out.keys.push_back(item.key);
    }
    return out;
}

// Gathering, in item order: the tally and metrics and the batch's INFO summary; one result per
// item.
std::vector<Result<std::uint64_t>> gather_range_results(const KestrumClient& client,
                                                        std::vector<std::optional<GetItemRecord>>& slots,
                                                        const std::vector<std::size_t>& local_positions,
                                                        std::chrono::steady_clock::time_point batch_start) {
    const auto n = slots.size();
    BatchTally tally;
    // Fills the tally that the summary below reads, so it has to come before the log line.
    auto results = take_tallied_results(client, slots, local_positions, tally);
    const auto elapsed_us = elapsed_us_since(batch_start);
    KESTRUM_LOG_INFO(kGetTarget, "get_raw_range_scatter_batch", log::field("client_id", client.client_id()),
                     log::field("items", n), log::field("hit", tally.hits), log::field("miss", tally.misses),
                     log::field("local_hits", tally.local_hits), log::field("remote_hits", tally.remote_hits),
                     log::field("shared_fs_hits", tally.shared_fs_hits), log::field("bytes", tally.bytes),
                     log::field("elapsed_us", elapsed_us),
                     log::field("throughput_mib_s", throughput_mib_s(tally.bytes, elapsed_us)));
    return results;
}

}  // namespace

Task<std::vector<Result<std::uint64_t>>> get_raw_range_scatter_batch(ClientPtr client,
                                                                     std::vector<RangeScatterGetItem> items,
                                                                     model::GetOptions options) {
    // This function is not a coroutine, so the time budget starts when it is called, not when the
    // returned task is first awaited. Lookup, locating and reading then share that one deadline.
    auto deadline = RequestDeadline::from_timeout_ms(options.timeout_ms);
    return get_raw_range_scatter_batch_within(std::move(client), std::move(items), std::move(options),
                                              std::move(deadline));
}

Task<std::vector<Result<std::uint64_t>>> get_raw_range_scatter_batch_within(ClientPtr client,
                                                                            std::vector<RangeScatterGetItem> items,
                                                                            model::GetOptions options,
                                                                            RequestDeadline deadline) {
    // A refused batch returns before the counters, so it adds nothing to the get total.
    if (auto refused = refused_batch<std::uint64_t>(*client, items.size())) co_return std::move(*refused);
    const auto batch_start = std::chrono::steady_clock::now();
    const auto n = items.size();
    auto& metrics = *client->metrics();
    metrics.get_total.inc_by(n);

    const auto distinct = distinct_keys(items);
    auto found = co_await lookup_for_batch(client, distinct.keys, deadline);
    if (!found.ok()) {
        metrics.get_miss_total.inc_by(n);
        // The lookup covers the batch as a whole, so its failure becomes the result of each of the
        // n items, and all of them count as misses.
        const auto failed = with_context(found.error(), "batch metadata lookup failed");
        co_return std::vector<Result<std::uint64_t>>(n, Result<std::uint64_t>(failed));
    }

    // One locate per distinct key, one after another.
    std::vector<KeyAnswer> answers;
    answers.reserve(distinct.keys.size());
    // Each pass appends exactly one answer, error or plan, so that answers[k] belongs to
    // distinct.keys[k]. A branch that appended nothing would shift the answers of the keys after
    // it.
    for (std::size_t k = 0; k < distinct.keys.size(); ++k) {
        auto& lookup = found.value()[k];
        if (auto missed = unanswered_error(lookup, distinct.keys[k])) {
            answers.emplace_back(std::move(*missed));
            continue;
        }
        // Dereferenced without a test: this relies on unanswered_error having returned an error
        // for a lookup that holds no record.
        auto metadata = std::move(*lookup.value());
        auto planned = co_await locate_for_batch(client, distinct.keys[k], metadata, options, deadline);
        if (!planned.ok()) {
            answers.emplace_back(planned.error());
            continue;
        }
        answers.emplace_back(FoundKey{std::move(planned).value(), std::move(metadata)});
    }

    // Each item must fill its slot once: at once when it misses, otherwise through the record of
    // its local copy or its other read.
    std::vector<std::optional<GetItemRecord>> slots(n);
    std::vector<PendingLocal> locals;
    std::vector<LocatedRead> ranged;
    for (std::size_t i = 0; i < n; ++i) {
        const auto started = std::chrono::steady_clock::now();
        auto& item = items[i];
        // The lookup by at() finds each key, because the positions were built from these same
        // items and the keys are copied, not moved, below.
        const auto& answer = answers[distinct.position.at(item.key)];
        if (const auto* error = std::get_if<Error>(&answer)) {
            slots[i] = missed_item(i, *error, started);
            continue;
        }
        const auto& key_found = std::get<FoundKey>(answer);
        warn_if_regions_too_small(item.key, key_found.metadata.location.size, item.length, item.regions);
        if (const auto* local = std::get_if<Located::Local>(&key_found.plan.plan)) {
            // A vanished local object is reported missing; its entry is left for the next reader.
            auto leased = co_await lease_local_object(client, item.key, local->object_id, false);
            // Each item takes a lease of its own, even when two items name the same key, and a
            // failed lease misses only this item.
            if (!leased) {
                slots[i] = missed_item(i, make_error("local object missing for {}", item.key), started);
                continue;
            }
            // The lease travels with the pending copy, which keeps the object's bytes in place
            // until they have been copied.
            locals.push_back(PendingLocal{item.key, std::move(item.regions), started, i, std::move(*leased),
                                          item.offset, item.length});
            continue;
        }
        ranged.push_back(LocatedRead{item.key, key_found.metadata.clone(), std::move(item.regions), key_found.plan,
                                     started, i, true, item.offset, item.length});
    }

    const auto ex = co_await asio::this_coro::executor;
    // The local copy overlaps the other reads when there are any; otherwise it runs alone below.
    auto local = prepare_local_copy(ex, std::move(locals), copy_local_ranges, !ranged.empty());
    // Copied out because the local copy is moved into its finishing step, while the tally still
    // needs to know which items were local.
    const auto local_positions = local.positions;

    LocatedReads reads;
    add_located_reads(client, std::move(ranged), deadline, reads);
    auto run = run_located_reads(std::move(reads), batch_start);
    // Records carry their item index, so the order in which the reads finish does not matter.
    for (auto& record : co_await std::move(run)) slots[record.index] = std::move(record);

    auto finishing = finish_local_copy(client, std::move(local), deadline, "local range scatter batch", batch_start);
    auto local_records = co_await std::move(finishing);
    for (auto& record : local_records) slots[record.index] = std::move(record);
    co_return gather_range_results(*client, slots, local_positions, batch_start);
}

std::optional<std::vector<Result<std::uint64_t>>> get_raw_range_scatter_batch_here(
    const ClientPtr& client, std::vector<RangeScatterGetItem>& items, const model::GetOptions& options,
    const RequestDeadline& deadline) {
    if (auto refused = refused_batch<std::uint64_t>(*client, items.size())) return refused;
    if (!may_serve_here(deadline)) return std::nullopt;
    const auto batch_start = std::chrono::steady_clock::now();
    const auto n = items.size();
    // Only the key list is moved on below; the position map stays behind and is used to find each
    // item's plan.
    auto distinct = distinct_keys(items);
    // Every key must be a known miss or an object of this arena before anything is leased, so a
    // batch that needs I/O leaves here having touched nothing.
    auto planned = plan_in_memory_now(client, std::move(distinct.keys), options);
    if (!planned) return std::nullopt;

    std::vector<std::optional<GetItemRecord>> slots(n);
    // The callback returns a reference into the planned results, so items with the same key share
    // one plan and the results must outlive this call.
    auto planned_locals = lease_planned_now(
        *client, n, [&](std::size_t i) -> const Result<std::uint64_t>& {
            return (*planned)[distinct.position.at(items[i].key)];
        },
        slots, std::chrono::steady_clock::now());
    // The last point at which the batch may be declined. No regions have been moved out of the
    // items yet, so the caller can pass them on unchanged.
    if (!planned_locals) return std::nullopt;
    // The start times are indexed by item, but the leases by place among the local items. With
    // local_positions [0, 2], leases[1] belongs to item 2 and pairs with started[2].
    auto& [started, local_positions, leases] = *planned_locals;
    std::vector<PendingLocal> locals;
    locals.reserve(local_positions.size());
    for (std::size_t k = 0; k < local_positions.size(); ++k) {
        const auto i = local_positions[k];
        auto& item = items[i];
        warn_if_regions_too_small(item.key, leases[k].len(), item.length, item.regions);
        locals.push_back(PendingLocal{item.key, std::move(item.regions), started[i], i, std::move(leases[k]),
                                      item.offset, item.length});
    }
    // Counted only once the batch is sure to be served here. A declined batch is counted by the
    // asynchronous path, and counting it earlier would count it twice.
    client->metrics()->get_total.inc_by(n);

    auto copy = plan_local_copy(std::move(locals), copy_local_ranges);
    auto records = finish_local_copy_here(*client, std::move(copy), deadline, "local range scatter batch", batch_start);
    for (auto& record : records) slots[record.index] = std::move(record);
    return gather_range_results(*client, slots, local_positions, batch_start);
}

std::vector<Result<std::uint64_t>> get_raw_range_scatter_batch_blocking(runtime::Runtime& runtime, ClientPtr client,
                                                                        std::vector<RangeScatterGetItem> items,
                                                                        model::GetOptions options) {
    if (auto refused = refused_batch<std::uint64_t>(*client, items.size(), &runtime)) return std::move(*refused);
    // Made once for both attempts, so time spent in the in-memory attempt is taken from what the
    // asynchronous one has left.
    auto deadline = RequestDeadline::from_timeout_ms(options.timeout_ms);
    // The items go in by reference and are still whole when this returns nothing, which is what
    // allows the move below.
    if (auto here = get_raw_range_scatter_batch_here(client, items, options, deadline)) return std::move(*here);
    return runtime.block_on(get_raw_range_scatter_batch_within(std::move(client), std::move(items),
                                                               std::move(options), std::move(deadline)));
}

}  // namespace kestrum::client
