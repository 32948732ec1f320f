#include "kestrum/client/read/batch_get.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <unordered_map>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "kestrum/client/read/batch_get_steps.hpp"
#include "kestrum/client/read/local_copy.hpp"
#include "kestrum/client/read/read.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task_group.hpp"

namespace kestrum::client {

namespace asio = boost::asio;
using runtime::RequestDeadline;
using runtime::Task;

namespace {

// What the batch knows of one distinct key, shared by all its items.
struct FoundKey {
    Located plan;
    model::ObjectMetadata metadata;
};
struct MissingKey {};
using KeyAnswer = std::variant<FoundKey, MissingKey, Error>;

}  // namespace

Task<std::vector<Result<std::uint64_t>>> get_raw_range_scatter_batch(ClientPtr client,
                                                                     std::vector<RangeScatterGetItem> items,
                                                                     model::GetOptions options) {
    const auto batch_start = std::chrono::steady_clock::now();
    auto deadline = RequestDeadline::from_timeout_ms(options.timeout_ms);
    const auto n = items.size();
    auto& metrics = *client->metrics();
    metrics.get_total.inc_by(n);

    std::vector<std::string> distinct;
    std::unordered_map<std::string, std::size_t> key_pos;
    for (const auto& item : items) {
        if (key_pos.emplace(item.key, distinct.size()).second) distinct.push_back(item.key);
    }
    auto found = co_await lookup_for_batch(client, distinct, deadline);
    if (!found.ok()) {
        metrics.get_miss_total.inc_by(n);
        const auto failed = with_context(found.error(), "batch metadata lookup failed");
        co_return std::vector<Result<std::uint64_t>>(n, Result<std::uint64_t>(failed));
    }

    // One locate per distinct key, one after another.
    std::vector<KeyAnswer> answers;
    answers.reserve(distinct.size());
    for (std::size_t k = 0; k < distinct.size(); ++k) {
        auto& lookup = found.value()[k];
        if (!lookup.ok()) {
            answers.emplace_back(lookup.error());
            continue;
        }
        if (!lookup.value()) {
            answers.emplace_back(MissingKey{});
            continue;
        }
        auto metadata = std::move(*lookup.value());
        auto planned = co_await locate_for_batch(client, distinct[k], metadata, options, deadline);
        if (!planned.ok()) {
            answers.emplace_back(planned.error());
            continue;
        }
        answers.emplace_back(FoundKey{std::move(planned).value(), std::move(metadata)});
    }

    std::vector<std::optional<GetItemRecord>> slots(n);
    std::vector<PendingLocal> locals;
    std::vector<LocatedRead> ranged;
    for (std::size_t i = 0; i < n; ++i) {
        const auto started = std::chrono::steady_clock::now();
        auto& item = items[i];
        const auto& answer = answers[key_pos.at(item.key)];
        if (std::holds_alternative<MissingKey>(answer)) {
            slots[i] = missed_item(i, Error(KestrumError::cache_miss(item.key)), started);
            continue;
        }
        if (const auto* error = std::get_if<Error>(&answer)) {
            slots[i] = missed_item(i, *error, started);
            continue;
        }
        const auto& key_found = std::get<FoundKey>(answer);
        if (const auto* local = std::get_if<Located::Local>(&key_found.plan.plan)) {
            // A vanished local object is reported missing; its entry is left for the next reader.
            auto leased = co_await lease_local_object(client, item.key, local->object_id, false);
            if (!leased) {
                slots[i] = missed_item(i, make_error("local object missing for {}", item.key), started);
                continue;
            }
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
    const auto local_positions = local.positions;

    LocatedReads reads;
    add_located_reads(client, std::move(ranged), deadline, reads);
    auto run = run_located_reads(std::move(reads), batch_start);
    for (auto& record : co_await std::move(run)) slots[record.index] = std::move(record);

    std::vector<bool> served_locally(n, false);
    for (auto pos : local_positions) served_locally[pos] = true;
    auto finishing = finish_local_copy(client, std::move(local), deadline, "local range scatter batch", batch_start);
    auto local_records = co_await std::move(finishing);
    for (auto& record : local_records) slots[record.index] = std::move(record);

    BatchTally tally;
    std::vector<Result<std::uint64_t>> results;
    results.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        tally.add(*client, *slots[i], served_locally[i]);
        results.push_back(std::move(slots[i]->result));
    }
    const auto elapsed_us = elapsed_us_since(batch_start);
    KESTRUM_LOG_INFO(kGetTarget, "get_raw_range_scatter_batch", log::field("client_id", client->client_id()),
                     log::field("items", n), log::field("hit", tally.hits), log::field("miss", tally.misses),
                     log::field("local_hits", tally.local_hits), log::field("remote_hits", tally.remote_hits),
                     log::field("shared_fs_hits", tally.shared_fs_hits), log::field("bytes", tally.bytes),
                     log::field("elapsed_us", elapsed_us),
                     log::field("throughput_mib_s", throughput_mib_s(tally.bytes, elapsed_us)));
    co_return results;
}

}  // namespace kestrum::client
