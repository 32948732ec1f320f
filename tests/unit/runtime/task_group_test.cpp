#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fixtures/test_support.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/runtime/task_group.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::runtime {
namespace {

using namespace std::chrono_literals;
using kestrum::testing::run;

Task<int> value_after_yield(int v) {
    co_await sleep_for(0ms);
    co_return v;
}

Task<int> failing(std::string text) {
    co_await sleep_for(0ms);
    throw Error(std::move(text));
}

TEST(TaskGroupTest, OneResultPerChildInOrder) {
    std::vector<Task<int>> children;
    children.push_back(value_after_yield(1));
    children.push_back(failing("item 2 failed"));
    children.push_back(value_after_yield(3));
    auto results = run(run_task_group(std::move(children), 2));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(*results[0], 1);
    ASSERT_FALSE(results[1].ok());
    EXPECT_EQ(results[1].error().message(), "item 2 failed");
    EXPECT_EQ(*results[2], 3);

    EXPECT_TRUE(run(run_task_group(std::vector<Task<int>>{}, 4)).empty());
}

// Counts the children inside at once; each waits until `target` of them are inside together,
// which only a group that really runs that many at once lets happen.
struct Crowd {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    int target = 0;
    Event full;
};

Task<void> crowd_member(std::shared_ptr<Crowd> crowd) {
    int now = crowd->inside.fetch_add(1) + 1;
    int seen = crowd->most.load();
    while (now > seen && !crowd->most.compare_exchange_weak(seen, now)) {
    }
    if (now == crowd->target) crowd->full.set();
    auto full = crowd->full.wait();
    co_await std::move(full);
    co_await sleep_for(0ms);
    crowd->inside.fetch_sub(1);
}

TEST(TaskGroupTest, RunsUpToTheBoundAtOnce) {
    struct Case {
        std::size_t bound;
        int children;
        int expected_most;
    };
    for (auto c : {Case{1, 4, 1}, Case{3, 10, 3}, Case{0, 6, 6}, Case{8, 5, 5}}) {
        SCOPED_TRACE(::testing::Message() << "bound " << c.bound << ", children " << c.children);
        auto crowd = std::make_shared<Crowd>();
        crowd->target = c.expected_most;
        std::vector<Task<void>> children;
        for (int i = 0; i < c.children; ++i) children.push_back(crowd_member(crowd));
        auto results = run(run_for(120s, run_task_group(std::move(children), c.bound)));
        ASSERT_TRUE(results.has_value());
        for (auto& r : *results) EXPECT_TRUE(r.ok());
        EXPECT_EQ(crowd->most.load(), c.expected_most);
        EXPECT_EQ(crowd->inside.load(), 0);
    }
}

// Lives in a child's frame: `alive` counts children whose frames still exist.
struct Alive {
    explicit Alive(std::shared_ptr<std::atomic<int>> a) : alive(std::move(a)) { alive->fetch_add(1); }
    ~Alive() { alive->fetch_sub(1); }
    std::shared_ptr<std::atomic<int>> alive;
};

Task<int> sleeper(std::shared_ptr<std::atomic<int>> alive, std::shared_ptr<std::atomic<int>> started) {
    Alive here(alive);
    started->fetch_add(1);
    co_await sleep_for(1h);
    co_return 0;
}

TEST(TaskGroupTest, DeadlineCancelsAndJoinsTheChildren) {
    auto alive = std::make_shared<std::atomic<int>>(0);
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<Task<int>> children;
    for (int i = 0; i < 5; ++i) children.push_back(sleeper(alive, started));
    auto results = run(run_for(20ms, run_task_group(std::move(children), 2)));
    EXPECT_FALSE(results.has_value());
    // Joined before the group completed: no child frame is left.
    EXPECT_EQ(alive->load(), 0);
    EXPECT_EQ(started->load(), 2);
}

Task<void> keep_results(Task<std::vector<Result<int>>> group, std::shared_ptr<std::vector<Result<int>>> out) {
    *out = co_await std::move(group);
}

TEST(TaskGroupTest, AbortedGroupReportsEveryChildAsCancelled) {
    auto alive = std::make_shared<std::atomic<int>>(0);
    auto started = std::make_shared<std::atomic<int>>(0);
    std::vector<Task<int>> children;
    for (int i = 0; i < 4; ++i) children.push_back(sleeper(alive, started));
    auto out = std::make_shared<std::vector<Result<int>>>();
    auto& rt = kestrum::testing::test_runtime();
    auto h = TaskHandle::spawn(rt, keep_results(run_task_group(std::move(children), 3), out));
    for (int i = 0; i < 60000 && started->load() < 3; ++i) std::this_thread::sleep_for(1ms);
    h.abort();
    run(h.join());
    EXPECT_FALSE(h.failed());
    EXPECT_EQ(alive->load(), 0);
    ASSERT_EQ(out->size(), 4u);
    for (auto& r : *out) {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is_cancelled()) << r.error().full_text();
    }
}

