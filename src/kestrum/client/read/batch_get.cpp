#include "kestrum/client/read/batch_get.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kestrum/client/read/batch_get_steps.hpp"
#include "kestrum/client/read/read.hpp"
#include "kestrum/client/read/local_copy.hpp"
#include "kestrum/client/read/shared_fs_pipeline.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/client/entry_guard.hpp"
#include "kestrum/local_objects/table.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task_group.hpp"

namespace kestrum::client {

namespace asio = boost::asio;
using runtime::RequestDeadline;
using runtime::Task;

namespace {

// Whether the pipeline reads this shared-filesystem item: it has regions, and either the
// backend is POSIX or the item has several regions (GPUDirect Storage reads one region best on
// its own).
bool goes_to_pipeline(const LocatedRead& item, const std::optional<storage::SharedFsBackendKind>& kind) {
    if (!kind || !std::holds_alternative<Located::SharedFs>(item.plan.plan) || item.regions.empty()) return false;
    return *kind == storage::SharedFsBackendKind::Posix || item.regions.size() > 1;
}

// The record of an item whose lookup found no object: the lookup's failure, or the miss. None
// when the lookup gave a record.
std::optional<GetItemRecord> unanswered_item(std::size_t i, const LookupResult& answer, const std::string& key,
                                             std::chrono::steady_clock::time_point started) {
    if (auto missed = unanswered_error(answer, key)) return missed_item(i, std::move(*missed), started);
    return std::nullopt;
}

// How long the steps of one batch took, for its summary line; `end`, when the caller read the
// clock as its data step ended, is also the batch's end.
struct BatchTimes {
    std::chrono::steady_clock::time_point batch_start;
    std::uint64_t lookup_us = 0;
    std::uint64_t classify_us = 0;
    std::uint64_t data_us = 0;
    std::optional<std::chrono::steady_clock::time_point> end;
};

// Gathering, in item order: the tally and metrics, a DEBUG line per item and the batch's INFO
// summary; one result per item.
std::vector<Result<std::uint64_t>> gather_results(const KestrumClient& client, const std::vector<ScatterGetItem>& items,
                                                  std::vector<std::optional<GetItemRecord>>& slots,
                                                  const std::vector<std::size_t>& local_positions,
                                                  const BatchTimes& times) {
    const auto n = items.size();
    BatchTally tally;
    auto results = take_tallied_results(client, slots, local_positions, tally, [&](std::size_t i, const GetItemRecord& record) {
        if (!record.result.ok()) {
            KESTRUM_LOG_DEBUG(kGetTarget, "get_raw_scatter item miss",
                              log::field("client_id", client.client_id()), log::field("key", items[i].key),
                              log::field("err", record.result.error()));
        } else {
            const auto bytes = record.result.value();
            KESTRUM_LOG_DEBUG(kGetTarget, "get_raw_scatter item",
                              log::field("client_id", client.client_id()), log::field("key", items[i].key),
                              log::field("bytes", bytes), log::field("outcome", label(record.outcome)),
                              log::field("elapsed_us", record.elapsed_us),
                              log::field("throughput_mib_s", throughput_mib_s(bytes, record.elapsed_us)));
        }
    });

    // The batch's duration is only written to its summary line: no clock is read without it.
    if (!log::enabled(log::Level::info, kGetTarget)) return results;
    const auto elapsed_us = times.end ? elapsed_us_between(times.batch_start, *times.end)
                                      : elapsed_us_since(times.batch_start);
    KESTRUM_LOG_INFO(kGetTarget, "get_raw_scatter_batch", log::field("client_id", client.client_id()),
                     log::field("items", n), log::field("hit", tally.hits), log::field("miss", tally.misses),
                     log::field("local_hits", tally.local_hits), log::field("remote_hits", tally.remote_hits),
                     log::field("shared_fs_hits", tally.shared_fs_hits), log::field("bytes", tally.bytes),
                     log::field("lookup_us", times.lookup_us), log::field("classify_us", times.classify_us),
                     log::field("data_us", times.data_us), log::field("elapsed_us", elapsed_us),
                     log::field("throughput_mib_s", throughput_mib_s(tally.bytes, elapsed_us)));
    return results;
}

// The batch read once every item's metadata has been looked up (`found`, in item order).
Task<std::vector<Result<std::uint64_t>>> read_found(ClientPtr client, std::vector<ScatterGetItem> items,
                                                    std::vector<LookupResult> found, model::GetOptions options,
                                                    RequestDeadline deadline,
                                                    std::chrono::steady_clock::time_point batch_start,
                                                    std::uint64_t lookup_us, std::shared_ptr<LentLeases> lend);

// The local items lent (their positions appended to `positions`) when the caller asked for
// that, else none: `locals` is then left as it is, for the copy.
std::vector<GetItemRecord> lend_if_asked(std::vector<PendingLocal>& locals, LentLeases* lend,
                                         std::vector<std::size_t>& positions) {
    if (lend == nullptr) return {};
    for (const auto& item : locals) positions.push_back(item.index);
    return lend_local_objects(std::exchange(locals, {}), *lend);
}

}  // namespace

Task<std::vector<Result<std::uint64_t>>> get_raw_scatter_batch(ClientPtr client, std::vector<ScatterGetItem> items,
                                                               model::GetOptions options) {
    auto deadline = RequestDeadline::from_timeout_ms(options.timeout_ms);
    return get_raw_scatter_batch_within(std::move(client), std::move(items), std::move(options), std::move(deadline));
}

Task<std::vector<Result<std::uint64_t>>> get_raw_scatter_batch_within(ClientPtr client,
                                                                      std::vector<ScatterGetItem> items,
                                                                      model::GetOptions options,
                                                                      RequestDeadline deadline) {
    if (auto refused = refused_batch<std::uint64_t>(*client, items.size())) co_return std::move(*refused);
    const auto batch_start = std::chrono::steady_clock::now();
    const auto n = items.size();
    auto& metrics = *client->metrics();
    metrics.get_total.inc_by(n);

    std::vector<std::string> keys;
    keys.reserve(n);
    for (const auto& item : items) keys.push_back(item.key);
    auto found = co_await lookup_for_batch(client, std::move(keys), deadline);
    if (!found.ok()) {
        metrics.get_miss_total.inc_by(n);
        const auto failed = with_context(found.error(), "batch metadata lookup failed");
        co_return std::vector<Result<std::uint64_t>>(n, Result<std::uint64_t>(failed));
    }
    const auto lookup_us = elapsed_us_since(batch_start);
    auto reading = read_found(std::move(client), std::move(items), std::move(found).value(), std::move(options),
                              std::move(deadline), batch_start, lookup_us, nullptr);
    co_return co_await std::move(reading);
}

Task<std::vector<Result<std::uint64_t>>> get_raw_scatter_batch_found(ClientPtr client,
                                                                     std::vector<ScatterGetItem> items,
                                                                     std::vector<LookupResult> found,
                                                                     model::GetOptions options,
                                                                     RequestDeadline deadline,
                                                                     std::shared_ptr<LentLeases> lend) {
    if (found.size() != items.size()) throw Error("batch read: one lookup result per item is required");
    if (lend && lend->size() != items.size()) throw Error("batch read: one lease entry per item is required");
    if (auto refused = refused_batch<std::uint64_t>(*client, items.size())) co_return std::move(*refused);
    client->metrics()->get_total.inc_by(items.size());
    auto reading = read_found(std::move(client), std::move(items), std::move(found), std::move(options),
                              std::move(deadline), std::chrono::steady_clock::now(), 0, std::move(lend));
    co_return co_await std::move(reading);
}

namespace {

Task<std::vector<Result<std::uint64_t>>> read_found(ClientPtr client, std::vector<ScatterGetItem> items,
                                                    std::vector<LookupResult> found, model::GetOptions options,
                                                    RequestDeadline deadline,
                                                    std::chrono::steady_clock::time_point batch_start,
                                                    std::uint64_t lookup_us, std::shared_ptr<LentLeases> lend) {
    const auto n = items.size();

    // Classification: one item after another, each located before the next is looked at.
    const auto classify_start = std::chrono::steady_clock::now();
    std::vector<std::optional<GetItemRecord>> slots(n);
    std::vector<PendingLocal> locals;
    std::vector<LocatedRead> located;
    for (std::size_t i = 0; i < n; ++i) {
        const auto started = std::chrono::steady_clock::now();
        auto& answer = found[i];
        const auto& key = items[i].key;
        if (auto missed = unanswered_item(i, answer, key, started)) {
            slots[i] = std::move(missed);
            continue;
        }
        auto metadata = std::move(*answer.value());
        warn_if_regions_too_small(key, metadata.location.size, std::nullopt, items[i].regions);
        auto planned = co_await locate_for_batch(client, key, metadata, options, deadline);
        if (!planned.ok()) {
            slots[i] = missed_item(i, planned.error(), started);
            continue;
        }
        auto plan = std::move(planned).value();
        if (const auto* local = std::get_if<Located::Local>(&plan.plan)) {
            auto leased = co_await lease_local_object(client, key, local->object_id, true);
            if (!leased) {
                slots[i] = missed_item(i, make_error("local object missing for {}", key), started);
                continue;
            }
            locals.push_back(PendingLocal{key, std::move(items[i].regions), started, i, std::move(*leased)});
            continue;
        }
        if (std::holds_alternative<Located::SharedFs>(plan.plan)) {
            // A local copy of the file's object is read from the arena instead.
            auto copy = co_await lease_cache_only_copy(client, key, metadata.object_id);
            if (copy.lease) {
                locals.push_back(PendingLocal{key, std::move(items[i].regions), started, i, std::move(*copy.lease)});
                continue;
            }
        }
        located.push_back(
            LocatedRead{key, std::move(metadata), std::move(items[i].regions), std::move(plan), started, i});
    }
    const auto classify_us = elapsed_us_since(classify_start);

    const auto ex = co_await asio::this_coro::executor;
    std::vector<std::size_t> lent_positions;
    auto lent_records = lend_if_asked(locals, lend.get(), lent_positions);
    // The local copy overlaps the other reads when there are any; otherwise it runs alone below.
    auto local = prepare_local_copy(ex, std::move(locals), copy_local_objects, !located.empty());
    auto local_positions = local.positions;
    local_positions.insert(local_positions.end(), lent_positions.begin(), lent_positions.end());

    // Data phase: the pipeline and the one-object reads run together.
    std::optional<storage::SharedFsBackendKind> fs_kind;
    if (const auto& fs = client->tiers().shared_fs()) fs_kind = fs->storage().backend_kind();
    std::vector<SharedFsScatterRequest> requests;
    std::vector<LocatedRead> others;
    LocatedReads reads;
    reads.positions.emplace_back();
    for (auto& item : located) {
        if (goes_to_pipeline(item, fs_kind)) {
            reads.positions.front().push_back(item.index);
            requests.push_back(SharedFsScatterRequest{std::move(item.key), std::move(item.metadata),
                                                      std::move(item.regions), item.started, item.index});
            continue;
        }
        others.push_back(std::move(item));
    }
    const auto data_start = std::chrono::steady_clock::now();
    std::uint64_t data_us = 0;
    if (!located.empty()) {
        if (!requests.empty()) {
            reads.tasks.push_back(shared_fs_pipeline::run(client, std::move(requests), deadline));
        } else {
            reads.positions.clear();
        }
        add_located_reads(client, std::move(others), deadline, reads);
        auto run = run_located_reads(std::move(reads), batch_start);
        for (auto& record : co_await std::move(run)) slots[record.index] = std::move(record);
        data_us = elapsed_us_since(data_start);
    }

    auto finishing = finish_local_copy(client, std::move(local), deadline, "local scatter batch", batch_start);
    auto local_records = co_await std::move(finishing);
    for (auto& record : local_records) slots[record.index] = std::move(record);
    for (auto& record : lent_records) slots[record.index] = std::move(record);
    co_return gather_results(*client, items, slots, local_positions,
                             BatchTimes{batch_start, lookup_us, classify_us, data_us, std::nullopt});
}

}  // namespace

namespace {

// The batch on the calling thread once every key is planned from memory (`planned`, one per
// item): none, with `items` unchanged, when an object vanished before it was leased.
std::optional<std::vector<Result<std::uint64_t>>> serve_planned_here(
    const ClientPtr& client, std::vector<ScatterGetItem>& items, std::vector<Result<std::uint64_t>> planned,
    const RequestDeadline& deadline, std::chrono::steady_clock::time_point batch_start, std::uint64_t lookup_us,
    std::chrono::steady_clock::time_point classify_start, LentLeases* lend) {
    const auto n = items.size();
    std::vector<std::optional<GetItemRecord>> slots(n);
    auto planned_locals = lease_planned_now(
        *client, n, [&](std::size_t i) -> const Result<std::uint64_t>& { return planned[i]; }, slots,
        classify_start);
    if (!planned_locals) return std::nullopt;
    auto& [started, local_positions, leases] = *planned_locals;
    std::vector<PendingLocal> locals;
    locals.reserve(local_positions.size());
    for (std::size_t k = 0; k < local_positions.size(); ++k) {
        const auto i = local_positions[k];
        warn_if_regions_too_small(items[i].key, leases[k].len(), std::nullopt, items[i].regions);
        locals.push_back(PendingLocal{items[i].key, std::move(items[i].regions), started[i], i, std::move(leases[k])});
    }
    client->metrics()->get_total.inc_by(n);
    // One clock reading ends a step and starts the next. The steps' durations are only written
    // to the summary line, so without it the clock is not read for them: the items' own times
    // then run from the batch's start.
    const bool timed = log::enabled(log::Level::info, kGetTarget);
    const auto data_start = timed ? std::chrono::steady_clock::now() : classify_start;
    const auto classify_us = elapsed_us_between(classify_start, data_start);
    std::vector<std::size_t> served_positions;
    auto records = lend_if_asked(locals, lend, served_positions);
    if (lend == nullptr) {
        auto copy = plan_local_copy(std::move(locals), copy_local_objects);
        records = finish_local_copy_here(*client, std::move(copy), deadline, "local scatter batch", batch_start);
    }
    for (auto& record : records) slots[record.index] = std::move(record);
    if (!timed) {
        return gather_results(*client, items, slots, local_positions, BatchTimes{batch_start, 0, 0, 0, std::nullopt});
    }
    const auto data_end = std::chrono::steady_clock::now();
    return gather_results(*client, items, slots, local_positions,
                          BatchTimes{batch_start, lookup_us, classify_us, elapsed_us_between(data_start, data_end),
                                     data_end});
}

// A batch of one item whose record, found in memory, names a shared-filesystem file with no
// local copy in the arena, read on the calling thread (shared_fs_pipeline::read_here) with the
// results, metrics and summary line of the coroutine path. None, with `items` unchanged, for any
// other batch, or when the read is left to the coroutine path.
std::optional<std::vector<Result<std::uint64_t>>> serve_shared_fs_here(
    const ClientPtr& client, std::vector<ScatterGetItem>& items, const std::vector<LookupResult>& found,
    const model::GetOptions& options, const RequestDeadline& deadline,
    std::chrono::steady_clock::time_point batch_start, std::uint64_t lookup_us,
    std::chrono::steady_clock::time_point classify_start) {
    if (items.size() != 1 || found.size() != 1 || !found.front().ok() || !found.front().value()) return std::nullopt;
    auto& item = items.front();
    const auto& metadata = *found.front().value();
    if (item.regions.empty()) return std::nullopt;
    std::optional<Located> planned;
    try {
        planned = plan_from_record(*client, item.key, metadata, options);
    } catch (...) {
        return std::nullopt;
    }
    if (!planned || !std::holds_alternative<Located::SharedFs>(planned->plan)) return std::nullopt;
    // A local copy of the file's object is read from the arena instead, on the coroutine path.
    if (local_objects::LocalObjectTable::lookup_cache_only_now(client->local_table(), metadata.object_id, item.key)) {
        return std::nullopt;
    }
    const auto classify_us = elapsed_us_since(classify_start);
    const auto data_start = std::chrono::steady_clock::now();
    const SharedFsScatterRequest request{item.key, metadata, item.regions, classify_start, 0};
    auto record = shared_fs_pipeline::read_here(client, request, deadline);
    if (!record) return std::nullopt;
    warn_if_regions_too_small(item.key, metadata.location.size, std::nullopt, item.regions);
    client->metrics()->get_total.inc();
    std::vector<std::optional<GetItemRecord>> slots(1);
    slots.front() = std::move(*record);
    const auto data_end = std::chrono::steady_clock::now();
    return gather_results(*client, items, slots, {},
                          BatchTimes{batch_start, lookup_us, classify_us, elapsed_us_between(data_start, data_end),
                                     data_end});
}

// The batch on the calling thread once its keys' lookups are settled from memory (`found`, one
// per key): every item planned in this arena or a known miss, or a single shared-filesystem
// object. None, with `items` unchanged, when the batch needs the coroutine path. With `lend`,
// arena objects are lent instead of copied; a shared-filesystem object is read into its regions.
std::optional<std::vector<Result<std::uint64_t>>> serve_found_here(
    const ClientPtr& client, std::vector<ScatterGetItem>& items, const std::vector<std::string>& keys,
    const std::vector<LookupResult>& found, const model::GetOptions& options, const RequestDeadline& deadline,
    std::chrono::steady_clock::time_point batch_start, std::uint64_t lookup_us,
    std::chrono::steady_clock::time_point classify_start, LentLeases* lend,
    std::optional<std::uint64_t> now_ms = std::nullopt) {
    auto planned = plan_found_now(client, keys, found, options, now_ms);
    if (!planned) {
        return serve_shared_fs_here(client, items, found, options, deadline, batch_start, lookup_us, classify_start);
    }
    return serve_planned_here(client, items, std::move(*planned), deadline, batch_start, lookup_us, classify_start,
                              lend);
}

std::vector<std::string> keys_of(const std::vector<ScatterGetItem>& items) {
    std::vector<std::string> keys;
    keys.reserve(items.size());
    for (const auto& item : items) keys.push_back(item.key);
    return keys;
}

}  // namespace

std::optional<std::vector<Result<std::uint64_t>>> get_raw_scatter_batch_here(const ClientPtr& client,
                                                                             std::vector<ScatterGetItem>& items,
                                                                             const model::GetOptions& options,
                                                                             const RequestDeadline& deadline) {
    if (auto refused = refused_batch<std::uint64_t>(*client, items.size())) return refused;
    // One reading of each clock serves the whole call: the steady one for the deadline and the
    // batch's start, the wall one for the records' expiry.
    const auto batch_start = std::chrono::steady_clock::now();
    if (!may_serve_here(deadline, batch_start)) return std::nullopt;
    const auto now_ms = client->clock()->wall_ms();
    // Every item must be a known miss or an object of this arena (or the batch a single
    // shared-filesystem object) before anything is leased or read, so a batch that needs
    // another I/O leaves here having touched nothing.
    auto keys = keys_of(items);
    const bool timed = log::enabled(log::Level::info, kGetTarget);
    // Most batches are planned from the cached records in place, without copying them.
    if (auto planned = plan_cached_now(client, keys, options, now_ms)) {
        const auto looked_up = timed ? std::chrono::steady_clock::now() : batch_start;
        return serve_planned_here(client, items, std::move(*planned), deadline, batch_start,
                                  elapsed_us_between(batch_start, looked_up), looked_up, nullptr);
    }
    auto found = settled_answers(lookup_in_memory_now(client, keys, now_ms));
    if (!found) return std::nullopt;
    const auto looked_up = timed ? std::chrono::steady_clock::now() : batch_start;
    return serve_found_here(client, items, keys, *found, options, deadline, batch_start,
                            elapsed_us_between(batch_start, looked_up), looked_up, nullptr, now_ms);
}

std::optional<std::vector<Result<std::uint64_t>>> get_raw_scatter_batch_found_here(
    const ClientPtr& client, std::vector<ScatterGetItem>& items, const std::vector<LookupResult>& found,
    const model::GetOptions& options, const RequestDeadline& deadline, LentLeases* lend) {
    if (found.size() != items.size()) throw Error("batch read: one lookup result per item is required");
    if (lend != nullptr && lend->size() != items.size()) {
        throw Error("batch read: one lease entry per item is required");
    }
    if (auto refused = refused_batch<std::uint64_t>(*client, items.size())) return refused;
    if (!may_serve_here(deadline)) return std::nullopt;
    const auto batch_start = std::chrono::steady_clock::now();
    return serve_found_here(client, items, keys_of(items), found, options, deadline, batch_start, 0, batch_start,
                            lend);
}

std::vector<Result<std::uint64_t>> get_raw_scatter_batch_blocking(runtime::Runtime& runtime, ClientPtr client,
                                                                  std::vector<ScatterGetItem> items,
                                                                  model::GetOptions options) {
    if (auto refused = refused_batch<std::uint64_t>(*client, items.size(), &runtime)) return std::move(*refused);
    auto deadline = RequestDeadline::from_timeout_ms(options.timeout_ms);
    if (auto here = get_raw_scatter_batch_here(client, items, options, deadline)) return std::move(*here);
    return runtime.block_on(
        get_raw_scatter_batch_within(std::move(client), std::move(items), std::move(options), std::move(deadline)));
}

}  // namespace kestrum::client
