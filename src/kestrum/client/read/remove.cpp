#include "kestrum/client/read/remove.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/client/entry_guard.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/request_deadline.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::meta";

runtime::Task<void> forget_cached(ClientPtr client, std::string key, bool mark_missing) {
    auto& cache = *client->metadata_cache();
    auto guard = co_await cache.mu.lock();
    cache.value.objects.remove(key);
    if (mark_missing) cache.value.missing.insert(std::move(key));
}

// A key Redis does not hold: release an unpublished local object of it, if there is one.
runtime::Task<bool> remove_unpublished(ClientPtr client, std::string key) {
    auto lookup = lookup_local_object(client, key);
    auto local = co_await std::move(lookup);
    if (local) {
        auto release = release_owned_object(client, std::move(*local));
        co_await std::move(release);
        auto release_copies = release_cache_only_for_key(client, key);
        co_await std::move(release_copies);
    }
    auto forget = forget_cached(client, key, false);
    co_await std::move(forget);
    KESTRUM_LOG_DEBUG(kTarget, local ? "remove: unpublished local key" : "remove: key absent",
                      log::field("client_id", client->client_id()), log::field("key", key));
    co_return local.has_value();
}

runtime::Task<bool> remove_inner(ClientPtr client, std::string key, std::chrono::steady_clock::time_point start,
                                 runtime::RequestDeadline deadline) {
    auto get = deadline.run("redis get_object", client->metadata()->get_object(key));
    auto record = co_await std::move(get);
    if (!record) {
        auto local = remove_unpublished(client, std::move(key));
        co_return co_await std::move(local);
    }

    auto remove = deadline.run("redis remove_object", client->metadata()->remove_object(key, record->object_id));
    const auto outcome = co_await std::move(remove);
    if (!outcome.is_applied()) {
        client->metrics()->remove_failed_total.inc();
        KESTRUM_LOG_WARN(kTarget, "remove conflict", log::field("client_id", client->client_id()),
                         log::field("key", key), log::field("redis_object_id", outcome.current_object_id));
        throw make_error("remove conflict for key {}: redis has object {}", key, outcome.current_object_id);
    }

    auto release = release_owned_object(client, std::move(*record));
    co_await std::move(release);
    auto release_copies = release_cache_only_for_key(client, key);
    co_await std::move(release_copies);
    // The access record is best effort: its failure, time-out or a spent budget is dropped.
    auto access = failure_of(deadline.run("redis remove_object_access", client->metadata()->remove_object_access(key)));
    co_await std::move(access);
    client->metrics()->remove_total.inc();
    auto forget = forget_cached(client, key, true);
    co_await std::move(forget);
    KESTRUM_LOG_INFO(kTarget, "remove", log::field("client_id", client->client_id()), log::field("key", key),
                     log::field("elapsed_us", elapsed_us_since(start)));
    co_return true;
}

}  // namespace

runtime::Task<bool> remove(ClientPtr client, std::string key) {
    refuse_entry(*client);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = runtime::RequestDeadline::from_timeout_ms(env::KESTRUM_REMOVE_TIMEOUT_MS.get());
    auto inner = result_of(remove_inner(client, std::move(key), start, deadline));
    auto result = co_await std::move(inner);
    client->metrics()->record_remove(elapsed_us_since(start));
    if (!result) throw result.error();
    co_return *result;
}

}  // namespace kestrum::client
