#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/test_support.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/stripes.hpp"
#include "test_util.hpp"

namespace kestrum::transport {
namespace {

using runtime::Task;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<std::uint64_t> same(std::size_t n, std::uint64_t bytes) { return std::vector<std::uint64_t>(n, bytes); }

TEST(StripeRunsTest, Table) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> bytes;
        std::size_t max;
        std::vector<StripeRun> want;
    };
    const std::vector<Case> cases = {
        {"empty batch", {}, 4, {}},
        {"small batch stays whole", same(32, 16 * kKiB), 4, {{0, 32}}},
        {"equal shares", same(32, 256 * kKiB), 4, {{0, 8}, {8, 16}, {16, 24}, {24, 32}}},
        {"two items a stripe", same(8, 256 * kKiB), 4, {{0, 2}, {2, 4}, {4, 6}, {6, 8}}},
        {"bounded by the setting", same(32, 256 * kKiB), 2, {{0, 16}, {16, 32}}},
        {"no limit counts as one", same(32, 256 * kKiB), 0, {{0, 32}}},
        {"at most one a item", same(3, 1024 * kKiB), 4, {{0, 1}, {1, 2}, {2, 3}}},
        {"bounded by the bytes", same(3, 350 * kKiB), 4, {{0, 2}, {2, 3}}},
        {"a large first item", {4096 * kKiB, 256 * kKiB, 256 * kKiB, 256 * kKiB, 256 * kKiB}, 4,
         {{0, 1}, {1, 2}, {2, 3}, {3, 5}}},
        {"sizes that overflow a sum", {kMax, kMax, 1}, 4, {{0, 1}, {1, 2}, {2, 3}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stripe_runs(c.bytes, c.max), c.want) << c.name;
    }
}

// One item of a striped batch in the tests below.
struct Item {
    std::uint64_t index = 0;
    std::uint64_t bytes = 256 * kKiB;
};

// What the stripes of a batch saw.
struct Seen {
    std::mutex mu;
    std::vector<std::size_t> contexts;  // guarded by mu: the context of each stripe, by first item
    std::set<std::uint64_t> failing;    // a stripe holding one of these items fails as a whole
};

Task<std::vector<Result<std::uint64_t>>> answer(std::vector<Item> run, std::shared_ptr<Seen> seen) {
    const auto ex = co_await boost::asio::this_coro::executor;
    bool fail = false;
    {
        std::lock_guard lock(seen->mu);
        seen->contexts.push_back(runtime::runtime_context_of(ex)->index());
        for (const auto& item : run) fail = fail || seen->failing.count(item.index) > 0;
    }
    if (fail) throw Error("stripe lost");
    std::vector<Result<std::uint64_t>> out;
    for (const auto& item : run) out.emplace_back(item.index * 10);
    co_return out;
}

Task<std::pair<std::size_t, std::vector<Result<std::uint64_t>>>> striped_batch(std::size_t n,
                                                                                std::shared_ptr<Seen> seen) {
    const auto here = runtime::runtime_context_of(co_await boost::asio::this_coro::executor)->index();
    std::vector<Item> items;
    for (std::size_t i = 0; i < n; ++i) items.push_back({i});
    const auto bytes_of = [](const Item& item) { return item.bytes; };
    auto exchange = [seen](std::vector<Item> run) { return answer(std::move(run), seen); };
    auto striped = run_striped<Result<std::uint64_t>>(std::move(items), bytes_of, std::move(exchange));
    auto out = co_await std::move(striped);
    co_return std::make_pair(here, std::move(out));
}

// A large batch goes over one stripe per context of the runtime (the test runtime has four),
// the first on the caller's own; the answers come back in item order, and a stripe that fails
// as a whole fails its own items only.
TEST(RunStripedTest, StripesRunOnContextsOfTheirOwnAndFailAlone) {
    auto seen = std::make_shared<Seen>();
    seen->failing = {13};
    const auto [here, out] = kestrum::testing::run(striped_batch(32, seen));
    ASSERT_EQ(out.size(), 32u);
    for (std::uint64_t i = 0; i < 32; ++i) {
        if (i >= 8 && i < 16) {
            ASSERT_FALSE(out[i].ok()) << i;
            EXPECT_EQ(out[i].error().message(), "stripe lost");
        } else {
            ASSERT_TRUE(out[i].ok()) << i << ": " << out[i].error().message();
            EXPECT_EQ(out[i].value(), i * 10);
        }
    }
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(std::set<std::size_t>(seen->contexts.begin(), seen->contexts.end()).size(), 4u);
    EXPECT_NE(std::find(seen->contexts.begin(), seen->contexts.end(), here), seen->contexts.end());

    // A batch below two stripes' worth runs whole, on the caller's context.
    auto small = std::make_shared<Seen>();
    const auto [small_here, small_out] = kestrum::testing::run(striped_batch(3, small));
    EXPECT_EQ(small_out.size(), 3u);
    EXPECT_EQ(small->contexts, std::vector<std::size_t>{small_here});
}

// Stripes that hold on after their batch is cancelled (as a read still landing in the caller's
// memory would): the cancelled batch returns only once every stripe has ended.
struct Held {
    std::atomic<int> cancelled{0};
    std::atomic<int> ended{0};
    runtime::Event release;
};

Task<std::vector<Result<std::uint64_t>>> hold_on(std::vector<Item> run, std::shared_ptr<Held> held) {
    std::exception_ptr cut;
    try {
        runtime::Event never;
        auto waiting = never.wait();
        co_await std::move(waiting);
    } catch (...) {
        cut = std::current_exception();
    }
    ++held->cancelled;
    co_await boost::asio::this_coro::reset_cancellation_state();
    auto released = held->release.wait();
    co_await std::move(released);
    ++held->ended;
    std::rethrow_exception(cut);
    co_return std::vector<Result<std::uint64_t>>(run.size(), Result<std::uint64_t>(0));
}

Task<int> cancelled_batch(std::shared_ptr<Held> held) {
    std::vector<Item> items(32);
    const auto bytes_of = [](const Item& item) { return item.bytes; };
    auto exchange = [held](std::vector<Item> run) { return hold_on(std::move(run), held); };
    auto striped = run_striped<Result<std::uint64_t>>(std::move(items), bytes_of, std::move(exchange));
    auto raced = runtime::run_for(std::chrono::milliseconds(1), std::move(striped));
    auto got = co_await std::move(raced);
    EXPECT_FALSE(got.has_value());
    co_return held->ended.load();
}

TEST(RunStripedTest, ACancelledBatchReturnsOnlyOnceEveryStripeEnded) {
    auto held = std::make_shared<Held>();
    auto ex = kestrum::testing::test_runtime().context(0).get_executor();
    auto done = boost::asio::co_spawn(ex, cancelled_batch(held), boost::asio::use_future);
    ASSERT_TRUE(test::eventually([&] { return held->cancelled.load() == 4; }));
    EXPECT_NE(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    held->release.set();
    EXPECT_EQ(done.get(), 4);
}

}  // namespace
}  // namespace kestrum::transport
