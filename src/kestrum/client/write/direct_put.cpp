#include "kestrum/client/write/direct_put.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <limits>

#include "kestrum/client/failure.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/client/write/write_steps.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/tier/remote_dram.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::put";

model::PutAck ack_of(const model::ObjectMetadata& m) { return {m.key, m.object_id, m.version}; }

runtime::Task<void> cache_object(ClientPtr client, model::ObjectMetadata metadata) {
    auto& cache = *client->metadata_cache();
    auto guard = co_await cache.mu.lock();
    auto key = metadata.key;
    cache.value.objects.insert(std::move(key), std::move(metadata));
}

// The record's time to live: its own life plus the grace, saturating.
std::uint64_t commit_ttl(const model::ObjectMetadata& m) {
    const auto life = m.expire_at_ms > m.created_at_ms ? m.expire_at_ms - m.created_at_ms : 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    return life > kMax - kRecordGraceMs ? kMax : life + kRecordGraceMs;
}

// After a commit whose outcome is unknown: whether its slot may be freed, i.e. a
// compare-and-set removal on our object id left no record naming it. The removal runs under the
// store's own time limit, since the request's deadline may be spent.
runtime::Task<bool> withdraw_unknown_commit(ClientPtr client, std::string key, std::uint64_t object_id) {
    auto remove = result_of(client->metadata()->remove_object(key, object_id));
    auto removed = co_await std::move(remove);
    if (removed) co_return true;
    KESTRUM_LOG_WARN(kTarget, "keeping direct put bytes: its record may name them",
                     log::field("client_id", client->client_id()), log::field("key", key),
                     log::field("object_id", object_id), log::field("err", removed.error()));
    co_return false;
}

}  // namespace

runtime::Task<DirectCommit> finish_direct_tier_put(ClientPtr client, std::shared_ptr<tier::TierBackend> backend,
                                                   tier::Slot slot, model::ObjectMetadata metadata,
                                                   runtime::RequestDeadline deadline, std::string failure_message) {
    const auto ttl = commit_ttl(metadata);
    const bool sent = !deadline.is_expired();
    auto commit = result_of(
        deadline.run("redis commit_object direct put", client->metadata()->commit_object(metadata.clone(), ttl)));
    auto outcome = co_await std::move(commit);

    // A stale answer naming our own object: an earlier send of this commit was applied.
    if (outcome && (outcome->is_applied() || outcome->current_object_id == metadata.object_id)) {
        auto note = failure_of(backend->note_committed_object(slot, metadata.clone()));
        if (auto failure = co_await std::move(note)) {
            KESTRUM_LOG_WARN(kTarget, "failed to notify tier about committed direct put metadata",
                             log::field("client_id", client->client_id()), log::field("key", metadata.key),
                             log::field("object_id", metadata.object_id),
                             log::field("tier", model::to_string(metadata.location.tier)),
                             log::field("err", *failure));
            // A cache node that does not confirm may no longer hold the bytes our record names:
            // the put is not acknowledged, and its record is withdrawn (the node removes it too
            // when it knows the bytes are gone).
            if (backend->tier_class() == tier::TierClass::RemoteDram) {
                auto withdraw = withdraw_unknown_commit(client, metadata.key, metadata.object_id);
                // A node that refused the confirmation said the slot does not hold our object:
                // it may be another writer's reservation by now, so no RELEASE goes there.
                const bool refused = failure->cause_as<tier::RemoteRefusal>() != nullptr;
                if (co_await std::move(withdraw) && !refused) {
                    auto release = release_quietly(backend, metadata.object_id, std::move(slot));
                    co_await std::move(release);
                }
                co_return DirectCommit{false, Error(fmt::format("failed to publish key {}: {}", metadata.key,
                                                                failure->message()))};
            }
        }
        auto ack = ack_of(metadata);
        auto cache = cache_object(client, std::move(metadata));
        co_await std::move(cache);
        co_return DirectCommit{true, std::move(ack)};
    }
    // Released by id: a FREE names only the range, which may hold another writer's object by
    // now.
    if (outcome) {
        auto release = release_quietly(backend, metadata.object_id, std::move(slot));
        co_await std::move(release);
        co_return DirectCommit{false, model::PutAck{metadata.key, outcome->current_object_id, 1}};
    }

    bool may_free = true;
    if (sent && may_have_applied(outcome.error())) {
        auto withdraw = withdraw_unknown_commit(client, metadata.key, metadata.object_id);
        may_free = co_await std::move(withdraw);
    }
    if (may_free) {
        auto release = release_quietly(backend, metadata.object_id, std::move(slot));
        co_await std::move(release);
    }
    KESTRUM_LOG_WARN(kTarget, failure_message, log::field("client_id", client->client_id()),
                     log::field("key", metadata.key), log::field("bytes", metadata.size),
                     log::field("err", outcome.error()));
    co_return DirectCommit{
        false, Error(fmt::format("failed to publish key {}: {}", metadata.key, outcome.error().message()))};
}

runtime::Task<DirectCompletion> write_and_commit_direct_pending(ClientPtr client, runtime::RequestDeadline deadline,
                                                                std::uint64_t index,
                                                                std::vector<transport::MemRegion> regions,
                                                                ReservedPlacement placement,
                                                                model::ObjectMetadata metadata,
                                                                std::uint64_t stored_size, std::uint64_t redis_ttl_ms) {
    DirectCompletion done;
    done.index = index;
    done.path = std::string(placement.path_label());
    done.stored_size = metadata.size;
    auto backend = placement.backend;
    auto write = result_of(backend->write_gathered_for_put(metadata.object_id, placement.slot, std::move(regions),
                                                           stored_size, metadata.clone(), redis_ttl_ms));
    auto written = co_await std::move(write);
    if (!written) {
        KESTRUM_LOG_WARN(kTarget, "put_raw_gather: caller copy failed",
                         log::field("client_id", client->client_id()), log::field("key", metadata.key),
                         log::field("err", written.error()));
        // A cache node settles a failed remote write itself: it frees the slot (or keeps the
        // bytes hosted when its own commit's outcome is unknown) or its reaper does. A FREE
        // from here carries no object id and could free another writer's range.
        if (backend->tier_class() != tier::TierClass::RemoteDram) {
            auto free = free_quietly(backend, placement.slot);
            co_await std::move(free);
        }
        done.result = written.error();
        co_return done;
    }
    using Kind = tier::TierCommit::Kind;
    const bool own = written->kind == Kind::Stale && written->current_object_id == metadata.object_id;
    if (written->kind == Kind::Applied || own) {
        done.committed = true;
        done.result = ack_of(metadata);
        auto cache = cache_object(client, std::move(metadata));
        co_await std::move(cache);
        co_return done;
    }
    if (written->kind == Kind::Stale) {
        done.result = model::PutAck{metadata.key, written->current_object_id, 1};
        co_return done;
    }
    auto finish = finish_direct_tier_put(client, backend, placement.slot, std::move(metadata), deadline);
    auto committed = co_await std::move(finish);
    done.committed = committed.committed;
    done.result = std::move(committed.result);
    co_return done;
}

}  // namespace kestrum::client
