/*
 * Checks an allocator that hands out offsets below a fixed capacity, in units of 64 bytes. A
 * reserve is served from the free ranges by best fit, or else at a bump pointer that only rises; a
 * free puts the range back, through a timed quarantine if one is set. Tests with a quarantine
 * drive a manual clock they share with the allocator, so release times are exact. Most tests pin
 * down one rule with worked offsets, and the last runs random operations against a model. The
 * replaced global new and delete let one test count heap allocations.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "kestrum/allocator/offset_allocator.hpp"

// Heap allocations made by the current thread, to check that a reserve allocates nothing when
// it only walks the quarantine.
namespace {
// Only ever incremented, so a test compares two readings. Being per thread, it is not disturbed by
// allocations made elsewhere.
thread_local std::size_t g_allocations = 0;
}  // namespace

// Replaces the global operator for the whole test program, so the deletes below must pair it with
// free(). malloc(0) may return null, which would be taken for exhaustion, hence at least one byte.
void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// g++ 12 takes free() in a replacement operator delete for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace kestrum::allocator {
namespace {

using namespace std::chrono_literals;
using Regions = std::map<std::uint64_t, std::uint64_t>;

// Every internal map agrees with the others and with the invariants.
void expect_consistent(const OffsetAllocator& a) {
    // Each by_size entry must match a free region of the same length, so an offset cannot count
    // under two lengths. Equal totals then make the two maps one-to-one.
    std::size_t indexed = 0;
    for (const auto& [len, offsets] : a.by_size()) {
        EXPECT_FALSE(offsets.empty()) << "empty length key " << len;
        for (auto o : offsets) {
            auto it = a.free_regions().find(o);
            // ASSERT leaves only this helper, before the end iterator is dereferenced; the calling
            // test carries on.
            ASSERT_NE(it, a.free_regions().end()) << "by_size offset " << o << " not free";
            EXPECT_EQ(it->second, len);
            ++indexed;
        }
    }
    EXPECT_EQ(indexed, a.free_regions().size());
    std::uint64_t prev_end = 0;
    bool first = true;
    for (const auto& [o, len] : a.free_regions()) {
        EXPECT_EQ(o % 64, 0u);
        EXPECT_EQ(len % 64, 0u);
        EXPECT_GT(len, 0u);
        if (!first) {
            // Strictly greater: an offset equal to prev_end would mean two touching ranges that
            // were never merged.
            EXPECT_GT(o, prev_end) << "free ranges touch or overlap at " << o;
        }
        prev_end = o + len;
        first = false;
        EXPECT_LE(prev_end, a.next_offset());
        // Half-open overlap test. A quarantined range may touch a free one, since merging waits
        // for its release.
        for (const auto& q : a.quarantined()) EXPECT_FALSE(q.offset < o + len && o < q.offset + q.size);
    }
    EXPECT_EQ(a.next_offset() % 64, 0u);
    EXPECT_LE(a.next_offset(), a.capacity());
}

TEST(OffsetAllocatorTest, BumpAllocationInSixtyFourByteUnits) {
    OffsetAllocator a(1024);
    EXPECT_EQ(a.reserve(100), 0u);
    EXPECT_EQ(a.next_offset(), 128u);
    EXPECT_EQ(a.reserve(1), 128u);
    // 1000 rounds up to 1024, and 192 + 1024 exceeds the capacity. The refusal must leave the
    // pointer at 192, so that 832 (13 units) then fills the arena exactly.
    EXPECT_EQ(a.reserve(1000), std::nullopt);
    EXPECT_EQ(a.next_offset(), 192u);
    EXPECT_EQ(a.reserve(832), 192u);
    EXPECT_EQ(a.next_offset(), 1024u);
    EXPECT_EQ(a.reserve(1), std::nullopt);
    expect_consistent(a);
}

// Builds free ranges by reserving consecutive blocks and freeing some of them.
OffsetAllocator with_free(std::uint64_t capacity, const std::vector<std::pair<std::uint64_t, bool>>& blocks) {
    OffsetAllocator a(capacity);
    // Frees wait until every block is reserved; otherwise a later block could reuse an earlier
    // one, and the offsets would no longer be the running sum of the rounded sizes.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> to_free;
    for (auto [size, free] : blocks) {
        auto o = a.reserve(size);
        EXPECT_TRUE(o.has_value());
        if (free) to_free.emplace_back(*o, size);
    }
    for (auto [o, size] : to_free) EXPECT_TRUE(a.free(o, size));
    return a;
}

TEST(OffsetAllocatorTest, ExactFitTakesTheWholeRange) {
    // 65 rounds up to 128, so both requests consume the range and leave no remainder.
    for (std::uint64_t request : {128u, 65u}) {
        OffsetAllocator a = with_free(4096, {{64, false}, {128, true}, {64, false}});
        EXPECT_EQ(a.reserve(request), 64u) << request;
        EXPECT_TRUE(a.free_regions().empty());
        expect_consistent(a);
    }
}

TEST(OffsetAllocatorTest, BestFitPrefersSmallestLengthThenLowestOffset) {
    // Free: (0,256), (512,128), (1024,128).
    OffsetAllocator a = with_free(4096, {{256, true}, {256, false}, {128, true}, {384, false}, {128, true}, {64, false}});
    EXPECT_EQ(a.free_regions(), (Regions{{0, 256}, {512, 128}, {1024, 128}}));
    // 100 rounds to 128. The range at 0 is lower but longer, so the choice is between the two of
    // length 128, and 512 is the lower.
    EXPECT_EQ(a.reserve(100), 512u);
    EXPECT_EQ(a.free_regions(), (Regions{{0, 256}, {1024, 128}}));
    expect_consistent(a);
}

TEST(OffsetAllocatorTest, SplitLeavesTheRestFree) {
    OffsetAllocator a = with_free(4096, {{256, true}, {64, false}});
    EXPECT_EQ(a.reserve(64), 0u);
    EXPECT_EQ(a.free_regions(), (Regions{{64, 192}}));
    EXPECT_EQ(a.by_size().at(192), (std::set<std::uint64_t>{64}));
    expect_consistent(a);
}

TEST(OffsetAllocatorTest, CoalescesTouchingRanges) {
    OffsetAllocator a(4096);
    for (int i = 0; i < 4; ++i) a.reserve(64);
    EXPECT_TRUE(a.free(0, 64));
    EXPECT_TRUE(a.free(128, 64));
    EXPECT_EQ(a.free_regions(), (Regions{{0, 64}, {128, 64}}));
    // The freed block touches both neighbours, ending at 128 and starting at 64, so three ranges
    // become one.
    EXPECT_TRUE(a.free(64, 64));
    EXPECT_EQ(a.free_regions(), (Regions{{0, 192}}));
    // The old key for length 64 must go once its last offset is merged away.
    EXPECT_EQ(a.by_size().size(), 1u);
    expect_consistent(a);
}

TEST(OffsetAllocatorTest, BumpPointerIsNeverLowered) {
    OffsetAllocator a(4096);
    EXPECT_EQ(a.reserve(64), 0u);
    EXPECT_TRUE(a.free(0, 64));
    EXPECT_EQ(a.next_offset(), 64u);
    EXPECT_EQ(a.reserve(64), 0u);
    EXPECT_EQ(a.next_offset(), 64u);
}

TEST(OffsetAllocatorTest, LargeRequestGoesToTheBumpPointerAndSmallRangesStay) {
    OffsetAllocator a = with_free(4096, {{64, true}, {64, false}, {128, true}, {64, false}});
    // 1000 rounds to 1024, more than either free range holds, so it starts at the bump pointer: 64
    // + 64 + 128 + 64 = 320.
    EXPECT_EQ(a.reserve(1000), 320u);
    EXPECT_EQ(a.free_regions(), (Regions{{0, 64}, {128, 128}}));
    EXPECT_EQ(a.next_offset(), 320u + 1024u);
}

TEST(OffsetAllocatorTest, RefusedFrees) {
    OffsetAllocator a(4096);
    a.reserve(256);
    a.reserve(64);
    EXPECT_FALSE(a.free(0, 0));
    EXPECT_TRUE(a.free(0, 256));
    EXPECT_FALSE(a.free(0, 256));   // double free
    EXPECT_FALSE(a.free(64, 64));   // inside the free range
    // 192 + 128 = 320 is exactly next_offset, so only the overlap with (0,256) can refuse this
    // one.
    EXPECT_FALSE(a.free(192, 128)); // overlaps its end
    EXPECT_EQ(a.free_regions(), (Regions{{0, 256}}));
    expect_consistent(a);
}

TEST(OffsetAllocatorTest, RefusesRangesPastTheBumpPointer) {
    OffsetAllocator a(4096);
    EXPECT_EQ(a.reserve(128), 0u);
    EXPECT_FALSE(a.free(128, 64));   // never handed out
    EXPECT_FALSE(a.free(64, 128));   // reaches past next_offset
    EXPECT_FALSE(a.free(4032, 64));
    // The offset is 2^64 - 64, itself a multiple of 64. Adding 64 wraps to 0, which would pass a
    // plain comparison with next_offset.
    EXPECT_FALSE(a.free(UINT64_MAX - 63, 64));  // end would not fit in u64
    EXPECT_FALSE(a.free(0, UINT64_MAX));
    EXPECT_TRUE(a.free(0, 128));
    // Had the first free been accepted, the bump pointer would hand out 128 a second time.
    EXPECT_EQ(a.reserve(64), 0u);
    // The previous reserve left only (64,64) free, too short for 128, so this one comes from the
    // bump pointer.
    EXPECT_EQ(a.reserve(128), 128u);
    expect_consistent(a);
}

TEST(OffsetAllocatorTest, UnrepresentableSizesGetNoRoom) {
    OffsetAllocator a(UINT64_MAX);
    EXPECT_EQ(a.reserve(UINT64_MAX), std::nullopt);
    // The smallest size that cannot be rounded up: the largest multiple of 64 in 64 bits is
    // UINT64_MAX - 63, and one more byte would need 2^64.
    EXPECT_EQ(a.reserve(UINT64_MAX - 62), std::nullopt);
    EXPECT_EQ(a.next_offset(), 0u);
}

TEST(OffsetAllocatorTest, ReserveOfZeroTakesNoSpace) {
    OffsetAllocator a = with_free(4096, {{256, true}, {64, false}, {128, true}, {64, false}});
    EXPECT_EQ(a.reserve(0), 320u);  // smallest free range (320,128)
    EXPECT_EQ(a.free_regions(), (Regions{{0, 256}, {320, 128}}));
    OffsetAllocator b(4096);
    b.reserve(64);
    // With no free range to point into, a zero reserve returns the bump pointer without moving it.
    EXPECT_EQ(b.reserve(0), 64u);
    EXPECT_EQ(b.next_offset(), 64u);
}

TEST(OffsetAllocatorTest, QuarantineHoldsFreedRangesUntilTheirReleaseTime) {
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    OffsetAllocator a(256, 30s, clock);
    EXPECT_EQ(a.reserve(64), 0u);
    EXPECT_EQ(a.reserve(64), 64u);
    EXPECT_EQ(a.reserve(64), 128u);
    EXPECT_TRUE(a.free(64, 64));
    EXPECT_TRUE(a.free(0, 64));
    EXPECT_FALSE(a.free(0, 64));  // quarantined: a double free
    EXPECT_FALSE(a.free(0, 128));
    ASSERT_EQ(a.quarantined().size(), 2u);
    EXPECT_EQ(a.quarantined()[0].offset, 64u);  // in the order freed
    EXPECT_TRUE(a.free_regions().empty());

    // One millisecond short of the 30 s, so both ranges are still held and only 192 to 256 is
    // left.
    clock->advance_ms(29999);
    EXPECT_EQ(a.reserve(64), 192u);          // served elsewhere
    EXPECT_EQ(a.reserve(64), std::nullopt);  // arena full, quarantine not yet over
    EXPECT_EQ(a.quarantined().size(), 2u);

    clock->advance_ms(1);
    EXPECT_EQ(a.reserve(128), 0u);  // released and merged into (0,128) first
    EXPECT_TRUE(a.quarantined().empty());
    EXPECT_TRUE(a.free_regions().empty());
    expect_consistent(a);
}

TEST(OffsetAllocatorTest, FreeAlsoReleasesExpiredQuarantine) {
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    OffsetAllocator a(4096, 10ms, clock);
    a.reserve(64);
    a.reserve(64);
    EXPECT_TRUE(a.free(0, 64));
    clock->advance_ms(10);
    EXPECT_TRUE(a.free(0, 64) == false);  // the release merges (0,64) first; it is then free
    // The refusal alone would also fit a range still in quarantine; these two checks show that
    // free itself did the release.
    EXPECT_EQ(a.free_regions(), (Regions{{0, 64}}));
    EXPECT_TRUE(a.quarantined().empty());
}

TEST(OffsetAllocatorTest, HugeQuarantineReleasesAtOnce) {
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    OffsetAllocator a(4096, std::chrono::steady_clock::duration::max(), clock);
    a.reserve(64);
    EXPECT_TRUE(a.free(0, 64));
    ASSERT_EQ(a.quarantined().size(), 1u);
    // The longest duration added to any clock reading above zero would overflow, so the release
    // time is expected to be now, and the next reserve gets the range back.
    EXPECT_EQ(a.quarantined()[0].release_at, clock->monotonic());
    EXPECT_EQ(a.reserve(64), 0u);
}

TEST(OffsetAllocatorTest, ReserveWithNothingDueInQuarantineDoesNotAllocate) {
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    OffsetAllocator a(1 << 20, 30s, clock);
    for (int i = 0; i < 64; ++i) a.reserve(64);
    // Frees every second block, so the 32 ranges do not touch each other.
    for (std::uint64_t o = 0; o < 64 * 64; o += 128) ASSERT_TRUE(a.free(o, 64));
    ASSERT_EQ(a.quarantined().size(), 32u);
    clock->advance_ms(1000);
    const std::size_t before = g_allocations;
    auto offset = a.reserve(64);  // served at the bump pointer; the quarantine is only walked
    // Both readings are taken before the EXPECT lines, so anything the test macros allocate stays
    // out of the count.
    const std::size_t after = g_allocations;
    EXPECT_EQ(offset, 64u * 64u);
    EXPECT_EQ(after, before);
    EXPECT_EQ(a.quarantined().size(), 32u);
}

// Random reserves and frees against a plain model of the ranges in use.
TEST(OffsetAllocatorTest, RandomisedAgainstAModel) {
    for (std::uint64_t quarantine_ms : {0u, 50u}) {
        auto clock = std::make_shared<runtime::ManualTimeSource>();
        // 32017 is not a multiple of 64, so the last 17 bytes can never be handed out and the
        // pointer stops at 32000 at most.
        const std::uint64_t capacity = 64 * 500 + 17;
        OffsetAllocator a(capacity, std::chrono::milliseconds(quarantine_ms), clock);
        // Fixed seeds make a failure repeatable.
        std::mt19937_64 rng(1234 + quarantine_ms);
        std::map<std::uint64_t, std::uint64_t> used;  // offset -> aligned size
        for (int step = 0; step < 20000; ++step) {
            clock->advance_ms(rng() % 3);
            if (used.empty() || rng() % 100 < 55) {
                std::uint64_t size = rng() % 2000;
                auto o = a.reserve(size);
                if (!o) continue;
                std::uint64_t s = (size + 63) / 64 * 64;
                ASSERT_EQ(*o % 64, 0u);
                ASSERT_LE(*o + s, capacity);
                ASSERT_LE(*o + s, a.next_offset());
                // A zero-size reserve holds no room, and its offset may be handed out again, so it
                // must not enter the model.
                if (s == 0) continue;
                // Ranges in use are disjoint and sorted, so checking the two neighbours is enough.
                // A range already at the same offset shows up as next and fails, since s is above
                // zero.
                auto next = used.lower_bound(*o);
                if (next != used.end()) {
                    ASSERT_LE(*o + s, next->first) << "overlap at step " << step;
                }
                if (next != used.begin()) {
                    auto prev = std::prev(next);
                    ASSERT_LE(prev->first + prev->second, *o) << "overlap at step " << step;
                }
                used.emplace(*o, s);
            } else {
                auto it = used.begin();
                std::advance(it, static_cast<long>(rng() % used.size()));
                ASSERT_TRUE(a.free(it->first, it->second));
                // Must come before the erase, which invalidates the iterator. The range is by now
                // free or in quarantine, and either way the repeat is refused.
                if (rng() % 10 == 0) {
                    ASSERT_FALSE(a.free(it->first, it->second));  // double free
                }
                used.erase(it);
            }
            if (step % 97 == 0) {
                expect_consistent(a);
                // No free range may reach into one in use; again only the neighbours on each side
                // matter.
                for (const auto& [o, len] : a.free_regions()) {
                    auto next = used.lower_bound(o);
                    if (next != used.end()) {
                        ASSERT_LE(o + len, next->first);
                    }
                    if (next != used.begin()) {
                        ASSERT_LE(std::prev(next)->first + std::prev(next)->second, o);
                    }
                }
            }
        }
        // Free everything and let the quarantine pass: one range covers everything used.
        for (auto [o, s] : used) ASSERT_TRUE(a.free(o, s));
        clock->advance_ms(quarantine_ms);
        // No reserve or free follows that would trigger the release, so it is called directly.
        a.release_expired_quarantine();
        expect_consistent(a);
        if (a.next_offset() > 0) {
            EXPECT_EQ(a.free_regions(), (Regions{{0, a.next_offset()}}));
        }
    }
}

}  // namespace
}  // namespace kestrum::allocator
