// Scenario: the fake CUDA runtime and the process-wide staging pool. Each case runs in its own
// process (see CMakeLists.txt), so every case starts from an empty pool.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cuda/fake_cuda.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/transport/pinned_pool/pinned_pool.hpp"

namespace kestrum::transport::pinned_pool {
namespace {

using namespace std::chrono_literals;
using kestrum::testing::FakeCuda;
namespace asio = boost::asio;

constexpr std::size_t kMiB = 1 << 20;

// These counters keep running for the whole process, so the cases take a snapshot and compare
// differences instead of expecting absolute values.
long long allocs() { return FakeCuda::get().calls("cudaHostAlloc"); }
long long frees() { return FakeCuda::get().calls("cudaFreeHost"); }

// The limit is the sum of the read and write shares, 80 + 32 = 112 here. Holding every handle
// keeps the pool without a free buffer, so each turn of the loop has to allocate.
TEST(PinnedPool, Limit) {
    EXPECT_EQ(pinned_pool_limit(), 112u);
    std::vector<PinnedPoolBuf> held;
    for (int i = 0; i < 112; ++i) {
        auto buf = acquire_pinned_buf(4096);
        ASSERT_TRUE(buf.has_value()) << i;
        EXPECT_EQ(buf->len(), 0u);
        // The synchronous acquire takes no slot from either semaphore; only the async variant
        // hands out a permit with the buffer.
        EXPECT_FALSE(buf->has_permit());
        held.push_back(std::move(*buf));
    }
    const auto calls = allocs();
    EXPECT_FALSE(acquire_pinned_buf(4096).has_value());  // the 113th
    EXPECT_EQ(allocs(), calls);                          // ... without allocating
    EXPECT_FALSE(acquire_pinned_buf(0).has_value());
    // Destroying the handle returns the buffer at its full 4096 bytes, which is why the request
    // for 100 bytes below reports a capacity of 4096.
    held.pop_back();
    auto again = acquire_pinned_buf(100);  // the returned buffer, reused
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->capacity(), 4096u);
    EXPECT_EQ(allocs(), calls);
    held.clear();
    again.reset();
    // With 111 buffers from the vector and one from `again`, all 112 are free. They still count as
    // live, because live covers pooled buffers as well as held ones.
    EXPECT_EQ(pinned_pool_stats().free_buffers, 112u);
    EXPECT_EQ(pinned_pool_stats().live, 112u);
}

TEST(PinnedPool, SlotGrowth) {
    {
        // The inner scope ends this handle's life before the snapshots below, so the 1 MiB buffer
        // is free in the pool when the larger request arrives.
        auto one = acquire_pinned_buf(kMiB);
        ASSERT_TRUE(one.has_value());
        EXPECT_EQ(one->capacity(), kMiB);
        one->data()[kMiB - 1] = 5;
        one->set_len(10);
        EXPECT_EQ(one->bytes().size(), 10u);
        EXPECT_THROW(one->set_len(kMiB + 1), Error);
    }
    // One buffer is freed and one allocated during the growth, so the number of live host
    // allocations must come out unchanged.
    const auto live = FakeCuda::get().live_host_allocs();
    const auto freed = frees();
    auto two = acquire_pinned_buf(2 * kMiB);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->capacity(), 2 * kMiB);
    EXPECT_EQ(frees(), freed + 1);  // the pooled 1 MiB buffer was freed
    EXPECT_EQ(FakeCuda::get().live_host_allocs(), live);
    two.reset();
    const auto calls = allocs();
    auto small = acquire_pinned_buf(kMiB);
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->capacity(), 2 * kMiB);  // later small requests get the larger slot
    EXPECT_EQ(allocs(), calls);
    EXPECT_EQ(pinned_pool_stats().live, 1u);
}

// A held buffer cannot be freed when the slot size grows, so both sizes are live for a while. The
// 1 MiB buffer is dropped only on its return, since it no longer fits the 2 MiB slot size.
TEST(PinnedPool, HeldBufferOutgrown) {
    auto one = acquire_pinned_buf(kMiB);
    auto two = acquire_pinned_buf(2 * kMiB);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(pinned_pool_stats().live, 2u);
    const auto freed = frees();
    one.reset();
    EXPECT_EQ(frees(), freed + 1);  // freed, not pooled
    EXPECT_EQ(pinned_pool_stats().live, 1u);
    EXPECT_EQ(pinned_pool_stats().free_buffers, 0u);
    two.reset();
    EXPECT_EQ(pinned_pool_stats().free_buffers, 1u);
}

// Moving the buffers into `out` keeps their permits taken after the task ends; `out` must outlive
// the task. A missing buffer is skipped, so the caller has to check the resulting size.
runtime::Task<void> take_read_slots(int n, std::vector<PinnedPoolBuf>* out) {
    for (int i = 0; i < n; ++i) {
        auto buf = co_await acquire_pinned_buf_for_async(false, 4096);
        if (buf) out->push_back(std::move(*buf));
    }
}

