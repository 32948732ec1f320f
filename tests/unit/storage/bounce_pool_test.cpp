// The pool of aligned buffers behind direct I/O: alignment, reuse without growth, best fit,
// the bounds of the idle set, and leases that outlive their pool.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "kestrum/storage/bounce_pool.hpp"

namespace kestrum::storage {
namespace {

bool aligned(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % 4096 == 0; }

TEST(BouncePool, BuffersAreAlignedInAddressAndCapacity) {
    BouncePool pool;
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096},
                            std::size_t{4097}, std::size_t{256 * 1024 + 3}}) {
        auto buf = pool.acquire(len);
        ASSERT_NE(buf.data(), nullptr) << len;
        EXPECT_TRUE(aligned(buf.data())) << len;
        EXPECT_EQ(buf.capacity() % 4096, 0u) << len;
        EXPECT_GE(buf.capacity(), std::max<std::size_t>(len, 1)) << len;
        // The whole capacity is usable.
        std::memset(buf.data(), 0x5a, buf.capacity());
    }
}

TEST(BouncePool, ManyCallsReuseOneBufferWithoutGrowth) {
    BouncePool pool;
    const std::uint8_t* first = nullptr;
    for (int i = 0; i < 1000; ++i) {
        // Sizes that vary below one capacity are all served by the same buffer.
        auto buf = pool.acquire(256 * 1024 - static_cast<std::size_t>(i % 7) * 4096);
        if (!first) first = buf.data();
        EXPECT_EQ(buf.data(), first);
    }
    auto stats = pool.stats();
    EXPECT_EQ(stats.allocations, 1u);
    EXPECT_EQ(stats.leases, 1000u);
    EXPECT_EQ(stats.idle_buffers, 1u);
    EXPECT_EQ(stats.idle_bytes, 256u * 1024);
}

TEST(BouncePool, ConcurrentLeasesGetDistinctBuffersAndTheSmallestFitIsTaken) {
    BouncePool pool;
    std::uint8_t* small_at = nullptr;
    std::uint8_t* large_at = nullptr;
    {
        auto small = pool.acquire(4096);
        auto large = pool.acquire(64 * 1024);
        EXPECT_NE(small.data(), large.data());
        small_at = small.data();
        large_at = large.data();
    }
    EXPECT_EQ(pool.stats().idle_buffers, 2u);
    {
        auto a = pool.acquire(100);       // the small one fits best
        auto b = pool.acquire(8 * 1024);  // only the large one fits
        EXPECT_EQ(a.data(), small_at);
        EXPECT_EQ(b.data(), large_at);
        auto c = pool.acquire(100);  // none idle: a new one
        EXPECT_NE(c.data(), small_at);
        EXPECT_NE(c.data(), large_at);
    }
    EXPECT_EQ(pool.stats().allocations, 3u);
}

TEST(BouncePool, IdleSetIsBoundedInCountAndBytes) {
    struct Case {
        const char* name;
        BouncePoolLimits limits;
        std::vector<std::size_t> lens;  // all held at once, then returned in this order
        std::size_t idle_buffers;
        std::size_t idle_bytes;
    };
    const Case cases[] = {
        {"count", {2, 1 << 20}, {4096, 8192, 12288}, 2, 8192 + 12288},  // the first returned goes
        {"bytes", {8, 16384}, {8192, 8192, 8192}, 2, 16384},
        {"too_big_to_keep", {8, 16384}, {32768}, 0, 0},
        {"nothing_kept", {0, 1 << 20}, {4096}, 0, 0},
    };
    for (const auto& c : cases) {
        BouncePool pool(c.limits);
        {
            std::vector<std::optional<BounceBuffer>> held;
            for (auto len : c.lens) held.emplace_back(pool.acquire(len));
            for (auto& h : held) h.reset();
        }
        auto stats = pool.stats();
        EXPECT_EQ(stats.idle_buffers, c.idle_buffers) << c.name;
        EXPECT_EQ(stats.idle_bytes, c.idle_bytes) << c.name;
    }
}

TEST(BouncePool, CountedCopiesMoveTheBytes) {
    BouncePool pool;
    std::vector<std::uint8_t> src(5000);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 13);
    auto buf = pool.acquire(src.size());
    buf.fill_from(src.data(), src.size());
    std::vector<std::uint8_t> out(src.size() + 1, 0xee);
    buf.copy_out(out.data(), src.size());
    EXPECT_TRUE(std::equal(src.begin(), src.end(), out.begin()));
    EXPECT_EQ(out.back(), 0xee);
    EXPECT_EQ(buf.copy_to_vector(src.size()), src);
    EXPECT_EQ(pool.stats().copies, 3u);
}

TEST(BouncePool, LeaseOutlivesItsPool) {
    std::optional<BouncePool> pool(std::in_place);
    auto buf = pool->acquire(4096);
    pool.reset();
    std::memset(buf.data(), 1, buf.capacity());
    // Dropping the lease afterwards returns the buffer to the pool's remaining state.
}

}  // namespace
}  // namespace kestrum::storage
