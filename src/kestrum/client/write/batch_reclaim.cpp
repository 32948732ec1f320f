#include "kestrum/client/write/batch_reclaim.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <boost/asio/this_coro.hpp>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/write/reclaim.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/pause_seam.hpp"
#include "kestrum/runtime/run_to_end.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::put";

runtime::PauseSeam<BatchReclaimStep>& step_seam() {
    static runtime::PauseSeam<BatchReclaimStep> seam;
    return seam;
}

// Whether the placement walk asks local DRAM before any tier that could take the object: a
// shared filesystem ahead of it would be asked first. The batch has no cache nodes to ask.
bool local_dram_first(const KestrumClient& client) {
    for (const auto tier_class : client.policy()->placement_order()) {
        if (tier_class == tier::TierClass::LocalDram) return true;
        if (tier_class == tier::TierClass::SharedFs && client.tiers().shared_fs()) return false;
    }
    return false;
}

// One item's victims, popped as its own reclaim steps would pop them and added to `popped`
// (the batch's, in item order) one by one: until the slots freed so far (`freeing` arena bytes,
// its own victims' added) leave room for it after the earlier items' (`claimed`). Not covered
// when its duel found no further victim before that.
struct ItemVictims {
    std::uint64_t freeing = 0;
    bool covered = true;
};

// One pop for the batch: a victim it found goes into `popped_so_far` within the pop's own run,
// so that whatever ends the plan afterwards finds it there and puts it back. Its arena bytes;
// none when the pop found no victim, 0 when it only released room itself.
runtime::Task<std::optional<std::uint64_t>> pop_into(std::shared_ptr<ClientReclaimHooks> hooks, tier::ReclaimCtx ctx,
                                                     std::shared_ptr<std::vector<tier::LocalVictim>> popped_so_far) {
    auto pop = hooks->pop_local_published_victim(std::move(ctx));
    auto popped = co_await std::move(pop);
    if (popped.kind == tier::VictimPop::Kind::Released) co_return std::uint64_t{0};
    if (popped.kind == tier::VictimPop::Kind::None || !popped.victim) co_return std::nullopt;
    const auto bytes = popped.victim->bytes;
    popped_so_far->push_back(std::move(*popped.victim));
    co_return bytes;
}

// Puts every popped victim back at the tail of the recency order, as it was.
runtime::Task<void> put_back(ClientPtr client, std::shared_ptr<std::vector<tier::LocalVictim>> popped) {
    for (const auto& v : *popped) {
        auto back = local_objects::LocalObjectTable::reattach_lru_tail(client->local_table(), v.object_id);
        co_await std::move(back);
    }
}

runtime::Task<ItemVictims> pop_victims_for(ClientPtr client, std::shared_ptr<ClientReclaimHooks> hooks,
                                           std::shared_ptr<std::vector<tier::LocalVictim>> popped_so_far,
                                           tier::ReclaimCtx ctx, std::uint64_t stored_size, std::uint64_t claimed,
                                           std::uint64_t freeing) {
    const auto& dram = client->local_dram();
    ItemVictims out{freeing, true};
    while (dram->shortfall_after(stored_size, claimed, out.freeing) > 0) {
        // A pop runs to its end even when the put is cancelled meanwhile: cut short after it
        // unlinked its victim, the victim would be in nobody's hands.
        auto pop = runtime::run_to_end(pop_into(hooks, ctx, popped_so_far));
        auto bytes = co_await std::move(pop);
        if (!bytes) {
            // As a drop that finds no further victim does, the scan ends: the item's own
            // reclaim, going on from here, pops no more.
            ctx.scan.end();
            out.covered = false;
            break;
        }
        // 0: a copy or an unpublished object the pop released itself, whose room, once really
        // free, shows in the arena's own count.
        out.freeing += *bytes;
    }
    co_return out;
}

}  // namespace

