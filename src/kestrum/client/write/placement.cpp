#include "kestrum/client/write/placement.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/write/batch_reclaim.hpp"
#include "kestrum/client/write/publish.hpp"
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

// A probe found the key's record: the key is no miss any more.
runtime::Task<void> forget_missing(ClientPtr client, std::string key) {
    auto& cache = *client->metadata_cache();
    auto guard = co_await cache.mu.lock();
    cache.value.missing.remove(key);
}

// The Redis probe: the key's record, or none; throws the store's or the deadline's error. With
// a batch's `probes`, asked through them. A record naming an object this client is releasing is
// no answer (settle_found_record).
runtime::Task<std::optional<model::ObjectMetadata>> probe(ClientPtr client, std::string key, std::string label,
                                                          runtime::RequestDeadline deadline,
                                                          std::shared_ptr<ReclaimProbes> probes = nullptr) {
    std::optional<model::ObjectMetadata> record;
    if (probes) {
        auto ask = ReclaimProbes::probe(std::move(probes), client->metadata(), label, deadline);
        record = co_await std::move(ask);
    } else {
        auto get = deadline.run(label, client->metadata()->get_object(key));
        record = co_await std::move(get);
    }
    if (record) {
        auto settle = settle_found_record(client, key, std::move(label), std::move(deadline), std::move(record));
        record = co_await std::move(settle);
    }
    if (record) {
        auto forget = forget_missing(client, std::move(key));
        co_await std::move(forget);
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

constexpr const char* kReclaimProbe = "redis get_object reclaim probe";

// What the reclaim's probe (probe's answer) means for the put: none when the key has no record
// (the put goes on), its record, or no space when Redis could not be asked.
runtime::Task<std::optional<ReserveOutcome>> probe_answered(ClientPtr client, std::string key,
                                                            std::uint64_t stored_size,
                                                            Result<std::optional<model::ObjectMetadata>> found) {
    if (!found) {
        KESTRUM_LOG_WARN(kTarget, "reserve probe: Redis unavailable and no free local space",
                         log::field("client_id", client->client_id()), log::field("key", key),
                         log::field("bytes", stored_size), log::field("err", found.error()));
        co_return no_space();
    }
    if (!*found) co_return std::nullopt;
    co_return outcome(std::move(**found));
}

// Before a reclaim for `bytes` of room: while the oldest objects of the arena, the ones the
// reclaim would take, still wait for their publication, waits for the publisher's rounds
// (within the put's deadline) until published objects hold that room or nothing waits for
// publication any more. A reclaim that met those objects pending would release them unpublished,
// their puts answered and their records never written, or leave the put without room; the
// publisher's rounds go in put order, so the oldest objects are the next to be published.
runtime::Task<void> wait_for_published_oldest(ClientPtr client, std::uint64_t bytes,
                                              runtime::RequestDeadline deadline) {
    auto queue = client->runtime()->publication_queue();
    while (queue->waiting() > 0) {
        const auto room = client->local_dram()->shortfall_now(bytes);
        if (room == 0) co_return;
        auto look = local_objects::LocalObjectTable::pending_among_oldest(client->local_table(), room);
        if (!co_await std::move(look)) co_return;
        auto next = PublicationQueue::next_round(queue, deadline);
        if (!co_await std::move(next)) co_return;
    }
}

}  // namespace

ReclaimProbes::ReclaimProbes(std::vector<std::string> keys)
    : keys_(std::move(keys)), alone_(keys_.size(), true), answers_(keys_.size()) {
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(keys_.size());
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        auto [it, fresh] = first.emplace(keys_[i], i);
        if (!fresh) alone_[it->second] = alone_[i] = false;
    }
}

