#include "kestrum/tier/reclaim.hpp"

#include "kestrum/runtime/request_deadline.hpp"

#include "kestrum/log/log.hpp"

namespace kestrum::tier {

namespace {
constexpr std::string_view kTarget = "kestrum::tier::reclaim";
}

// ---- AdmissionScan / ReclaimCtx ----

AdmissionScan AdmissionScan::with_limit(std::size_t limit) { return AdmissionScan(std::make_shared<State>(), limit); }

bool AdmissionScan::already_rejected(std::uint64_t object_id) const {
    std::lock_guard lock(state_->mu);
    return state_->rejected.count(object_id) != 0;
}

bool AdmissionScan::register_rejection(std::uint64_t object_id) const {
    std::lock_guard lock(state_->mu);
    if (!state_->rejected.insert(object_id).second) return false;
    return state_->rejected.size() < limit_;
}

ReclaimCtx ReclaimCtx::for_candidate(std::shared_ptr<const std::string> candidate_key, std::uint64_t candidate_size,
                                     std::size_t scan_limit, bool allow_shared_fs) {
    return ReclaimCtx{std::move(candidate_key), candidate_size, AdmissionScan::with_limit(scan_limit), allow_shared_fs};
}

// ---- actions ----

runtime::Task<ActionOutcome> DropLocalAction::run(std::shared_ptr<ReclaimHooks> hooks,
                                                  runtime::RequestDeadline deadline,
                                                  ReclaimCtx ctx) const {
    try {
        auto pop = co_await hooks->pop_local_published_victim(ctx);
        if (pop.kind == VictimPop::Kind::Released) co_return ActionOutcome::freed(pop.released_bytes);
        if (pop.kind == VictimPop::Kind::None || !pop.victim) co_return ActionOutcome::no_progress();
        auto freed = co_await hooks->drop_victim(std::move(*pop.victim), deadline);
        co_return ActionOutcome::freed(freed);
    } catch (const Error& e) {
        co_return ActionOutcome::failed(e);
    }
}

runtime::Task<ActionOutcome> DemoteToSharedFsAction::run(std::shared_ptr<ReclaimHooks> hooks,
                                                         runtime::RequestDeadline deadline,
                                                         ReclaimCtx ctx) const {
    try {
        if (!ctx.allow_shared_fs) co_return ActionOutcome::skipped();
        auto target = hooks->shared_fs();
        if (!target) co_return ActionOutcome::skipped();
        auto pop = co_await hooks->pop_local_published_victim(ctx);
        if (pop.kind == VictimPop::Kind::Released) co_return ActionOutcome::freed(pop.released_bytes);
        if (pop.kind == VictimPop::Kind::None || !pop.victim) co_return ActionOutcome::no_progress();
        LocalVictim victim = std::move(*pop.victim);
        auto outcome = co_await hooks->demote_victim_to(victim, target, model::Tier::SharedFs, std::nullopt, deadline);
        if (outcome.demoted) co_return ActionOutcome::freed(outcome.freed_bytes);
        co_await hooks->reattach_victim_at_tail(std::move(victim));
        co_return ActionOutcome::no_progress();
    } catch (const Error& e) {
        co_return ActionOutcome::failed(e);
    }
}

runtime::Task<ActionOutcome> DemoteToRemoteDramAction::run(std::shared_ptr<ReclaimHooks> hooks,
                                                           runtime::RequestDeadline deadline,
                                                           ReclaimCtx ctx) const {
    try {
        if (hooks->remote_dram_peers().empty()) co_return ActionOutcome::skipped();
        auto pop = co_await hooks->pop_local_published_victim(ctx);
        if (pop.kind == VictimPop::Kind::Released) co_return ActionOutcome::freed(pop.released_bytes);
        if (pop.kind == VictimPop::Kind::None || !pop.victim) co_return ActionOutcome::no_progress();
        LocalVictim victim = std::move(*pop.victim);
        auto peers = hooks->remote_dram_peers_for_key(victim.key);
        for (const auto& peer : peers) {
            std::optional<std::string> holder = peer->peer_id();
            auto outcome = co_await hooks->demote_victim_to(victim, peer, model::Tier::Dram, std::move(holder), deadline);
            if (outcome.demoted) co_return ActionOutcome::freed(outcome.freed_bytes);
        }
        co_await hooks->reattach_victim_at_tail(std::move(victim));
        co_return ActionOutcome::no_progress();
    } catch (const Error& e) {
        co_return ActionOutcome::failed(e);
    }
}

// ---- Reclaimer ----

Reclaimer Reclaimer::from_pressure_response(std::span<const PressureAction> response) {
    std::vector<std::shared_ptr<const ReclaimAction>> actions;
    for (auto a : response) {
        switch (a) {
            case PressureAction::DemoteToRemoteDram:
                actions.push_back(std::make_shared<DemoteToRemoteDramAction>());
                break;
            case PressureAction::DemoteToSharedFs:
                actions.push_back(std::make_shared<DemoteToSharedFsAction>());
                break;
            case PressureAction::Evict:
                actions.push_back(std::make_shared<DropLocalAction>());
                break;
            default:
                break;  // DemoteTo(LocalDram) and Fail have no action
        }
    }
    return Reclaimer(std::move(actions));
}

namespace {
// One step over its own copy of the actions: the Reclaimer that started it may be gone by the
// time the step runs.
runtime::Task<ReclaimStep> run_step(std::vector<std::shared_ptr<const ReclaimAction>> actions,
                                    std::shared_ptr<ReclaimHooks> hooks, runtime::RequestDeadline deadline,
                                    ReclaimCtx ctx) {
    for (const auto& action : actions) {
        auto running = action->run(hooks, deadline, ctx);
        auto outcome = co_await std::move(running);
        switch (outcome.kind) {
            case ActionOutcome::Kind::Freed:
                KESTRUM_LOG_DEBUG(kTarget, "reclaim step progressed", log::field("action", action->label()),
                                  log::field("freed", outcome.freed_bytes));
                co_return ReclaimStep{outcome.freed_bytes};
            case ActionOutcome::Kind::Failed:
                throw *outcome.error;
            case ActionOutcome::Kind::NoProgress:
            case ActionOutcome::Kind::Skipped:
                break;
        }
    }
    co_return ReclaimStep{std::nullopt};
}
}  // namespace

runtime::Task<ReclaimStep> Reclaimer::step(std::shared_ptr<ReclaimHooks> hooks, runtime::RequestDeadline deadline,
                                           ReclaimCtx ctx) const {
    return run_step(actions_, std::move(hooks), std::move(deadline), std::move(ctx));
}

}  // namespace kestrum::tier
