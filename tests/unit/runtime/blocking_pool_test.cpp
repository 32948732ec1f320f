// The blocking pool's wake order and its bookkeeping: a job goes to the thread that went idle
// last, a caller posting one job after another keeps one thread busy, and no job is ever left
// in the queue with every thread asleep.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kestrum/runtime/blocking_pool.hpp"

namespace kestrum::runtime {
namespace {

using namespace std::chrono_literals;

BlockingPool::Options pool_of(std::size_t threads, std::chrono::nanoseconds watch) {
    BlockingPool::Options o;
    o.threads = threads;
    o.watch = watch;
    return o;
}

// Waits (bounded) until no thread of the pool runs a job; true when that happened.
bool wait_until_quiet(const BlockingPool& pool) {
    for (int i = 0; i < 60000 && pool.idle_threads() < pool.threads(); ++i) std::this_thread::sleep_for(1ms);
    return pool.idle_threads() == pool.threads();
}

// Runs one job and returns the thread that ran it, once the pool is quiet again.
std::thread::id run_one(BlockingPool& pool) {
    std::promise<std::thread::id> ran;
    auto got = ran.get_future();
    pool.post([&ran] { ran.set_value(std::this_thread::get_id()); });
    auto id = got.get();
    EXPECT_TRUE(wait_until_quiet(pool));
    return id;
}

// A job that holds its thread until its gate opens.
struct HeldJob {
    std::promise<std::thread::id> started;
    std::promise<void> gate;
};

void post_held(BlockingPool& pool, HeldJob& job) {
    pool.post([&job, opened = job.gate.get_future().share()] {
        job.started.set_value(std::this_thread::get_id());
        opened.wait();
    });
}

TEST(BlockingPoolTest, OneJobAfterAnotherKeepsToOneThread) {
    // With and without the short watch of the queue: either the watching thread takes the next
    // job, or it sleeps on top of the others and is the one woken.
    for (auto watch : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(50us), std::chrono::nanoseconds(200ms)}) {
        BlockingPool pool(pool_of(8, watch));
        ASSERT_TRUE(wait_until_quiet(pool));
        auto first = run_one(pool);
        for (int i = 0; i < 50; ++i) ASSERT_EQ(run_one(pool), first) << "watch " << watch.count() << "ns, job " << i;
    }
}

TEST(BlockingPoolTest, TheThreadThatWentIdleLastIsWokenFirst) {
    BlockingPool pool(pool_of(6, 0ns));
    ASSERT_TRUE(wait_until_quiet(pool));
    HeldJob a;
    HeldJob b;
    post_held(pool, a);
    post_held(pool, b);
    auto a_thread = a.started.get_future().get();
    auto b_thread = b.started.get_future().get();
    ASSERT_NE(a_thread, b_thread);
    // b goes idle, then a: a's thread is the one on top.
    b.gate.set_value();
    for (int i = 0; i < 60000 && pool.idle_threads() < pool.threads() - 1; ++i) std::this_thread::sleep_for(1ms);
    a.gate.set_value();
    ASSERT_TRUE(wait_until_quiet(pool));
    EXPECT_EQ(run_one(pool), a_thread);
    // The one just used stays on top, and b's comes right after it.
    HeldJob c;
    HeldJob d;
    post_held(pool, c);
    post_held(pool, d);
    std::set<std::thread::id> used{c.started.get_future().get(), d.started.get_future().get()};
    c.gate.set_value();
    d.gate.set_value();
    EXPECT_EQ(used, (std::set<std::thread::id>{a_thread, b_thread}));
    EXPECT_TRUE(wait_until_quiet(pool));
}

// Posts from several threads at once, with jobs that end at once and jobs that post more: every
// job runs, including the ones posted while threads were going to sleep or watching the queue.
TEST(BlockingPoolTest, NoJobIsLeftQueuedWhileThreadsSleep) {
    for (auto watch : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(20us)}) {
        constexpr int kPosters = 4;
        constexpr int kJobsEach = 5000;
        std::atomic<int> ran{0};
        {
            BlockingPool pool(pool_of(4, watch));
            std::vector<std::thread> posters;
            for (int p = 0; p < kPosters; ++p) {
                posters.emplace_back([&pool, &ran, p] {
                    for (int i = 0; i < kJobsEach; ++i) {
                        if ((i + p) % 7 == 0) {
                            pool.post([&pool, &ran] { pool.post([&ran] { ran.fetch_add(1); }); });
                        } else {
                            pool.post([&ran] { ran.fetch_add(1); });
                        }
                        if (i % 64 == 0) std::this_thread::yield();
                    }
                });
            }
            for (auto& t : posters) t.join();
            for (int i = 0; i < 60000 && ran.load() < kPosters * kJobsEach; ++i) std::this_thread::sleep_for(1ms);
            EXPECT_EQ(ran.load(), kPosters * kJobsEach) << "watch " << watch.count() << "ns";
            EXPECT_TRUE(wait_until_quiet(pool));
        }
    }
}

// Destroying a pool runs what is still queued and joins its threads.
TEST(BlockingPoolTest, DestroyingAPoolRunsItsQueuedJobs) {
    std::atomic<int> ran{0};
    HeldJob a;
    HeldJob b;
    {
        BlockingPool pool(pool_of(2, 0ns));
        post_held(pool, a);
        post_held(pool, b);
        a.started.get_future().get();
        b.started.get_future().get();
        for (int i = 0; i < 10; ++i) pool.post([&ran] { ran.fetch_add(1); });
        a.gate.set_value();
        b.gate.set_value();
    }
    EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace kestrum::runtime