// An item whose victims the shared reclaim popped, with the end of its share of the victims.
struct BatchReclaim::Planned {
    std::size_t index = 0;
    std::uint64_t object_id = 0;
    std::uint64_t stored_size = 0;
    std::size_t victims_end = 0;
};

// What one settlement frees and reserves, and its signals.
struct BatchReclaim::Settlement {
    std::size_t first = 0;  // the item whose reclaim began it
    std::string first_key;
    std::vector<Planned> planned;
    std::vector<tier::LocalVictim> victims;  // in item order, as Planned::victims_end divides them
    std::vector<bool> removed;               // per victim: its record no longer names it
    std::vector<std::optional<Error>> failures;  // per planned item: a removal among its victims failed
    std::shared_ptr<ClientReclaimHooks> hooks;
    std::optional<runtime::RequestDeadline> deadline;  // the put's, for the removal of the records
    runtime::Executor ex;
    std::shared_ptr<runtime::Event> first_ready = std::make_shared<runtime::Event>();
    std::shared_ptr<runtime::Event> done = std::make_shared<runtime::Event>();
};

BatchReclaim::BatchReclaim(std::vector<Item> items) : items_(std::move(items)), taken_(items_.size()) {}

std::optional<ReserveOutcome> BatchReclaim::take_outcome(std::size_t index) {
    if (!taken(index)) return std::nullopt;
    std::lock_guard lock(mu_);
    auto& handoff = taken_[index]->handoff;
    if (!handoff.ready) {
        handoff.given_up = true;
        return std::nullopt;
    }
    handoff.slot.hand_over();
    return std::exchange(handoff.outcome, std::nullopt);
}

namespace {

// When a wait on the caller's thread bounded by `deadline` must end: now once the deadline has
// passed (remaining() throws then, and an out-of-time wait simply ends).
std::chrono::steady_clock::time_point wait_until_of(const runtime::RequestDeadline& deadline) {
    const auto now = std::chrono::steady_clock::now();
    try {
        return now + deadline.remaining();
    } catch (const Error&) {
        return now;
    }
}

}  // namespace

bool BatchReclaim::wait_here(std::size_t index, const runtime::RequestDeadline& deadline) const {
    if (!taken(index)) return true;
    std::unique_lock lock(mu_);
    if (taken_[index]->handoff.ready || !settling_) return true;
    // A taker that has caught up with the settlement sleeps until it ends, not until this one
    // item is out: waking it for each item would cost a thread wake-up per item, more than the
    // copy it could start earlier.
    return settlement_ended_.wait_until(lock, wait_until_of(deadline), [&] { return !settling_; });
}

runtime::Task<void> BatchReclaim::settled(std::shared_ptr<BatchReclaim> self) {
    std::shared_ptr<runtime::Event> done;
    {
        std::lock_guard lock(self->mu_);
        if (!self->settling_) co_return;
        done = self->done_;
    }
    co_await done->wait();
}

bool BatchReclaim::wait_settled_here(const runtime::RequestDeadline& deadline) const {
    const auto until = wait_until_of(deadline);
    std::unique_lock lock(mu_);
    return settlement_ended_.wait_until(lock, until, [&] { return !settling_; });
}

BatchReclaim::Handoff& BatchReclaim::handoff_of(const Settlement& settlement, std::size_t p) {
    const auto index = settlement.planned[p].index;
    return index == settlement.first ? first_ : taken_[index]->handoff;
}

void BatchReclaim::hand_out(const Settlement& settlement, std::size_t p, std::optional<ReserveOutcome> outcome,
                            tier::OwnedLocalSlot slot) {
    // A slot nobody will take goes back once the lock is released.
    tier::OwnedLocalSlot unwanted;
    {
        std::lock_guard lock(mu_);
        auto& handoff = handoff_of(settlement, p);
        if (handoff.given_up) {
            unwanted = std::move(slot);
        } else {
            handoff.outcome = std::move(outcome);
            handoff.slot = std::move(slot);
        }
        handoff.ready = true;
    }
    // A taker on a thread outside the runtime waits for the settlement's end (wait_here); the
    // first item's waits on the runtime.
    if (settlement.planned[p].index == settlement.first) settlement.first_ready->set();
}

