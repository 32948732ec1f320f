/*
 * Checks how keys are admitted to local DRAM: a hash gives a key a fixed draw, a small sketch
 * estimates how often it is used, and DefaultPlacementPolicy combines both. Under memory pressure
 * a new write stays local if its draw lies below a limit that falls as the arena fills, or if the
 * key is on the ghost list. A separate duel weighs a candidate's frequency and size against a
 * victim's. Many tests pass in their own AdmissionController and keep a handle to it, so they can
 * read the state that the policy changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrum/log/log.hpp"
#include "kestrum/tier/fnv.hpp"
#include "kestrum/tier/policy.hpp"
#include "kestrum/tier/tiny_lfu.hpp"

namespace kestrum::tier {
namespace {

using PA = PressureAction;
using TC = TierClass;

// The first key "key-<i>" whose admission draw satisfies `pred`.
template <class Pred>
std::string key_with_draw(Pred pred) {
    // The search has no upper bound and ends when a key matches, so a predicate no draw can meet
    // would loop forever. Draws depend on the key alone, so the same key is found on every run.
    for (int i = 0;; ++i) {
        auto k = fmt::format("key-{}", i);
        if (pred(admission_draw(k))) return k;
    }
}

TEST(Fnv1a64, KnownVectors) {
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
    Fnv1a64 h;
    // Feeding the text in pieces must give the same hash as one call, because the state carries
    // over between updates.
    h.update("foo");
    h.update("bar");
    EXPECT_EQ(h.value(), fnv1a_64("foobar"));
    // With no input the hash is its starting value, 14695981039346656037 in decimal. The draw
    // equals that number modulo 10000, which is 6037.
    EXPECT_EQ(admission_draw(""), 6037u);
}

TEST(TinyLfuSketch, SaturatesAtFifteenAndHalvesAfterWindow) {
    TinyLfuSketch s;
    EXPECT_EQ(s.width(), 16384u);
    EXPECT_EQ(s.reset_after(), 8192u);
    EXPECT_EQ(s.estimate("hot"), 0);
    for (int i = 0; i < 15; ++i) s.record("hot");
    EXPECT_EQ(s.estimate("hot"), 15);
    for (int i = 0; i < 5; ++i) s.record("hot");
    // Records beyond 15 no longer raise the counters, but they still count towards the window,
    // hence 20 samples.
    EXPECT_EQ(s.estimate("hot"), 15);
    EXPECT_EQ(s.sample_count(), 20u);
    // Fill the window with other keys: at record 8192 every counter is halved once.
    for (int i = 20; i < 8191; ++i) s.record(fmt::format("other-{}", i));
    // Collisions with the other keys cannot disturb this check, since the counters of this key
    // already stand at their maximum.
    EXPECT_EQ(s.estimate("hot"), 15);
    EXPECT_EQ(s.sample_count(), 8191u);
    // The 20 hot records and 8171 others make 8191 samples, and this one completes the window. The
    // halving rounds down, 15 to 7, and the sample count starts again at 0.
    s.record("last-one");
    EXPECT_EQ(s.sample_count(), 0u);
    EXPECT_EQ(s.estimate("hot"), 7);
}

TEST(TinyLfuSketch, ResetAfterIsAtLeastOne) {
    // A window of 0 is raised to 1, so the sketch ages after every single record.
    TinyLfuSketch s(16384, 0);
    EXPECT_EQ(s.reset_after(), 1u);
    s.record("k");  // 1, then halved to 0 at once
    EXPECT_EQ(s.estimate("k"), 0);
    s.set_reset_after(2);
    s.record("k");
    EXPECT_EQ(s.estimate("k"), 1);
    s.record("k");  // 2, halved to 1
    EXPECT_EQ(s.estimate("k"), 1);
    EXPECT_EQ(s.sample_count(), 0u);
}

TEST(TinyLfuSketch, EstimateIsTheRowMinimum) {
    // A narrow sketch makes collisions certain in some rows; the estimate of a key never
    // exceeds its own records plus what collides in all four rows.
    TinyLfuSketch s(1, 1000);
    s.record("a");
    s.record("b");
    EXPECT_EQ(s.estimate("a"), 2);  // one counter per row: everything collides
    // A key that was never recorded reads 2 as well. Collisions push an estimate up, so it is an
    // upper guess and not an exact count.
    EXPECT_EQ(s.estimate("never"), 2);
}

struct OrdersCase {
    bool shared_fs;
    bool remote;
    std::vector<PA> pressure;
    std::vector<TC> bypass;
};

TEST(DefaultPlacementPolicy, OrdersByConfiguration) {
    std::vector<OrdersCase> cases = {
        {false, false, {PA::Evict}, {}},
        {true, false, {PA::DemoteToSharedFs, PA::Evict}, {TC::SharedFs}},
        {false, true, {PA::DemoteToRemoteDram, PA::Evict}, {TC::RemoteDram}},
        {true, true, {PA::DemoteToRemoteDram, PA::DemoteToSharedFs, PA::Evict}, {TC::RemoteDram, TC::SharedFs}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("shared_fs={} remote={}", c.shared_fs, c.remote));
        DefaultPlacementPolicy p(1 << 20, 2, c.shared_fs, 0.2);
        if (c.remote) {
            // The policy is moved in and handed back changed, so the result has to be assigned.
            // Remote DRAM goes ahead of the shared filesystem in both orders, and Evict stays
            // last.
            p = DefaultPlacementPolicy::with_remote_dram(std::move(p));
            p = DefaultPlacementPolicy::with_remote_dram(std::move(p));  // twice changes nothing more
        }
        auto pr = p.pressure_response();
        auto by = p.admission_bypass_order();
        EXPECT_EQ(std::vector<PA>(pr.begin(), pr.end()), c.pressure);
        EXPECT_EQ(std::vector<TC>(by.begin(), by.end()), c.bypass);
        ASSERT_EQ(p.placement_order().size(), 1u);
        EXPECT_EQ(p.placement_order()[0], TC::LocalDram);
        EXPECT_EQ(p.local_admission_scan_limit(), 16u);
    }
    EXPECT_EQ(to_string(PA::DemoteToRemoteDram), "DemoteTo(RemoteDram)");
    EXPECT_EQ(to_string(PA::Evict), "Evict");
    EXPECT_EQ(to_string(PA::Fail), "Fail");
    EXPECT_EQ(demote_target(PA::DemoteToSharedFs), TC::SharedFs);
    EXPECT_EQ(demote_target(PA::Evict), std::nullopt);
}

// The parameters come as used, size, capacity, while WriteCandidate takes size before used, so the
// braces below swap the two.
WriteCandidate candidate(std::string_view key, std::uint64_t used, std::uint64_t size, std::uint64_t capacity,
                         bool avail = true, bool allow = true) {
    return WriteCandidate{key, size, used, capacity, avail, allow};
}

TEST(DefaultPlacementPolicy, PressureGateAroundThresholdAndFullFill) {
    auto ctl = std::make_shared<AdmissionController>(100, 2000);
    // The policy is built with capacity 1000 but the cases use a million. The fill is measured
    // against the capacity in the candidate, not the one given here.
    DefaultPlacementPolicy p(1000, 2, true, 0.2, ctl);
    // A draw of 2000 or more is never below the limit, so under pressure this key bypasses local
    // DRAM. Where a case still admits it, another rule must be the reason.
    auto high_draw = key_with_draw([](std::uint32_t d) { return d >= 2000; });
    auto draw_99 = key_with_draw([](std::uint32_t d) { return d == 99; });
    auto draw_100 = key_with_draw([](std::uint32_t d) { return d == 100; });
    auto draw_1999 = key_with_draw([](std::uint32_t d) { return d == 1999; });
    auto draw_2000 = key_with_draw([](std::uint32_t d) { return d == 2000; });

    struct Case {
        std::string key;
        std::uint64_t used, size, capacity;
        bool avail, allow;
        bool bypass;
    };
    const std::uint64_t M = 1'000'000;
    std::vector<Case> cases = {
        // Not allowed, or no shared filesystem: never bypass, even when full.
        {high_draw, M, M, M, true, false, false},
        {high_draw, M, M, M, false, true, false},
        {high_draw, 0, 10, 0, true, true, false},  // no local capacity
        // Exactly 80 % is at the threshold: admitted locally.
        {high_draw, 700'000, 100'000, M, true, true, false},
        // Just above 80 %: the limit is still 2000.
        {draw_2000, 700'000, 100'001, M, true, true, true},
        {draw_1999, 700'000, 100'001, M, true, true, false},
        // Full and beyond: only draws below 100 stay local.
        {draw_99, 900'000, 100'000, M, true, true, false},
        {draw_100, 900'000, 100'000, M, true, true, true},
        {draw_99, 5 * M, 100'000, M, true, true, false},
        {draw_100, 5 * M, 100'000, M, true, true, true},
        // used + size saturates instead of wrapping.
        {draw_100, std::numeric_limits<std::uint64_t>::max(), 10, M, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("key={} draw={} used={} size={} cap={}", c.key, admission_draw(c.key), c.used,
                                 c.size, c.capacity));
        // A true result means the write bypasses local DRAM. A draw equal to the limit bypasses
        // too: at full fill the limit is 100, so draw 99 stays and draw 100 goes.
        EXPECT_EQ(p.admit_new_write(candidate(c.key, c.used, c.size, c.capacity, c.avail, c.allow)), c.bypass);
    }
    // Half way between threshold and full, the limit lies half way between the bounds.
    EXPECT_EQ(ctl->admit_limit_bps(0.9), 1050u);
    EXPECT_EQ(ctl->admit_limit_bps(1.0), 100u);
    // A fill beyond 1.0 is held at the lower bound. Continuing the slope would take the limit
    // below zero.
    EXPECT_EQ(ctl->admit_limit_bps(7.0), 100u);
}

TEST(DefaultPlacementPolicy, MinAboveMaxUsesTheMinimumEverywhere) {
    auto ctl = std::make_shared<AdmissionController>(3000, 500);
    // With the minimum above the maximum there is no slope to follow, and the minimum applies at
    // all four fills.
    for (double fill : {0.81, 0.9, 1.0, 2.0}) EXPECT_EQ(ctl->admit_limit_bps(fill), 3000u) << fill;
    DefaultPlacementPolicy p(1000, 2, true, 0.2, ctl);
    auto below = key_with_draw([](std::uint32_t d) { return d == 2999; });
    auto at = key_with_draw([](std::uint32_t d) { return d == 3000; });
    EXPECT_FALSE(p.admit_new_write(candidate(below, 1000, 0, 1000)));
    EXPECT_TRUE(p.admit_new_write(candidate(at, 1000, 0, 1000)));
}

TEST(DefaultPlacementPolicy, GhostListAdmitsRecentKeysUntilTurnedOver) {
    auto ctl = std::make_shared<AdmissionController>(100, 2000);
    DefaultPlacementPolicy p(1000, 2, true, 0.2, ctl);
    auto key = key_with_draw([](std::uint32_t d) { return d >= 2000; });
    auto full = candidate(key, 1000, 10, 1000);
    // Shows first that this key bypasses on its draw alone, so that the change after
    // record_admission_bypass can be put down to the ghost list.
    ASSERT_TRUE(p.admit_new_write(full));
    p.record_admission_bypass(key);
    EXPECT_FALSE(p.admit_new_write(full));  // ghost: comes back to local DRAM

    // 4000 newer keys, the same key again (keeps its old place), 4191 more: 8192 keys held.
    for (int i = 0; i < 4000; ++i) p.record_local_dram_eviction(fmt::format("g-{}", i));
    // Evictions and bypasses feed the same list. Repeating the key must not renew its place, or
    // the newest entry below would push out g-0 instead.
    p.record_admission_bypass(key);
    for (int i = 4000; i < 8191; ++i) p.record_admission_bypass(fmt::format("g-{}", i));
    EXPECT_EQ(ctl->ghost_len(), 8192u);
    EXPECT_FALSE(p.admit_new_write(full));
    // The list is full at 8192, so one more key drops the oldest. That is the repeated key, while
    // g-0, recorded just after it, stays.
    p.record_admission_bypass("g-last");
    EXPECT_EQ(ctl->ghost_len(), 8192u);
    EXPECT_FALSE(ctl->is_ghost(key));
    EXPECT_TRUE(ctl->is_ghost("g-0"));
    EXPECT_TRUE(p.admit_new_write(full));

    // A ghost capacity of 0 turns the list off: recording a key keeps nothing.
    AdmissionController none(100, 2000, 0);
    none.record_ghost("x");
    EXPECT_FALSE(none.is_ghost("x"));
    EXPECT_EQ(none.ghost_len(), 0u);
}

TEST(DefaultPlacementPolicy, FrequencyDuel) {
    auto ctl = std::make_shared<AdmissionController>(100, 2000);
    DefaultPlacementPolicy p(1 << 30, 2, false, 0.2, ctl);
    // Neither key has been recorded, so both frequencies are 0 and the sizes cannot matter. A tie
    // goes to the candidate.
    EXPECT_TRUE(p.admit_local_candidate("unknown-a", 1, "unknown-b", 1 << 20));
    for (int i = 0; i < 3; ++i) {
        p.record_local_access("cand");
        p.record_local_access("vict");
    }
    // Confirms that no collision has raised either count, because the products worked out below
    // depend on exactly 3 against 3.
    ASSERT_EQ(ctl->estimate("cand"), 3);
    ASSERT_EQ(ctl->estimate("vict"), 3);

    struct Case {
        std::uint64_t cand_size, vict_size;
        bool neutral, admit;
    };
    std::vector<Case> cases = {
        {8192, 4096, false, false},  // same frequency, larger candidate: loses per byte
        {8192, 4096, true, true},    // size-neutral: ties favour the candidate
        {4096, 8192, false, true},
        {4096, 4096, false, true},   // exact tie
        {0, 1, false, true},         // size 0 weighs as 1
        {0, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} vs {} neutral={}", c.cand_size, c.vict_size, c.neutral));
        ctl->set_size_neutral(c.neutral);
        // The candidate wins if its frequency times the victim's size is at least the victim's
        // frequency times its own size. In the first case 3 * 4096 is less than 3 * 8192, so it
        // loses; the size-neutral form compares just 3 with 3.
        EXPECT_EQ(p.admit_local_candidate("cand", c.cand_size, "vict", c.vict_size), c.admit);
    }
    ctl->set_size_neutral(false);
    p.record_local_access("vict");  // 4 against 3
    EXPECT_FALSE(p.admit_local_candidate("cand", 0, "vict", 1));   // 3*1 < 4*1
    EXPECT_TRUE(p.admit_local_candidate("cand", 0, "vict", 2));    // 3*2 >= 4*1
    EXPECT_FALSE(p.admit_local_candidate("cand", 1, "vict", 0));   // victim 0 weighs 1
    // Products beyond 64 bits are exact.
    const auto big = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(p.admit_local_candidate("cand", big / 4, "vict", big / 3));
    // Here 4 * (big / 3) exceeds 64 bits. Wrapped, it would shrink to about a third of big, fall
    // below 3 * (big / 4) and admit the candidate wrongly.
    EXPECT_FALSE(p.admit_local_candidate("cand", big / 3, "vict", big / 4));
}

TEST(DefaultPlacementPolicy, AgingWindowFromBlockSize) {
    struct Case {
        std::uint64_t capacity, block, window;
    };
    const std::uint64_t GiB = 1ULL << 30;
    std::vector<Case> cases = {
        {GiB, 1ULL << 20, 3072},                 // resident estimate floored at 1024
        {64 * GiB, 64ULL << 10, 3145728},        // 1048576 residents x 3
        {GiB, 0, TinyLfuSketch::kDefaultResetAfter},  // 0 changes nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("cap={} block={}", c.capacity, c.block));
        // A new capture for each case keeps the event count below to that case's own
        // recomputation.
        log::Capture cap;
        auto ctl = std::make_shared<AdmissionController>(100, 2000);
        DefaultPlacementPolicy p(c.capacity, 2, false, 0.2, ctl);
        EXPECT_EQ(p.age_multiplier(), 3u);
        p.on_block_size_known(c.block);
        // The window is the estimated number of resident blocks times the age multiplier. For 64
        // GiB in 64 KiB blocks that is 1048576 * 3 = 3145728.
        EXPECT_EQ(ctl->reset_after(), c.window);
        auto evs = cap.with_message("recomputed W-TinyLFU aging window from block size");
        if (c.block == 0) {
            EXPECT_TRUE(evs.empty());
            continue;
        }
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(evs[0].level, log::Level::info);
        EXPECT_EQ(evs[0].target, "kestrum::tier::policy");
        EXPECT_EQ(*evs[0].field("block_size_bytes"), std::to_string(c.block));
        EXPECT_EQ(*evs[0].field("capacity_bytes"), std::to_string(c.capacity));
        EXPECT_EQ(*evs[0].field("resident_estimate"), std::to_string(c.window / 3));
        EXPECT_EQ(*evs[0].field("age_multiplier"), "3");
        EXPECT_EQ(*evs[0].field("reset_after"), std::to_string(c.window));
    }
}

TEST(DefaultPlacementPolicy, SizeClassesSetNeutralityAndUseTheFirstClass) {
    auto ctl = std::make_shared<AdmissionController>(100, 2000);
    DefaultPlacementPolicy p(64ULL << 30, 2, false, 0.2, ctl);
    std::vector<std::uint64_t> two = {64ULL << 10, 1ULL << 20};
    // More than one size class switches the duel to size-neutral. The window follows the first
    // class, 64 KiB; the second would give 65536 * 3 = 196608.
    p.on_block_size_classes_known(two);
    EXPECT_TRUE(ctl->size_neutral());
    EXPECT_EQ(ctl->reset_after(), 3145728u);
    std::vector<std::uint64_t> one = {1ULL << 20};
    p.on_block_size_classes_known(one);
    EXPECT_FALSE(ctl->size_neutral());
    EXPECT_EQ(ctl->reset_after(), 65536u * 3);
    // An empty list has no first class to compute from, so the window keeps its last value.
    p.on_block_size_classes_known({});
    EXPECT_FALSE(ctl->size_neutral());
    EXPECT_EQ(ctl->reset_after(), 65536u * 3);
}

TEST(DefaultPlacementPolicy, ReplicaBudgetAndAdmission) {
    const auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(DefaultPlacementPolicy(1000, 2, true, 0.0).replica_budget_bytes(), 0u);
    EXPECT_EQ(DefaultPlacementPolicy(1000, 2, true, 1.0).replica_budget_bytes(), 1000u);
    EXPECT_EQ(DefaultPlacementPolicy(1000, 2, true, 0.2).replica_budget_bytes(), 200u);
    EXPECT_EQ(replica_budget(0.999, 1000), 999u);
    EXPECT_EQ(replica_budget(-0.5, 1000), 0u);
    // NaN compares false with everything, so a plain range check could let it through to the
    // integer conversion. It has to end as 0, like a negative fraction.
    EXPECT_EQ(replica_budget(std::nan(""), 1000), 0u);
    // As a double this maximum rounds up to 2^64, which no 64-bit integer can hold. The result
    // must be capped before the conversion.
    EXPECT_EQ(replica_budget(1.0, max), max);
    EXPECT_EQ(replica_budget(1e30, 1000), max);

    // A minimum of 0 reads is raised to 1.
    DefaultPlacementPolicy p(1000, 0, true, 0.2);
    EXPECT_EQ(p.min_reads_to_admit_shared_fs(), 1u);
    DefaultPlacementPolicy q(1000, 5, false, 0.2);
    // The answer depends on the source tier: q was built without the shared filesystem, yet
    // SharedFs is accepted. The read minimum of 5 is reported with refusals too.
    EXPECT_EQ(q.admit_replica_from(TC::SharedFs), (ReplicaAdmission{true, 5}));
    EXPECT_EQ(q.admit_replica_from(TC::LocalDram), (ReplicaAdmission{false, 5}));
    EXPECT_EQ(q.admit_replica_from(TC::RemoteDram), (ReplicaAdmission{false, 5}));
}

TEST(DefaultPlacementPolicy, DefaultSettingsAndDebugForm) {
    // No controller is passed, so these values come from the process settings. The test expects an
    // environment that does not override them.
    DefaultPlacementPolicy p(1000, 2, true, 0.2);
    EXPECT_EQ(p.admission()->min_pressure_admit_bps(), 100u);
    EXPECT_EQ(p.admission()->max_pressure_admit_bps(), 2000u);
    EXPECT_EQ(p.admission()->ghost_capacity(), 8192u);
    EXPECT_EQ(p.admission()->pressure_threshold(), 0.8);
    EXPECT_EQ(p.reset_after_override(), std::nullopt);
    EXPECT_EQ(p.admission()->reset_after(), 8192u);
    auto d = p.debug();
    EXPECT_EQ(d.rfind("DefaultPlacementPolicy { placement_order: [LocalDram], "
                      "pressure_response: [DemoteTo(SharedFs), Evict], admission_bypass_order: [SharedFs], ",
                      0),
              0u)
        << d;
}

}  // namespace
}  // namespace kestrum::tier
