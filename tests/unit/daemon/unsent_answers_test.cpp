// The process-wide count of answers not yet sent: what a hold is admitted against, and when its
// bytes stop counting.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "daemon/unsent_answers.hpp"

namespace kestrum::daemon {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

TEST(UnsentAnswers, AHoldIsAdmittedWithinTheBoundAndCountsUntilItsLastCopyGoes) {
    constexpr std::uint64_t kBound = 150 * kMiB;
    ASSERT_EQ(UnsentAnswers::now(), 0u);
    std::vector<std::shared_ptr<const void>> held;
    // Alone, even beyond the bound: one answer always goes.
    held.push_back(UnsentAnswers::hold(200 * kMiB, kBound));
    ASSERT_TRUE(held.back());
    EXPECT_EQ(UnsentAnswers::now(), 200 * kMiB);
    EXPECT_FALSE(UnsentAnswers::hold(kMiB, kBound)) << "admitted beyond the bound";
    EXPECT_TRUE(UnsentAnswers::hold(UnsentAnswers::kAlwaysAdmitted - 1, kBound)) << "a small answer was refused";
    EXPECT_EQ(UnsentAnswers::now(), 200 * kMiB) << "a dropped hold still counts";
    held.clear();
    EXPECT_EQ(UnsentAnswers::now(), 0u);

    struct Case {
        std::uint64_t bytes;
        bool admitted;
    };
    for (const Case c : {Case{100 * kMiB, true}, Case{60 * kMiB, false}, Case{50 * kMiB, true}, Case{kMiB, false},
                         Case{UnsentAnswers::kAlwaysAdmitted, false}, Case{1024, true}}) {
        SCOPED_TRACE(c.bytes);
        auto hold = UnsentAnswers::hold(c.bytes, kBound);
        EXPECT_EQ(hold != nullptr, c.admitted);
        if (hold) held.push_back(std::move(hold));
    }
    EXPECT_EQ(UnsentAnswers::now(), 150 * kMiB + 1024);
    // A copy keeps the bytes counted after the first holder lets go.
    auto copy = held.front();
    held.clear();
    EXPECT_EQ(UnsentAnswers::now(), 100 * kMiB);
    copy.reset();
    EXPECT_EQ(UnsentAnswers::now(), 0u);
}

}  // namespace
}  // namespace kestrum::daemon
