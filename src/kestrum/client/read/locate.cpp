/*
 * Turns an object's metadata into a read plan, cheapest source first. The record alone settles
 * local arena and shared-filesystem reads, while a peer's object also needs the holder's
 * registration, from the peer cache or else Redis. The batch and memory-only variants reuse the
 * same record checks or caches but return none instead of waiting, which sends the caller to the
 * full path. When a peer cannot be resolved, locate asks the registry again to tell a vanished
 * holder from a passing failure, and only a vanished one has its cached and stored records
 * cleared.
 */
#include "kestrum/client/read/locate.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "kestrum/client/failure.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "kestrum/client/read/peer_failures.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::get";

// Takes its arguments by value because it runs as a follow-up that can outlive the read that
// started it. A failed removal is logged and swallowed, so it never reaches that read.
runtime::Task<void> remove_dead_holder_record(std::shared_ptr<metadata::RedisMetadataStore> store,
                                              std::string client_id, std::string key, std::string holder,
                                              std::uint64_t object_id) {
    auto remove = result_of(store->remove_object(key, object_id));
    auto outcome = co_await std::move(remove);
    if (!outcome) {
        KESTRUM_LOG_DEBUG(kTarget, "best-effort remove_object failed (likely raced with a fresh re-put)",
                          log::field("client_id", client_id), log::field("key", key),
                          log::field("holder", holder), log::field("err", outcome.error()));
        co_return;
    }
    KESTRUM_LOG_DEBUG(kTarget, "removed object whose holder is no longer registered",
                      log::field("client_id", client_id), log::field("key", key),
                      log::field("holder", holder), log::field("object_id", object_id));
}

// Whether the holder's registration is known to be gone: a registry read that succeeds and
// finds no live record. A failed read proves nothing.
runtime::Task<bool> holder_is_gone(ClientPtr client, std::string holder) {
    auto get = result_of(client->metadata()->get_client(std::move(holder)));
    auto found = co_await std::move(get);
    co_return found.ok() && !found->has_value();
}

}  // namespace

runtime::Task<cache::PeerInfo> resolve_peer(ClientPtr client, std::string holder) {
    auto marked = peer_marked_failed(client, holder);
    if (co_await std::move(marked)) throw make_error("holder {} is temporarily marked unavailable", holder);

    auto& cache = *client->metadata_cache();
    {
        // The lock is held for the cache probe alone and released before Redis is awaited, so a
        // slow registry read does not block other cache users. Two tasks that miss together may
        // therefore both read Redis and both insert.
        auto guard = co_await cache.mu.lock();
        if (auto peer = cache.value.peers.get(holder)) co_return std::move(*peer);
    }
    auto get = client->metadata()->get_client(holder);
    auto registration = co_await std::move(get);
    if (!registration) throw make_error("holder {} not registered in Redis", holder);
    cache::PeerInfo peer{std::move(registration->first), std::move(registration->second)};
    {
        auto guard = co_await cache.mu.lock();
        cache.value.peers.insert(holder, peer);
    }
    co_return peer;
}

runtime::Task<void> invalidate_dead_holder_object(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                                  std::string holder) {
    {
        auto& cache = *client->metadata_cache();
        auto guard = co_await cache.mu.lock();
        // All three edits happen under one lock. The positive entry has to go because lookups ask
        // it before the negative cache, so a leftover record would hide the new absent mark.
        cache.value.objects.remove(key);
        cache.value.missing.insert(key);
        cache.value.peers.remove(holder);
    }
    auto ex = co_await boost::asio::this_coro::executor;
    // Built before the call below moves `key` away. Key "k" with object id 7 gives
    // "dead-holder:k#7", so a later object under the same key gets a different text.
    auto coalesce = fmt::format("dead-holder:{}#{}", key, metadata.object_id);
    client->runtime()->spawn_follow_up(
        ex, "dead-holder clean-up", std::move(coalesce),
        remove_dead_holder_record(client->metadata(), client->client_id(), std::move(key), std::move(holder),
                                  metadata.object_id));
}