TEST(PinnedPool, AsyncReadSlotWaits) {
    auto sem = pinned_slot_semaphore(false);
    EXPECT_EQ(sem->available(), 80u);
    EXPECT_EQ(pinned_slot_semaphore(true)->available(), 32u);
    std::vector<PinnedPoolBuf> held;
    // This uses up the 80 read permits but only 80 of the 112 buffers, so the next read acquire
    // waits for a permit and not because the pool is at its limit.
    kestrum::testing::run(take_read_slots(80, &held));
    ASSERT_EQ(held.size(), 80u);
    EXPECT_TRUE(held[0].has_permit());
    EXPECT_EQ(sem->available(), 0u);

    auto& rt = kestrum::testing::test_runtime();
    auto waiting = asio::co_spawn(rt.new_strand(), acquire_pinned_buf_for_async(false, 4096), asio::use_future);
    // The coroutine runs on another thread. Without waiting until it has queued on the semaphore,
    // the timeout check below could pass merely because it had not started.
    for (int i = 0; i < 60000 && sem->waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(sem->waiters(), 1u);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    // The write semaphore is independent.
    auto write_buf = kestrum::testing::run(acquire_pinned_buf_for_async(true, 4096));
    ASSERT_TRUE(write_buf.has_value());
    EXPECT_EQ(pinned_slot_semaphore(true)->available(), 31u);

    held.pop_back();  // the buffer goes back to the pool, then its permit to the waiter
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    auto got = waiting.get();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->has_permit());
    got.reset();
    // 79 buffers are still held, so returning the waiter's permit leaves 80 - 79 = 1.
    EXPECT_EQ(sem->available(), 1u);
}

TEST(PinnedPool, AsyncAcquireAllocatesOffTheRuntimeThread) {
    // One runtime thread, whose id is known: pinned memory must never be created on it.
    std::atomic<long long> runtime_tid{0};
    // The start hook writes to `runtime_tid` by reference, so that variable is declared first and
    // outlives the runtime.
    runtime::Runtime rt(runtime::RuntimeOptions{
        1, "kestrum-pool", [&runtime_tid](std::size_t) { runtime_tid = ::syscall(SYS_gettid); }});
    const auto calls = allocs();
    auto first = rt.block_on(acquire_pinned_buf_for_async(false, 4096));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->has_permit());
    EXPECT_EQ(allocs(), calls + 1);
    // A zero here would mean that no allocating thread was recorded, and the comparison with the
    // runtime thread would then prove nothing.
    EXPECT_NE(FakeCuda::get().knob("LAST_HOST_ALLOC_TID"), 0);
    EXPECT_NE(FakeCuda::get().knob("LAST_HOST_ALLOC_TID"), runtime_tid.load());
    // A growing slot size allocates off the runtime thread as well.
    auto larger = rt.block_on(acquire_pinned_buf_for_async(true, 8192));
    ASSERT_TRUE(larger.has_value());
    EXPECT_EQ(larger->capacity(), 8192u);
    EXPECT_NE(FakeCuda::get().knob("LAST_HOST_ALLOC_TID"), runtime_tid.load());
    // A free buffer that fits is reused without any allocation.
    larger.reset();
    const auto after = allocs();
    // The buffer was created under a write permit and is reused under a read permit: the shares
    // limit permits separately, while the buffers come from one pool.
    auto reused = rt.block_on(acquire_pinned_buf_for_async(false, 100));
    ASSERT_TRUE(reused.has_value());
    EXPECT_EQ(reused->capacity(), 8192u);
    EXPECT_TRUE(reused->has_permit());
    EXPECT_EQ(allocs(), after);
    EXPECT_FALSE(rt.block_on(acquire_pinned_buf_for_async(false, 0)).has_value());
    first.reset();
    reused.reset();
    // Full counts on both semaphores also show that the zero-size request kept no permit.
    EXPECT_EQ(pinned_slot_semaphore(false)->available(), 80u);
    EXPECT_EQ(pinned_slot_semaphore(true)->available(), 32u);
}

TEST(PinnedPool, Prewarm) {
    EXPECT_EQ(prewarm_pinned_pool(0), 0u);
    const auto calls = allocs();
    // The result counts the buffers that are ready, not the newly allocated ones, so the repeated
    // call below returns 112 again without allocating.
    EXPECT_EQ(prewarm_pinned_pool(64 * 1024), 112u);
    EXPECT_EQ(allocs(), calls + 112);
    EXPECT_EQ(pinned_pool_stats().free_buffers, 112u);
    EXPECT_EQ(prewarm_pinned_pool(64 * 1024), 112u);  // all ready already
    EXPECT_EQ(allocs(), calls + 112);
    auto buf = acquire_pinned_buf(1000);
    ASSERT_TRUE(buf.has_value());
    EXPECT_EQ(allocs(), calls + 112);
    // A larger size discards the old buffers first.
    buf.reset();
    EXPECT_EQ(prewarm_pinned_pool(128 * 1024), 112u);
    EXPECT_EQ(pinned_pool_stats().slot_size, 128u * 1024);
    EXPECT_EQ(pinned_pool_stats().live, 112u);
    // The fake runtime's own count confirms that the 64 KiB buffers were really freed; had they
    // been kept, it would be 224.
    EXPECT_EQ(FakeCuda::get().live_host_allocs(), 112);
}

// The expected shares come from the environment as "read,write"; for example, "80,32" requires a
// limit of 112. The case fails if the variable is unset or does not hold two numbers.
TEST(PinnedPool, SharesFollowSettings) {
    const char* expect = std::getenv("KESTRUM_TEST_EXPECT_SHARES");
    ASSERT_NE(expect, nullptr);
    std::size_t read = 0, write = 0;
    ASSERT_EQ(std::sscanf(expect, "%zu,%zu", &read, &write), 2);
    EXPECT_EQ(pinned_pool_limit(), read + write);
    EXPECT_EQ(pinned_slot_semaphore(false)->available(), read);
    EXPECT_EQ(pinned_slot_semaphore(true)->available(), write);
}

}  // namespace
}  // namespace kestrum::transport::pinned_pool
