#include "kestrum/client/write/placement.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include "kestrum/client/failure.hpp"
#include "kestrum/client/write/reclaim.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::put";

using tier::TierClass;

ReservedPlacement reserved_remote(const std::shared_ptr<tier::RemoteDramBackend>& peer, tier::Slot slot) {
    return ReservedPlacement{std::move(slot), peer->peer_id(), peer, false, model::Tier::Dram};
}

// Asks each peer for the key in turn; a failing peer is logged with `warning` and skipped. A
// peer whose whole arena is smaller than the object is not asked: it could only answer no room.
// With a batch's `ahead`, a slot held for the item is taken first, and a peer asked reserves
// the batch's later items bound for it in the same exchange.
runtime::Task<std::optional<ReservedPlacement>> try_peers(ClientPtr client, tier::ReserveRequest request,
                                                          const char* warning,
                                                          std::shared_ptr<RemoteReserveAhead> ahead) {
    const auto peers = client->tiers().remote_dram_peers_for_key(request.key);
    if (ahead) {
        if (auto held = ahead->take(peers, request.size)) co_return reserved_remote(held->first, std::move(held->second));
    }
    for (const auto& peer : peers) {
        if (request.size > peer->capacity_total()) continue;
        auto reserve = ahead ? result_of(RemoteReserveAhead::reserve_with_later(
                                   ahead, peer, request, ahead->later_for(client->tiers(), *peer)))
                             : result_of(peer->reserve(request));
        auto slot = co_await std::move(reserve);
        if (!slot) {
            KESTRUM_LOG_WARN(kTarget, warning, log::field("client_id", client->client_id()),
                             log::field("peer", peer->peer_id()), log::field("err", slot.error()));
            continue;
        }
        if (*slot) co_return reserved_remote(peer, std::move(**slot));
    }
    co_return std::nullopt;
}

// The Redis probe: the key's record, or none; throws the store's or the deadline's error.
runtime::Task<std::optional<model::ObjectMetadata>> probe(ClientPtr client, std::string key, std::string label,
                                                          runtime::RequestDeadline deadline) {
    auto get = deadline.run(std::move(label), client->metadata()->get_object(key));
    auto record = co_await std::move(get);
    if (record) {
        auto& cache = *client->metadata_cache();
        auto guard = co_await cache.mu.lock();
        cache.value.missing.remove(key);
    }
    co_return record;
}

void record_bypass(const KestrumClient& client, const std::string& key, const ReservedPlacement& placement,
                   std::uint64_t bytes, const char* message, std::optional<std::uint64_t> local_capacity) {
    client.policy()->record_admission_bypass(key);
    client.metrics()->local_admission_bypass_total.with_label_values({std::string(placement.path_label())}).inc();
    if (local_capacity) {
        KESTRUM_LOG_DEBUG(kTarget, message, log::field("client_id", client.client_id()),
                          log::field("key", key), log::field("bytes", bytes),
                          log::field("local_capacity", *local_capacity),
                          log::field("path", placement.path_label()));
    } else {
        KESTRUM_LOG_DEBUG(kTarget, message, log::field("client_id", client.client_id()),
                          log::field("key", key), log::field("bytes", bytes),
                          log::field("path", placement.path_label()));
    }
}

ReserveOutcome outcome(ReservedPlacement p) { return ReserveOutcome{std::move(p)}; }
ReserveOutcome outcome(model::ObjectMetadata m) { return ReserveOutcome{std::move(m)}; }
ReserveOutcome no_space() { return ReserveOutcome{ReserveOutcome::NoSpace{}}; }
ReserveOutcome failed(Error e) { return ReserveOutcome{std::move(e)}; }

}  // namespace

std::string_view ReservedPlacement::path_label() const {
    if (local) return "local";
    return tier == model::Tier::SharedFs ? "shared_fs" : "remote";
}

ReservedPlacement reserved_local_dram(const KestrumClient& client, tier::Slot slot) {
    return ReservedPlacement{std::move(slot), client.client_id(), client.local_dram(), true, model::Tier::Dram};
}

