#include "daemon/put_batch.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/queue_turns.hpp"
#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/write/direct_put.hpp"
#include "kestrum/client/entry_guard.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/write/placement.hpp"
#include "kestrum/client/write/publish.hpp"
#include "kestrum/client/write/put.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/client/write/put_batch_state.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/client/write/write_steps.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/clock.hpp"
#include "kestrum/local_objects/table.hpp"
#include "kestrum/model/rules.hpp"

namespace kestrum::daemon {

namespace {

constexpr std::string_view kTarget = "kestrum::client::put";

using client::ClientPtr;
using client::PutBatchState;
using PutResult = Result<model::PutAck>;

model::PutAck ack_of(const std::string& key, const model::ObjectMetadata& m) { return {key, m.object_id, m.version}; }

runtime::Task<void> cache_committed(ClientPtr client, model::ObjectMetadata metadata) {
    auto& cache = *client->metadata_cache();
    auto guard = co_await cache.mu.lock();
    auto key = metadata.key;
    cache.value.objects.insert(std::move(key), std::move(metadata));
}

// The record of the new object `item` becomes, with its fingerprint when sampling is on.
model::ObjectMetadata new_object_metadata(const client::KestrumClient& client, const BytePutItem& item,
                                          std::uint64_t object_id, std::uint64_t stored_size,
                                          const client::ReservedPlacement& placement, std::uint64_t now_ms,
                                          std::uint64_t sample_bytes) {
    auto metadata = client::metadata_for_reserved_put(client.client_id(), item.key, object_id, stored_size,
                                                      placement, item.config.ttl_ms, now_ms);
    if (sample_bytes != 0) metadata.fingerprint = stored_fingerprint(item.payload, stored_size, sample_bytes);
    return metadata;
}

// Everything one item does, from the local lookup to its tier write and, for a direct tier,
// its commit. Sets the item's slot unless the item was staged for the local finish.
runtime::Task<void> put_one(ClientPtr client, runtime::RequestDeadline deadline, std::uint64_t now_ms,
                            std::uint64_t sample_bytes, std::size_t index, BytePutItem item,
                            std::vector<client::StagedPut>* staged, PutBatchState* batch) {
    const auto& id = client->client_id();
    const auto& key = item.key;
    auto& slot = batch->results[index];

    // An object a release is removing is not the key's answer: the lookup waits for the release
    // to end.
    auto lookup = client::lookup_local_object_for_put(client, key, deadline);
    auto found = co_await std::move(lookup);
    if (!found) {
        KESTRUM_LOG_WARN(kTarget, "put failed: reserve", log::field("client_id", id), log::field("key", key),
                         log::field("bytes", item.payload.size()), log::field("err", found.error()));
        slot = Error(fmt::format("failed to make space for key {}: {}", key, found.error().message()));
        co_return;
    }
    if (*found) {
        slot = ack_of(key, **found);
        co_return;
    }
    auto sized = stored_size_of(*client, item.payload.size());
    if (!sized) {
        KESTRUM_LOG_WARN(kTarget, "put failed: invalid payload for fixed-block mode", log::field("client_id", id),
                         log::field("key", key), log::field("err", sized.error()));
        slot = sized.error();
        co_return;
    }
    const std::uint64_t stored_size = *sized;
    const auto& payload = item.payload;

    auto drop_copies = client::release_cache_only_for_key(client, key);
    co_await std::move(drop_copies);
    const auto object_id = client->next_object_id();

    auto reserve = client::reserve_local_dram_with_reclaim(client, key, object_id, stored_size,
                                                           item.config.allow_shared_fs, deadline);
    auto reserved = co_await std::move(reserve);
    if (reserved.existing()) {
        slot = ack_of(key, std::get<model::ObjectMetadata>(reserved.value));
        co_return;
    }
    if (reserved.no_space()) {
        KESTRUM_LOG_WARN(kTarget, "put failed: local segment full", log::field("client_id", id),
                         log::field("key", key), log::field("bytes", stored_size));
        slot = Error(fmt::format("local segment full for key {}", key));
        co_return;
    }
    if (reserved.failed()) {
        const auto& e = std::get<Error>(reserved.value);
        KESTRUM_LOG_WARN(kTarget, "put failed: reserve", log::field("client_id", id), log::field("key", key),
                         log::field("bytes", stored_size), log::field("err", e));
        slot = Error(fmt::format("failed to make space for key {}: {}", key, e.message()));
        co_return;
    }
    auto placement = std::get<client::ReservedPlacement>(std::move(reserved.value));
    if (placement.local) {
        auto ex = co_await boost::asio::this_coro::executor;
        batch->local_slots[index] = tier::OwnedLocalSlot(client->local_dram(), placement.slot, object_id, ex);
    }
    auto metadata =
        new_object_metadata(*client, item, object_id, stored_size, placement, now_ms, sample_bytes);
    const auto redis_ttl = client::record_ttl_ms(item.config.ttl_ms);

    auto backend = placement.backend;
    // The payload goes from the request's own buffers straight into the tier; only a cache
    // node's write, which sends an owned buffer, takes a copy of it.
    auto write = backend->tier_class() == tier::TierClass::RemoteDram
                     ? client::result_of(backend->write_bytes_for_put(object_id, placement.slot,
                                                                      payload.to_bytes(stored_size), metadata.clone(),
                                                                      redis_ttl))
                     : client::result_of(backend->write_gathered_for_put(object_id, placement.slot, payload.regions(),
                                                                         stored_size, metadata.clone(), redis_ttl));
    auto written = co_await std::move(write);
    if (!written) {
        slot = Error(fmt::format("failed to stage payload for key {}: {}", key, written.error().message()));
        // A cache node settles a failed write itself (frees the slot, or its reaper does); a FREE
        // from here carries no object id and could free another writer's range.
        if (backend->tier_class() != tier::TierClass::RemoteDram) {
            batch->local_slots[index].hand_over();
            auto free = client::free_quietly(backend, placement.slot);
            co_await std::move(free);
        }
        co_return;
    }
    using Kind = tier::TierCommit::Kind;
    // A stale answer naming this very object: an earlier send of the same write-commit applied.
    const bool own = written->kind == Kind::Stale && written->current_object_id == object_id;
    if (written->kind == Kind::Applied || own) {
        slot = ack_of(key, metadata);
        auto cache = cache_committed(client, std::move(metadata));
        co_await std::move(cache);
        ++batch->committed;
        batch->bytes += stored_size;
        client->metrics()->record_put_path(placement.path_label(), stored_size);
        co_return;
    }
    if (written->kind == Kind::Stale) {
        slot = model::PutAck{key, written->current_object_id, 1};
        co_return;
    }
    if (placement.local) {
        staged->push_back(client::StagedPut{std::move(metadata), index, redis_ttl, stored_size});
        co_return;
    }
    auto finish = client::finish_direct_tier_put(client, backend, placement.slot, std::move(metadata), deadline,
                                                 "put failed: direct tier commit");
    auto committed = co_await std::move(finish);
    if (committed.committed) {
        ++batch->committed;
        batch->bytes += stored_size;
        client->metrics()->record_put_path(placement.path_label(), stored_size);
    }
    slot = std::move(committed.result);
}

// The batch from item progress.next on (a fresh batch when none is given), every item in turn,
// then the local finish of the staged ones.
runtime::Task<std::vector<PutResult>> put_batch_from(ClientPtr client, std::vector<BytePutItem> items,
                                                     runtime::RequestDeadline deadline,
                                                     std::optional<client::PutProgress> progress) {
    const auto n = items.size();
    if (n == 0) co_return std::vector<PutResult>{};
    if (!progress) {
        // A batch begun on the caller's thread passed the guard there.
        if (auto refused = client::refused_batch<model::PutAck>(*client, n)) co_return std::move(*refused);
        // Only a client whose publication is behind waits (a coroutine of its own).
        std::optional<runtime::Task<bool>> room;
        if (client->runtime()->publication_queue()->behind()) {
            room.emplace(client::wait_for_publication_room(client, deadline));
        }
        if (room && !co_await std::move(*room)) {
            std::vector<std::string_view> keys;
            keys.reserve(n);
            for (const auto& item : items) keys.push_back(item.key);
            co_return client::publication_behind_batch(*client, keys, "put_batch");
        }
        progress = client::begin_put_batch(*client, n);
    }
    auto& batch = progress->batch;
    const auto sample_bytes = env::KESTRUM_FINGERPRINT_SAMPLE_BYTES.get();
    for (std::size_t i = progress->next; i < n; ++i) {
        auto item =
            put_one(client, deadline, progress->now, sample_bytes, i, std::move(items[i]), &progress->staged, &batch);
        co_await std::move(item);
    }
    auto finish = client::finish_staged_local_puts(client, std::move(progress->staged), &batch);
    co_await std::move(finish);
    co_return client::end_put_batch(*client, *progress, "put_batch");
}

// The test's pause (set_copy_pause_for_testing); the flag keeps the check off the lock.
std::atomic<bool> copy_pause_set{false};
std::mutex copy_pause_mu;
std::function<void(std::size_t)> copy_pause;  // guarded by copy_pause_mu

void pause_before_copy(std::size_t k) {
    if (!copy_pause_set.load(std::memory_order_acquire)) return;
    std::function<void(std::size_t)> pause;
    {
        std::lock_guard lock(copy_pause_mu);
        pause = copy_pause;
    }
    if (pause) pause(k);
}

// How much a batch copies on the gRPC queue's thread between two turns of the queue's other
// calls: a call waits for about that much copying (some tens of µs) at most.
constexpr std::uint64_t kCopyBetweenTurns = 256 * 1024;

// An item the calling thread reserved in local DRAM, its payload still to copy there.
struct ReservedHere {
    std::size_t index;
    std::uint64_t object_id;
    std::uint64_t stored_size;
    client::ReservedPlacement placement;
    bool copied = false;
};

// The first items of a batch on a thread outside the runtime, begun as a new batch: while each
// is answered from the local object table or reserved in local DRAM without a wait, one after
// another; then the payloads of the reserved ones are copied into the arena in turn (each copy
// claims its own range, no lock held over the bytes), and the items copied are staged. Stops at
// the first item that needs more (progress.next): a payload the put refuses, Redis, a reclaim
// step, another tier, or a copy that would wait. Nothing of that item or any later one remains
// done: the later items reserved give their ranges back uncopied, and the runtime's put takes
// them all again.
client::PutProgress put_local_items_here(runtime::Runtime& runtime, const ClientPtr& client,
                                         const std::vector<BytePutItem>& items) {
    const auto n = items.size();
    auto progress = client::begin_put_batch(*client, n);
    auto& batch = progress.batch;
    const auto ex = runtime.home_context().get_executor();
    const auto& local_dram = client->local_dram();
    // Room for every item at once: a list grown item by item would move its entries (each with
    // its placement) several times per batch.
    std::vector<ReservedHere> reserved;
    reserved.reserve(n);
    std::vector<std::vector<transport::MemRegion>> regions;
    regions.reserve(n);
    std::vector<Result<std::uint64_t>> stored_sizes;
    stored_sizes.reserve(n);
    std::vector<local_objects::LocalObjectTable::BatchKey> keys;
    keys.reserve(n);
    for (const auto& item : items) {
        const auto& size = stored_sizes.emplace_back(stored_size_of(*client, item.payload.size()));
        keys.push_back({&item.key, size.ok()});
    }
    // One hold of the table's lock for the whole batch: each key's local object, or else (for an
    // item this thread goes on with) its cache-only copies taken out, which the new object
    // replaces. The lookups stop where this thread stops.
    std::vector<local_objects::LocalObjectEntry> copies;
    const auto lookups = local_objects::LocalObjectTable::lookup_for_put_batch_now(client->local_table(), keys, copies);
    // Rare beside a put: their release (which may wait for the backend's worker) runs on the runtime.
    if (!copies.empty()) runtime.block_on(client::release_cache_only_entries(client, std::move(copies)));
    std::size_t stop = n;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& item = items[i];
        const auto& key = item.key;
        const auto& stored_size = stored_sizes[i];
        if (i == lookups.size()) {
            stop = i;
            break;
        }
        const auto& found = lookups[i];
        if (found.existing && !found.removing) {
            batch.results[i] = ack_of(key, *found.existing);
            continue;
        }
        // An item the put refuses is answered, with its log line, by the runtime's put; one whose
        // object a release is removing waits there for that release to end. The lookups ended
        // with this item.
        if (!stored_size || found.removing) {
            progress.key_being_removed = found.removing;
            stop = i;
            break;
        }
        const auto object_id = client->next_object_id();
        auto placement = client::reserve_local_dram_here(*client, key, object_id, *stored_size,
                                                         item.config.allow_shared_fs);
        // Placement needs Redis, a reclaim step or another tier: this item is the runtime's.
        if (!placement) {
            stop = i;
            break;
        }
        batch.local_slots[i] = tier::OwnedLocalSlot(local_dram, placement->slot, object_id, ex);
        regions.push_back(item.payload.regions());
        reserved.push_back(ReservedHere{i, object_id, *stored_size, std::move(*placement)});
    }

