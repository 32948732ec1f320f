/*
 * Completes locally staged puts and turns a batch's result slots into its answer. Each finished
 * put updates segment usage, object tracking, the metadata cache and metrics, then fills the slot
 * at its own index. Draining comes last, since a slot still empty by then is reported as a
 * failure.
 */
#include "kestrum/client/put_batch_state.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <limits>
#include <string_view>
#include <unordered_set>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::client {

namespace {
constexpr std::string_view kTarget = "kestrum::client::put";
}

runtime::Task<void> finish_staged_local_put(ClientPtr client, StagedPut staged, PutBatchState* batch) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    {
        auto& segment = *client->segment();
        auto guard = co_await segment.mu.lock();
        auto& used = segment.value.used;
        // Saturates instead of wrapping: with used at max - 10 and a stored size of 20, used
        // becomes max.
        used = used > max - staged.stored_size ? max : used + staged.stored_size;
    }
    auto track = track_local_object_with_state(client, staged.metadata.clone(), local_objects::LocalObjectState::Pending);
    co_await std::move(track);
    {
        // Locked again because the lock was released across the tracking await, so other tasks may
        // have changed used since.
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
        // The miss mark and the new record change under one lock, so no holder of it sees the key
        // as both missing and present.
        cache.value.missing.remove(staged.metadata.key);
        cache.value.objects.insert(staged.metadata.key, staged.metadata.clone());
    }
    ++batch->committed;
    batch->bytes += staged.stored_size;
    client->metrics()->record_put_path("local", staged.stored_size);
    log::debug(kTarget, "put committed locally",
               {log::field("client_id", client->client_id()), log::field("key", staged.metadata.key),
                log::field("bytes", staged.stored_size)});
    batch->results[staged.index] =
        model::PutAck{staged.metadata.key, staged.metadata.object_id, staged.metadata.version};
}

// Keys a, b, a give 2, 0, 1: repeats come before all first occurrences, so finishing in this order
// makes the first copy of a key its last cache insert. The set holds views into the staged keys.
std::vector<std::size_t> local_finish_order(const std::vector<StagedPut>& staged) {
    std::vector<std::size_t> later_copies;
    std::vector<std::size_t> firsts;
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < staged.size(); ++i) {
        if (seen.insert(staged[i].metadata.key).second) {
            firsts.push_back(i);
        } else {
            later_copies.push_back(i);
        }
    }
    later_copies.insert(later_copies.end(), firsts.begin(), firsts.end());
    return later_copies;
}

// Moves the results out, so a batch can be drained only once.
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
    // Compared before adding, so a sum past the maximum is clamped rather than wrapped to a short
    // lifetime.
    return ttl_ms > kMax - kRecordGraceMs ? kMax : ttl_ms + kRecordGraceMs;
}

}  // namespace kestrum::client