runtime::Task<std::optional<model::ObjectMetadata>> ReclaimProbes::probe(
    std::shared_ptr<ReclaimProbes> self, std::shared_ptr<metadata::RedisMetadataStore> store, std::string label,
    runtime::RequestDeadline deadline) {
    const auto i = self->current_;
    if (i < self->answers_.size() && self->answers_[i]) co_return std::exchange(self->answers_[i], std::nullopt).value();
    std::vector<std::string> keys{self->keys_.at(i)};
    std::vector<std::size_t> later;
    for (std::size_t j = i + 1; j < self->keys_.size() && keys.size() < kMaxPipelined; ++j) {
        if (!self->alone_[j] || self->answers_[j]) continue;
        keys.push_back(self->keys_[j]);
        later.push_back(j);
    }
    auto get = deadline.run(std::move(label), store->get_objects(std::move(keys)));
    auto found = co_await std::move(get);
    // Only "no record" is kept for later: it can only grow truer until their turn (this batch
    // publishes nothing before it ends, and its evictions only delete records), while a record
    // found now may be gone by then (an eviction of this very batch may delete it).
    for (std::size_t k = 0; k < later.size() && k + 1 < found.size(); ++k) {
        if (!found[k + 1]) self->answers_[later[k]] = std::optional<model::ObjectMetadata>{};
    }
    co_return std::move(found.at(0));
}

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
    co_return admits_past_local(*client, key, size, allow_shared_fs);
}

bool admits_past_local(const KestrumClient& client, const std::string& key, std::uint64_t size,
                       bool allow_shared_fs) {
    tier::WriteCandidate candidate{key, size, client.local_dram()->used_now(), client.capacity(),
                                   client.tiers().shared_fs() != nullptr, allow_shared_fs};
    return client.policy()->admit_new_write(candidate);
}

std::optional<ReservedPlacement> reserve_local_dram_here(const KestrumClient& client, const std::string& key,
                                                         std::uint64_t object_id, std::uint64_t stored_size,
                                                         bool allow_shared_fs, bool* full) {
    if (full) *full = false;
    // The walk reaches local DRAM first only when it is the first entry that applies: a shared
    // filesystem or a cache node ahead of it would be asked first.
    const auto order = client.policy()->placement_order();
    const auto first = std::find_if(order.begin(), order.end(), [&client](TierClass c) {
        return c != TierClass::SharedFs || client.tiers().shared_fs() != nullptr;
    });
    if (first == order.end() || *first != TierClass::LocalDram) return std::nullopt;
    if (stored_size > client.local_dram()->capacity_total()) return std::nullopt;
    if (admits_past_local(client, key, stored_size, allow_shared_fs)) return std::nullopt;
    auto slot = client.local_dram()->reserve_now(tier::ReserveRequest{key, object_id, stored_size, 1});
    if (!slot) {
        if (full) *full = true;
        return std::nullopt;
    }
    // Recorded once the reservation is certain, so an item that leaves for the full walk is not
    // counted twice; neither the admission decision nor the allocator reads these counts.
    client.policy()->record_local_access(key);
    return reserved_local_dram(client, std::move(*slot));
}

std::shared_ptr<tier::shared_fs::SharedFsBackend> shared_fs_placement_here(const KestrumClient& client,
                                                                           const std::string& key,
                                                                           std::uint64_t stored_size,
                                                                           bool allow_shared_fs) {
    // An object that fits the arena reaches the walk only when the admission gate keeps it
    // local (else a Redis probe comes first), and the walk asks local DRAM first where the
    // order puts it: this thread's put has found no room there, which only the full walk settles.
    const bool fits = stored_size <= client.local_dram()->capacity_total();
    if (fits && admits_past_local(client, key, stored_size, allow_shared_fs)) return nullptr;
    for (const auto tier_class : client.policy()->placement_order()) {
        if (tier_class == TierClass::LocalDram) {
            if (fits) return nullptr;
        } else if (tier_class == TierClass::SharedFs) {
            const auto& fs = client.tiers().shared_fs();
            if (!fs) continue;
            return fs->does_file_batches() ? fs : nullptr;
        } else if (!client.tiers().remote_dram_peers_for_key(key).empty()) {
            return nullptr;
        }
    }
    return nullptr;
}

