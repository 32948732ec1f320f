// Scenarios that need their own process environment (settings are read once per process).

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/test_support.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/storage/fs.hpp"
#include "kestrum/storage/posix.hpp"
#include "kestrum/storage/spare.hpp"
#include "kestrum/storage/storage.hpp"
#include "kestrum/storage/write.hpp"
#include "storage_test_util.hpp"

namespace kestrum::storage {
namespace {

using namespace kestrum::storage::test;
using namespace std::chrono_literals;

// Background forms of the steps, for tasks that must wait on a permit.
Task<void> read_task(const SharedFsStorage* s, std::filesystem::path path, std::vector<std::uint8_t>* out) {
    *out = co_await read_all(s, std::move(path));
}

// The bytes and the path are taken by value, so the coroutine owns them while it waits for a
// permit. The storage is only pointed to and must outlive the task.
Task<void> write_task(const SharedFsStorage* s, std::vector<std::uint8_t> bytes, std::filesystem::path path) {
    co_await write_bytes(s, std::move(bytes), std::move(path));
}

// KESTRUM_SHARED_FS_READ_IO_CONCURRENCY=2, KESTRUM_SHARED_FS_WRITE_IO_CONCURRENCY=3.
TEST(EnvIoLimits, SemaphoresBoundReadsAndWrites) {
    // These counts hold only in a process started with the two settings named above, and before
    // anything else holds a permit.
    EXPECT_EQ(backend::read_io_semaphore().available(), 2u);
    EXPECT_EQ(backend::write_io_semaphore().available(), 3u);
    EXPECT_EQ(spare_pool_target_files(), 64u);

    TempDir dir(true);
    auto storage = storage_at(dir);
    auto path = layout::object_path(dir.path(), "k", 1, 1);
    write_file(path, pattern(4096, 1));

    // All read permits taken: a read waits until one comes back.
    std::vector<runtime::Permit> held;
    // Dereferencing the result relies on both permits being free at this point.
    for (int i = 0; i < 2; ++i) held.push_back(*backend::read_io_semaphore().try_acquire());
    std::vector<std::uint8_t> got;
    auto reader = runtime::TaskHandle::spawn(test_runtime(), read_task(&storage, path, &got));
    // Gives a read that ignored the limit enough time to finish and so fail the next check.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(reader.finished());
    // One permit is enough for the read; the other stays held until the clear below.
    held.pop_back();
    EXPECT_TRUE(eventually([&] { return reader.finished(); }));
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(got, pattern(4096, 1));
    held.clear();
    // The test has dropped both of its permits, so a count of 2 shows that the reader gave back
    // its own as well.
    EXPECT_EQ(backend::read_io_semaphore().available(), 2u);

    // All write permits taken: a write waits, and nothing reaches the disk meanwhile.
    for (int i = 0; i < 3; ++i) held.push_back(*backend::write_io_semaphore().try_acquire());
    auto target = layout::object_path(dir.path(), "w", 2, 1);
    auto writer = runtime::TaskHandle::spawn(test_runtime(), write_task(&storage, pattern(8192, 2), target));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(writer.finished());
    // Even the object's folder must be missing, so creating directories also has to wait for the
    // permit.
    EXPECT_FALSE(std::filesystem::exists(target.parent_path()));
    held.pop_back();
    EXPECT_TRUE(eventually([&] { return writer.finished(); }));
    EXPECT_FALSE(writer.failed());
    EXPECT_EQ(slurp(target), pattern(8192, 2));
    held.clear();

    // Many concurrent reads and writes all finish and give every permit back.
    std::vector<runtime::TaskHandle> tasks;
    // Sized up front because each reader keeps a pointer to its element; growing the vector later
    // would move the elements.
    std::vector<std::vector<std::uint8_t>> outs(16);
    // Starts 32 tasks against 2 read and 3 write permits, so most have to queue. The readers share
    // one file, while each writer gets its own name and number and so its own target.
    for (int i = 0; i < 16; ++i) {
        tasks.push_back(runtime::TaskHandle::spawn(test_runtime(), read_task(&storage, path, &outs[i])));
        auto p = layout::object_path(dir.path(), "many-" + std::to_string(i), 10 + i, 1);
        tasks.push_back(runtime::TaskHandle::spawn(test_runtime(), write_task(&storage, pattern(4096, i), p)));
    }
    EXPECT_TRUE(eventually([&] {
        return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.finished(); });
    }));
    for (const auto& t : tasks) EXPECT_FALSE(t.failed());
    for (const auto& o : outs) EXPECT_EQ(o, pattern(4096, 1));
    // A permit lost on any path would leave these counts below their starting values.
    EXPECT_EQ(backend::read_io_semaphore().available(), 2u);
    EXPECT_EQ(backend::write_io_semaphore().available(), 3u);
}

