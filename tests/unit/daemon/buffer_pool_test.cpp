// The answer-buffer pool: which kept buffer a request may reuse, the bound on the bytes kept,
// and buffers handed back from many threads (and after every other owner of the pool is gone).
#include "daemon/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kestrum::daemon {
namespace {

constexpr std::size_t kBig = 256 * 1024;

TEST(BufferPoolTest, AKeptBufferServesRequestsFromHalfItsSizeToAll) {
    struct Case {
        std::size_t requested;
        bool reused;
    };
    const std::vector<Case> cases = {
        {kBig, true}, {kBig / 2, true}, {kBig - 1, true}, {kBig / 2 - 1, false}, {kBig + 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        auto pool = BufferPool::create(kBig * 4);
        auto first = pool->take(kBig);
        const auto* kept = first.get();
        first.reset();
        EXPECT_EQ(pool->kept_bytes(), kBig);
        auto next = pool->take(c.requested);
        ASSERT_TRUE(next);
        EXPECT_EQ(next.get() == kept, c.reused);
        EXPECT_EQ(pool->kept_bytes(), c.reused ? 0u : kBig);
        next.get()[c.requested - 1] = 1;  // the whole request is usable
    }
}

TEST(BufferPoolTest, SmallAndEmptyBuffersAreNotKept) {
    auto pool = BufferPool::create(kBig * 4);
    EXPECT_EQ(pool->take(0), nullptr);
    pool->take(BufferPool::kMinPooled - 1).reset();
    EXPECT_EQ(pool->kept_bytes(), 0u);
    pool->take(BufferPool::kMinPooled).reset();
    EXPECT_EQ(pool->kept_bytes(), BufferPool::kMinPooled);
}

TEST(BufferPoolTest, BuffersBeyondTheBoundAreFreedAndTheRestReusedOnce) {
    auto pool = BufferPool::create(kBig * 2);
    std::vector<std::shared_ptr<std::uint8_t[]>> held;
    for (int i = 0; i < 3; ++i) held.push_back(pool->take(kBig));
    held.clear();
    EXPECT_EQ(pool->kept_bytes(), kBig * 2);
    // Each kept buffer goes to one holder only.
    auto a = pool->take(kBig);
    auto b = pool->take(kBig);
    auto c = pool->take(kBig);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(pool->kept_bytes(), 0u);
}

// Dropping what is kept frees it; buffers in use still come back afterwards.
TEST(BufferPoolTest, DroppingTheKeptBuffersLeavesThoseInUse) {
    auto pool = BufferPool::create(kBig * 4);
    auto in_use = pool->take(kBig);
    pool->take(kBig).reset();
    pool->take(kBig * 2).reset();
    EXPECT_EQ(pool->kept_bytes(), kBig * 3);
    pool->drop_kept();
    EXPECT_EQ(pool->kept_bytes(), 0u);
    in_use.reset();
    EXPECT_EQ(pool->kept_bytes(), kBig);
}

TEST(BufferPoolTest, BuffersComeBackFromOtherThreadsAndOutliveThePool) {
    auto pool = BufferPool::create(kBig * 8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([pool, t] {
            for (int i = 0; i < 200; ++i) {
                auto buffer = pool->take(kBig);
                buffer.get()[0] = static_cast<std::uint8_t>(t);
                buffer.get()[kBig - 1] = static_cast<std::uint8_t>(i);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(pool->kept_bytes(), kBig * 4);
    auto last = pool->take(kBig);
    pool.reset();  // the buffer's hold keeps the pool until it comes back
    last.get()[0] = 1;
    last.reset();
}

}  // namespace
}  // namespace kestrum::daemon
