// Atomic object-file writes and read-back through every read operation, on a real disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "fixtures/test_support.hpp"
#include "kestrum/error/os_error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/storage/fs.hpp"
#include "kestrum/storage/posix.hpp"
#include "kestrum/storage/storage.hpp"
#include "kestrum/storage/write.hpp"
#include "storage_test_util.hpp"

namespace kestrum::storage {
namespace {

using namespace kestrum::storage::test;

constexpr const char* kDirectWriteFallback = "direct shared-fs write failed; falling back to buffered write";
constexpr const char* kDirectReadFallback = "direct shared-fs read failed; falling back to buffered read";
constexpr const char* kDirectReadIntoFallback = "direct shared-fs read-into failed; falling back to buffered read";

struct WriteCase {
    const char* name;
    std::size_t len;
    bool inject_direct_failure;
    bool direct_write_expected;  // a direct write is attempted for this length
};

class ReadWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ReadWriteTest, WritesAtomicallyAndReadsBackThroughEveryReadOperation) {
    const auto& c = GetParam();
    TempDir dir(true);
    bool direct = direct_io_supported(dir.path());
    auto storage = storage_at(dir);
    auto expect = pattern(c.len, 5);
    auto final_path = layout::object_path(dir.path(), "key-" + std::string(c.name), 11, 1);

    log::Capture cap;
    if (c.inject_direct_failure) inject_direct_write_failures(1);
    auto written = run(write_bytes(&storage, expect, final_path, 11));
    inject_direct_write_failures(0);
    EXPECT_EQ(written, final_path.string());
    EXPECT_EQ(slurp(final_path), expect);
    // Only the object file is left in the shard directory: no temporary file.
    EXPECT_EQ(all_files(dir.path()).size(), 1u);

    auto fallbacks = cap.with_message(kDirectWriteFallback);
    if (c.inject_direct_failure) {
        ASSERT_EQ(fallbacks.size(), 1u);
        EXPECT_EQ(*fallbacks[0].field("path"), final_path.string());
        EXPECT_EQ(fallbacks[0].level, log::Level::debug);
    } else if (direct || !c.direct_write_expected) {
        EXPECT_TRUE(fallbacks.empty());
    }

    // Every read operation gives the same bytes.
    cap.clear();
    EXPECT_EQ(run(read_all(&storage, final_path)), expect);
    bool aligned_len = c.len > 0 && c.len % 4096 == 0;
    if (direct && aligned_len) {
        EXPECT_EQ(cap.count(kDirectReadFallback), 0u);
    }
    if (!aligned_len) {
        EXPECT_EQ(cap.count(kDirectReadFallback), 1u);
    }

