/*
 * Pins the value types of the record model: text forms of ids and enums, the split of a byte size
 * into slices, the saturating expiry sum and the default get options. The tests build values
 * directly and compare exact results, with no fixture or shared state between them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "kestrum/env/settings.hpp"
#include "kestrum/model/records.hpp"

namespace kestrum::model {
namespace {

TEST(RecordsTest, SegmentIdDisplayAndDebugForms) {
    SegmentId id{"c1", 3};
    EXPECT_EQ(id.display(), "c1#3");
    EXPECT_EQ(fmt::format("{}", SegmentId{"node-a", 0}), "node-a#0");
    EXPECT_EQ(id.debug(), "SegmentId { client_id: \"c1\", segment_index: 3 }");
    // Debug output escapes a quote inside the id and prints the index unsigned, up to the largest
    // 32-bit value.
    EXPECT_EQ((SegmentId{"a\"b", 4294967295u}).debug(), "SegmentId { client_id: \"a\\\"b\", segment_index: 4294967295 }");
}

TEST(RecordsTest, EnumerationNames) {
    EXPECT_EQ(fmt::format("{} {} {} {} {}", Tier::Dram, Tier::LocalSsd, Tier::Gds, Tier::SharedFs, Tier::RemoteObject),
              "Dram LocalSsd Gds SharedFs RemoteObject");
    EXPECT_EQ(fmt::format("{} {} {} {}", ObjectState::Pending, ObjectState::Visible, ObjectState::Deleting,
                          ObjectState::Expired),
              "Pending Visible Deleting Expired");
    EXPECT_EQ(fmt::format("{} {} {} {}", SegmentState::Active, SegmentState::Draining, SegmentState::Full,
                          SegmentState::Lost),
              "Active Draining Full Lost");
}

TEST(RecordsTest, SlicingRule) {
    struct Case {
        std::uint64_t size;
        std::uint32_t count;
        std::uint32_t tail;
    };
    // An exact multiple has a full tail, not a zero one: 524288 gives 2 slices with tail 262144,
    // while 600000 leaves 600000 - 2 * 262144 = 75712 for a third slice.
    const Case cases[] = {{0, 0, 0},           {1, 1, 1},           {262144, 1, 262144}, {262145, 2, 1},
                          {524288, 2, 262144}, {600000, 3, 75712}};
    for (const auto& c : cases) {
        SliceLayout l = SliceLayout::for_size(c.size);
        EXPECT_EQ(l.slice_size, 262144u) << c.size;
        EXPECT_EQ(l.slice_count, c.count) << c.size;
        EXPECT_EQ(l.tail_size, c.tail) << c.size;
    }
    // The count keeps its low 32 bits: 2^32 slices plus one.
    SliceLayout huge = SliceLayout::for_size((std::uint64_t{1} << 32) * 262144 + 5);
    EXPECT_EQ(huge.slice_count, 1u);
    EXPECT_EQ(huge.tail_size, 5u);
}

TEST(RecordsTest, ExpiryTimeSaturates) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(expire_at_ms(1700000000000ULL, 60000), 1700000060000ULL);
    EXPECT_EQ(expire_at_ms(0, max), max);
    EXPECT_EQ(expire_at_ms(1700000000000ULL, max), max);
    // This sum reaches the maximum without overflowing. One more millisecond would wrap to 0, so
    // the next case has to clamp.
    EXPECT_EQ(expire_at_ms(max - 10, 10), max);
    EXPECT_EQ(expire_at_ms(max - 10, 11), max);
}

TEST(RecordsTest, GetOptionsDefaults) {
    GetOptions d = GetOptions::defaults();
    EXPECT_TRUE(d.prefer_local);
    EXPECT_TRUE(d.allow_remote);
    EXPECT_TRUE(d.allow_cold_tier);
    // Comparing with the setting itself keeps the check valid for whatever timeout is configured.
    EXPECT_EQ(d.timeout_ms, env::KESTRUM_GET_TIMEOUT_MS.get());
}

}  // namespace
}  // namespace kestrum::model
