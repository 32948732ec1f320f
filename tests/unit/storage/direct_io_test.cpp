// Direct reads and writes for every mix of aligned and unaligned lengths and memory offsets:
// the bytes come back exactly, and the pooled aligned buffers are used only where the caller's
// memory is unaligned, with one copy at most and no new buffer per call.

#include <gtest/gtest.h>

#include <cstring>

#include "kestrum/storage/bounce_pool.hpp"
#include "kestrum/storage/fs.hpp"
#include "kestrum/storage/posix.hpp"
#include "kestrum/storage/write.hpp"
#include "storage_test_util.hpp"

namespace kestrum::storage {
namespace {

using namespace kestrum::storage::test;

Task<std::string> write_payload(const SharedFsStorage* s, StoragePayload payload, std::filesystem::path path) {
    co_return co_await s->write_payload_to_path(std::move(payload), std::move(path), 1, 1);
}

struct IoCase {
    std::size_t len;
    std::size_t offset;  // of the caller's memory from a 4096-aligned address
};

std::string case_name(const IoCase& c) { return fmt::format("len={} offset={}", c.len, c.offset); }

const IoCase kCases[] = {
    {4096, 0},       {4096, 1},        {4096, 512},      {256 * 1024, 0}, {256 * 1024, 8},
    {4 << 20, 0},    {4 << 20, 4095},  {4097, 0},        {4097, 3},       {10, 0},
    {10, 7},         {3 * 4096, 4096},
};

// Whether the length is one the direct path takes.
bool direct_len(std::size_t len) { return len > 0 && len % 4096 == 0; }

TEST(DirectIo, ReadsAndWritesAreByteExactAndCopyAtMostOnce) {
    TempDir dir(true);
    const bool direct = direct_io_supported(dir.path());
    auto storage = storage_at(dir);
    auto& pool = bounce_pool();
    for (const auto& c : kCases) {
        SCOPED_TRACE(case_name(c));
        auto expect = pattern(c.len, static_cast<std::uint8_t>(c.offset + 3));
        // Guard bytes on both sides of the caller's memory show that nothing else is touched.
        AlignedBuffer room(c.len + 2 * 4096);
        std::memset(room.data(), 0xee, room.size());
        auto* at = room.data() + c.offset;
        std::memcpy(at, expect.data(), c.len);

        // The blocking direct write straight from the caller's memory, or through one copy.
        auto path = dir.path() / fmt::format("direct-{}-{}", c.len, c.offset);
        auto before = pool.stats();
        if (direct && direct_len(c.len)) {
            write_payload_direct_sync(path, at, c.len, false);
            EXPECT_EQ(pool.stats().copies - before.copies, c.offset % 4096 == 0 ? 0u : 1u);
        } else {
            write_payload_buffered_sync(path, at, c.len, false);
        }
        EXPECT_EQ(slurp(path), expect);

        // The read into caller memory through the backend, as a tier reads.
        std::memset(room.data(), 0xee, room.size());
        before = pool.stats();
        EXPECT_EQ(run(read_into(&storage, path, at, c.len)), c.len);
        auto copies = pool.stats().copies - before.copies;
        EXPECT_LE(copies, 1u);
        if (direct) {
            // Zero copies when the destination is aligned or the length sends the read
            // through the page cache straight into it; one otherwise.
            EXPECT_EQ(copies, direct_len(c.len) && c.offset % 4096 != 0 ? 1u : 0u);
        }
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), at));
        EXPECT_TRUE(std::all_of(room.data(), at, [](std::uint8_t b) { return b == 0xee; }));
        EXPECT_TRUE(std::all_of(at + c.len, room.data() + room.size(), [](std::uint8_t b) { return b == 0xee; }));

        // The whole-file read hands over owned bytes with one copy at most.
        before = pool.stats();
        EXPECT_EQ(run(read_all(&storage, path)), expect);
        EXPECT_LE(pool.stats().copies - before.copies, 1u);
    }
}

TEST(DirectIo, AtomicWritesFromAlignedStagingNeedNoCopy) {
    TempDir dir(true);
    const bool direct = direct_io_supported(dir.path());
    auto storage = storage_at(dir);
    auto& pool = bounce_pool();
    for (std::size_t len : {std::size_t{4096}, std::size_t{256 * 1024}, std::size_t{5000}}) {
        auto expect = pattern(len, 7);
        auto staging = pool.acquire(len);
        std::memcpy(staging.data(), expect.data(), len);
        auto path = layout::object_path(dir.path(), fmt::format("staged-{}", len), len, 1);
        auto before = pool.stats();
        run(write_payload(&storage, StoragePayload::aligned(std::move(staging), len), path));
        if (direct) {
            EXPECT_EQ(pool.stats().copies, before.copies) << len;
        }
        EXPECT_EQ(slurp(path), expect) << len;
    }
    // A length beyond the staging buffer is refused up front.
    EXPECT_EQ(error_text([&] { StoragePayload::aligned(pool.acquire(4096), 4097); }),
              "staging length 4097 exceeds its capacity 4096");
}

TEST(DirectIo, RepeatedIoAllocatesNoNewBuffers) {
    TempDir dir(true);
    if (!direct_io_supported(dir.path())) GTEST_SKIP() << "no O_DIRECT on this filesystem";
    auto storage = storage_at(dir);
    auto& pool = bounce_pool();
    constexpr std::size_t kLen = 256 * 1024;
    auto expect = pattern(kLen, 1);
    auto path = layout::object_path(dir.path(), "again", 1, 1);
    std::vector<std::uint8_t> dst(kLen + 1);
    // The first round may allocate; the rounds after it reuse what came back.
    auto round = [&] {
        run(write_bytes(&storage, expect, path, 1));
        EXPECT_EQ(run(read_into(&storage, path, dst.data() + 1, kLen)), kLen);
        EXPECT_EQ(run(read_all(&storage, path)).size(), kLen);
    };
    round();
    auto before = pool.stats();
    for (int i = 0; i < 50; ++i) round();
    auto after = pool.stats();
    EXPECT_EQ(after.allocations, before.allocations);
    EXPECT_GE(after.leases - before.leases, 100u);  // reads into unaligned memory, and the owned write when unaligned
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), dst.begin() + 1));
}

}  // namespace
}  // namespace kestrum::storage
