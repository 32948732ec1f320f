#include "kestrum/client/write/put_batch_state.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

namespace kestrum::client {

namespace {
constexpr std::string_view kTarget = "kestrum::client::put";

runtime::Task<void> finish_and_publish(ClientPtr client, std::vector<StagedPut> staged, PutBatchState* batch) {
    for (const auto i : local_finish_order(staged)) {
        auto finish = finish_staged_local_put(client, staged[i], batch);
        co_await std::move(finish);
    }
    auto ex = co_await boost::asio::this_coro::executor;
    publish_staged_metadata_async(ex, *client, std::move(staged));
}
}  // namespace

PutBatchState put_batch_state(std::size_t n) {
    PutBatchState batch;
    batch.results.resize(n);
    batch.local_slots.resize(n);
    return batch;
}

runtime::Task<void> finish_staged_local_puts(ClientPtr client, std::vector<StagedPut> staged, PutBatchState* batch) {
    if (staged.empty()) co_return;
    // A task of its own, joined even when the put is cancelled, so that a half-finished batch is
    // always finished; it runs on the put's context, which needs no other thread woken.
    const auto own = co_await boost::asio::this_coro::executor;
    auto finishing = runtime::TaskHandle::spawn_on(runtime::caller_strand(own),
                                                   finish_and_publish(std::move(client), std::move(staged), batch));
    auto joining = runtime::join_even_if_cancelled(std::move(finishing));
    co_await std::move(joining);
}

runtime::Task<void> finish_staged_local_put(ClientPtr client, StagedPut staged, PutBatchState* batch) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    {
        auto& segment = *client->segment();
        auto guard = co_await segment.mu.lock();
        auto& used = segment.value.used;
        used = used > max - staged.stored_size ? max : used + staged.stored_size;
    }
    auto track = track_local_object_with_state(client, staged.metadata.clone(), local_objects::LocalObjectState::Pending);
    co_await std::move(track);
    // The table entry owns the slot now.
    if (staged.index < batch->local_slots.size()) batch->local_slots[staged.index].hand_over();
    {
        auto& segment = *client->segment();
        auto guard = co_await segment.mu.lock();
        client->metrics()->local_bytes_current.set(static_cast<std::int64_t>(segment.value.used));
    }
    client->refresh_local_arena_metrics();
    auto release = release_cache_only_for_key(client, staged.metadata.key);
    co_await std::move(release);
    {
        auto& cache = *client->metadata_cache();
        auto guard = co_await cache.mu.lock();
        cache.value.missing.remove(staged.metadata.key);
        cache.value.objects.insert(staged.metadata.key, staged.metadata.clone());
    }
    ++batch->committed;
    batch->bytes += staged.stored_size;
    client->metrics()->record_put_path("local", staged.stored_size);
    KESTRUM_LOG_DEBUG(kTarget, "put committed locally", log::field("client_id", client->client_id()),
                      log::field("key", staged.metadata.key), log::field("bytes", staged.stored_size));
    batch->results[staged.index] =
        model::PutAck{staged.metadata.key, staged.metadata.object_id, staged.metadata.version};
}

std::vector<std::size_t> local_finish_order(const std::vector<StagedPut>& staged) {
    const auto n = staged.size();
    const auto key_of = [&staged](std::size_t i) -> const std::string& { return staged[i].metadata.key; };
    // Positions sorted by key, equal keys in input order: every position after the first of its
    // key is a later copy. Sorting keeps the work per batch, with no allocation per item.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int c = key_of(a).compare(key_of(b));
        return c != 0 ? c < 0 : a < b;
    });
    std::vector<bool> later_copy(n, false);
    for (std::size_t j = 1; j < n; ++j) {
        if (key_of(order[j]) == key_of(order[j - 1])) later_copy[order[j]] = true;
    }
    order.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (later_copy[i]) order.push_back(i);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!later_copy[i]) order.push_back(i);
    }
    return order;
}

std::vector<Result<model::PutAck>> take_put_results(const KestrumClient& client, PutBatchState& batch) {
    std::vector<Result<model::PutAck>> out;
    out.reserve(batch.results.size());
    for (auto& r : batch.results) {
        if (r) {
            if (!r->ok()) client.metrics()->put_failed_total.inc();
            out.push_back(std::move(*r));
        } else {
            client.metrics()->put_failed_total.inc();
            out.push_back(Error("internal: missing put result"));
        }
    }
    return out;
}

std::uint64_t record_ttl_ms(std::uint64_t ttl_ms) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return ttl_ms > kMax - kRecordGraceMs ? kMax : ttl_ms + kRecordGraceMs;
}

}  // namespace kestrum::client