void BatchReclaim::end(const Settlement& settlement) {
    {
        std::lock_guard lock(mu_);
        for (std::size_t p = 0; p < settlement.planned.size(); ++p) handoff_of(settlement, p).ready = true;
        settling_ = false;
    }
    settlement_ended_.notify_all();
    settlement.first_ready->set();
    settlement.done->set();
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
    // An earlier item's settlement ends first: its victims are out of the recency order, and the
    // items it plans are not planned again.
    auto earlier = settled(self);
    co_await std::move(earlier);
    const auto first = self->current_;
    const auto& dram = client->local_dram();
    auto hooks = std::make_shared<ClientReclaimHooks>(client);
    auto settlement = std::make_shared<Settlement>();
    settlement->first = first;
    settlement->first_key = *ctx.candidate_key;
    settlement->hooks = hooks;
    settlement->deadline = deadline;
    settlement->ex = co_await boost::asio::this_coro::executor;
    auto& planned = settlement->planned;
    // Every victim popped so far, in item order: popped victims are unlinked and marked leaving,
    // so whatever ends the plan early puts them back.
    auto popped = std::make_shared<std::vector<tier::LocalVictim>>();
    std::uint64_t claimed = 0;
    std::uint64_t freeing = 0;

    // Adds an item to the plan with the victims popped for it; false when they do not cover it.
    auto add = [&](std::size_t index, std::uint64_t id, std::uint64_t size, ItemVictims item_victims) {
        freeing = item_victims.freeing;
        claimed += tier::LocalDramBackend::arena_bytes(size);
        planned.push_back({index, id, size, popped->size()});
        return item_victims.covered;
    };
    std::exception_ptr cut;
    try {
        auto pop = pop_victims_for(client, hooks, popped, ctx, stored_size, claimed, freeing);
        bool covered = add(first, object_id, stored_size, co_await std::move(pop));

        // Each later item in turn, with the steps its own turn would take before its reclaim, up
        // to the first that would not reclaim local DRAM by dropping (or whose answer needs Redis).
        for (auto k = first + 1; covered && k < self->items_.size(); ++k) {
            auto pause = step_seam().pass(BatchReclaimStep::PlanItem);
            co_await std::move(pause);
            const auto& item = self->items_[k];
            if (!item.stored_size || *item.stored_size > dram->capacity_total()) break;
            if (!probes || !probes->known_absent(k) || !drops_first(*client, item.allow_shared_fs)) break;
            // A key with an object is not this plan's; nor is one whose object a release is
            // removing: its own turn waits for that release.
            auto lookup = lookup_local_object(client, item.key);
            if (co_await std::move(lookup)) break;
            auto drop_copies = release_cache_only_for_key(client, item.key);
            co_await std::move(drop_copies);
            client->policy()->record_local_access(item.key);
            auto& taken = self->taken_[k].emplace();
            taken.object_id = client->next_object_id();
            if (admits_past_local(*client, item.key, *item.stored_size, item.allow_shared_fs)) break;
            taken.ctx = tier::ReclaimCtx::for_candidate(std::make_shared<const std::string>(item.key),
                                                        *item.stored_size,
                                                        client->policy()->local_admission_scan_limit(),
                                                        item.allow_shared_fs);
            auto more = pop_victims_for(client, hooks, popped, *taken.ctx, *item.stored_size, claimed, freeing);
            covered = add(k, taken.object_id, *item.stored_size, co_await std::move(more));
        }
    } catch (...) {
        cut = std::current_exception();
    }
    if (cut) {
        // The put was cancelled (or a step failed) while it planned: nothing has touched the
        // victims' records yet, so each goes back to the recency order as it is. The
        // cancellation is cleared first, or each wait here would fail at once; it is rethrown.
        // The put-backs run as one step to their end, so that a second abort cannot cut them.
        co_await boost::asio::this_coro::reset_cancellation_state();
        auto back = runtime::run_to_end(put_back(client, popped));
        try {
            co_await std::move(back);
        } catch (...) {
            // Only another abort ends that wait early, once the put-backs are done: the put
            // ends with what cut its plan.
        }
        std::rethrow_exception(cut);
    }
    settlement->victims = std::move(*popped);

    // From here on the settlement task owns the victims: it removes their records, frees them and
    // reserves the items' slots on its own, so a put cancelled meanwhile cannot leave a victim
    // taken. This item's answer is handed out as soon as its slot is reserved, while the later
    // items' victims are still being freed.
    {
        std::lock_guard lock(self->mu_);
        self->first_ = Handoff{};
        self->settling_ = true;
        self->done_ = settlement->done;
    }
    runtime::TaskHandle::spawn_on(settlement->ex, settle(self, client, settlement));
    auto ready = settlement->first_ready->wait();
    co_await std::move(ready);
    std::optional<ReserveOutcome> answer;
    {
        std::lock_guard lock(self->mu_);
        self->first_.slot.hand_over();
        answer = std::exchange(self->first_.outcome, std::nullopt);
    }
    co_return answer;
}