    std::vector<std::uint8_t> dst(c.len + 100, 0xee);
    EXPECT_EQ(run(read_into(&storage, final_path, dst.data(), dst.size())), c.len);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), dst.begin()));
    EXPECT_EQ(dst[c.len], 0xee);

    std::vector<std::uint8_t> dev(c.len, 0);
    EXPECT_EQ(run(read_into_device(&storage, final_path, reinterpret_cast<std::uint64_t>(dev.data()), dev.size())),
              c.len);
    EXPECT_EQ(dev, expect);

    // The blocking read into caller memory, into an aligned buffer.
    cap.clear();
    AlignedBuffer aligned(c.len + 4096);
    EXPECT_EQ(backend::read_file_into_buf(final_path, aligned.data(), aligned.size()), c.len);
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), aligned.data()));
    if (direct && aligned_len) {
        EXPECT_TRUE(cap.events().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, ReadWriteTest,
                         ::testing::Values(WriteCase{"aligned", 4096, false, true},
                                           WriteCase{"large_aligned", 3 * 4096, false, true},
                                           WriteCase{"unaligned_length", 4097, false, false},
                                           WriteCase{"small", 10, false, false},
                                           WriteCase{"direct_failure", 8192, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The direct write from an aligned source and, through a bounce buffer, from an unaligned one.
TEST(DirectWrite, AlignedAndUnalignedSources) {
    TempDir dir(true);
    if (!direct_io_supported(dir.path())) GTEST_SKIP() << "no O_DIRECT on this filesystem";
    auto expect = pattern(8192, 9);
    AlignedBuffer src(8192 + 4096);
    for (std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{512}}) {
        std::memcpy(src.data() + offset, expect.data(), expect.size());
        auto path = dir.path() / ("direct-" + std::to_string(offset));
        {
            auto fd = write_payload_direct_sync(path, src.data() + offset, expect.size(), false);
            EXPECT_TRUE(fd.valid());
        }
        EXPECT_EQ(slurp(path), expect) << offset;
        // Overwriting an existing file in place keeps its length.
        auto again = pattern(8192, 10);
        std::memcpy(src.data() + offset, again.data(), again.size());
        write_payload_direct_sync(path, src.data() + offset, again.size(), true);
        EXPECT_EQ(slurp(path), again) << offset;
    }
    // An existing target that is missing is not created.
    EXPECT_THROW(write_payload_direct_sync(dir.path() / "missing", src.data(), 4096, true), Error);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

TEST(ReadWriteEdges, EmptyPayloadAndEmptyFile) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    auto path = layout::object_path(dir.path(), "empty", 1, 1);
    log::Capture cap;
    EXPECT_EQ(run(write_bytes(&storage, {}, path, 1)), path.string());
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    EXPECT_EQ(cap.count(kDirectWriteFallback), 0u);

    // The direct read fails on alignment (logged), the buffered read gives nothing.
    EXPECT_TRUE(run(read_all(&storage, path)).empty());
    auto ev = cap.with_message(kDirectReadFallback);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(*ev[0].field("path"), path.string());
    EXPECT_EQ(*ev[0].field("err"), "file length 0 is not 4096-aligned");
    // A null destination is never touched for an empty file.
    EXPECT_EQ(run(read_into_device(&storage, path, 0, 0)), 0u);
}

TEST(ReadWriteEdges, DestinationTooSmallOrNull) {
    TempDir dir(true);
    bool direct = direct_io_supported(dir.path());
    auto storage = storage_at(dir);
    auto path = layout::object_path(dir.path(), "k", 2, 1);
    run(write_bytes(&storage, pattern(8192, 1), path, 2));

    std::vector<std::uint8_t> small(100);
    EXPECT_EQ(error_text([&] { run(read_into(&storage, path, small.data(), small.size())); }),
              "shared-fs object is larger than destination buffer (100)");
    EXPECT_EQ(error_text([&] {
                  run(read_into_device(&storage, path, reinterpret_cast<std::uint64_t>(small.data()), small.size()));
              }),
              "shared-fs object is larger than destination buffer (100)");
    EXPECT_EQ(error_text([&] { run(read_into_device(&storage, path, 0, 8192)); }), "destination buffer pointer is null");

    // Aligned destination of too small a capacity: the direct attempt fails and is logged,
    // then the buffered fall-back fails on the size.
    log::Capture cap;
    AlignedBuffer aligned(4096);
    EXPECT_EQ(error_text([&] { backend::read_file_into_buf(path, aligned.data(), 4096); }),
              "shared-fs object is larger than destination buffer (4096)");
    auto ev = cap.with_message(kDirectReadIntoFallback);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(*ev[0].field("err"), "shared-fs object is larger than destination buffer (4096)");
    if (direct) {
        EXPECT_EQ(cap.count(kDirectReadFallback), 0u);
    }

    // An unaligned destination is never tried directly, and nothing is logged for it.
    cap.clear();
    AlignedBuffer room(8192 + 4096);
    EXPECT_EQ(backend::read_file_into_buf(path, room.data() + 1, 8192), 8192u);
    EXPECT_EQ(cap.count(kDirectReadIntoFallback), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(room.data() + 1, room.data() + 1 + 8192), pattern(8192, 1));
}

TEST(ReadWriteEdges, MissingFileAndDelete) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    auto path = layout::object_path(dir.path(), "gone", 3, 1);
    try {
        run(read_all(&storage, path));
        FAIL() << "read of a missing file succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(os_errno(e), ENOENT);
        EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    }
    // A missing file counts as deleted.
    EXPECT_NO_THROW(run(delete_object(&storage, path)));
    run(write_bytes(&storage, pattern(4096, 2), path, 3));
    EXPECT_TRUE(std::filesystem::exists(path));
    run(delete_object(&storage, path));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ReadWriteEdges, ConcurrentReaderNeverSeesAPartialFile) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    auto path = layout::object_path(dir.path(), "hot", 9, 1);
    constexpr std::size_t kLen = 256 * 1024;
    std::atomic<bool> stop{false};
    std::atomic<int> complete_reads{0};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!stop.load()) {
            try {
                auto bytes = backend::read_file(path);
                // Every version is one byte value repeated over the whole length.
                bool whole = bytes.size() == kLen &&
                             std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == bytes[0]; });
                if (whole) complete_reads++;
                else bad_reads++;
            } catch (const Error& e) {
                if (os_errno(e) != ENOENT) bad_reads++;
            }
        }
    });
    for (int v = 0; v < 60; ++v) {
        // Alternate direct (aligned) and buffered writes of the same length.
        run(write_bytes(&storage, std::vector<std::uint8_t>(kLen, static_cast<std::uint8_t>(v)), path, 9));
    }
    // Give the reader a chance to see the final version at least once.
    EXPECT_TRUE(eventually([&] { return complete_reads.load() > 0; }));
    stop = true;
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_EQ(slurp(path), std::vector<std::uint8_t>(kLen, 59));
}

TEST(WriteFailures, NoParentAndNonUtf8PathAreRejectedBeforeWriting) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    EXPECT_EQ(error_text([&] { run(write_bytes(&storage, pattern(10, 1), "object-1-v1.data", 1)); }),
              "object path has no parent: \"object-1-v1.data\"");

    auto bad = dir.path() / std::string("sh\xff") / "object-1-v1.data";
    EXPECT_EQ(error_text([&] { run(write_bytes(&storage, pattern(10, 1), bad, 1)); }),
              "non-utf8 path: \"" + dir.str() + "/sh\\xff/object-1-v1.data\"");
    // Nothing was published or created.
    EXPECT_FALSE(std::filesystem::exists(bad.parent_path()));
    EXPECT_TRUE(all_files(dir.path()).empty());
}