ReservedPlacement reserved_shared_fs(std::string holder, std::shared_ptr<tier::TierBackend> backend, tier::Slot slot) {
    return ReservedPlacement{std::move(slot), std::move(holder), std::move(backend), false, model::Tier::SharedFs};
}

runtime::Task<std::optional<ReservedPlacement>> try_placement_order_inner(ClientPtr client, tier::ReserveRequest request,
                                                                          bool include_local,
                                                                          std::shared_ptr<RemoteReserveAhead> ahead) {
    const auto order = client->policy()->placement_order();
    for (const auto tier_class : order) {
        if (tier_class == TierClass::LocalDram) {
            if (!include_local) continue;
            auto reserve = client->local_dram()->reserve(request);
            if (auto slot = co_await std::move(reserve)) co_return reserved_local_dram(*client, std::move(*slot));
        } else if (tier_class == TierClass::SharedFs) {
            const auto& fs = client->tiers().shared_fs();
            if (!fs) continue;
            auto reserve = fs->reserve(request);
            if (auto slot = co_await std::move(reserve)) {
                co_return reserved_shared_fs(client->client_id(), fs, std::move(*slot));
            }
        } else {
            auto peers = try_peers(client, request, "remote-dram reserve errored; trying next peer", ahead);
            if (auto placement = co_await std::move(peers)) co_return placement;
        }
    }
    co_return std::nullopt;
}

runtime::Task<std::optional<ReservedPlacement>> try_admission_bypass_order(ClientPtr client,
                                                                           tier::ReserveRequest request,
                                                                           bool allow_shared_fs,
                                                                           std::shared_ptr<RemoteReserveAhead> ahead) {
    const auto order = client->policy()->admission_bypass_order();
    for (const auto tier_class : order) {
        if (tier_class == TierClass::LocalDram) continue;
        if (tier_class == TierClass::SharedFs) {
            const auto& fs = client->tiers().shared_fs();
            if (!allow_shared_fs || !fs) continue;
            auto reserve = result_of(fs->reserve(request));
            auto slot = co_await std::move(reserve);
            if (!slot) {
                KESTRUM_LOG_WARN(kTarget, "shared-fs admission bypass reserve errored; trying next tier",
                                 log::field("client_id", client->client_id()),
                                 log::field("err", slot.error()));
                continue;
            }
            if (*slot) co_return reserved_shared_fs(client->client_id(), fs, std::move(**slot));
        } else {
            auto peers =
                try_peers(client, request, "remote-dram admission bypass reserve errored; trying next peer", ahead);
            if (auto placement = co_await std::move(peers)) co_return placement;
        }
    }
    co_return std::nullopt;
}

runtime::Task<bool> admission_decision(ClientPtr client, std::string key, std::uint64_t size, bool allow_shared_fs) {
    auto used_task = client->local_dram()->capacity_used();
    const auto used = co_await std::move(used_task);
    tier::WriteCandidate candidate{key, size, used, client->capacity(), client->tiers().shared_fs() != nullptr,
                                   allow_shared_fs};
    co_return client->policy()->admit_new_write(candidate);
}

