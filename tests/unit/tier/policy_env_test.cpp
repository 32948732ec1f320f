// Runs in processes of its own with admission and aging settings in the environment (the
// settings are read once per process). The CMakeLists of this folder sets the variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "kestrum/log/log.hpp"
#include "kestrum/tier/policy.hpp"

namespace kestrum::tier {
namespace {

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

// KESTRUM_ADMISSION_MIN_BPS=3000, KESTRUM_ADMISSION_MAX_BPS=500, KESTRUM_TINYLFU_AGE_MULTIPLIER=7.
TEST(PolicySettings, MinAboveMaxAndAgeMultiplier) {
    ASSERT_EQ(env_or("KESTRUM_ADMISSION_MIN_BPS", ""), "3000");
    DefaultPlacementPolicy p(1ULL << 30, 2, true, 0.2);
    EXPECT_EQ(p.admission()->admit_limit_bps(0.85), 3000u);
    EXPECT_EQ(p.admission()->admit_limit_bps(1.0), 3000u);
    EXPECT_EQ(p.age_multiplier(), 7u);
    p.on_block_size_known(1ULL << 20);
    EXPECT_EQ(p.admission()->reset_after(), 1024u * 7);
}

// KESTRUM_TINYLFU_RESET_AFTER=5.
TEST(PolicySettings, ResetAfterOverridePinsTheWindow) {
    ASSERT_EQ(env_or("KESTRUM_TINYLFU_RESET_AFTER", ""), "5");
    log::Capture cap;
    DefaultPlacementPolicy p(1ULL << 30, 2, false, 0.2);
    EXPECT_EQ(p.reset_after_override(), 5u);
    EXPECT_EQ(p.admission()->reset_after(), 5u);
    auto evs = cap.with_message("W-TinyLFU aging window pinned by KESTRUM_TINYLFU_RESET_AFTER");
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(*evs[0].field("reset_after"), "5");
    std::uint64_t classes[] = {4096};
    p.on_block_size_classes_known(classes);
    EXPECT_EQ(p.admission()->reset_after(), 5u);
    EXPECT_EQ(cap.count("recomputed W-TinyLFU aging window from block size"), 0u);
    // The window of 5 records halves everything: 4 records give 4, the fifth halves 5 to 2.
    for (int i = 0; i < 4; ++i) p.record_local_access("k");
    EXPECT_EQ(p.admission()->estimate("k"), 4);
    p.record_local_access("k");
    EXPECT_EQ(p.admission()->estimate("k"), 2);
}

}  // namespace
}  // namespace kestrum::tier
