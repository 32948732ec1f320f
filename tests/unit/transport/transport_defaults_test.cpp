/*
 * Checks what a transport inherits when it supplies only the few operations of MinimalTransport:
 * scatter and range reads that rest on its read(), gathered writes that end in write_at(), and the
 * answers of operations it leaves alone. Each transport test builds its own instance, seeds it
 * with put() or looks at the stored bytes with written(), and drives the returned task with run(),
 * or with error_of() when the failure text is what counts. Expected bytes come from pattern(),
 * where neighbouring bytes differ by one, so a shifted or swapped piece is noticed. The last test
 * calls scatter_copy_bytes() directly, with no transport or task around it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <mutex>

#include "fixtures/test_support.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/transport/transport.hpp"
#include "test_util.hpp"

namespace kestrum::transport {
namespace {

using kestrum::testing::run;
using runtime::Task;
using test::addr;
using test::error_of;
using test::MinimalTransport;
using test::pattern;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(TransportDefaultsTest, ReadIntoScatterCapacity) {
    MinimalTransport t(true);
    t.put(1, pattern(16));
    Bytes a(6), b(10);
    // Exact capacity, with a zero-length region in the middle.
    EXPECT_EQ(run(t.read_into_scatter("peer", 1, {{addr(a.data()), 6}, {0, 0}, {addr(b.data()), 10}})), 16u);
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(joined, pattern(16));
    // The regions hold 6 + 9 = 15 bytes for a 16-byte object, so the read is refused rather than
    // cut short.
    EXPECT_EQ(error_of(t.read_into_scatter("peer", 1, {{addr(a.data()), 6}, {addr(b.data()), 9}})),
              "object 1 is 16 bytes, total dst capacity is 15");
    EXPECT_EQ(error_of(t.read_into_scatter("peer", 2, {})), "object 2 not found");  // read errors pass through
}

TEST(TransportDefaultsTest, ReadIntoWholeObject) {
    MinimalTransport t(true);
    t.put(4, pattern(12, 7));
    Bytes dst(12);
    EXPECT_EQ(run(t.read_into("peer", 4, addr(dst.data()), 12)), 12u);
    EXPECT_EQ(dst, pattern(12, 7));
    // The buffer really has 12 bytes; the length passed in is what gets compared with the object's
    // size.
    EXPECT_EQ(error_of(t.read_into("peer", 4, addr(dst.data()), 11)), "object 4 is 12 bytes, dst buffer is 11");
}

TEST(TransportDefaultsTest, ReadRangeIntoScatterBoundaries) {
    MinimalTransport t(true);
    t.put(3, pattern(32));
    Bytes a(5), b(64);
    struct Case {
        std::uint64_t offset, len;
        std::vector<MemRegion> regions;
        const char* error;  // nullptr: succeeds
    };
    // The failing rows sit just past a limit: 25 + 8 = 33 is one over the size of 32, kMax + 1
    // wraps to 0 and would slip past a plain end check, and 5 + 4 = 9 is one short of the range.
    const Case cases[] = {
        {24, 8, {{addr(a.data()), 5}, {addr(b.data()), 3}}, nullptr},  // ends exactly at the object's end
        {0, 32, {{addr(a.data()), 5}, {0, 0}, {addr(b.data()), 64}}, nullptr},
        {32, 0, {}, nullptr},  // empty range at the end copies nothing
        {25, 8, {{addr(b.data()), 64}}, "range 25..33 exceeds object 3 size 32"},
        {kMax, 1, {{addr(b.data()), 64}}, "range offset overflow"},
        {0, 10, {{addr(a.data()), 5}, {addr(b.data()), 4}}, "range is 10 bytes, total dst capacity is 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.len);
        // The cases share these buffers by address, so they are cleared to keep bytes of an
        // earlier case from satisfying a later one.
        std::fill(a.begin(), a.end(), 0);
        std::fill(b.begin(), b.end(), 0);
        if (c.error) {
            EXPECT_EQ(error_of(t.read_range_into_scatter("peer", 3, c.offset, c.len, c.regions)), c.error);
            continue;
        }
        EXPECT_EQ(run(t.read_range_into_scatter("peer", 3, c.offset, c.len, c.regions)), c.len);
        // The regions, read in order, hold the range.
        Bytes got;
        // Regions may have more room than the range, so the last one is read only as far as the
        // range goes: for 0+32 the takes are 5, 0 and min(64, 27) = 27.
        std::uint64_t left = c.len;
        for (const auto& r : c.regions) {
            auto n = std::min(r.len, left);
            auto* p = reinterpret_cast<const std::uint8_t*>(r.ptr);
            got.insert(got.end(), p, p + n);
            left -= n;
        }
        const auto whole = pattern(32);
        EXPECT_EQ(got, Bytes(whole.begin() + c.offset, whole.begin() + c.offset + c.len));
    }
}

TEST(TransportDefaultsTest, WriteGatheredPadsToStoredSize) {
    MinimalTransport t(true);
    auto a = pattern(5, 10);
    auto b = pattern(3, 50);
    // 5 + 3 = 8 bytes are gathered and the other 8 of the stored 16 must be zeros; the null region
    // passes because its length is 0.
    run(t.write_gathered_at("peer", 4096, {{addr(a.data()), 5}, {0, 0}, {addr(b.data()), 3}}, 16));
    const Bytes* sent = t.written(4096);
    ASSERT_NE(sent, nullptr);
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.resize(16, 0);
    EXPECT_EQ(*sent, expected);

    // A null pointer with a length of 1 is refused, unlike the empty null region above.
    EXPECT_EQ(error_of(t.write_gathered_at("peer", 0, {{addr(a.data()), 5}, {0, 1}}, 16)),
              "source buffer pointer is null");
    EXPECT_EQ(error_of(t.write_gathered_at("peer", 0, {{addr(a.data()), 5}, {addr(b.data()), 3}}, 7)),
              "gather payload overflows stored_size (7)");
    // 5 + kMax wraps to 4, which is below 7, so a sum without an overflow check would accept this
    // payload.
    EXPECT_EQ(error_of(t.write_gathered_at("peer", 0, {{addr(a.data()), 5}, {addr(b.data()), kMax}}, 7)),
              "gather payload overflows stored_size (7)");
    // None of the three refused gathers may have reached write_at(), which would have left an
    // entry at offset 0.
    EXPECT_EQ(t.written(0), nullptr);
}

TEST(TransportDefaultsTest, RefusingTransportGathersThenRefuses) {
    MinimalTransport t(false);
    auto a = pattern(4);
    // The gather itself is valid, 4 bytes padded to 8; the error names write_at because the
    // refusal comes from there.
    EXPECT_EQ(error_of(t.write_gathered_at("peer", 0, {{addr(a.data()), 4}}, 8)),
              "write_at not supported by this transport");
    EXPECT_EQ(error_of(t.write_at("peer", 0, Bytes(1))), "write_at not supported by this transport");
}

TEST(TransportDefaultsTest, OneSidedOperationsRefuseAndOptionalOnesAnswerNone) {
    MinimalTransport t(true);
    EXPECT_FALSE(t.prefers_pinned_host_arena());
    // The addresses in this test are plain numbers with no memory behind them, so each refusal has
    // to come before anything is dereferenced.
    EXPECT_EQ(error_of(t.read_into_scatter_with_md(Bytes{1}, 0x1000, 8, {})),
              "read_into_scatter_with_md not supported by this transport");
    EXPECT_EQ(error_of(t.pull_source_to_local(Bytes{1}, {RawRegion{0x1000, 8, 0, 0}}, 0x2000, 8)),
              "pull_source_to_local not supported by this transport");
    EXPECT_EQ(error_of(t.write_at_with_md(Bytes{1}, 0x1000, Bytes(8))),
              "write_at_with_md not supported by this transport");
    EXPECT_EQ(error_of(t.write_gathered_at_with_md(Bytes{1}, 0x1000, {}, 8)),
              "write_gathered_at_with_md not supported by this transport");
    EXPECT_FALSE(run(t.export_source_regions({{0x1000, 8}})).has_value());
    EXPECT_FALSE(run(t.local_md()).has_value());
    EXPECT_EQ(error_of(t.register_buffer(0x1000, 4096)), "<no error>");
}

TEST(ScatterCopyBytesTest, WalksRegionsInOrder) {
    auto payload = pattern(10);
    Bytes a(4), b(20);
    EXPECT_EQ(scatter_copy_bytes(payload, std::vector<MemRegion>{{addr(a.data()), 4}, {0, 0}, {addr(b.data()), 20}}),
              10u);
    EXPECT_EQ(a, Bytes(payload.begin(), payload.begin() + 4));
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 6), Bytes(payload.begin() + 4, payload.end()));
    EXPECT_EQ(b[6], 0);
    EXPECT_EQ(scatter_copy_bytes({}, {}), 0u);
    // error_of() takes a task, while this is a plain function call, so the exception is caught by
    // hand and a missing one is reported explicitly.
    try {
        scatter_copy_bytes(payload, std::vector<MemRegion>{{addr(a.data()), 4}, {addr(b.data()), 5}});
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "object is 10 bytes, total dst capacity is 9");
    }
}

}  // namespace
}  // namespace kestrum::transport
