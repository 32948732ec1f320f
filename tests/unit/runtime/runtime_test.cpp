#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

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

// What the thread a task ran on, and the runtime context it ran on, were.
struct Where {
    std::thread::id thread;
    std::size_t context = 0;
};

Task<Where> where_am_i() {
    auto ex = co_await asio::this_coro::executor;
    auto* ctx = runtime_context_of(ex);
    co_return Where{std::this_thread::get_id(), ctx ? ctx->index() : std::size_t(-1)};
}

Task<void> where_am_i_detached() {
    co_await where_am_i();
}

Where where_on(RuntimeContext& ctx) {
    return asio::co_spawn(ctx.get_executor(), where_am_i(), asio::use_future).get();
}

// Every context is run by one thread of its own, always the same one; block_on and spawn from
// outside work; shutdown joins every worker.
TEST(RuntimeContextsTest, EachContextHasOneThreadOfItsOwn) {
    constexpr std::size_t kContexts = 3;
    static std::atomic<int> exited{0};
    struct CountExit {
        ~CountExit() { exited++; }
    };
    exited = 0;
    Runtime rt(RuntimeOptions{kContexts, "ctx-test", [](std::size_t) { thread_local CountExit mark; (void)mark; }});
    ASSERT_EQ(rt.context_count(), kContexts);
    std::vector<std::thread::id> first;
    std::set<std::thread::id> distinct;
    for (std::size_t i = 0; i < kContexts; ++i) {
        auto w = where_on(rt.context(i));
        EXPECT_EQ(w.context, i);
        first.push_back(w.thread);
        distinct.insert(w.thread);
    }
    EXPECT_EQ(distinct.size(), kContexts);
    EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < kContexts; ++i) EXPECT_EQ(where_on(rt.context(i)).thread, first[i]);
    }

    // block_on runs on some context and returns the value.
    auto w = rt.block_on(where_am_i());
    EXPECT_LT(w.context, kContexts);
    EXPECT_EQ(w.thread, first[w.context]);

    // A detached task runs to its end on a worker.
    auto ran = std::make_shared<std::promise<Where>>();
    rt.spawn([](std::shared_ptr<std::promise<Where>> ran) -> Task<void> { ran->set_value(co_await where_am_i()); }(ran));
    EXPECT_EQ(distinct.count(ran->get_future().get().thread), 1u);

    rt.shutdown();
    EXPECT_EQ(exited.load(), static_cast<int>(kContexts));
}

// A thread's block_on calls all run on one context, its home; threads that call block_on for
// the first time get the contexts in turn, so callers spread over them.
TEST(RuntimeContextsTest, BlockOnKeepsEachCallingThreadOnItsHomeContext) {
    constexpr std::size_t kContexts = 3;
    Runtime rt(RuntimeOptions{kContexts, "home-test", {}});
    auto calls_from_one_thread = [&rt] {
        std::set<std::size_t> contexts;
        for (int i = 0; i < 6; ++i) {
            auto w = rt.block_on(where_am_i());
            contexts.insert(w.context);
            // Work started from the task still spreads; the caller's next call comes home.
            rt.spawn(where_am_i_detached());
        }
        return contexts;
    };
    // This thread takes its home first, so the callers below take theirs one after another.
    const auto own_home = rt.home_context().index();
    std::set<std::size_t> homes;
    for (std::size_t t = 0; t < kContexts; ++t) {
        std::set<std::size_t> seen;
        std::thread caller([&] { seen = calls_from_one_thread(); });
        caller.join();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(rt.block_on(where_am_i()).context, own_home);
        homes.insert(*seen.begin());
    }
    EXPECT_EQ(homes.size(), kContexts);
}

