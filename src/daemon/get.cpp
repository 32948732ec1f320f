/*
 * Reads one object: finds its metadata record, picks a place that holds the bytes, copies them
 * into a buffer the caller owns and counts the outcome. On the coroutine path get_within calls
 * get_inner, which looks the record up and has read_object fetch from the local store, the shared
 * filesystem or a peer. A failed read drops the cached record and runs lookup and read once more
 * under the same deadline. get_here is the short way for local objects and known misses, and
 * returns an empty optional when the coroutine path must take over. Both ways report through
 * finish_get.
 */
#include "daemon/get.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "kestrum/client/read/access.hpp"
#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/entry_guard.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/read/batch_get_steps.hpp"
#include "kestrum/client/read/get_outcome.hpp"
#include "kestrum/client/read/hot_cache.hpp"
#include "kestrum/client/read/locate.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "kestrum/client/read/peer_failures.hpp"
#include "kestrum/client/read/read_fingerprint.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/request_deadline.hpp"

namespace kestrum::daemon {

namespace {

// The log lines here share this target, which names another namespace than the one the code is in.
// Log filters that name it depend on the exact text.
constexpr std::string_view kTarget = "kestrum::client::get";

using client::ClientPtr;
using transport::Bytes;

// The bytes of one read and where they came from (never Miss).
struct ReadOutcome {
    Bytes payload;
    // Chooses the label finish_get records the hit under. A hot-cache copy of a shared-filesystem
    // object is reported as Local, because its bytes came from this arena.
    client::GetOutcome tier = client::GetOutcome::Local;
};

// The first answer wins: the positive cache, the negative cache, the local object table, then
// Redis. What the table or Redis answers is cached. An object past its expiry is absent, as in
// the batch lookup: a cached copy of it is dropped and the key looked up again (Redis may hold
// a newer object by now), and an expired record from Redis enters the negative cache.
runtime::Task<std::optional<model::ObjectMetadata>> lookup_object(ClientPtr client, std::string key) {
    auto& cache = *client->metadata_cache();
    {
        // The guard's block ends before the local table and Redis are asked, so other gets can use
        // the cache while this one waits for them.
        auto guard = co_await cache.mu.lock();
        if (auto cached = cache.value.objects.get(key)) {
            if (!client::is_expired(*cached, client->clock()->wall_ms())) co_return cached;
            // After this the code falls through to a fresh lookup. The negative cache is not
            // consulted in that case, because its test is the else branch of the cache hit.
            cache.value.objects.remove(key);
        } else if (cache.value.missing.get(key)) {
            co_return std::nullopt;
        }
    }
    auto local = client::lookup_local_object(client, key);
    if (auto found = co_await std::move(local)) {
        auto guard = co_await cache.mu.lock();
        // The cache gets a clone and the caller keeps its own record, which the read functions
        // later move from.
        cache.value.objects.insert(key, found->clone());
        co_return found;
    }
    // Noted before Redis is asked: a record a remove deletes meanwhile is not cached.
    const auto removals = cache.value.removals.note(key);
    auto get = client->metadata()->get_object(key);
    auto stored = co_await std::move(get);
    if (stored && client::is_expired(*stored, client->clock()->wall_ms())) stored.reset();
    auto guard = co_await cache.mu.lock();
    if (stored) {
        // `removals` is the mark taken before the query. If the key was removed in between, the
        // record stays out of the cache, but this caller still receives it.
        cache.value.insert_unless_removed(key, stored->clone(), removals);
    } else {
        cache.value.missing.insert(key);
    }
    co_return stored;
}

runtime::Task<model::ObjectMetadata> lookup_meta(ClientPtr client, std::string key, runtime::RequestDeadline deadline) {
    // The limit covers the lookup as a whole, cache and local table included, not just the query
    // to Redis.
    auto lookup = deadline.run("redis lookup_object", lookup_object(client, key));
    auto found = co_await std::move(lookup);
    // Absence turns into an exception here, so callers always hold a record. get_inner awaits this
    // outside its result_of, so a miss is not retried.
    if (!found) throw Error(KestrumError::cache_miss(key));
    co_return std::move(*found);
}

// The outcome of bytes copied out of this arena, counted and logged.
ReadOutcome local_hit(const client::KestrumClient& client, const std::string& key, Bytes bytes) {
    // Reached once the bytes are in a buffer of their own. read_local and get_here both come
    // through here, so a local hit is counted alike on both paths; finish_get adds the general hit
    // figures afterwards.
    client.metrics()->get_hit_local_total.inc();
    KESTRUM_LOG_DEBUG(kTarget, "local hit", log::field("client_id", client.client_id()), log::field("key", key),
                      log::field("bytes", bytes.size()));
    return ReadOutcome{std::move(bytes), client::GetOutcome::Local};
}

runtime::Task<ReadOutcome> read_local(ClientPtr client, std::string key, std::uint64_t object_id) {
    auto touch = client::touch_local_object(client, object_id);
    co_await std::move(touch);
    auto copy = client->local_dram()->store().get_cloned(object_id);
    auto bytes = co_await std::move(copy);
    // The record pointed at this arena, but the store no longer has the object. The repair is
    // awaited before the throw, so it has finished by the time get_inner drops the cached record
    // and tries again.
    if (!bytes) {
        auto repair = client::invalidate_missing_local_object(client, key, object_id);
        co_await std::move(repair);
        throw make_error("local object missing for {}", key);
    }
    co_return local_hit(*client, key, std::move(*bytes));
}

runtime::Task<ReadOutcome> read_shared_fs(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                          std::string path) {
    const auto& backend = client->tiers().shared_fs();
    // A missing backend is an ordinary read failure, so get_inner retries it once like the others,
    // with a fresh lookup.
    if (!backend) throw Error("shared-fs is not configured on this client");
    auto read = backend->read_cloned(metadata.object_id, tier::Slot::from_location(metadata.location));
    // Held by shared pointer because the cache step below may keep the same bytes while this task
    // still has to return them.
    auto payload = std::make_shared<Bytes>(co_await std::move(read));
    client->metrics()->get_hit_shared_fs_total.inc();
    KESTRUM_LOG_DEBUG(kTarget, "shared-fs hit", log::field("client_id", client->client_id()),
                      log::field("key", key), log::field("bytes", payload->size()), log::field("path", path));
    client::report_shared_fs_access(*client, key, payload->size());
    // A copy for the hot cache when the object has been read often enough; the answer does
    // not depend on it.
    auto admit = client::maybe_cache_shared_fs_payload(client, key, std::move(metadata), payload);
    co_await std::move(admit);
    // The count shows whether the cache step kept a reference. At 1 this task is the sole owner
    // and can move the bytes out. At 2 or more another holder still relies on them, so moving
    // would empty its payload, and they are copied.
    Bytes bytes = payload.use_count() == 1 ? std::move(*payload) : *payload;
    co_return ReadOutcome{std::move(bytes), client::GetOutcome::SharedFs};
}

runtime::Task<ReadOutcome> read_remote(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                       client::LocatedRemote plan) {
    // The buffer has the record's size, never the size the holder announces: a holder that
    // announces more fails the read before any transfer.
    Bytes bytes;
    // The size comes from the record, so a very large value can fail here. The failure becomes a
    // read error that names the size and the key, before the peer has been contacted.
    try {
        bytes.resize(metadata.size);
    } catch (const std::exception&) {
        throw make_error("cannot allocate {} bytes for key {}", metadata.size, key);
    }
    // The region holds the raw address of the buffer, so `bytes` must not be resized, moved or
    // freed until the transfer and the fingerprint check are done.
    std::vector<transport::MemRegion> received_region{{reinterpret_cast<std::uint64_t>(bytes.data()), bytes.size()}};
    const auto started = std::chrono::steady_clock::now();
    auto read = client::result_of(client->transport()->read_into_scatter(plan.endpoint, plan.object_id, received_region));
    auto received = co_await std::move(read);
    const auto transport_us = client::elapsed_us_since(started);
    // Recorded before the result is examined, so failed transfers are part of the transport
    // latency too.
    client->metrics()->record_transport_read(transport_us);
    if (!received) {
        // The metadata can be moved away because this branch ends in a throw. The failure is noted
        // against the holder before the error goes up to get_inner.
        auto failed = client::note_failed_read(client, key, std::move(metadata), plan.holder, true, received.error());
        co_await std::move(failed);
        throw received.error();
    }
    // The bytes must be the whole recorded object: a shorter answer is not it.
    if (*received != metadata.size) {
        // For a record of 4096 bytes, an answer of 4000 fails here although the transport reported
        // success; otherwise the tail of the buffer would be returned as if it were data.
        throw make_error("peer {} returned {} bytes for {}, expected {}", plan.holder, *received, key, metadata.size);
    }
    // Comes before the peer's failures are cleared and the hit is counted. If the check throws,
    // neither of those happens and get_inner treats it as a failed read.
    auto check = client::validate_read_fingerprint(client, key, metadata, std::move(received_region));
    co_await std::move(check);
    auto clear = client::clear_peer_failure(client, plan.holder);
    co_await std::move(clear);
    client::touch_remote_object(*client, plan.holder, plan.endpoint, plan.object_id);

    client->metrics()->get_hit_remote_total.inc();
    KESTRUM_LOG_DEBUG(
        kTarget, "remote hit", log::field("client_id", client->client_id()), log::field("key", key),
        log::field("holder", plan.holder), log::field("bytes", bytes.size()),
        log::field("transport_elapsed_us", transport_us),
        log::field("transport_throughput_mib_s", client::throughput_mib_s(bytes.size(), transport_us)));
    co_return ReadOutcome{std::move(bytes), client::GetOutcome::Remote};
}

// A hot-cache copy of a shared-filesystem object, held in the arena under the object's id.
runtime::Task<std::optional<ReadOutcome>> read_cache_only(ClientPtr client, std::string key, std::uint64_t object_id) {
    auto lookup = client::lookup_cache_only_object(client, key, object_id);
    // Having no cached copy is not an error: read_object goes on to locate the object in the usual
    // way.
    if (!co_await std::move(lookup)) co_return std::nullopt;
    auto copy = client->local_dram()->store().get_cloned(object_id);
    auto bytes = co_await std::move(copy);
    // The lookup knew of a copy but the store has none. The entry is discarded and the answer is
    // "no copy" instead of an exception, so this does not use up the get's one retry.
    if (!bytes) {
        auto discard = client::discard_missing_cache_only_object(client, key, object_id);
        co_await std::move(discard);
        co_return std::nullopt;
    }
    client->metrics()->get_hit_local_total.inc();
    KESTRUM_LOG_DEBUG(kTarget, "local shared-fs cache hit", log::field("client_id", client->client_id()),
                      log::field("key", key), log::field("bytes", bytes->size()));
    co_return ReadOutcome{std::move(*bytes), client::GetOutcome::Local};
}

runtime::Task<ReadOutcome> read_object(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                       model::GetOptions options) {
    // The hot-cache copy is tried before locate, so a hit avoids the shared filesystem. If the
    // caller rules out the cold tier, this copy is not used either.
    if (options.allow_cold_tier && metadata.location.tier == model::Tier::SharedFs) {
        auto cached = read_cache_only(client, key, metadata.object_id);
        if (auto hit = co_await std::move(cached)) co_return std::move(*hit);
    }
    // locate gets a clone because the shared-filesystem and remote reads below still need the
    // original record.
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
    // std::get is valid here because the local and shared-filesystem plans have already returned,
    // which leaves the remote plan.
    auto read = read_remote(client, key, std::move(metadata), std::get<client::LocatedRemote>(located.plan));
    co_return co_await std::move(read);
}

runtime::Task<ReadOutcome> get_inner(ClientPtr client, std::string key, model::GetOptions options,
                                     runtime::RequestDeadline deadline, bool allow_retry) {
    auto lookup = lookup_meta(client, key, deadline);
    auto metadata = co_await std::move(lookup);
    // result_of surrounds the read alone. A failure in the lookup above leaves this function at
    // once, while a failed read comes back as a value and can be retried.
    auto read = client::result_of(deadline.run("read object", read_object(client, key, std::move(metadata), options)));
    auto outcome = co_await std::move(read);
    if (outcome) co_return std::move(*outcome);
    // The second attempt passes false and stops here, so there are at most two attempts, and the
    // error reported is the one from the last.
    if (!allow_retry) throw outcome.error();

    KESTRUM_LOG_WARN(kTarget, "read failed, invalidating cache", log::field("client_id", client->client_id()),
                     log::field("key", key), log::field("err", outcome.error()));
    {
        auto& cache = *client->metadata_cache();
        auto guard = co_await cache.mu.lock();
        // Without this the retry could be answered with the same cached record and fail in the
        // same way.
        cache.value.objects.remove(key);
    }
    // The deadline is passed on and not renewed, so both attempts together stay within the
    // caller's time.
    auto retry = get_inner(client, key, options, deadline, false);
    co_return co_await std::move(retry);
}

// Counts and logs the get's outcome: the bytes of a hit, or the error of a miss.
Result<Bytes> finish_get(const client::KestrumClient& client, const std::string& key, Result<ReadOutcome> outcome,
                         std::chrono::steady_clock::time_point started) {
    auto& metrics = *client.metrics();
    const auto elapsed_us = client::elapsed_us_since(started);
    if (!outcome) {
        // Each failure counts as a miss, a broken transfer or a timeout just as much as an absent
        // key; the logged error tells them apart.
        metrics.get_miss_total.inc();
        metrics.record_get_miss(elapsed_us);
        KESTRUM_LOG_DEBUG(kTarget, "get miss", log::field("client_id", client.client_id()), log::field("key", key),
                          log::field("err", outcome.error()));
        return outcome.error();
    }
    const auto bytes = outcome->payload.size();
    const auto label = client::label(outcome->tier);
    metrics.record_get_hit(label, bytes, elapsed_us);
    KESTRUM_LOG_INFO(kTarget, "get", log::field("client_id", client.client_id()), log::field("key", key),
                     log::field("bytes", bytes), log::field("segments", 1), log::field("outcome", label),
                     log::field("elapsed_us", elapsed_us),
                     log::field("throughput_mib_s", client::throughput_mib_s(bytes, elapsed_us)));
    // The move has to be written out: the payload is a member of `outcome`, and a plain return
    // would copy it.
    return std::move(outcome->payload);
}

}  // namespace

runtime::Task<Bytes> get(ClientPtr client, std::string key, model::GetOptions options) {
    // For callers that bring no deadline of their own; from here on the get is the same as
    // get_within.
    const auto deadline = runtime::RequestDeadline::from_timeout_ms(options.timeout_ms);
    auto read = get_within(std::move(client), std::move(key), std::move(options), deadline);
    co_return co_await std::move(read);
}

runtime::Task<Bytes> get_within(ClientPtr client, std::string key, model::GetOptions options,
                                runtime::RequestDeadline deadline) {
    // Stands before the counter and the clock, so a get refused here counts neither as a request
    // nor as a miss.
    client::refuse_entry(*client);
    const auto started = std::chrono::steady_clock::now();
    client->metrics()->get_total.inc();
    auto read = client::result_of(get_inner(client, key, options, deadline, true));
    auto outcome = co_await std::move(read);
    // Runs before the error is thrown on, so a failed get is counted and logged as well.
    auto bytes = finish_get(*client, key, std::move(outcome), started);
    if (!bytes) throw bytes.error();
    co_return std::move(*bytes);
}

// Tries to finish a get without suspending. A value is final, whether bytes or an error. An empty
// optional means nothing was answered or counted, and the caller has to run get_within with the
// same deadline.
std::optional<Result<Bytes>> get_here(const ClientPtr& client, const std::string& key,
                                      const model::GetOptions& options, const runtime::RequestDeadline& deadline) {
    if (auto refused = client::refused_entry(*client)) return Result<Bytes>(std::move(*refused));
    if (!client::may_serve_here(deadline)) return std::nullopt;
    const auto started = std::chrono::steady_clock::now();
    // A batch of one key, hence front() below. A lookup that is not settled in memory, or that
    // failed, is left to the coroutine path.
    auto found = client::settled_answers(client::lookup_in_memory_now(client, {key}));
    if (!found || !found->front().ok()) return std::nullopt;
    const auto& record = found->front().value();
    // The lookup settled and the key is known to be absent, so the miss is final and is counted
    // just as get_within would count it.
    if (!record) {
        client->metrics()->get_total.inc();
        return finish_get(*client, key, Result<ReadOutcome>(Error(KestrumError::cache_miss(key))), started);
    }
    // A shared-filesystem object's local copy, a peer's object, or a record locate refuses: the
    // coroutine path reads it (and retries it) as always.
    if (options.allow_cold_tier && record->location.tier == model::Tier::SharedFs) return std::nullopt;
    std::optional<client::Located> planned;
    try {
        planned = client::plan_from_record(*client, key, *record, options);
    } catch (...) {
        return std::nullopt;
    }
    // No plan and a plan for another place both give null here, so the single test below covers
    // both.
    const auto* local = planned ? std::get_if<client::LocatedLocal>(&planned->plan) : nullptr;
    if (local == nullptr) return std::nullopt;
    // A vanished object is cleaned up by the coroutine path.
    auto lease = client::lease_local_object_now(*client, local->object_id);
    if (!lease) return std::nullopt;
    Bytes bytes;
    try {
        // The lease must still be held here, because the copy reads directly from the object's
        // memory in the arena.
        bytes.assign(lease->data(), lease->data() + lease->len());
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // the coroutine path reports it as a failed read
    }
    // Given back as soon as the copy exists, so the object is not held through the counting and
    // logging below.
    lease.reset();
    // Counted only past the last point that can still hand the get over. Counting earlier would
    // count such a get twice, because get_within increments the same counter.
    client->metrics()->get_total.inc();
    return finish_get(*client, key, local_hit(*client, key, std::move(bytes)), started);
}

}  // namespace kestrum::daemon