runtime::Task<ReserveOutcome> reserve_local_dram_with_reclaim(ClientPtr client, std::string key,
                                                              std::uint64_t object_id, std::uint64_t stored_size,
                                                              bool allow_shared_fs, runtime::RequestDeadline deadline,
                                                              std::shared_ptr<RemoteReserveAhead> ahead,
                                                              std::shared_ptr<ReclaimProbes> probes,
                                                              std::shared_ptr<BatchReclaim> together,
                                                              bool access_recorded) {
    const auto& id = client->client_id();
    const auto capacity = client->local_dram()->capacity_total();
    // An item an earlier item's reclaim took has its access recorded; one whose duel began there
    // also had its admission decided and its probe answered, and goes on with that duel's scan.
    const bool taken = together && together->taken(together->current());
    const auto resumed = taken ? together->reclaim_ctx(together->current()) : std::nullopt;
    if (!taken && !access_recorded) client->policy()->record_local_access(key);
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
    if (!resumed && co_await std::move(admit)) {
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

    // A reclaim that drops first sends the probe with its first victims' removals, in one
    // request (no slot is taken before the probe has answered; see ClientReclaimHooks::ride_probe).
    // A batch asks its probes together, and an item the shared reclaim began was probed there.
    const bool ride = !resumed && !probes && !together && BatchReclaim::drops_first(*client, allow_shared_fs);
    if (!resumed && !ride) {
        auto look = result_of(probe(client, key, kReclaimProbe, deadline, probes));
        auto answer = probe_answered(client, key, stored_size, co_await std::move(look));
        if (auto done = co_await std::move(answer)) co_return std::move(*done);
    }

    auto published =
        wait_for_published_oldest(client, together ? together->bytes_from_current() : stored_size, deadline);
    co_await std::move(published);

    const auto reclaimer = build_pressure_reclaimer(*client);
    if (reclaimer.actions().empty()) {
        KESTRUM_LOG_WARN(kTarget, "reserve failed: placement policy has no pressure-response actions",
                         log::field("client_id", id), log::field("bytes", stored_size));
        co_return no_space();
    }
    const auto ctx = resumed ? *resumed
                             : tier::ReclaimCtx::for_candidate(std::make_shared<const std::string>(key), stored_size,
                                                               client->policy()->local_admission_scan_limit(),
                                                               allow_shared_fs);
    if (together && !taken && BatchReclaim::drops_first(*client, allow_shared_fs)) {
        auto share = BatchReclaim::reclaim_together(together, client, object_id, stored_size, ctx, deadline, probes);
        if (auto shared = co_await std::move(share)) co_return std::move(*shared);
    }
    auto hooks = std::make_shared<ClientReclaimHooks>(client);
    if (ride) hooks->ride_probe(key, kReclaimProbe);
    for (;;) {
        auto step_ctx = ctx;
        step_ctx.shortfall = client->local_dram()->shortfall_now(stored_size);
        auto step_task = result_of(reclaimer.step(hooks, deadline, std::move(step_ctx)));
        auto step = co_await std::move(step_task);
        // The probe came back with the first step's drop, or (no drop carried it) is asked alone
        // now, before any slot is taken.
        const bool riding = hooks->probe_pending();
        auto probed = hooks->take_probe_answer();
        if (probed && *probed && **probed) {
            auto settle = result_of(settle_found_record(client, key, kReclaimProbe, deadline, std::move(**probed)));
            *probed = co_await std::move(settle);
        }
        if (probed && *probed && **probed) {
            auto forget = forget_missing(client, key);
            co_await std::move(forget);
        }
        if (riding) {
            auto look = result_of(probe(client, key, kReclaimProbe, deadline));
            probed = co_await std::move(look);
        }
        if (probed) {
            auto answer = probe_answered(client, key, stored_size, std::move(*probed));
            if (auto done = co_await std::move(answer)) co_return std::move(*done);
        }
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