// Tasks started from a coroutine go to the contexts in turn (a fan-out spreads over the
// threads); spawn_on stays where it is told; a plain io_context keeps getting strands.
TEST(RuntimeContextsTest, FanOutSpreadsOverTheContextsAndSpawnOnStays) {
    constexpr std::size_t kContexts = 3;
    Runtime rt(RuntimeOptions{kContexts, "fan-test", {}});
    auto fan_out = []() -> Task<std::set<std::size_t>> {
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::shared_ptr<Where>> seen;
        std::vector<TaskHandle> tasks;
        for (std::size_t i = 0; i < kContexts; ++i) {
            auto out = std::make_shared<Where>();
            seen.push_back(out);
            tasks.push_back(TaskHandle::spawn(ex, [](std::shared_ptr<Where> out) -> Task<void> {
                *out = co_await where_am_i();
            }(out)));
        }
        for (auto& t : tasks) co_await t.join();
        std::set<std::size_t> contexts;
        for (auto& w : seen) contexts.insert(w->context);
        co_return contexts;
    };
    EXPECT_EQ(rt.block_on(fan_out()).size(), kContexts);

    for (std::size_t i = 0; i < kContexts; ++i) {
        auto out = std::make_shared<Where>();
        auto h = TaskHandle::spawn_on(rt.context(i).get_executor(),
                                      [](std::shared_ptr<Where> out) -> Task<void> { *out = co_await where_am_i(); }(out));
        rt.block_on(join_even_if_cancelled(h));
        EXPECT_EQ(out->context, i);
    }

    asio::io_context plain;
    auto ex = fresh_strand(plain.get_executor());
    EXPECT_NE(ex.target<asio::strand<asio::io_context::executor_type>>(), nullptr);
    EXPECT_EQ(runtime_context_of(ex), nullptr);
}

// A coroutine parked on a timer of another context, and contexts with work queued, are torn
// down without touching a destroyed context (the sanitizers watch this one).
TEST(RuntimeContextsTest, TornDownWithWorkParkedAcrossContexts) {
    auto rt = std::make_unique<Runtime>(RuntimeOptions{2, "cross-test", {}});
    auto parked = std::make_shared<std::promise<void>>();
    auto other = rt->context(1).get_executor();
    asio::co_spawn(rt->context(0).get_executor(),
                   [](Executor other, std::shared_ptr<std::promise<void>> parked) -> Task<void> {
                       asio::steady_timer timer(other, std::chrono::hours(1));
                       auto wait = timer.async_wait(asio::use_awaitable);
                       parked->set_value();
                       co_await std::move(wait);
                   }(other, parked),
                   asio::detached);
    parked->get_future().get();
    rt.reset();
}

// A task still suspended when its runtime is destroyed never ends: it is destroyed unfinished,
// counts as failed, and its joiners are released and freed with the runtime. Left parked, a
// joiner would never be freed: its frame holds the task's state, whose event holds the frame.
// A joiner that is itself a task, destroyed unfinished in turn, releases its own joiners.
TEST(TaskTest, JoinersOfATaskDestroyedUnfinishedAreFreedWithItsRuntime) {
    for (const int depth : {1, 3}) {
        SCOPED_TRACE(depth);
        auto rt = std::make_unique<Runtime>(RuntimeOptions{2, "unfinished", {}});
        auto on = [&rt](int i) { return Executor(rt->context(static_cast<std::size_t>(i % 2)).get_executor()); };
        auto held = TaskHandle::spawn_on(on(0), [](Executor ex) -> Task<void> {
            asio::steady_timer timer(ex, std::chrono::hours(1));
            co_await timer.async_wait(asio::use_awaitable);
        }(on(0)));
        // Each joiner waits for the one before it, on the other context.
        std::vector<TaskHandle> joiners{held};
        std::vector<std::weak_ptr<int>> frames;
        for (int i = 1; i <= depth; ++i) {
            auto owned = std::make_shared<int>(i);
            frames.push_back(owned);
            auto parking = std::make_shared<std::promise<void>>();
            auto before = joiners.back();
            joiners.push_back(TaskHandle::spawn_on(
                on(i), [](TaskHandle h, std::shared_ptr<int>, std::shared_ptr<std::promise<void>> parking) -> Task<void> {
                    auto join = h.join();
                    parking->set_value();
                    co_await std::move(join);
                }(std::move(before), std::move(owned), parking)));
            parking->get_future().get();
            // One thread runs the context: this runs once the joiner has parked.
            asio::co_spawn(on(i), []() -> Task<void> { co_return; }(), asio::use_future).get();
        }
        for (const auto& f : frames) EXPECT_FALSE(f.expired());

        rt.reset();
        for (const auto& f : frames) EXPECT_TRUE(f.expired());
        for (const auto& h : joiners) EXPECT_TRUE(h.failed());
    }
}

}  // namespace
}  // namespace kestrum::runtime