runtime::Task<ReserveOutcome> reserve_local_dram_with_reclaim(ClientPtr client, std::string key,
                                                              std::uint64_t object_id, std::uint64_t stored_size,
                                                              bool allow_shared_fs, runtime::RequestDeadline deadline,
                                                              std::shared_ptr<RemoteReserveAhead> ahead) {
    const auto& id = client->client_id();
    const auto capacity = client->local_dram()->capacity_total();
    client->policy()->record_local_access(key);
    const tier::ReserveRequest request{key, object_id, stored_size, 1};

    if (stored_size > capacity) {
        auto walk = result_of(try_placement_order_inner(client, request, false, ahead));
        auto placed = co_await std::move(walk);
        if (!placed) co_return failed(placed.error());
        if (*placed) co_return outcome(std::move(**placed));
        auto look = result_of(probe(client, key, "redis get_object oversized local probe", deadline));
        auto found = co_await std::move(look);
        if (!found) {
            KESTRUM_LOG_WARN(kTarget, "oversized local reserve probe failed", log::field("client_id", id),
                             log::field("key", key), log::field("bytes", stored_size),
                             log::field("local_capacity", capacity), log::field("err", found.error()));
            co_return no_space();
        }
        if (*found) co_return outcome(std::move(**found));
        auto bypass = try_admission_bypass_order(client, request, allow_shared_fs, ahead);
        if (auto placement = co_await std::move(bypass)) {
            record_bypass(*client, key, *placement, stored_size, "object exceeds local arena; bypassing local DRAM",
                          capacity);
            co_return outcome(std::move(*placement));
        }
        KESTRUM_LOG_WARN(kTarget,
                         "reserve failed: object exceeds local arena and no non-local tier accepted it",
                         log::field("client_id", id), log::field("key", key),
                         log::field("bytes", stored_size), log::field("local_capacity", capacity));
        co_return no_space();
    }

    auto admit = admission_decision(client, key, stored_size, allow_shared_fs);
    if (co_await std::move(admit)) {
        auto look = result_of(probe(client, key, "redis get_object admission bypass probe", deadline));
        auto found = co_await std::move(look);
        if (!found) {
            KESTRUM_LOG_WARN(kTarget, "admission bypass probe failed; falling back to normal placement",
                             log::field("client_id", id), log::field("key", key),
                             log::field("bytes", stored_size), log::field("err", found.error()));
        } else if (*found) {
            co_return outcome(std::move(**found));
        } else {
            auto bypass = try_admission_bypass_order(client, request, allow_shared_fs, ahead);
            if (auto placement = co_await std::move(bypass)) {
                record_bypass(*client, key, *placement, stored_size, "admission policy bypassed local DRAM",
                              std::nullopt);
                co_return outcome(std::move(*placement));
            }
        }
    }

    auto walk = result_of(try_placement_order_inner(client, request, true, ahead));
    auto placed = co_await std::move(walk);
    if (!placed) co_return failed(placed.error());
    if (*placed) co_return outcome(std::move(**placed));

    auto look = result_of(probe(client, key, "redis get_object reclaim probe", deadline));
    auto found = co_await std::move(look);
    if (!found) {
        KESTRUM_LOG_WARN(kTarget, "reserve probe: Redis unavailable and no free local space",
                         log::field("client_id", id), log::field("key", key),
                         log::field("bytes", stored_size), log::field("err", found.error()));
        co_return no_space();
    }
    if (*found) co_return outcome(std::move(**found));

    const auto reclaimer = build_pressure_reclaimer(*client);
    if (reclaimer.actions().empty()) {
        KESTRUM_LOG_WARN(kTarget, "reserve failed: placement policy has no pressure-response actions",
                         log::field("client_id", id), log::field("bytes", stored_size));
        co_return no_space();
    }
    const auto ctx = tier::ReclaimCtx::for_candidate(std::make_shared<const std::string>(key), stored_size,
                                                     client->policy()->local_admission_scan_limit(), allow_shared_fs);
    auto hooks = std::make_shared<ClientReclaimHooks>(client);
    for (;;) {
        auto step_task = result_of(reclaimer.step(hooks, deadline, ctx));
        auto step = co_await std::move(step_task);
        if (!step) co_return failed(step.error());
        if (step->exhausted()) break;
        auto retry = result_of(try_placement_order_inner(client, request, true, ahead));
        auto again = co_await std::move(retry);
        if (!again) co_return failed(again.error());
        if (*again) co_return outcome(std::move(**again));
    }
    auto bypass = try_admission_bypass_order(client, request, allow_shared_fs, ahead);
    if (auto placement = co_await std::move(bypass)) {
        record_bypass(*client, key, *placement, stored_size, "local W-TinyLFU rejected candidate; bypassing local DRAM",
                      std::nullopt);
        co_return outcome(std::move(*placement));
    }
    KESTRUM_LOG_WARN(kTarget, "reserve failed: every placement and pressure action exhausted",
                     log::field("client_id", id), log::field("bytes", stored_size));
    co_return no_space();
}

}  // namespace kestrum::client
