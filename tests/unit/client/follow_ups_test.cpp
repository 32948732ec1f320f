// Bounded follow-up tasks: a limit on how many run at once, coalescing by key, and closing
// aborts what still runs and refuses what comes later.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "fixtures/test_support.hpp"
#include "kestrum/client/follow_ups.hpp"
#include "kestrum/runtime/sync.hpp"

namespace kestrum::client {
namespace {

using kestrum::testing::run;
using kestrum::testing::test_runtime;

// Waits for `gate`, then counts itself done; an abort counts it as aborted instead.
runtime::Task<void> parked(std::shared_ptr<runtime::Event> gate, std::shared_ptr<std::atomic<int>> done,
                           std::shared_ptr<std::atomic<int>> aborted) {
    try {
        co_await gate->wait();
        ++*done;
    } catch (...) {
        ++*aborted;
        throw;
    }
}

struct Probe {
    std::shared_ptr<runtime::Event> gate = std::make_shared<runtime::Event>();
    std::shared_ptr<std::atomic<int>> done = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<int>> aborted = std::make_shared<std::atomic<int>>(0);
    runtime::Task<void> task() { return parked(gate, done, aborted); }
};

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

TEST(FollowUpTasks, LimitAndCoalescingBoundWhatRuns) {
    FollowUpTasks tasks(2);
    Probe probe;
    auto ex = test_runtime().executor();
    EXPECT_TRUE(tasks.spawn(ex, "touch", "a", probe.task()));
    // The same key again while the first runs: coalesced into it.
    EXPECT_FALSE(tasks.spawn(ex, "touch", "a", probe.task()));
    EXPECT_TRUE(tasks.spawn(ex, "access", "", probe.task()));
    // Full: dropped.
    EXPECT_FALSE(tasks.spawn(ex, "access", "", probe.task()));
    EXPECT_EQ(tasks.running(), 2u);

    probe.gate->set();
    ASSERT_TRUE(eventually([&] { return tasks.running() == 0; }));
    EXPECT_EQ(probe.done->load(), 2);
    // Room again, and the key is free again.
    EXPECT_TRUE(tasks.spawn(ex, "touch", "a", probe.task()));
    ASSERT_TRUE(eventually([&] { return tasks.running() == 0; }));
    EXPECT_EQ(probe.done->load(), 3);
}

TEST(FollowUpTasks, CloseAbortsRunningTasksAndRefusesNewOnes) {
    Probe probe;
    auto ex = test_runtime().executor();
    {
        FollowUpTasks tasks;
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(tasks.spawn(ex, "access", "", probe.task()));
        tasks.close();
        EXPECT_FALSE(tasks.spawn(ex, "access", "", probe.task()));
        ASSERT_TRUE(eventually([&] { return tasks.running() == 0; }));
    }
    EXPECT_EQ(probe.aborted->load(), 5);
    EXPECT_EQ(probe.done->load(), 0);

    // Destroying the set closes it too.
    Probe second;
    {
        FollowUpTasks tasks;
        EXPECT_TRUE(tasks.spawn(ex, "touch", "", second.task()));
    }
    ASSERT_TRUE(eventually([&] { return second.aborted->load() == 1; }));
}

runtime::Task<std::size_t> drain_of(const FollowUpTasks* tasks, std::chrono::milliseconds bound) {
    co_return co_await tasks->drain(bound);
}

// A drain refuses new tasks at once, waits for those that end within its bound, aborts the
// rest; reopening accepts tasks again.
TEST(FollowUpTasks, DrainWaitsForTasksWithinItsBoundThenAbortsTheRest) {
    auto ex = test_runtime().executor();
    FollowUpTasks tasks;
    Probe quick;
    Probe stuck;
    EXPECT_TRUE(tasks.spawn(ex, "publication", "", quick.task()));
    EXPECT_TRUE(tasks.spawn(ex, "publication", "", stuck.task()));
    std::thread opener([&] {
        // The quick one ends once the drain refuses new tasks (a probe that gets in before
        // that ends at once).
        ASSERT_TRUE(eventually([&] {
            Probe probe;
            probe.gate->set();
            return !tasks.spawn(ex, "publication", "", probe.task());
        }));
        quick.gate->set();
    });
    EXPECT_EQ(run(drain_of(&tasks, std::chrono::milliseconds(10000))), 1u);
    opener.join();
    EXPECT_EQ(quick.done->load(), 1);
    EXPECT_EQ(stuck.aborted->load(), 1);
    EXPECT_EQ(tasks.running(), 0u);

    tasks.reopen();
    Probe later;
    EXPECT_TRUE(tasks.spawn(ex, "publication", "", later.task()));
    later.gate->set();
    ASSERT_TRUE(eventually([&] { return tasks.running() == 0; }));
    EXPECT_EQ(later.done->load(), 1);
    // Nothing running: a drain ends at once.
    EXPECT_EQ(run(drain_of(&tasks, std::chrono::milliseconds(0))), 0u);
}

}  // namespace
}  // namespace kestrum::client
