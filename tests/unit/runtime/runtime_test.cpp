#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fixtures/test_support.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::runtime {
namespace {

using namespace std::chrono_literals;
using kestrum::testing::run;

TEST(RuntimeTest, ThreadStartHookRunsOnEveryWorker) {
    std::atomic<int> started{0};
    {
        Runtime rt(RuntimeOptions{3, "hook-test", [&](std::size_t) { started++; }});
        EXPECT_EQ(rt.block_on([]() -> Task<int> { co_return 7; }()), 7);
    }
    EXPECT_EQ(started.load(), 3);
}

TEST(RuntimeTest, SpawnBlockingReturnsValueAndRethrows) {
    EXPECT_EQ(run(spawn_blocking([] { return 41 + 1; })), 42);
    EXPECT_THROW(run(spawn_blocking([]() -> int { throw std::runtime_error("job failed"); })),
                 std::runtime_error);
}

TEST(RuntimeTest, SpawnBlockingJobOutlivesTimedOutAwaiter) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<std::atomic<bool>>(false);
    using Flag = std::shared_ptr<std::atomic<bool>>;
    auto r = run([](Flag finished, Flag release) -> Task<std::optional<int>> {
        auto job = [finished, release] {
            while (!release->load()) std::this_thread::sleep_for(1ms);
            finished->store(true);
            return 1;
        };
        co_return co_await run_for(20ms, spawn_blocking(std::move(job)));
    }(finished, release));
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(finished->load());
    release->store(true);
    for (int i = 0; i < 5000 && !finished->load(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(finished->load());
}

TEST(RuntimeTest, DeadlineCancelsPendingTimerPromptly) {
    auto start = std::chrono::steady_clock::now();
    bool done = run([]() -> Task<bool> { co_return co_await run_for(10ms, sleep_for(std::chrono::hours(1))); }());
    EXPECT_FALSE(done);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(RuntimeTest, DeadlineCancelsPendingSocketRead) {
    using boost::asio::ip::tcp;
    auto& rt = kestrum::testing::test_runtime();
    tcp::acceptor acceptor(rt.io(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(rt.io());
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    auto got = run([](tcp::socket& s) -> Task<std::optional<std::size_t>> {
        char buf[4];
        co_return co_await run_for(
            10ms, boost::asio::async_read(s, boost::asio::buffer(buf), boost::asio::use_awaitable));
    }(server));
    EXPECT_FALSE(got.has_value());
}

TEST(RuntimeTest, ErrorBeforeDeadlinePropagatesAtOnce) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run([]() -> Task<std::optional<int>> {
                     co_return co_await run_for(std::chrono::hours(1), []() -> Task<int> {
                         throw std::runtime_error("early");
                         co_return 0;
                     }());
                 }()),
                 std::runtime_error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(SyncTest, PermitReleasedFromForeignThreadWakesWaiter) {
    AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    ASSERT_TRUE(held);
    EXPECT_FALSE(sem.try_acquire());
    std::thread releaser([&] {
        while (sem.waiters() == 0) std::this_thread::sleep_for(1ms);
        held->release();
    });
    auto p = run([](AsyncSemaphore& s) -> Task<Permit> { co_return co_await s.acquire(); }(sem));
    releaser.join();
    EXPECT_TRUE(p.valid());
    EXPECT_EQ(sem.available(), 0u);
    p = Permit();
    EXPECT_EQ(sem.available(), 1u);
}

TEST(SyncTest, CancelledWaiterDoesNotTakePermits) {
    AsyncSemaphore sem(1);
    auto held = sem.try_acquire();
    auto r = run([](AsyncSemaphore& s) -> Task<std::optional<Permit>> {
        co_return co_await run_for(5ms, s.acquire());
    }(sem));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(sem.waiters(), 0u);
    held->release();
    EXPECT_EQ(sem.available(), 1u);
}

TEST(SyncTest, CancelledHeadUnblocksSmallerRequests) {
    AsyncSemaphore sem(2);
    auto one = sem.try_acquire(1);
    auto r = run([](AsyncSemaphore& s) -> Task<std::optional<std::size_t>> {
        // A request for 2 waits at the head; once it gives up, a request for 1 goes through.
        auto big = co_await run_for(5ms, s.acquire(2));
        if (big) co_return 0;
        auto small = co_await run_for(std::chrono::seconds(30), s.acquire(1));
        co_return small ? small->count() : 0;
    }(sem));
    EXPECT_EQ(r, std::optional<std::size_t>(1));
}

TEST(SyncTest, NotifyGivenBeforeWaitIsKept) {
    Notify n;
    n.notify_one();
    n.notify_one();  // at most one is kept
    bool first = run([](Notify& n) -> Task<bool> { co_return co_await run_for(30s, n.notified()); }(n));
    EXPECT_TRUE(first);
    bool second = run([](Notify& n) -> Task<bool> { co_return co_await run_for(10ms, n.notified()); }(n));
    EXPECT_FALSE(second);
}

TEST(SyncTest, MutexSerialisesAcrossAwaits) {
    AsyncMutex mu;
    int inside = 0, max_inside = 0;
    run([](AsyncMutex& mu, int& inside, int& max_inside) -> Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        std::vector<TaskHandle> tasks;
        for (int i = 0; i < 20; ++i) {
            tasks.push_back(TaskHandle::spawn(ex, [](AsyncMutex& mu, int& inside, int& max_inside) -> Task<void> {
                auto g = co_await mu.lock();
                ++inside;
                max_inside = std::max(max_inside, inside);
                co_await sleep_for(100us);
                --inside;
            }(mu, inside, max_inside)));
        }
        for (auto& t : tasks) co_await t.join();
    }(mu, inside, max_inside));
    EXPECT_EQ(max_inside, 1);
}

Task<void> count_under_mutex(AsyncMutex* mu, int rounds, std::shared_ptr<std::atomic<int>> inside,
                             std::shared_ptr<std::atomic<int>> faults) {
    for (int i = 0; i < rounds; ++i) {
        // Under a (never reached) deadline, as callers wait.
        auto g = co_await run_for(std::chrono::seconds(120), mu->lock());
        if (!g) co_return;
        if (inside->fetch_add(1) != 0) faults->fetch_add(1);
        inside->fetch_sub(1);
    }
}

TEST(SyncTest, WaitersOnAPlainMultiThreadedExecutor) {
    // Tasks on the runtime's own executor (no strand): a grant may resume a waiter on another
    // thread while that waiter is still being queued. Every task must finish, the mutex must
    // stay exclusive, and (in a sanitizer build) nothing may touch freed memory.
    AsyncMutex mu;
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto faults = std::make_shared<std::atomic<int>>(0);
    auto& rt = kestrum::testing::test_runtime();
    std::vector<std::future<void>> tasks;
    for (int t = 0; t < 8; ++t)
        tasks.push_back(asio::co_spawn(rt.executor(), count_under_mutex(&mu, 3000, inside, faults), asio::use_future));
    for (auto& f : tasks) {
        ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
        f.get();
    }
    EXPECT_EQ(faults->load(), 0);
    EXPECT_TRUE(mu.try_lock().has_value());
}

TEST(TaskTest, AbortThenJoin) {
    auto& rt = kestrum::testing::test_runtime();
    auto reached_end = std::make_shared<std::atomic<bool>>(false);
    auto h = TaskHandle::spawn(rt, [](std::shared_ptr<std::atomic<bool>> flag) -> Task<void> {
        co_await sleep_for(std::chrono::hours(1));
        flag->store(true);
    }(reached_end));
    h.abort();
    run([](TaskHandle h) -> Task<void> { co_await h.join(); }(h));
    EXPECT_TRUE(h.finished());
    EXPECT_TRUE(h.failed());
    EXPECT_FALSE(reached_end->load());
}

// A task spawned from inside a coroutine gets a strand of its own, not one nested in the
// caller's: it can run while the caller blocks its own thread.
TEST(TaskTest, SpawnedFromCoroutineRunsBesideItsParent) {
    auto ran = run([]() -> Task<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto flag = std::make_shared<std::atomic<bool>>(false);
        auto child = TaskHandle::spawn(ex, [](std::shared_ptr<std::atomic<bool>> f) -> Task<void> {
            f->store(true);
            co_return;
        }(flag));
        // Block this strand (not the whole runtime) until the child has run or a generous limit.
        for (int i = 0; i < 30000 && !flag->load(); ++i) std::this_thread::sleep_for(1ms);
        co_await child.join();
        co_return flag->load();
    }());
    EXPECT_TRUE(ran);
}

TEST(TaskTest, JoinAfterNormalEnd) {
    auto& rt = kestrum::testing::test_runtime();
    auto h = TaskHandle::spawn(rt, []() -> Task<void> { co_return; }());
    run([](TaskHandle h) -> Task<void> { co_await h.join(); }(h));
    EXPECT_TRUE(h.finished());
    EXPECT_FALSE(h.failed());
}

TEST(SyncTest, EventWakesAllWaiters) {
    Event ev;
    auto& rt = kestrum::testing::test_runtime();
    std::atomic<int> woke{0};
    std::vector<TaskHandle> hs;
    for (int i = 0; i < 5; ++i) {
        hs.push_back(TaskHandle::spawn(rt, [](Event& ev, std::atomic<int>& woke) -> Task<void> {
            co_await ev.wait();
            woke++;
        }(ev, woke)));
    }
    ev.set();
    for (auto& h : hs) run([](TaskHandle h) -> Task<void> { co_await h.join(); }(h));
    EXPECT_EQ(woke.load(), 5);
    EXPECT_TRUE(run([](Event& ev) -> Task<bool> { co_return co_await run_for(30s, ev.wait()); }(ev)));
}

}  // namespace
}  // namespace kestrum::runtime
