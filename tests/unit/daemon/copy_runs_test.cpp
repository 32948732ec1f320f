// How a batch's copies are cut into runs, and that every run is taken exactly once whichever
// threads take them.
#include "daemon/copy_runs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace kestrum::daemon {
namespace {

// Tests how item sizes become run boundaries, with a table of sizes and expected cuts, and how
// runs are handed to threads, by counting the calls made for each run index.
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

TEST(CopyRunsTest, RunsHoldConsecutiveItemsOfAboutEqualBytes) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> sizes;
        // Run r holds the items from bounds[r] up to but not including bounds[r + 1], so there is
        // one entry more than there are runs. No items still gives {0, 0}, one empty run.
        std::vector<std::size_t> bounds;
    };
    const std::vector<Case> cases = {
        {"no item", {}, {0, 0}},
        {"below one run's bytes", {MiB / 2, MiB / 4}, {0, 2}},
        {"empty items only", {0, 0, 0}, {0, 3}},
        {"two runs' bytes", {MiB / 2, MiB / 2, MiB / 2, MiB / 2}, {0, 2, 4}},
        {"32 items of 256 KiB", std::vector<std::uint64_t>(32, MiB / 4), {0, 8, 16, 24, 32}},
        {"fewer items than runs", {8 * MiB, 8 * MiB}, {0, 1, 2}},
        {"one large item among small ones", {MiB / 8, 6 * MiB, MiB / 8, MiB / 8}, {0, 1, 2, 4}},
        {"a large item last", {MiB, MiB, 6 * MiB}, {0, 2, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(copy_runs_of(c.sizes), c.bounds) << c.name;
    }
}

TEST(CopyRunsTest, EveryRunIsTakenOnceAndHasEndedWhenTheCallReturns) {
    for (const std::size_t count : {0u, 1u, 2u, 4u, 9u}) {
        // Atomic, because a run wrongly taken twice could be counted by two threads at once.
        std::vector<std::atomic<int>> taken(count);
        std::mutex mu;
        std::set<std::thread::id> threads;
        run_on_several_threads(count, [&](std::size_t r) {
            taken[r].fetch_add(1);
            std::lock_guard lock(mu);
            threads.insert(std::this_thread::get_id());
        });
        // Read straight after the call with no wait, so a run not yet started would show as 0.
        for (std::size_t r = 0; r < count; ++r) EXPECT_EQ(taken[r].load(), 1) << count << " runs, run " << r;
        EXPECT_LE(threads.size(), std::max<std::size_t>(count, 1));
    }
}

}  // namespace
}  // namespace kestrum::daemon
