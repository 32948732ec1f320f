// When the daemon gives heap memory back: the rule one tick applies to what it sees, stepped
// through the sequences of sizes that large messages leave behind.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "daemon/memory_release.hpp"

namespace kestrum::daemon {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// One tick: the resident size and malloc's free memory it sees (MiB), whether a large message
// passed, and whether the rule must release. A release lands the process at `after` MiB
// resident with `free_after` MiB free.
struct Tick {
    std::size_t resident;
    std::size_t free;
    bool release;
    std::size_t after = 0;
    std::size_t free_after = 0;
    bool large = false;
};

void run_ticks(const std::string& name, std::size_t start, std::size_t start_free, const std::vector<Tick>& ticks) {
    SCOPED_TRACE(name);
    MemoryRelease::State state{MemoryReleaseOptions{}};
    state.released(start * kMiB, start_free * kMiB);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        SCOPED_TRACE("tick " + std::to_string(i));
        const Tick& t = ticks[i];
        MemorySample sample;
        sample.resident = t.resident * kMiB;
        sample.large = t.large;
        const bool release = state.wants_release(sample, [&] { return t.free * kMiB; });
        ASSERT_EQ(release, t.release);
        if (release) state.released(t.after * kMiB, t.free_after * kMiB);
    }
}

TEST(MemoryReleaseRule, GivesBackWhatLargeMessagesLeftWhateverTheTickTiming) {
    // A refused 300 MiB message read over two ticks, after an earlier one whose blocks malloc
    // still counts as free although their pages went back: the first tick releases while it is
    // read, the message then takes the rest of those blocks, and its freeing does not change
    // the free memory. Once the size stops growing, the next tick releases.
    run_ticks("a refused message reusing trimmed blocks", 100, 300,
              {{200, 150, true, 200, 150}, {260, 150, false}, {260, 150, true, 100, 300}, {100, 300, false}});
    // The whole message in use at the early release and freed after it: the free memory shows it.
    run_ticks("freed after the release", 100, 10,
              {{400, 10, true, 400, 10}, {400, 310, true, 100, 310}, {100, 310, false}});
    // Growth that goes on is left alone until it stops; then one release, and none after.
    run_ticks("slow growth", 100, 10,
              {{103, 10, false}, {106, 10, false}, {109, 10, false}, {109, 10, true, 109, 10}, {109, 10, false}});
    // An idle process, and one whose size wanders by less than a few MiB, is never trimmed.
    run_ticks("idle", 100, 10, {{100, 10, false}, {102, 10, false}, {101, 10, false}, {103, 10, false}});
    // A large message the service saw: released on the first quiet tick.
    run_ticks("a large message noted", 100, 10, {{100, 10, true, 100, 10, true}, {100, 10, false}});
}

}  // namespace
}  // namespace kestrum::daemon
