#include "daemon/get.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <chrono>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/locate.hpp"
#include "kestrum/client/peer_failures.hpp"
#include "kestrum/client/timing.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/transport/cuda/copy.hpp"

namespace kestrum::daemon {

namespace {

constexpr std::string_view kTarget = "kestrum::client::get";

using client::ClientPtr;
using transport::Bytes;

// Where a read's bytes came from: the get metrics' path label and the log's outcome.
enum class HitTier { Local, Remote, SharedFs };

std::string_view label_of(HitTier tier) {
    switch (tier) {
        case HitTier::Local: return "local";
        case HitTier::Remote: return "remote";
        case HitTier::SharedFs: return "shared_fs";
    }
    return "local";
}

struct ReadOutcome {
    Bytes payload;
    HitTier tier = HitTier::Local;
};

// The first answer wins: the positive cache (its entry taken as it is), the negative cache,
// the local object table, then Redis. What the table or Redis answers is cached.
runtime::Task<std::optional<model::ObjectMetadata>> lookup_object(ClientPtr client, std::string key) {
    auto& cache = *client->metadata_cache();
    {
        auto guard = co_await cache.mu.lock();
        if (auto cached = cache.value.objects.get(key)) co_return cached;
        if (cache.value.missing.get(key)) co_return std::nullopt;
    }
    auto local = client::lookup_local_object(client, key);
    if (auto found = co_await std::move(local)) {
        auto guard = co_await cache.mu.lock();
        cache.value.objects.insert(key, found->clone());
        co_return found;
    }
    auto get = client->metadata()->get_object(key);
    auto stored = co_await std::move(get);
    auto guard = co_await cache.mu.lock();
    if (stored) {
        cache.value.objects.insert(key, stored->clone());
    } else {
        cache.value.missing.insert(key);
    }
    co_return stored;
}

runtime::Task<model::ObjectMetadata> lookup_meta(ClientPtr client, std::string key, runtime::RequestDeadline deadline) {
    auto lookup = deadline.run("redis lookup_object", lookup_object(client, key));
    auto found = co_await std::move(lookup);
    if (!found) throw Error(KestrumError::cache_miss(key));
    co_return std::move(*found);
}

// Peer bytes are accepted when the record has no fingerprint, or the sample of the received
// bytes equals it. A mismatch means the holder's slot now holds another object: the stale
// record is removed (compare-and-remove on its object id) and the read fails.
runtime::Task<void> validate_read_fingerprint(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                              std::shared_ptr<const Bytes> bytes) {
    if (metadata.fingerprint.empty() || bytes->size() < metadata.size) co_return;
    const transport::cuda::CallerRegion region{reinterpret_cast<std::uint64_t>(bytes->data()), bytes->size()};
    const auto sample = transport::cuda::sample_caller_regions(std::span(&region, 1), metadata.size,
                                                               metadata.fingerprint.size());
    if (sample.empty() || sample == metadata.fingerprint) co_return;

    client->metrics()->get_fingerprint_mismatch_total.inc();
    auto drop = client::remove_cached_object_if_current(client, key, metadata.object_id);
    co_await std::move(drop);
    auto remove = client::result_of(client->metadata()->remove_object(key, metadata.object_id));
    auto removed = co_await std::move(remove);
    const auto& holder = metadata.location.holder;
    if (!removed) {
        log::warn(kTarget, "read fingerprint mismatch: failed to remove stale metadata; serving as miss for recompute",
                  {log::field("client_id", client->client_id()), log::field("key", key),
                   log::field("object_id", metadata.object_id), log::field("holder", holder),
                   log::field("err", removed.error())});
    } else if (removed->is_applied()) {
        log::warn(kTarget, "read fingerprint mismatch: removed stale metadata and serving as miss for recompute",
                  {log::field("client_id", client->client_id()), log::field("key", key),
                   log::field("object_id", metadata.object_id), log::field("holder", holder)});
    } else {
        log::warn(kTarget,
                  "read fingerprint mismatch: metadata already moved to a newer object; serving as miss for recompute",
                  {log::field("client_id", client->client_id()), log::field("key", key),
                   log::field("object_id", metadata.object_id),
                   log::field("current_object_id", removed->current_object_id), log::field("holder", holder)});
    }
    throw make_error("fingerprint mismatch for {}: holder slot reuse detected", key);
}

runtime::Task<ReadOutcome> read_local(ClientPtr client, std::string key, std::uint64_t object_id) {
    auto touch = client::touch_local_object(client, object_id);
    co_await std::move(touch);
    auto copy = client->local_dram()->store().get_cloned(object_id);
    auto bytes = co_await std::move(copy);
    if (!bytes) {
        auto repair = client::invalidate_missing_local_object(client, key, object_id);
        co_await std::move(repair);
        throw make_error("local object missing for {}", key);
    }
    client->metrics()->get_hit_local_total.inc();
    log::debug(kTarget, "local hit",
               {log::field("client_id", client->client_id()), log::field("key", key),
                log::field("bytes", bytes->size())});
    co_return ReadOutcome{std::move(*bytes), HitTier::Local};
}

runtime::Task<ReadOutcome> read_shared_fs(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                          std::string path) {
    const auto& backend = client->tiers().shared_fs();
    if (!backend) throw Error("shared-fs is not configured on this client");
    auto read = backend->read_cloned(metadata.object_id, tier::Slot::from_location(metadata.location));
    auto bytes = co_await std::move(read);
    client->metrics()->get_hit_shared_fs_total.inc();
    log::debug(kTarget, "shared-fs hit",
               {log::field("client_id", client->client_id()), log::field("key", key),
                log::field("bytes", bytes.size()), log::field("path", path)});
    co_return ReadOutcome{std::move(bytes), HitTier::SharedFs};
}

runtime::Task<ReadOutcome> read_remote(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                       client::LocatedRemote plan) {
    const auto started = std::chrono::steady_clock::now();
    auto read = client::result_of(client->transport()->read(plan.endpoint, plan.object_id));
    auto received = co_await std::move(read);
    const auto transport_us = client::elapsed_us_since(started);
    client->metrics()->record_transport_read(transport_us);
    if (!received) {
        auto mark = client::note_peer_failure(client, plan.holder);
        co_await std::move(mark);
        {
            auto& cache = *client->metadata_cache();
            auto guard = co_await cache.mu.lock();
            cache.value.peers.remove(plan.holder);
        }
        throw received.error();
    }
    // The bytes must be the whole recorded object: a shorter or longer answer is not it.
    if (received->size() != metadata.size) {
        throw make_error("peer {} returned {} bytes for {}, expected {}", plan.holder, received->size(), key,
                         metadata.size);
    }
    auto bytes = std::make_shared<Bytes>(std::move(*received));
    auto check = validate_read_fingerprint(client, key, metadata, bytes);
    co_await std::move(check);
    auto clear = client::clear_peer_failure(client, plan.holder);
    co_await std::move(clear);

    client->metrics()->get_hit_remote_total.inc();
    log::debug(kTarget, "remote hit",
               {log::field("client_id", client->client_id()), log::field("key", key),
                log::field("holder", plan.holder), log::field("bytes", bytes->size()),
                log::field("transport_elapsed_us", transport_us),
                log::field("transport_throughput_mib_s", client::throughput_mib_s(bytes->size(), transport_us))});
    co_return ReadOutcome{std::move(*bytes), HitTier::Remote};
}

runtime::Task<ReadOutcome> read_object(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                       model::GetOptions options) {
    auto locate = client::locate(client, key, metadata.clone(), options);
    auto located = co_await std::move(locate);
    if (auto* local = std::get_if<client::LocatedLocal>(&located.plan)) {
        auto read = read_local(client, key, local->object_id);
        co_return co_await std::move(read);
    }
    if (auto* fs = std::get_if<client::LocatedSharedFs>(&located.plan)) {
        auto read = read_shared_fs(client, key, std::move(metadata), fs->path);
        co_return co_await std::move(read);
    }
    auto read = read_remote(client, key, std::move(metadata), std::get<client::LocatedRemote>(located.plan));
    co_return co_await std::move(read);
}

runtime::Task<ReadOutcome> get_inner(ClientPtr client, std::string key, model::GetOptions options,
                                     runtime::RequestDeadline deadline, bool allow_retry) {
    auto lookup = lookup_meta(client, key, deadline);
    auto metadata = co_await std::move(lookup);
    auto read = client::result_of(deadline.run("read object", read_object(client, key, std::move(metadata), options)));
    auto outcome = co_await std::move(read);
    if (outcome) co_return std::move(*outcome);
    if (!allow_retry) throw outcome.error();

    log::warn(kTarget, "read failed, invalidating cache",
              {log::field("client_id", client->client_id()), log::field("key", key),
               log::field("err", outcome.error())});
    {
        auto& cache = *client->metadata_cache();
        auto guard = co_await cache.mu.lock();
        cache.value.objects.remove(key);
    }
    auto retry = get_inner(client, key, options, deadline, false);
    co_return co_await std::move(retry);
}

}  // namespace

runtime::Task<Bytes> get(ClientPtr client, std::string key, model::GetOptions options) {
    const auto deadline = runtime::RequestDeadline::from_timeout_ms(options.timeout_ms);
    const auto started = std::chrono::steady_clock::now();
    auto& metrics = *client->metrics();
    metrics.get_total.inc();
    auto read = client::result_of(get_inner(client, key, options, deadline, true));
    auto outcome = co_await std::move(read);
    const auto elapsed_us = client::elapsed_us_since(started);
    if (!outcome) {
        metrics.get_miss_total.inc();
        metrics.record_get_miss(elapsed_us);
        log::debug(kTarget, "get miss",
                   {log::field("client_id", client->client_id()), log::field("key", key),
                    log::field("err", outcome.error())});
        throw outcome.error();
    }
    const auto bytes = outcome->payload.size();
    const auto label = label_of(outcome->tier);
    metrics.record_get_hit(label, bytes, elapsed_us);
    log::info(kTarget, "get",
              {log::field("client_id", client->client_id()), log::field("key", key), log::field("bytes", bytes),
               log::field("segments", 1), log::field("outcome", label), log::field("elapsed_us", elapsed_us),
               log::field("throughput_mib_s", client::throughput_mib_s(bytes, elapsed_us))});
    co_return std::move(outcome->payload);
}

}  // namespace kestrum::daemon