TEST(WriteFailures, FailedRenameRemovesTheTemporaryFile) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    // The final path is a non-empty directory, so the rename onto it fails.
    auto final_path = layout::object_path(dir.path(), "k", 4, 1);
    std::filesystem::create_directories(final_path / "inner");
    for (std::size_t len : {std::size_t{4096}, std::size_t{100}}) {
        try {
            run(write_bytes(&storage, pattern(len, 3), final_path, 4));
            FAIL() << "write onto a directory succeeded";
        } catch (const Error& e) {
            EXPECT_NE(os_errno(e), 0) << e.message();
        }
        EXPECT_TRUE(files_with_prefix(final_path.parent_path(), ".object-").empty());
        EXPECT_TRUE(all_files(dir.path()).empty());
    }
}

TEST(WriteFailures, UnwritableParentFails) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    // The shard "directory" is a regular file.
    auto final_path = layout::object_path(dir.path(), "k", 5, 1);
    write_file(final_path.parent_path(), {1, 2, 3});
    log::Capture cap;
    try {
        run(write_bytes(&storage, pattern(4096, 3), final_path, 5));
        FAIL() << "write under a file succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(os_errno(e), ENOTDIR) << e.message();
    }
    EXPECT_EQ(all_files(dir.path()).size(), 1u);
    // No temporary file was ever made, so there was nothing to remove and nothing to warn about.
    EXPECT_EQ(cap.count("failed to remove shared-fs temporary file after write failure"), 0u);
}

TEST(Backend, DebugFormsAndKinds) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    EXPECT_EQ(storage.backend_kind(), SharedFsBackendKind::Posix);
    EXPECT_EQ(storage.root_dir(), dir.path());
    EXPECT_EQ(storage.backend()->fmt(), "PosixSharedFsBackend { root_dir: \"" + dir.str() + "\" }");
    EXPECT_EQ(storage.fmt(), "SharedFsStorage { backend: PosixSharedFsBackend { root_dir: \"" + dir.str() +
                                 "\" }, spare_pool: None }");
}

TEST(Backend, PosixRootIsCreatedWhenMissingAndLoggedOnce) {
    TempDir dir(true);
    auto root = dir.path() / "a" / "b";
    for (bool created : {true, false}) {
        log::Capture cap;
        auto storage =
            SharedFsStorage::new_inner(SharedFsConfig{root.string(), SharedFsBackendKind::Posix}, std::nullopt);
        EXPECT_TRUE(std::filesystem::is_directory(root));
        auto events = cap.with_message("created shared-fs root");
        ASSERT_EQ(events.size(), created ? 1u : 0u);
        if (created) {
            EXPECT_EQ(events[0].level, log::Level::info);
            EXPECT_EQ(*events[0].field("root"), root.string());
        }
        EXPECT_TRUE(all_files(dir.path()).empty());  // the write check leaves nothing behind
    }
}

// A root that cannot be created or written refuses the storage, naming the root, with the
// system's reason after it and its error number kept.
TEST(Backend, UnusableRootIsRefusedWithItsPathAndReason) {
    TempDir dir(true);
    write_file(dir.path() / "file", {1});
    struct Case {
        std::filesystem::path root;
        std::vector<int> errnos;
    };
    std::vector<Case> cases = {
        {dir.path() / "file" / "root", {ENOTDIR}},  // under a regular file: cannot be created
        {dir.path() / "file", {ENOTDIR}},           // a regular file, not a directory
    };
    // A directory nobody may create files in, root included (sysfs).
    if (std::filesystem::is_directory("/sys/kernel")) cases.push_back({"/sys/kernel", {EACCES, EPERM, EROFS}});
    for (const auto& c : cases) {
        try {
            SharedFsStorage::new_inner(SharedFsConfig{c.root.string(), SharedFsBackendKind::Posix}, std::nullopt);
            ADD_FAILURE() << c.root << " was accepted";
        } catch (const Error& e) {
            ASSERT_EQ(e.chain().size(), 2u) << e.full_text();
            EXPECT_EQ(e.message(), "cannot use shared-fs root " + c.root.string());
            EXPECT_NE(std::find(c.errnos.begin(), c.errnos.end(), os_errno(e)), c.errnos.end()) << e.full_text();
            EXPECT_EQ(e.chain()[1], os_error(os_errno(e)).message());
        }
    }
    EXPECT_EQ(all_files(dir.path()).size(), 1u);
}

TEST(Backend, GdsKindFailsToBuildForNow) {
    TempDir dir(true);
    EXPECT_THROW(SharedFsStorage::new_inner(SharedFsConfig{dir.str(), SharedFsBackendKind::Gds}, std::string("c1")),
                 Error);
}

}  // namespace
}  // namespace kestrum::storage
