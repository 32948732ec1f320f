/*
 * Frees local DRAM space for a put by running an ordered list of actions until one of them frees
 * something. Reclaimer::step hands its actions to run_step, which awaits them one at a time and
 * reads each ActionOutcome: freed bytes end the step, an error is thrown, and no progress or a
 * skip moves on to the next action. The actions reach the client only through ReclaimHooks: they
 * pop a victim, then drop it, demote it or put it back. Copies of a ReclaimCtx share one
 * AdmissionScan state behind a mutex, so what one action records there is seen by later actions
 * and steps of the same attempt.
 */
#include "kestrum/tier/reclaim.hpp"

#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/run_to_end.hpp"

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

// The id is inserted before the size is compared, so the id that reaches the limit is itself
// recorded. With a limit of 3, the first two new ids return true and the third returns false. A
// limit of 0 or 1 returns false on the first id.
bool AdmissionScan::register_rejection(std::uint64_t object_id) const {
    std::lock_guard lock(state_->mu);
    if (!state_->rejected.insert(object_id).second) return false;
    return state_->rejected.size() < limit_;
}

// Nothing here clears the flag again: it lasts as long as the shared state, and a new attempt
// starts unset because with_limit creates a new State.
void AdmissionScan::end() const {
    std::lock_guard lock(state_->mu);
    state_->ended = true;
}

bool AdmissionScan::ended() const {
    std::lock_guard lock(state_->mu);
    return state_->ended;
}

ReclaimCtx ReclaimCtx::for_candidate(std::shared_ptr<const std::string> candidate_key, std::uint64_t candidate_size,
                                     std::size_t scan_limit, bool allow_shared_fs) {
    // The shortfall is left out of the initializer and so starts at 0, meaning unknown. Unless the
    // caller sets it afterwards, DropLocalAction takes one victim per step.
    return ReclaimCtx{std::move(candidate_key), candidate_size, AdmissionScan::with_limit(scan_limit), allow_shared_fs};
}

runtime::Task<std::uint64_t> ReclaimHooks::drop_victims(std::vector<LocalVictim> victims,
                                                        runtime::RequestDeadline deadline) {
    std::uint64_t freed = 0;
    std::optional<Error> failed;
    // An Error from one victim does not stop the loop, because the victims behind it are already
    // popped and still have to be handed to drop_victim. With three victims of 100 bytes and an
    // Error on the second, the third is still dropped; then the Error is thrown and the 200 bytes
    // counted are not returned.
    for (auto& victim : victims) {
        try {
            auto drop = drop_victim(std::move(victim), deadline);
            freed += co_await std::move(drop);
        } catch (const Error& e) {
            if (!failed) failed = e;
        }
    }
    if (failed) throw *failed;
    co_return freed;
}

// ---- actions ----

runtime::Task<ActionOutcome> DropLocalAction::run(std::shared_ptr<ReclaimHooks> hooks,
                                                  runtime::RequestDeadline deadline,
                                                  ReclaimCtx ctx) const {
    try {
        // An earlier step has already popped until nothing was left, so this one reports no
        // progress without asking the hooks again.
        if (ctx.scan.ended()) co_return ActionOutcome::no_progress();
        auto pop = co_await hooks->pop_local_published_victim(ctx);
        if (pop.kind == VictimPop::Kind::Released) co_return ActionOutcome::freed(pop.released_bytes);
        if (pop.kind == VictimPop::Kind::None || !pop.victim) co_return ActionOutcome::no_progress();
        // One victim is enough here. With a shortfall of 0 this branch is taken whatever the
        // victim's size, which is how run_step limits a later action to a single victim.
        if (pop.victim->bytes >= ctx.shortfall) {
            auto freed = co_await hooks->drop_victim(std::move(*pop.victim), deadline);
            co_return ActionOutcome::freed(freed);
        }
        // Until the victims cover the shortfall no slot can be had, so the next steps would take
        // the same ones, one by one: they are taken now and dropped together. A pop that finds
        // none ends the scan as it would have ended the next step.
        std::vector<LocalVictim> victims;
        std::uint64_t covered = pop.victim->bytes;
        victims.push_back(std::move(*pop.victim));
        std::uint64_t released = 0;
        // Bytes the hook released by itself count towards the shortfall but are summed separately,
        // since drop_victims reports only the victims. With a shortfall of 100, a victim of 40, a
        // release of 30 and a victim of 50 give covered = 120 and stop the loop; if the drop then
        // returns 90, the outcome is 90 + 30 = 120.
        while (covered < ctx.shortfall) {
            auto more = co_await hooks->pop_local_published_victim(ctx);
            if (more.kind == VictimPop::Kind::Released) {
                released += more.released_bytes;
                covered += more.released_bytes;
                continue;
            }
            if (more.kind == VictimPop::Kind::None || !more.victim) {
                // This ctx is a copy, but its scan shares state with the caller's, so the mark
                // reaches the next step. The victims gathered so far are still dropped below.
                ctx.scan.end();
                break;
            }
            covered += more.victim->bytes;
            victims.push_back(std::move(*more.victim));
        }
        auto freed = co_await hooks->drop_victims(std::move(victims), deadline);
        co_return ActionOutcome::freed(freed + released);
    } catch (const Error& e) {
        co_return ActionOutcome::failed(e);
    }
}

