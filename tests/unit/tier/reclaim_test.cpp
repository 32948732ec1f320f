/*
 * Drives single reclaim steps against scripted hooks and compares the freed bytes, the order of
 * hook calls and, in some tests, the log event. A test fills a ScriptedHooks with victims, peers
 * and answers, builds a Reclaimer from a list of pressure actions and executes one step through
 * run(). The hooks are held by shared pointer, so the test can still read the recorded calls and
 * the remaining victims once the step has ended. Calls are compared as formatted strings, so their
 * wording matters as much as their order. The last test covers the rejection set that copies of an
 * AdmissionScan share.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "fixtures/test_support.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/tier/reclaim.hpp"
#include "unit/tier/fake_backends.hpp"

namespace kestrum::tier {
namespace {

using kestrum::testing::run;
using testing::FakePeer;
using testing::FakeSharedFs;

// How a scripted demotion target answers.
struct Refuse {};
struct Accept {
    // Handed back by the demotion as the bytes it freed, so it becomes the result of the whole
    // step.
    std::uint64_t bytes;
};
struct Fail {
    // Thrown as the text of an Error, which lets a test recognise its own failure when it comes
    // out of the step.
    std::string message;
};
using Answer = std::variant<Refuse, Accept, Fail>;

// ReclaimHooks over a plain list of local objects, with scripted targets. Records every call.
class ScriptedHooks final : public ReclaimHooks {
public:
    // Null unless a test sets it, which stands for having no shared filesystem. Targets are also
    // compared with this pointer to tell the shared filesystem from a peer.
    std::shared_ptr<FakeSharedFs> fs;
    std::vector<std::shared_ptr<RemoteDramBackend>> peers;  // already in the order for every key
    std::deque<LocalVictim> local;                          // oldest first
    std::deque<std::uint64_t> released_by_pop;              // pops that free bytes themselves first
    std::map<std::string, Answer> answers;                  // by target: peer id or "shared-fs"
    std::optional<std::string> drop_error;
    // Mutable because the const method remote_dram_peers_for_key records its call too.
    mutable std::vector<std::string> calls;
    // Holds the timeout given to the latest demotion or drop, and stays empty if neither has run.
    std::optional<std::uint64_t> seen_deadline_ms;

    std::shared_ptr<shared_fs::SharedFsBackend> shared_fs() const override { return fs; }
    // Neither this getter nor shared_fs() is recorded, so a step may consult them without changing
    // the expected call lists.
    std::vector<std::shared_ptr<RemoteDramBackend>> remote_dram_peers() const override { return peers; }
    std::vector<std::shared_ptr<RemoteDramBackend>> remote_dram_peers_for_key(std::string_view key) const override {
        calls.push_back(fmt::format("order {}", key));
        return peers;
    }
    // Answers from released_by_pop first, then from the front of local, and with none when both
    // are empty. With one release of 333 and one victim queued, the first pop reports 333 and
    // leaves the victim where it is.
    runtime::Task<VictimPop> pop_local_published_victim(ReclaimCtx ctx) override {
        // The key is dereferenced without a check, so the context must carry a candidate, as the
        // one made by ctx() does.
        calls.push_back(fmt::format("pop for {}", *ctx.candidate_key));
        if (!released_by_pop.empty()) {
            auto n = released_by_pop.front();
            released_by_pop.pop_front();
            co_return VictimPop::released(n);
        }
        if (local.empty()) co_return VictimPop::none();
        auto v = std::move(local.front());
        local.pop_front();
        co_return VictimPop::of(std::move(v));
    }
    runtime::Task<void> reattach_victim_at_tail(LocalVictim victim) override {
        calls.push_back(fmt::format("reattach {}", victim.key));
        // Pops take from the front, so a victim put back here is the last to be chosen again:
        // after popping "a" from {a, b} and reattaching it, the queue is {b, a}.
        local.push_back(std::move(victim));
        co_return;
    }
    runtime::Task<DemoteOutcome> demote_victim_to(LocalVictim victim, std::shared_ptr<TierBackend> target,
                                                  model::Tier tier, std::optional<std::string> holder,
                                                  runtime::RequestDeadline deadline) override {
        seen_deadline_ms = deadline.timeout_ms();
        // The cast is unchecked, so a target other than fs has to be a RemoteDramBackend.
        std::string name = target == fs ? "shared-fs" : std::static_pointer_cast<RemoteDramBackend>(target)->peer_id();
        calls.push_back(fmt::format("demote {} to {} tier={} holder={}", victim.key, name, tier, holder.value_or("-")));
        // A target without an entry refuses, so tests need to list only those that accept or fail.
        auto it = answers.find(name);
        Answer a = it == answers.end() ? Answer{Refuse{}} : it->second;
        // The attempt is recorded before this throw, so a failed demotion still appears in calls.
        if (auto* f = std::get_if<Fail>(&a)) throw Error(f->message);
        if (auto* ok = std::get_if<Accept>(&a)) co_return DemoteOutcome::demoted_with(ok->bytes);
        co_return DemoteOutcome::not_demoted();
    }
    runtime::Task<std::uint64_t> drop_victim(LocalVictim victim, runtime::RequestDeadline deadline) override {
        seen_deadline_ms = deadline.timeout_ms();
        calls.push_back(fmt::format("drop {}", victim.key));
        if (drop_error) throw Error(*drop_error);
        // A fixed amount whatever the victim is; tests that end in an eviction expect exactly this
        // number.
        co_return 4096;
    }
};

LocalVictim victim(std::string key, std::uint64_t id) { return LocalVictim{std::move(key), id, {}}; }

ReclaimCtx ctx(bool allow_shared_fs) {
    // The 16 is the limit of the rejection scan, which the AdmissionScan test reads back through
    // scan.limit(). The key "cand" is what shows up in the "pop for cand" entries.
    return ReclaimCtx::for_candidate(std::make_shared<const std::string>("cand"), 4096, 16, allow_shared_fs);
}

std::shared_ptr<RemoteDramBackend> remote(std::string id) { return std::make_shared<FakePeer>(std::move(id), 1 << 20, 1 << 20); }

// The order matters: a step tries the actions in sequence and moves to the next only when the
// current one has freed nothing.
const std::vector<PressureAction> kAll = {PressureAction::DemoteToRemoteDram, PressureAction::DemoteToSharedFs,
                                          PressureAction::Evict};

TEST(Reclaimer, BuiltFromThePressureResponse) {
    std::vector<PressureAction> response = {PressureAction::DemoteToLocalDram, PressureAction::DemoteToRemoteDram,
                                            PressureAction::Fail, PressureAction::DemoteToSharedFs,
                                            PressureAction::Evict};
    // DemoteToLocalDram and Fail produce no action here, so five entries give three actions, which
    // keep their relative order.
    auto r = Reclaimer::from_pressure_response(response);
    std::vector<std::string> labels, names;
    for (const auto& a : r.actions()) {
        labels.emplace_back(a->label());
        names.emplace_back(a->debug());
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"demote_remote_dram", "demote_shared_fs", "evict"}));
    EXPECT_EQ(names,
              (std::vector<std::string>{"DemoteToRemoteDramAction", "DemoteToSharedFsAction", "DropLocalAction"}));
}

TEST(Reclaimer, NoPeersAndNoSharedFsDropsALocalObject) {
    log::Capture cap;
    // This exact number must arrive in drop_victim, where it is compared as seen_deadline_ms.
    auto deadline = runtime::RequestDeadline::from_timeout_ms(61'234);
    auto reclaimer = Reclaimer::from_pressure_response(kAll);
    for (bool fs_configured : {false, true}) {
        SCOPED_TRACE(fs_configured);
        // The capture outlives one pass of the loop. Without clearing it, the second pass would
        // find two progress events and the size check would fail.
        cap.clear();
        auto hooks = std::make_shared<ScriptedHooks>();
        if (fs_configured) hooks->fs = std::make_shared<FakeSharedFs>();  // but the put does not allow it
        hooks->local = {victim("old", 1), victim("newer", 2)};
        auto step = run(reclaimer.step(hooks, deadline, ctx(false)));
        // Has to be fatal, since the next line dereferences freed_bytes.
        ASSERT_FALSE(step.exhausted());
        EXPECT_EQ(*step.freed_bytes, 4096u);
        // There is a single pop because a demotion action with no usable target gives up before
        // taking a victim. Only the eviction pops, and it gets "old" from the front of the queue.
        EXPECT_EQ(hooks->calls, (std::vector<std::string>{"pop for cand", "drop old"}));
        EXPECT_EQ(hooks->seen_deadline_ms, 61'234u);
        auto evs = cap.with_message("reclaim step progressed");
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(evs[0].level, log::Level::debug);
        EXPECT_EQ(evs[0].target, "kestrum::tier::reclaim");
        EXPECT_EQ(*evs[0].field("action"), "evict");
        EXPECT_EQ(*evs[0].field("freed"), "4096");
    }
}

TEST(Reclaimer, NothingPublishedIsExhausted) {
    auto deadline = runtime::RequestDeadline::from_timeout_ms(60'000);
    auto hooks = std::make_shared<ScriptedHooks>();
    hooks->fs = std::make_shared<FakeSharedFs>();
    hooks->peers = {remote("p1")};
    auto step = run(Reclaimer::from_pressure_response(kAll).step(hooks, deadline, ctx(true)));
    EXPECT_TRUE(step.exhausted());
    // Each of the three actions has a target here and therefore pops once. An empty pop passes
    // control to the next action, and when the last one also finds nothing the step is exhausted.
    // No "order" call appears, as peers are ordered only for a victim in hand.
    EXPECT_EQ(hooks->calls, (std::vector<std::string>{"pop for cand", "pop for cand", "pop for cand"}));
}

TEST(Reclaimer, SecondPeerAcceptsTheVictim) {
    log::Capture cap;
    auto deadline = runtime::RequestDeadline::from_timeout_ms(60'000);
    auto hooks = std::make_shared<ScriptedHooks>();
    hooks->peers = {remote("p1"), remote("p2"), remote("p3")};
    hooks->answers = {{"p1", Refuse{}}, {"p2", Accept{8192}}};
    hooks->local = {victim("old", 1)};
    auto step = run(Reclaimer::from_pressure_response(kAll).step(hooks, deadline, ctx(true)));
    // Comparing the optional directly also fails if it is empty, so no separate check for
    // exhaustion is needed.
    EXPECT_EQ(step.freed_bytes, 8192u);
    // Peers are ordered by the victim's key, "old", and not by the candidate's. The search stops
    // at the first acceptance: p2 takes the object, so p3 is never asked and nothing is
    // reattached.
    EXPECT_EQ(hooks->calls, (std::vector<std::string>{"pop for cand", "order old",
                                                     "demote old to p1 tier=Dram holder=p1",
                                                     "demote old to p2 tier=Dram holder=p2"}));
    auto evs = cap.with_message("reclaim step progressed");
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(*evs[0].field("action"), "demote_remote_dram");
    EXPECT_EQ(*evs[0].field("freed"), "8192");
}

TEST(Reclaimer, VictimRefusedEverywhereIsReattachedAndTheNextActionRuns) {
    auto deadline = runtime::RequestDeadline::from_timeout_ms(60'000);
    auto hooks = std::make_shared<ScriptedHooks>();
    hooks->fs = std::make_shared<FakeSharedFs>();
    hooks->peers = {remote("p1"), remote("p2")};
    // Both peers refuse by default because they have no entry.
    hooks->answers = {{"shared-fs", Accept{100}}};
    hooks->local = {victim("a", 1), victim("b", 2)};
    auto step = run(Reclaimer::from_pressure_response(kAll).step(hooks, deadline, ctx(true)));
    EXPECT_EQ(step.freed_bytes, 100u);
    // The reattach must come before the second pop. It puts "a" behind "b", so the shared
    // filesystem action is offered "b" and not the object that the peers have just refused.
    EXPECT_EQ(hooks->calls,
              (std::vector<std::string>{"pop for cand", "order a", "demote a to p1 tier=Dram holder=p1",
                                        "demote a to p2 tier=Dram holder=p2", "reattach a", "pop for cand",
                                        "demote b to shared-fs tier=SharedFs holder=-"}));
    // "a" is back at the most recent end; "b" went to the shared filesystem (the hook owns it now).
    ASSERT_EQ(hooks->local.size(), 1u);
    EXPECT_EQ(hooks->local.front().key, "a");
}

TEST(Reclaimer, SharedFsRefusalReattachesAndEvictionFollows) {
    auto deadline = runtime::RequestDeadline::from_timeout_ms(60'000);
    auto hooks = std::make_shared<ScriptedHooks>();
    hooks->fs = std::make_shared<FakeSharedFs>();
    // With a single victim, the reattach decides the outcome: eviction can pop "a" only because
    // the refused demotion has put it back. With no peers set, the remote action makes no call.
    hooks->local = {victim("a", 1)};
    auto step = run(Reclaimer::from_pressure_response(kAll).step(hooks, deadline, ctx(true)));
    EXPECT_EQ(step.freed_bytes, 4096u);
    EXPECT_EQ(hooks->calls, (std::vector<std::string>{"pop for cand", "demote a to shared-fs tier=SharedFs holder=-",
                                                     "reattach a", "pop for cand", "drop a"}));
}

TEST(Reclaimer, BytesReleasedByThePopCountAsProgress) {
    auto deadline = runtime::RequestDeadline::from_timeout_ms(60'000);
    struct Case {
        PressureAction action;
        std::string label;
    };
    for (const auto& c : std::vector<Case>{{PressureAction::DemoteToRemoteDram, "demote_remote_dram"},
                                           {PressureAction::DemoteToSharedFs, "demote_shared_fs"},
                                           {PressureAction::Evict, "evict"}}) {
        SCOPED_TRACE(c.label);
        // Created anew for each case, so the count of one event covers this case alone.
        log::Capture cap;
        auto hooks = std::make_shared<ScriptedHooks>();
        hooks->fs = std::make_shared<FakeSharedFs>();
        hooks->peers = {remote("p1")};
        hooks->released_by_pop = {333};
        hooks->local = {victim("a", 1)};
        std::vector<PressureAction> one = {c.action};
        auto step = run(Reclaimer::from_pressure_response(one).step(hooks, deadline, ctx(true)));
        EXPECT_EQ(step.freed_bytes, 333u);
        // The release ends the step by itself: no peer order, demotion or drop follows, and "a"
        // stays queued even though a target is available.
        EXPECT_EQ(hooks->calls, (std::vector<std::string>{"pop for cand"}));
        EXPECT_EQ(hooks->local.size(), 1u);
        auto evs = cap.with_message("reclaim step progressed");
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(*evs[0].field("action"), c.label);
    }
}

TEST(Reclaimer, HookErrorsEndTheStep) {
    auto deadline = runtime::RequestDeadline::from_timeout_ms(60'000);
    {
        auto hooks = std::make_shared<ScriptedHooks>();
        hooks->peers = {remote("p1"), remote("p2")};
        hooks->answers = {{"p1", Fail{"peer p1 broke"}}, {"p2", Accept{1}}};
        hooks->local = {victim("a", 1)};
        // Caught by hand so that the text can be compared, which shows that the hook's own error
        // arrives unchanged.
        try {
            run(Reclaimer::from_pressure_response(kAll).step(hooks, deadline, ctx(true)));
            FAIL() << "should fail";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "peer p1 broke");
        }
        // The second peer is not tried and no later action runs.
        EXPECT_EQ(hooks->calls, (std::vector<std::string>{"pop for cand", "order a",
                                                         "demote a to p1 tier=Dram holder=p1"}));
    }
    {
        auto hooks = std::make_shared<ScriptedHooks>();
        // With no peers and no shared filesystem, the step goes straight to eviction, so this
        // error comes from the drop.
        hooks->drop_error = "redis down";
        hooks->local = {victim("a", 1)};
        EXPECT_THROW(run(Reclaimer::from_pressure_response(kAll).step(hooks, deadline, ctx(true))), Error);
    }
}

// The reclaimer, the deadline and the context are temporaries gone before the step runs.
runtime::Task<ReclaimStep> step_on_temporaries(std::shared_ptr<ScriptedHooks> hooks) {
    auto step = Reclaimer::from_pressure_response(kAll).step(hooks, runtime::RequestDeadline::from_timeout_ms(60'000),
                                                               ctx(true));
    // The temporaries died at the end of the previous statement, so the task must itself keep
    // whatever it needs of the actions, the deadline and the context. References to them would
    // dangle by now.
    co_return co_await std::move(step);
}

TEST(Reclaimer, AStepOutlivesTheReclaimerAndArgumentsItWasMadeWith) {
    auto hooks = std::make_shared<ScriptedHooks>();
    hooks->fs = std::make_shared<FakeSharedFs>();
    hooks->answers = {{"shared-fs", Accept{512}}};
    hooks->local = {victim("a", 1)};
    auto step = run(step_on_temporaries(hooks));
    EXPECT_EQ(step.freed_bytes, 512u);
    EXPECT_EQ(hooks->calls, (std::vector<std::string>{"pop for cand", "demote a to shared-fs tier=SharedFs holder=-"}));
    // The deadline is read inside the demotion, after the original object is gone, and must still
    // hold its value.
    EXPECT_EQ(hooks->seen_deadline_ms, 60'000u);
}

TEST(AdmissionScan, RejectionsUpToTheLimit) {
    auto scan = AdmissionScan::with_limit(16);
    AdmissionScan shared = scan;  // copies share the set
    // True means the scan may go on. Ids 1 to 15 stay below the limit of 16, and the sixteenth
    // distinct id turns the answer to false.
    for (std::uint64_t id = 1; id <= 15; ++id) EXPECT_TRUE(scan.register_rejection(id)) << id;
    EXPECT_TRUE(shared.already_rejected(7));
    EXPECT_FALSE(shared.already_rejected(16));
    EXPECT_FALSE(shared.register_rejection(16));  // the sixteenth distinct rejection
    EXPECT_FALSE(scan.register_rejection(3));     // already recorded

    auto one = AdmissionScan::with_limit(1);
    // The rejection that reaches the limit is still recorded, as the next check shows.
    EXPECT_FALSE(one.register_rejection(42));
    EXPECT_TRUE(one.already_rejected(42));

    auto c = ctx(true);
    ReclaimCtx copy = c;
    // Hooks such as pop_local_published_victim take the context by value, so a rejection noted in
    // a copy has to be visible to the holder of the original.
    EXPECT_TRUE(copy.scan.register_rejection(9));
    EXPECT_TRUE(c.scan.already_rejected(9));
    EXPECT_EQ(copy.candidate_key, c.candidate_key);
    EXPECT_EQ(c.scan.limit(), 16u);
}

}  // namespace
}  // namespace kestrum::tier
