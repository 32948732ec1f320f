#include "kestrum/client/write/put_batch_state.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <numeric>
#include <string>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/clock.hpp"
#include "kestrum/runtime/task.hpp"

#include <boost/asio/this_coro.hpp>

namespace kestrum::client {

namespace {
constexpr std::string_view kTarget = "kestrum::client::put";

// Adds `bytes` to a segment's `used` (saturating), or takes them off again (floor 0).
void count_used(std::uint64_t& used, std::uint64_t bytes, bool add) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    if (add) used = used > max - bytes ? max : used + bytes;
    else used = used > bytes ? used - bytes : 0;
}

runtime::Task<void> count_in_segment(ClientPtr client, std::uint64_t bytes, bool add) {
    if (bytes == 0) co_return;
    auto& segment = *client->segment();
    auto guard = co_await segment.mu.lock();
    count_used(segment.value.used, bytes, add);
}

void count_in_segment_now(const KestrumClient& client, std::uint64_t bytes, bool add) {
    if (bytes == 0) return;
    auto& segment = *client.segment();
    auto guard = segment.mu.lock_blocking();
    count_used(segment.value.used, bytes, add);
}

// The stored bytes of the staged objects (saturating).
std::uint64_t staged_bytes(const std::vector<StagedPut>& staged) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t total = 0;
    for (const auto& s : staged) total = total > max - s.stored_size ? max : total + s.stored_size;
    return total;
}

// One staged object is in the table: it leaves the bytes still to track, and the table entry
// owns its slot from now on.
void tracked(const KestrumClient& client, const StagedPut& s, bool new_entry, std::uint64_t& pending_bytes,
             PutBatchState* batch) {
    if (new_entry) client.metrics()->local_objects_current.inc();
    pending_bytes -= std::min(pending_bytes, s.stored_size);
    if (s.index < batch->local_slots.size()) batch->local_slots[s.index].hand_over();
}

// The records of the staged objects into the metadata cache, whose lock the caller holds.
void cache_staged(cache::LocalMetadataCache& cache, const std::vector<StagedPut>& staged,
                  const std::vector<std::size_t>& order) {
    for (const auto i : order) {
        const auto& m = staged[i].metadata;
        cache.missing.remove(m.key);
        cache.objects.insert(m.key, m.clone());
    }
}

// Each staged object counted in the batch, its path metrics and its answer.
void answer_staged(const KestrumClient& client, const std::vector<StagedPut>& staged,
                   const std::vector<std::size_t>& order, PutBatchState* batch) {
    for (const auto i : order) {
        const auto& s = staged[i];
        ++batch->committed;
        batch->bytes += s.stored_size;
        client.metrics()->record_put_path("local", s.stored_size);
        KESTRUM_LOG_DEBUG(kTarget, "put committed locally", log::field("client_id", client.client_id()),
                          log::field("key", s.metadata.key), log::field("bytes", s.stored_size));
        batch->results[s.index] = model::PutAck{s.metadata.key, s.metadata.object_id, s.metadata.version};
    }
}

// The local finish of a whole batch, in local_finish_order: each object counted in the
// segment, tracked as pending, cached, counted in the batch and answered. The shared state is
// taken once per batch, not once per object: the segment's `used` grows by the batch's bytes
// under one lock, the gauges are set once and the cache takes every record under one lock;
// only the table entry and the release of cache-only copies stay per object. The objects keep
// their order, so a key staged twice ends with its first object in the table and the cache.
// Hands the staged objects back for their publication.
runtime::Task<std::vector<StagedPut>> finish_batch_locally(ClientPtr client, std::vector<StagedPut> staged,
                                                           PutBatchState* batch) {
    const auto order = local_finish_order(staged);
    std::uint64_t pending_bytes = staged_bytes(staged);
    auto count = count_in_segment(client, pending_bytes, true);
    co_await std::move(count);
    std::exception_ptr failed;
    try {
        for (const auto i : order) {
            const auto& s = staged[i];
            auto track = local_objects::LocalObjectTable::track(client->local_table(), s.metadata.clone(),
                                                               local_objects::LocalObjectState::Pending);
            tracked(*client, s, co_await std::move(track), pending_bytes, batch);
            auto release = release_cache_only_for_key(client, s.metadata.key);
            co_await std::move(release);
        }
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        // The objects not tracked are given back by their slot owners: stop counting them.
        auto uncount = count_in_segment(client, pending_bytes, false);
        co_await std::move(uncount);
        std::rethrow_exception(failed);
    }
    {
        auto& segment = *client->segment();
        auto guard = co_await segment.mu.lock();
        client->metrics()->local_bytes_current.set(static_cast<std::int64_t>(segment.value.used));
    }
    client->refresh_local_arena_metrics();
    {
        auto& cache = *client->metadata_cache();
        auto guard = co_await cache.mu.lock();
        cache_staged(cache.value, staged, order);
    }
    answer_staged(*client, staged, order, batch);
    co_return staged;
}