    // One thread copies: spreading a large batch's copies over blocking-pool threads as well was
    // measured no faster (slower on a busy machine) and cost thread wake-ups.
    std::uint64_t copied_since_turn = 0;
    for (std::size_t k = 0; k < reserved.size(); ++k) {
        auto& item = reserved[k];
        if (k > 0) {
            // On the gRPC queue's thread, the calls that arrived meanwhile go first, once a copy of
            // some length has run since their last turn: a turn polls the queue (a system call),
            // which a batch of many small items would otherwise pay per item.
            if (copied_since_turn >= kCopyBetweenTurns) {
                serve_ready_calls();
                copied_since_turn = 0;
            }
            pause_before_copy(k);
        }
        try {
            item.copied =
                local_dram->write_gathered_now(item.object_id, item.placement.slot, regions[k], item.stored_size);
        } catch (...) {
            // The runtime's put takes the item again and answers a failure with its own text.
        }
        if (!item.copied) break;
        copied_since_turn += item.stored_size;
    }

    const auto sample_bytes = env::KESTRUM_FINGERPRINT_SAMPLE_BYTES.get();
    auto first_refused =
        std::find_if(reserved.begin(), reserved.end(), [](const auto& r) { return !r.copied; });
    for (auto it = reserved.begin(); it != first_refused; ++it) {
        const auto& item = items[it->index];
        auto metadata = new_object_metadata(*client, item, it->object_id, it->stored_size, it->placement,
                                            progress.now, sample_bytes);
        progress.staged.push_back(client::StagedPut{
            std::move(metadata), it->index, client::record_ttl_ms(item.config.ttl_ms), it->stored_size});
    }
    if (first_refused != reserved.end()) {
        stop = first_refused->index;
        for (auto it = first_refused; it != reserved.end(); ++it) {
            // The range was not written (its copy would wait or failed, or an earlier one did):
            // it goes back now, before the runtime's put reserves for the item again.
            batch.local_slots[it->index].hand_over();
            runtime.block_on(client::free_quietly(it->placement.backend, it->placement.slot));
        }
        for (auto i = stop; i < n; ++i) batch.results[i].reset();
    }
    progress.next = stop;
    return progress;
}

}  // namespace