runtime::Task<void> BatchReclaim::settle(std::shared_ptr<BatchReclaim> self, ClientPtr client,
                                         std::shared_ptr<Settlement> settlement) {
    // However the task ends, every item not handed out yet is, without a reservation, and its
    // taker wakes.
    struct End {
        std::shared_ptr<BatchReclaim> self;
        std::shared_ptr<Settlement> settlement;
        ~End() { self->end(*settlement); }
    } end{self, settlement};
    std::optional<Error> failure;
    try {
        auto settling = settle_items(self, client, settlement);
        co_await std::move(settling);
    } catch (...) {
        failure = to_error(std::current_exception());
    }
    if (failure) {
        KESTRUM_LOG_WARN(kTarget, "failed to settle reclaimed local slots", log::field("client_id", client->client_id()),
                         log::field("key", settlement->first_key), log::field("err", *failure));
    }
}

runtime::Task<void> BatchReclaim::settle_items(std::shared_ptr<BatchReclaim> self, ClientPtr client,
                                               std::shared_ptr<Settlement> settlement) {
    auto& s = *settlement;

    // One pipeline for every victim's record; an item whose victim kept its record fails as its
    // own reclaim step would have (the victim is back in the recency order, its slot held).
    s.removed.assign(s.victims.size(), true);
    s.failures.resize(s.planned.size());
    if (!s.victims.empty()) {
        std::vector<std::pair<std::string, std::uint64_t>> records;
        records.reserve(s.victims.size());
        for (const auto& v : s.victims) records.emplace_back(v.key, v.object_id);
        auto pause = step_seam().pass(BatchReclaimStep::RemoveRecords);
        co_await std::move(pause);
        auto remove = s.hooks->remove_victim_records(std::move(records), *s.deadline);
        auto kept = co_await std::move(remove);
        std::size_t p = 0;
        for (std::size_t v = 0; v < kept.size(); ++v) {
            while (v >= s.planned[p].victims_end) ++p;
            if (!kept[v]) continue;
            s.removed[v] = false;
            if (!s.failures[p]) s.failures[p] = std::move(*kept[v]);
        }
    }

    // From here on the removed victims' entries are marked removing and a put of one's key waits
    // for them: whatever cuts the rest short, they are freed and forgotten below.
    std::vector<std::optional<tier::ReleaseOutcome>> freed(s.victims.size());
    std::vector<bool> tried(s.victims.size(), false);
    std::exception_ptr cut;
    try {
        auto hand_out = hand_out_items(self, client, settlement, &freed, &tried);
        co_await std::move(hand_out);
        if (std::find(s.removed.begin(), s.removed.end(), true) != s.removed.end()) {
            auto pause = step_seam().pass(BatchReclaimStep::ForgetVictims);
            co_await std::move(pause);
        }
    } catch (...) {
        cut = std::current_exception();
    }
    if (cut) co_await boost::asio::this_coro::reset_cancellation_state();

    // Then the freed victims' entries and cached records, together. A victim whose slot a cut
    // left unfreed is freed now; one whose free was under way when it came counts as refused
    // (its entry stays, its key no longer finds it).
    std::vector<tier::LocalVictim> released;
    std::vector<std::optional<tier::ReleaseOutcome>> outcomes;
    std::vector<tier::LocalVictim> unfreed;
    for (std::size_t v = 0; v < s.victims.size(); ++v) {
        if (!s.removed[v]) continue;
        if (!tried[v]) unfreed.push_back(s.victims[v]);
        released.push_back(std::move(s.victims[v]));
        outcomes.push_back(freed[v]);
    }
    if (!unfreed.empty()) {
        auto free = free_victim_slots(client, std::move(unfreed));
        auto late = co_await std::move(free);
        for (std::size_t v = 0, j = 0, r = 0; v < tried.size(); ++v) {
            if (!s.removed[v]) continue;
            if (!tried[v]) outcomes[r] = late[j++];
            ++r;
        }
    }
    if (!released.empty()) {
        auto forget = forget_evicted(client, std::move(released), std::move(outcomes));
        co_await std::move(forget);
    }
    if (cut) std::rethrow_exception(cut);
}