// A child placed on the group's own context starts right where the group spawns it and runs
// until its first wait; one that sends on a socket with room may not wait for a long time. The
// children placed on other contexts must be started before it, not behind it: here the child
// placed here does not wait at all until the one placed elsewhere is running (bounded, so a
// group that starts it first fails rather than hangs).
Task<bool> spin_until(std::shared_ptr<std::atomic<bool>> flag) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!flag->load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    co_return flag->load();
}

Task<bool> raise_flag(std::shared_ptr<std::atomic<bool>> flag) {
    flag->store(true);
    co_return true;
}

Task<std::vector<Result<bool>>> here_and_elsewhere() {
    const auto ex = co_await asio::this_coro::executor;
    auto* context = runtime_context_of(ex);
    if (!context || context->owner().context_count() < 2) throw Error("the test runtime needs two contexts");
    auto& owner = context->owner();
    auto elsewhere = owner.context((context->index() + 1) % owner.context_count()).get_executor();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::vector<Task<bool>> children;
    children.push_back(spin_until(flag));
    children.push_back(raise_flag(flag));
    std::vector<Executor> places{ex, elsewhere};
    auto group = run_task_group_on(std::move(children), std::move(places));
    co_return co_await std::move(group);
}

Task<void> signal_then_sleep(std::shared_ptr<std::promise<void>> started) {
    started->set_value();
    co_await sleep_for(1h);
}

// A group of one child placed on `child_place`, holding `held` while it waits for the child.
Task<void> group_holding(std::shared_ptr<int> held, Executor child_place, std::shared_ptr<std::promise<void>> started) {
    std::vector<Task<void>> children;
    children.push_back(signal_then_sleep(std::move(started)));
    std::vector<Executor> places{std::move(child_place)};
    co_await run_task_group_on(std::move(children), std::move(places));
    (void)held;
}

// A child still waiting when its runtime ends (on a timer, which the runtime's end drops) is
// destroyed unfinished: the group waiting for it is released and freed with it, where it
// would otherwise stay parked for ever, holding the state that holds it.
TEST(TaskGroupTest, AGroupWaitingForAChildWhenItsRuntimeEndsIsFreed) {
    std::weak_ptr<int> watched;
    {
        RuntimeOptions two_threads;
        two_threads.threads = 2;
        Runtime rt(std::move(two_threads));
        auto held = std::make_shared<int>(0);
        watched = held;
        auto started = std::make_shared<std::promise<void>>();
        auto child_waits = started->get_future();
        boost::asio::co_spawn(rt.context(0).get_executor(),
                              group_holding(std::move(held), rt.context(1).get_executor(), std::move(started)),
                              boost::asio::detached);
        child_waits.wait();
        ASSERT_FALSE(watched.expired());
    }
    EXPECT_TRUE(watched.expired());
}

TEST(TaskGroupTest, ChildrenPlacedElsewhereStartBeforeOneRunHere) {
    auto results = run(here_and_elsewhere());
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(results[0].ok());
    EXPECT_TRUE(*results[0]) << "the child placed elsewhere did not start while the one here ran";
    ASSERT_TRUE(results[1].ok());
}

}  // namespace
}  // namespace kestrum::runtime