Result<std::uint64_t> stored_size_of(const client::KestrumClient& client, std::uint64_t payload_size) {
    std::optional<std::uint64_t> cls;
    try {
        cls = client.fixed_block_class_for(payload_size);
    } catch (const Error& e) {
        return e;
    }
    if (!cls) return payload_size;
    return std::max(*cls, payload_size);
}

std::vector<std::uint8_t> stored_fingerprint(const Payload& payload, std::uint64_t stored_size,
                                             std::uint64_t sample_bytes) {
    std::vector<std::uint8_t> out;
    for (const auto& w : model::fingerprint_windows(stored_size, sample_bytes)) {
        const auto at = out.size();
        out.resize(at + w.length);
        payload.copy_out(w.offset, std::span<std::uint8_t>(out.data() + at, w.length));
    }
    return out;
}

void set_copy_pause_for_testing(std::function<void(std::size_t)> pause) {
    std::lock_guard lock(copy_pause_mu);
    copy_pause_set.store(static_cast<bool>(pause), std::memory_order_release);
    copy_pause = std::move(pause);
}

runtime::Task<std::vector<PutResult>> put_batch(ClientPtr client, std::vector<BytePutItem> items) {
    auto deadline = runtime::RequestDeadline::from_timeout_ms(env::KESTRUM_WRITE_TIMEOUT_MS.get());
    return put_batch_from(std::move(client), std::move(items), std::move(deadline), std::nullopt);
}

