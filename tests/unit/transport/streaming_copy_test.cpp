/*
 * Checks copy_for_store byte for byte against what a plain copy would leave. The first two tests
 * fill a destination with known bytes, keep a snapshot of it, copy into its middle, then compare
 * the copied span with the source and both flanks with the snapshot. The last test runs source and
 * destination inside one buffer and uses std::memmove on a twin buffer as the reference.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kestrum/transport/streaming_copy.hpp"
#include "test_util.hpp"

namespace kestrum::transport {
namespace {

using test::varied;

TEST(StreamingCopyTest, CopiesEveryByteAndNothingAroundItAtAnyAlignment) {
    constexpr std::size_t kGuard = 128;
    // The threshold is tried from both sides and exactly on it, since a copy may take another path
    // there. The last length, 262157 bytes, is no multiple of 64, so a tail is left over.
    const std::size_t lengths[] = {0, 1, 63, kStreamedCopyMin - 1, kStreamedCopyMin, kStreamedCopyMin + 1,
                                   (std::size_t{256} << 10) + 13};
    for (const std::size_t len : lengths) {
        for (const std::size_t dst_shift : {0, 1, 17, 63}) {
            for (const std::size_t src_shift : {0, 5, 16}) {
                SCOPED_TRACE(::testing::Message() << "len " << len << " dst+" << dst_shift << " src+" << src_shift);
                // The extra byte keeps the source non-empty when len and src_shift are both 0, so
                // data() still points at real storage.
                const auto src = varied(len + src_shift + 1, static_cast<std::uint32_t>(len + src_shift));
                auto dst = varied(kGuard + dst_shift + len + kGuard, 7);
                const auto before = dst;
                copy_for_store(dst.data() + kGuard + dst_shift, src.data() + src_shift, len);
                const std::size_t start = kGuard + dst_shift;
                EXPECT_EQ(std::memcmp(dst.data() + start, src.data() + src_shift, len), 0);
                EXPECT_EQ(std::memcmp(dst.data(), before.data(), start), 0);
                // With dst_shift 17 and len 63, start is 145 and the rear guard covers bytes 208
                // to 335, the last in the buffer.
                EXPECT_EQ(std::memcmp(dst.data() + start + len, before.data() + start + len, kGuard), 0);
            }
        }
    }
}

// A large write arrives in pieces of any length (a payload received in 64 KiB buffers): each
// piece is streamed by the length of the whole write, even one shorter than a cache line or
// than the stretch up to the destination's next line.
TEST(StreamingCopyTest, PiecesOfALargeWriteCopyExactlyAtAnyLengthAndAlignment) {
    constexpr std::size_t kGuard = 128;
    const std::size_t write_len = kStreamedCopyMin * 4;
    for (const std::size_t len : {std::size_t{1}, std::size_t{7}, std::size_t{63}, std::size_t{64},
                                  std::size_t{65}, std::size_t{200}, kStreamedCopyMin - 3}) {
        for (const std::size_t dst_shift : {0, 1, 40, 63}) {
            SCOPED_TRACE(::testing::Message() << "len " << len << " dst+" << dst_shift);
            // The source ends exactly at the last byte to copy, with no slack behind it.
            const auto src = varied(len + 3, static_cast<std::uint32_t>(len));
            auto dst = varied(kGuard + dst_shift + len + kGuard, 9);
            const auto before = dst;
            const std::size_t start = kGuard + dst_shift;
            copy_for_store(dst.data() + start, src.data() + 3, len, write_len);
            EXPECT_EQ(std::memcmp(dst.data() + start, src.data() + 3, len), 0);
            EXPECT_EQ(std::memcmp(dst.data(), before.data(), start), 0);
            EXPECT_EQ(std::memcmp(dst.data() + start + len, before.data() + start + len, kGuard), 0);
        }
    }
}

TEST(StreamingCopyTest, OverlappingRangesCopyAsMemmove) {
    const std::size_t len = kStreamedCopyMin + 100;
    for (const long shift : {-4096L, -1L, 1L, 64L, 4096L}) {
        SCOPED_TRACE(shift);
        // The 8192 spare bytes leave room for both extremes: shift -4096 puts dst at 0, and 4096
        // puts it at 8192, ending exactly at the buffer's end.
        auto ours = varied(len + 8192, 3);
        auto theirs = ours;
        const std::size_t src = 4096;
        const auto dst = static_cast<std::size_t>(static_cast<long>(src) + shift);
        copy_for_store(ours.data() + dst, ours.data() + src, len);
        std::memmove(theirs.data() + dst, theirs.data() + src, len);
        // Comparing whole buffers also catches stray writes outside the destination range.
        EXPECT_EQ(ours, theirs);
    }
}

}  // namespace
}  // namespace kestrum::transport