runtime::Task<ActionOutcome> DemoteToSharedFsAction::run(std::shared_ptr<ReclaimHooks> hooks,
                                                         runtime::RequestDeadline deadline,
                                                         ReclaimCtx ctx) const {
    try {
        // Both skip checks come before the pop, so a skipped action has no victim to give back.
        // Skipped also differs from no progress in run_step: it leaves the shortfall in place for
        // the next action.
        if (!ctx.allow_shared_fs) co_return ActionOutcome::skipped();
        auto target = hooks->shared_fs();
        if (!target) co_return ActionOutcome::skipped();
        auto pop = co_await hooks->pop_local_published_victim(ctx);
        if (pop.kind == VictimPop::Kind::Released) co_return ActionOutcome::freed(pop.released_bytes);
        if (pop.kind == VictimPop::Kind::None || !pop.victim) co_return ActionOutcome::no_progress();
        LocalVictim victim = std::move(*pop.victim);
        // The victim is passed as a copy because it is needed again for reattaching when the
        // target does not take it.
        auto outcome = co_await hooks->demote_victim_to(victim, target, model::Tier::SharedFs, std::nullopt, deadline);
        if (outcome.demoted) co_return ActionOutcome::freed(outcome.freed_bytes);
        // The victim was taken out of the local order by the pop, so it has to return there when
        // it was not demoted.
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
        // The order of peers depends on the victim's key, so it can only be asked for after the
        // pop. Should the list be empty by now, the loop does nothing and the victim is
        // reattached.
        auto peers = hooks->remote_dram_peers_for_key(victim.key);
        // A peer that does not take the victim leads on to the next one, and the first that does
        // ends the action. A thrown Error ends it as Failed without trying further peers.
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
    // The order of the response is kept and repeated entries give repeated actions. An empty
    // response gives an empty list, whose step is exhausted at once.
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
    // Only the first action that is not skipped sees the shortfall: an action after one that
    // made no progress pops where a step of one victim at a time would have been.
    bool first = true;
    for (const auto& action : actions) {
        // Each action gets its own copy, as the shortfall may be changed and the copy is moved
        // into run; the scan inside stays shared.
        auto action_ctx = ctx;
        // With a shortfall of 100, a skipped remote demotion followed by a shared-filesystem
        // demotion without progress, the drop gets 0 and takes one victim. Had both been skipped,
        // it would get 100.
        if (!first) action_ctx.shortfall = 0;
        // Each action runs to its end even when the put is cancelled meanwhile: cut short
        // between its pops and its drop (or its demotion, or a victim's return to the recency
        // order), the victims it popped would stay taken for good. Its waits are bounded by
        // the put's deadline.
        auto running = runtime::run_to_end(action->run(hooks, deadline, std::move(action_ctx)));
        auto outcome = co_await std::move(running);
        switch (outcome.kind) {
            case ActionOutcome::Kind::Freed:
                KESTRUM_LOG_DEBUG(kTarget, "reclaim step progressed", log::field("action", action->label()),
                                  log::field("freed", outcome.freed_bytes));
                // Freed ends the step even with 0 bytes: the optional then holds 0, which is not
                // the same as exhausted.
                co_return ReclaimStep{outcome.freed_bytes};
            case ActionOutcome::Kind::Failed:
                throw *outcome.error;
            case ActionOutcome::Kind::NoProgress:
                first = false;
                break;
            case ActionOutcome::Kind::Skipped:
                break;
        }
    }
    co_return ReclaimStep{std::nullopt};
}
}  // namespace

runtime::Task<ReclaimStep> Reclaimer::step(std::shared_ptr<ReclaimHooks> hooks, runtime::RequestDeadline deadline,
                                           ReclaimCtx ctx) const {
    // This is a plain function and not a coroutine, so actions_ is copied during the call itself
    // and not when the task is awaited later. Making it a coroutine would read the member through
    // a Reclaimer that may be gone.
    return run_step(actions_, std::move(hooks), std::move(deadline), std::move(ctx));
}

}  // namespace kestrum::tier