// KESTRUM_SHARED_FS_READ_IO_CONCURRENCY=10000, KESTRUM_SHARED_FS_WRITE_IO_CONCURRENCY=5000.
TEST(EnvIoClamp, LargeSettingsAreClamped) {
    // Both 10000 and 5000 come down to 4096, and the spare file target stops at the same value.
    EXPECT_EQ(backend::read_io_semaphore().available(), 4096u);
    EXPECT_EQ(backend::write_io_semaphore().available(), 4096u);
    EXPECT_EQ(spare_pool_target_files(), 4096u);
}

// KESTRUM_SHARED_FS_SYNC_WRITES=true.
TEST(EnvSyncWrites, SyncedWritesReadBack) {
    // Stops the test if the setting is off, since the round trips below would then pass without
    // any synced write.
    ASSERT_TRUE(env::KESTRUM_SHARED_FS_SYNC_WRITES.get());
    TempDir dir(true);
    auto storage = storage_at(dir);
    // One whole 4096-byte block, one byte more than a block, and an empty file.
    for (std::size_t len : {std::size_t{4096}, std::size_t{4097}, std::size_t{0}}) {
        auto path = layout::object_path(dir.path(), "k" + std::to_string(len), len, 1);
        run(write_task(&storage, pattern(len, 4), path));
        std::vector<std::uint8_t> got;
        run(read_task(&storage, path, &got));
        EXPECT_EQ(got, pattern(len, 4));
    }
}

// KESTRUM_SHARED_FS_DIRECT_IO=false: nothing is tried with O_DIRECT, so nothing falls back.
TEST(EnvDirectOff, BufferedOnly) {
    ASSERT_FALSE(env::KESTRUM_SHARED_FS_DIRECT_IO.get());
    TempDir dir(true);
    auto storage = storage_at(dir);
    log::Capture cap;
    // Arms one failure for a direct write. No direct write is tried here, so it must go unused;
    // otherwise the fallback would show up in the captured events.
    inject_direct_write_failures(1);
    auto path = layout::object_path(dir.path(), "k", 1, 1);
    run(write_task(&storage, pattern(8192, 5), path));
    // Clears the unused failure so that it cannot hit a later direct write.
    inject_direct_write_failures(0);
    std::vector<std::uint8_t> got;
    run(read_task(&storage, path, &got));
    EXPECT_EQ(got, pattern(8192, 5));
    auto empty = layout::object_path(dir.path(), "e", 2, 1);
    run(write_task(&storage, {}, empty));
    // The vector still holds the 8192 bytes of the earlier read, so finding it empty shows that
    // the read replaced its contents.
    run(read_task(&storage, empty, &got));
    EXPECT_TRUE(got.empty());
    AlignedBuffer small(4096);
    // The file holds 8192 bytes and the buffer 4096, so the read must throw instead of returning a
    // cut-off object.
    EXPECT_THROW(backend::read_file_into_buf(path, small.data(), 4096), Error);
    // Covers everything since the capture began, including the refused read just above.
    EXPECT_TRUE(cap.events().empty());
}

}  // namespace
}  // namespace kestrum::storage