runtime::Task<void> finish_and_publish(ClientPtr client, std::vector<StagedPut> staged, PutBatchState* batch) {
    auto finish = finish_batch_locally(client, std::move(staged), batch);
    auto finished = co_await std::move(finish);
    auto ex = co_await boost::asio::this_coro::executor;
    publish_staged_metadata_async(ex, *client, std::move(finished));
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

void finish_staged_local_puts_here(runtime::Runtime& runtime, const ClientPtr& client, std::vector<StagedPut> staged,
                                   PutBatchState* batch) {
    if (staged.empty()) return;
    // The same steps as finish_batch_locally, each lock taken with lock_blocking.
    const auto order = local_finish_order(staged);
    std::uint64_t pending_bytes = staged_bytes(staged);
    count_in_segment_now(*client, pending_bytes, true);
    try {
        for (const auto i : order) {
            const auto& s = staged[i];
            const bool new_entry = local_objects::LocalObjectTable::track_now(
                client->local_table(), s.metadata.clone(), local_objects::LocalObjectState::Pending);
            tracked(*client, s, new_entry, pending_bytes, batch);
            release_cache_only_for_key_now(runtime, client, s.metadata.key);
        }
    } catch (...) {
        count_in_segment_now(*client, pending_bytes, false);
        throw;
    }
    {
        auto& segment = *client->segment();
        auto guard = segment.mu.lock_blocking();
        client->metrics()->local_bytes_current.set(static_cast<std::int64_t>(segment.value.used));
    }
    client->refresh_local_arena_metrics();
    {
        auto& cache = *client->metadata_cache();
        auto guard = cache.mu.lock_blocking();
        cache_staged(cache.value, staged, order);
    }
    answer_staged(*client, staged, order, batch);
    // The one hand-off of the batch: its publication, which the put does not wait for.
    publish_staged_metadata_async(runtime.home_context().get_executor(), *client, std::move(staged));
}

PutProgress begin_put_batch(const KestrumClient& client, std::size_t n) {
    PutProgress p;
    p.start = std::chrono::steady_clock::now();
    client.metrics()->put_total.inc_by(n);
    p.now = model::now_ms();
    p.batch = put_batch_state(n);
    p.staged.reserve(n);
    return p;
}

std::vector<Result<model::PutAck>> end_put_batch(const KestrumClient& client, PutProgress& progress,
                                                 std::string_view summary) {
    auto& batch = progress.batch;
    const auto n = batch.results.size();
    auto out = take_put_results(client, batch);
    const auto elapsed_us = elapsed_us_since(progress.start);
    client.metrics()->record_put(batch.bytes, elapsed_us);
    KESTRUM_LOG_INFO(kTarget, summary, log::field("client_id", client.client_id()), log::field("items", n),
                     log::field("committed", batch.committed), log::field("failed", n - batch.committed),
                     log::field("bytes", batch.bytes), log::field("elapsed_us", elapsed_us),
                     log::field("throughput_mib_s", throughput_mib_s(batch.bytes, elapsed_us)));
    return out;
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
