#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures/test_support.hpp"
#include "kestrum/runtime/rwlock.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::runtime {
namespace {

using namespace std::chrono_literals;
using kestrum::testing::run;

TEST(AsyncRwLockTest, ReadersShareAndWriterExcludes) {
    AsyncRwLock lock;
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(lock.try_write());
    r1.reset();
    EXPECT_FALSE(lock.try_write());
    r2.reset();
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->exclusive());
    EXPECT_FALSE(lock.try_read());
}

Task<int> read_after_writer(AsyncRwLock* lock, std::shared_ptr<std::atomic<int>> order) {
    auto g = co_await lock->read();
    co_return order->fetch_add(1);
}

Task<int> write_when_free(AsyncRwLock* lock, std::shared_ptr<std::atomic<int>> order) {
    auto g = co_await lock->write();
    co_return order->fetch_add(1);
}

TEST(AsyncRwLockTest, WaitingWriterHoldsBackLaterReaders) {
    AsyncRwLock lock;
    auto order = std::make_shared<std::atomic<int>>(0);
    auto first_reader = lock.try_read();
    ASSERT_TRUE(first_reader);
    auto& rt = kestrum::testing::test_runtime();
    auto writer = asio::co_spawn(rt.new_strand(), write_when_free(&lock, order), asio::use_future);
    // Wait until the writer is queued: a fresh reader can no longer slip in.
    for (int i = 0; i < 10000 && lock.try_read().has_value(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(lock.try_read());
    auto reader = asio::co_spawn(rt.new_strand(), read_after_writer(&lock, order), asio::use_future);
    EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
    first_reader.reset();
    EXPECT_EQ(writer.get(), 0);
    EXPECT_EQ(reader.get(), 1);
}

TEST(AsyncRwLockTest, CancelledWriterLetsQueuedReadersThrough) {
    AsyncRwLock lock;
    auto held = lock.try_read();
    auto timed_out = run([](AsyncRwLock* l) -> Task<bool> {
        auto wait = l->write();
        auto got = co_await run_for(20ms, std::move(wait));
        co_return got.has_value();
    }(&lock));
    EXPECT_FALSE(timed_out);
    // The cancelled writer left the queue: readers and, after them, writers get the lock.
    EXPECT_TRUE(lock.try_read());
    held.reset();
    EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLockTest, BlockingReaderWaitsForWriter) {
    AsyncRwLock lock;
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    std::atomic<bool> got{false};
    std::thread t([&] {
        auto g = lock.read_blocking();
        got = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(got.load());
    w.reset();
    t.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(lock.try_write());
}

struct Occupancy {
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<int> faults{0};
};

Task<void> contend(AsyncRwLock* lock, int rounds, std::shared_ptr<Occupancy> occ) {
    for (int i = 0; i < rounds; ++i) {
        // Under a (never reached) deadline, as the store's callers wait.
        if (i % 3 == 0) {
            auto g = co_await run_for(std::chrono::seconds(120), lock->read());
            if (!g) co_return;
            occ->readers.fetch_add(1);
            if (occ->writers.load() != 0) occ->faults.fetch_add(1);
            occ->readers.fetch_sub(1);
        } else {
            auto g = co_await run_for(std::chrono::seconds(120), lock->write());
            if (!g) co_return;
            if (occ->writers.fetch_add(1) != 0 || occ->readers.load() != 0) occ->faults.fetch_add(1);
            occ->writers.fetch_sub(1);
        }
    }
}

TEST(AsyncRwLockTest, WaitersOnAPlainMultiThreadedExecutor) {
    // Tasks on the runtime's own executor (no strand): a grant may resume a waiter on another
    // thread while that waiter is still being queued. Every task must finish, the lock must
    // stay exclusive, and (in a sanitizer build) nothing may touch freed memory.
    AsyncRwLock lock;
    auto occ = std::make_shared<Occupancy>();
    auto& rt = kestrum::testing::test_runtime();
    std::vector<std::future<void>> tasks;
    for (int t = 0; t < 8; ++t)
        tasks.push_back(asio::co_spawn(rt.executor(), contend(&lock, 3000, occ), asio::use_future));
    for (auto& f : tasks) {
        ASSERT_EQ(f.wait_for(120s), std::future_status::ready);
        f.get();
    }
    EXPECT_EQ(occ->faults.load(), 0);
    EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace kestrum::runtime