runtime::Task<void> BatchReclaim::hand_out_items(std::shared_ptr<BatchReclaim> self, ClientPtr client,
                                                 std::shared_ptr<Settlement> settlement,
                                                 std::vector<std::optional<tier::ReleaseOutcome>>* freed,
                                                 std::vector<bool>* tried) {
    auto& s = *settlement;
    const auto& dram = client->local_dram();
    std::size_t begin = 0;
    for (std::size_t p = 0; p < s.planned.size(); ++p) {
        const auto& item = s.planned[p];
        // The item's victims whose records are gone, each freed after its record.
        std::vector<tier::LocalVictim> mine;
        std::vector<std::size_t> at;
        for (auto v = begin; v < item.victims_end; ++v) {
            if (!s.removed[v]) continue;
            mine.push_back(s.victims[v]);
            at.push_back(v);
        }
        begin = item.victims_end;
        if (!mine.empty()) {
            for (const auto v : at) (*tried)[v] = true;
            auto free = free_victim_slots(client, std::move(mine));
            auto outcomes = co_await std::move(free);
            for (std::size_t j = 0; j < at.size(); ++j) (*freed)[at[j]] = outcomes[j];
        }

        std::optional<ReserveOutcome> outcome;
        if (s.failures[p]) {
            outcome = ReserveOutcome{*s.failures[p]};
        } else {
            const auto& key = item.index == s.first ? s.first_key : self->items_[item.index].key;
            auto reserve = result_of(dram->reserve(tier::ReserveRequest{key, item.object_id, item.stored_size, 1}));
            auto slot = co_await std::move(reserve);
            if (!slot) {
                outcome = ReserveOutcome{slot.error()};
            } else if (*slot) {
                outcome = ReserveOutcome{reserved_local_dram(*client, std::move(**slot))};
            }
        }
        // The slot is the shared reclaim's until the item takes it.
        tier::OwnedLocalSlot guard;
        if (outcome && outcome->reserved()) {
            guard = tier::OwnedLocalSlot(dram, std::get<ReservedPlacement>(outcome->value).slot, item.object_id, s.ex);
        }
        self->hand_out(s, p, std::move(outcome), std::move(guard));
    }
}

void set_batch_reclaim_pause(std::function<runtime::Task<void>(BatchReclaimStep)> pause) {
    step_seam().set(std::move(pause));
}

}  // namespace kestrum::client
