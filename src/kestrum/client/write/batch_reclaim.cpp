#include "kestrum/client/write/batch_reclaim.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <boost/asio/this_coro.hpp>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/write/reclaim.hpp"

namespace kestrum::client {

namespace {

// Whether the placement walk asks local DRAM before any tier that could take the object: a
// shared filesystem ahead of it would be asked first. The batch has no cache nodes to ask.
bool local_dram_first(const KestrumClient& client) {
    for (const auto tier_class : client.policy()->placement_order()) {
        if (tier_class == tier::TierClass::LocalDram) return true;
        if (tier_class == tier::TierClass::SharedFs && client.tiers().shared_fs()) return false;
    }
    return false;
}

// One item's victims, popped as its own reclaim steps would pop them: until the slots freed so
// far (`freeing` arena bytes, its own victims' added) leave room for it after the earlier items'
// (`claimed`). Not covered when its duel found no further victim before that.
struct ItemVictims {
    std::vector<tier::LocalVictim> victims;
    std::uint64_t freeing = 0;
    bool covered = true;
};

runtime::Task<ItemVictims> pop_victims_for(ClientPtr client, std::shared_ptr<ClientReclaimHooks> hooks,
                                           tier::ReclaimCtx ctx, std::uint64_t stored_size, std::uint64_t claimed,
                                           std::uint64_t freeing) {
    const auto& dram = client->local_dram();
    ItemVictims out{{}, freeing, true};
    while (dram->shortfall_after(stored_size, claimed, out.freeing) > 0) {
        auto pop = hooks->pop_local_published_victim(ctx);
        auto popped = co_await std::move(pop);
        // A copy or an unpublished object the pop released itself: its room, once really
        // free, shows in the arena's own count.
        if (popped.kind == tier::VictimPop::Kind::Released) continue;
        if (popped.kind == tier::VictimPop::Kind::None || !popped.victim) {
            // As a drop that finds no further victim does, the scan ends: the item's own
            // reclaim, going on from here, pops no more.
            ctx.scan.end();
            out.covered = false;
            break;
        }
        out.freeing += popped.victim->bytes;
        out.victims.push_back(std::move(*popped.victim));
    }
    co_return out;
}

}  // namespace

BatchReclaim::BatchReclaim(std::vector<Item> items) : items_(std::move(items)), taken_(items_.size()) {}

std::optional<ReserveOutcome> BatchReclaim::take_outcome(std::size_t index) {
    if (!taken(index)) return std::nullopt;
    taken_[index]->slot.hand_over();
    return std::exchange(taken_[index]->outcome, std::nullopt);
}

std::optional<tier::ReclaimCtx> BatchReclaim::reclaim_ctx(std::size_t index) const {
    if (!taken(index)) return std::nullopt;
    return taken_[index]->ctx;
}

bool BatchReclaim::drops_first(const KestrumClient& client, bool allow_shared_fs) {
    if (!local_dram_first(client)) return false;
    for (const auto action : client.policy()->pressure_response()) {
        switch (action) {
        case tier::PressureAction::DemoteToRemoteDram:
            if (!client.tiers().remote_dram_peers().empty()) return false;
            break;
        case tier::PressureAction::DemoteToSharedFs:
            if (allow_shared_fs && client.tiers().shared_fs()) return false;
            break;
        case tier::PressureAction::Evict:
            return true;
        default:
            break;
        }
    }
    return false;
}

runtime::Task<std::optional<ReserveOutcome>> BatchReclaim::reclaim_together(std::shared_ptr<BatchReclaim> self,
                                                                            ClientPtr client, std::uint64_t object_id,
                                                                            std::uint64_t stored_size,
                                                                            tier::ReclaimCtx ctx,
                                                                            runtime::RequestDeadline deadline,
                                                                            std::shared_ptr<ReclaimProbes> probes) {
    const auto first = self->current_;
    const auto ex = co_await boost::asio::this_coro::executor;
    const auto& dram = client->local_dram();
    auto hooks = std::make_shared<ClientReclaimHooks>(client);

    // The items whose victims are popped, in item order, with each one's share of the victims.
    struct Planned {
        std::size_t index;
        std::uint64_t object_id;
        std::uint64_t stored_size;
        std::size_t victims_end;
    };
    std::vector<Planned> planned;
    std::vector<tier::LocalVictim> victims;
    std::uint64_t claimed = 0;
    std::uint64_t freeing = 0;

    // Adds an item's victims to the batch's; false when they do not cover it.
    auto add = [&](std::size_t index, std::uint64_t id, std::uint64_t size, ItemVictims popped) {
        for (auto& v : popped.victims) victims.push_back(std::move(v));
        freeing = popped.freeing;
        claimed += tier::LocalDramBackend::arena_bytes(size);
        planned.push_back({index, id, size, victims.size()});
        return popped.covered;
    };
    auto pop = pop_victims_for(client, hooks, ctx, stored_size, claimed, freeing);
    bool covered = add(first, object_id, stored_size, co_await std::move(pop));

    // Each later item in turn, with the steps its own turn would take before its reclaim, up to
    // the first that would not reclaim local DRAM by dropping (or whose answer needs Redis).
    for (auto k = first + 1; covered && k < self->items_.size(); ++k) {
        const auto& item = self->items_[k];
        if (!item.stored_size || *item.stored_size > dram->capacity_total()) break;
        if (!probes || !probes->known_absent(k) || !drops_first(*client, item.allow_shared_fs)) break;
        auto lookup = lookup_local_object(client, item.key);
        if (co_await std::move(lookup)) break;
        auto drop_copies = release_cache_only_for_key(client, item.key);
        co_await std::move(drop_copies);
        client->policy()->record_local_access(item.key);
        auto& taken = self->taken_[k].emplace();
        taken.object_id = client->next_object_id();
        if (admits_past_local(*client, item.key, *item.stored_size, item.allow_shared_fs)) break;
        taken.ctx = tier::ReclaimCtx::for_candidate(std::make_shared<const std::string>(item.key), *item.stored_size,
                                                    client->policy()->local_admission_scan_limit(),
                                                    item.allow_shared_fs);
        auto more = pop_victims_for(client, hooks, *taken.ctx, *item.stored_size, claimed, freeing);
        covered = add(k, taken.object_id, *item.stored_size, co_await std::move(more));
    }

    // One pipeline for every victim's record; an item whose victim kept its record fails as its
    // own reclaim step would have.
    std::vector<std::optional<Error>> failures(planned.size());
    if (!victims.empty()) {
        auto drop = hooks->drop_victims_each(std::move(victims), deadline);
        auto settled = co_await std::move(drop);
        std::size_t p = 0;
        for (std::size_t v = 0; v < settled.size(); ++v) {
            while (v >= planned[p].victims_end) ++p;
            if (!settled[v] && !failures[p]) failures[p] = settled[v].error();
        }
    }

    std::optional<ReserveOutcome> answer;
    tier::OwnedLocalSlot first_slot;
    for (std::size_t p = 0; p < planned.size(); ++p) {
        const auto& item = planned[p];
        std::optional<ReserveOutcome> outcome;
        if (failures[p]) {
            outcome = ReserveOutcome{std::move(*failures[p])};
        } else {
            const auto& key = item.index == first ? *ctx.candidate_key : self->items_[item.index].key;
            auto reserve = result_of(dram->reserve(tier::ReserveRequest{key, item.object_id, item.stored_size, 1}));
            auto slot = co_await std::move(reserve);
            if (!slot) {
                outcome = ReserveOutcome{slot.error()};
            } else if (*slot) {
                outcome = ReserveOutcome{reserved_local_dram(*client, std::move(**slot))};
            }
        }
        // A slot reserved here is freed again if the put ends before the item takes it.
        tier::OwnedLocalSlot guard;
        if (outcome && outcome->reserved()) {
            guard = tier::OwnedLocalSlot(dram, std::get<ReservedPlacement>(outcome->value).slot, item.object_id, ex);
        }
        if (item.index == first) {
            answer = std::move(outcome);
            first_slot = std::move(guard);
            continue;
        }
        auto& taken = *self->taken_[item.index];
        taken.slot = std::move(guard);
        taken.outcome = std::move(outcome);
    }
    first_slot.hand_over();
    co_return answer;
}

}  // namespace kestrum::client