std::optional<Located> plan_from_record(const KestrumClient& client, const std::string& key,
                                        const model::ObjectMetadata& metadata, const model::GetOptions& options,
                                        std::optional<std::uint64_t> now_ms) {
    if (metadata.state != model::ObjectState::Visible) throw make_error("object {} not visible", key);
    // An expired object is a miss on every read, however fresh the record it came from.
    if (is_expired(metadata, now_ms ? *now_ms : client.clock()->wall_ms())) throw Error(KestrumError::cache_miss(key));

    const auto& location = metadata.location;
    const bool shared_fs = location.tier == model::Tier::SharedFs;
    // An object in this client's own arena is reachable with both options off. With `allow_remote`
    // false a peer's object is refused, and a shared-filesystem object depends on
    // `allow_cold_tier` alone, whoever its holder is.
    const bool reachable = shared_fs ? options.allow_cold_tier
                                     : (location.holder == client.client_id() || options.allow_remote);
    if (!reachable) throw make_error("no reachable location for {}", key);

    if (shared_fs) {
        if (!location.storage_ref) throw make_error("shared-fs object for {} has no path", key);
        return Located{Located::SharedFs{*location.storage_ref}};
    }
    if (location.holder == client.client_id()) return Located{Located::Local{metadata.object_id}};
    return std::nullopt;
}

// Two levels of result: an outer none means the key needs I/O, while an inner error is a final
// answer for that key.
std::optional<Result<std::uint64_t>> plan_local_now(const KestrumClient& client, const std::string& key,
                                                    const model::ObjectMetadata* record,
                                                    const model::GetOptions& options, std::uint64_t now_ms) {
    if (record == nullptr) return Result<std::uint64_t>(Error(KestrumError::cache_miss(key)));
    try {
        const auto planned = plan_from_record(client, key, *record, options, now_ms);
        // Null both for a peer's object, where there is no plan, and for a shared-filesystem plan,
        // which holds another alternative.
        const auto* local = planned ? std::get_if<Located::Local>(&planned->plan) : nullptr;
        if (local == nullptr) return std::nullopt;
        return Result<std::uint64_t>(local->object_id);
    } catch (...) {
        return Result<std::uint64_t>(to_error(std::current_exception()));
    }
}

// Checks neither state, expiry nor options, so the record must already have passed
// plan_from_record with none returned.
std::optional<Located> remote_plan_from_memory_now(const KestrumClient& client, const model::ObjectMetadata& metadata) {
    const auto& holder = metadata.location.holder;
    {
        // A mark, even one whose time has passed, is left to resolve_peer, which reports or drops it.
        auto& marks = *client.peer_failures();
        auto guard = marks.mu.try_lock();
        // A contended lock counts like a mark: the answer is none rather than a guess.
        if (!guard || marks.value.contains(holder)) return std::nullopt;
    }
    auto& cache = *client.metadata_cache();
    auto guard = cache.mu.try_read();
    if (!guard) return std::nullopt;
    bool stale = false;
    const auto* peer = cache.value.peers.find_fresh(holder, stale);
    if (!peer) return std::nullopt;
    // `peer` points into the cache, so the address is copied out while the shared lock is still
    // held.
    return Located{Located::Remote{holder, peer->metadata.data_plane_addr, metadata.object_id}};
}

runtime::Task<Located> locate(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                              model::GetOptions options) {
    if (auto planned = plan_from_record(*client, key, metadata, options)) co_return std::move(*planned);

    // A copy, because `metadata` is moved into the clean-up below while the holder's name is still
    // needed afterwards.
    const std::string holder = metadata.location.holder;
    auto resolve = result_of(resolve_peer(client, holder));
    auto peer = co_await std::move(resolve);
    if (peer) {
        co_return Located{Located::Remote{holder, peer->metadata.data_plane_addr, metadata.object_id}};
    }
    // Asked whatever the error was, so a holder refused for its failure mark is also cleaned up if
    // its registration has gone.
    auto check = holder_is_gone(client, holder);
    const bool gone = co_await std::move(check);
    if (gone) {
        auto clean = invalidate_dead_holder_object(client, std::move(key), std::move(metadata), holder);
        co_await std::move(clean);
    }
    // A holder that is gone, or refused after a failed read, is the reason for this miss; a
    // failed registry read is Redis's failure, not the holder's.
    bool holder_refused = false;
    if (!gone) {
        auto marked = peer_marked_failed(client, holder);
        holder_refused = co_await std::move(marked);
    }
    if (gone || holder_refused) warn_holder_failure(*client, holder, peer.error());
    // The caller gets the first resolution error, even when the second registry read or the
    // clean-up has since learned more.
    throw peer.error();
}

}  // namespace kestrum::client