StartedPutBatch start_put_batch(runtime::Runtime& runtime, ClientPtr client, std::vector<BytePutItem> items) {
    if (auto refused = client::refused_batch<model::PutAck>(*client, items.size(), &runtime)) {
        return PutBatchAnswered{std::move(*refused), {}, std::move(items)};
    }
    auto deadline = runtime::RequestDeadline::from_timeout_ms(env::KESTRUM_WRITE_TIMEOUT_MS.get());
    // A client whose publication is behind waits for it on the runtime, never on this thread.
    if (items.empty() || runtime::on_runtime_thread() || client->runtime()->publication_queue()->behind()) {
        return put_batch_from(std::move(client), std::move(items), std::move(deadline), std::nullopt);
    }
    auto progress = put_local_items_here(runtime, client, items);
    if (progress.next < items.size()) {
        return put_batch_from(std::move(client), std::move(items), std::move(deadline), std::move(progress));
    }
    client::HeldPublication publication;
    client::finish_staged_local_puts_here(runtime, client, std::move(progress.staged), &progress.batch,
                                          &publication);
    auto out = client::end_put_batch(*client, progress, "put_batch");
    return PutBatchAnswered{std::move(out), std::move(publication), std::move(items)};
}

runtime::Task<Result<model::PutAck>> put(ClientPtr client, std::string key, Payload payload, model::PutConfig config) {
    std::vector<BytePutItem> items;
    items.push_back(BytePutItem{std::move(key), std::move(payload), config});
    auto batch = put_batch(std::move(client), std::move(items));
    auto results = co_await std::move(batch);
    co_return std::move(results.front());
}

}  // namespace kestrum::daemon
