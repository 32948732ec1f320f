// The spare-file pool on a real disk: preparation, consumption by writes, recycling by
// deletes, first-in-first-out hand-out, and clean-up of this process's files on drop.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixtures/test_support.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/storage/fs.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/storage/storage.hpp"
#include "kestrum/storage/write.hpp"
#include "storage_test_util.hpp"

namespace kestrum::storage {
namespace {

using namespace kestrum::storage::test;

constexpr const char* kUnavailable = "shared-fs spare pool is unavailable; continuing without it";
constexpr const char* kPreparing = "preparing client shared-fs spare pool";

SharedFsStorage client_storage(const TempDir& dir) { return storage_at(dir, "client-1"); }

std::vector<std::filesystem::path> own_spares(const SparePool& pool) {
    return files_with_prefix(pool.spare_dir(), "sp-" + pool.process_tag() + "-");
}

bool settled(const SparePool& pool, std::size_t n) { return pool.ready_count() == n && !pool.replenishing(); }

TEST(SparePoolSetup, UnavailablePoolOnlyWarns) {
    TempDir dir(true);
    log::Capture cap;
    EXPECT_EQ(spare_pool_for_client(dir.path(), "bad/id"), nullptr);
    auto ev = cap.with_message(kUnavailable);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, log::Level::warn);
    EXPECT_EQ(*ev[0].field("root"), dir.str());
    EXPECT_EQ(*ev[0].field("client_id"), "bad/id");
    EXPECT_FALSE(ev[0].field("err")->empty());

    // The spare directory cannot be created under a regular file.
    write_file(dir.path() / "file", {1});
    cap.clear();
    EXPECT_EQ(spare_pool_for_client(dir.path() / "file", "client-1"), nullptr);
    EXPECT_EQ(cap.count(kUnavailable), 1u);

    // The storage is built without a pool and works with temporary files.
    cap.clear();
    auto storage = storage_at(dir, "bad/id");
    EXPECT_EQ(storage.spare_pool(), nullptr);
    EXPECT_EQ(cap.count(kUnavailable), 1u);
    auto path = layout::object_path(dir.path(), "k", 1, 1);
    run(write_bytes(&storage, pattern(4096, 1), path, 1));
    EXPECT_EQ(slurp(path), pattern(4096, 1));
}

TEST(SparePoolSetup, UnpreparedPoolHandsOutNothing) {
    TempDir dir(true);
    auto storage = client_storage(dir);
    auto pool = storage.spare_pool();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->spare_dir(), dir.path() / ".spare" / "client-1");
    EXPECT_TRUE(std::filesystem::is_directory(pool->spare_dir()));
    EXPECT_EQ(pool->process_tag().size(), 32u);
    EXPECT_EQ(pool->process_tag().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(pool->process_tag(), SparePool::create(pool->spare_dir())->process_tag());

    auto ex = test_runtime().executor();
    EXPECT_EQ(pool->acquire(4096, ex), std::nullopt);
    EXPECT_EQ(pool->acquire(0, ex), std::nullopt);
    EXPECT_FALSE(pool->replenishing());
    pool->prepare(0, ex);
    EXPECT_EQ(pool->object_size(), 0u);
    EXPECT_FALSE(pool->recycle(dir.path() / "whatever", 4096));
}

// With the default settings the target is 512 files.
TEST(SparePoolDefault, PrepareFillsWritesConsumeDeletesRecycle) {
    TempDir dir(true);
    auto storage = client_storage(dir);
    auto pool = storage.spare_pool();
    ASSERT_NE(pool, nullptr);
    auto ex = test_runtime().executor();

    log::Capture cap;
    pool->prepare(4096, ex);
    pool->prepare(8192, ex);
    EXPECT_EQ(pool->object_size(), 4096u);
    auto prep = cap.with_message(kPreparing);
    ASSERT_EQ(prep.size(), 1u);
    EXPECT_EQ(*prep[0].field("size"), "4096");
    EXPECT_EQ(*prep[0].field("target_files"), "512");
    EXPECT_EQ(*prep[0].field("dir"), pool->spare_dir().string());

    ASSERT_TRUE(eventually([&] { return settled(*pool, 512); }));
    auto files = own_spares(*pool);
    ASSERT_EQ(files.size(), 512u);
    for (const auto& f : files) EXPECT_EQ(std::filesystem::file_size(f), 4096u);

    // A write takes a spare file; the pool stays above half its target, so no refill.
    auto path = layout::object_path(dir.path(), "k", 1, 1);
    run(write_bytes(&storage, pattern(4096, 7), path, 1));
    EXPECT_EQ(slurp(path), pattern(4096, 7));
    EXPECT_EQ(pool->ready_count(), 511u);
    EXPECT_FALSE(pool->replenishing());
    EXPECT_EQ(own_spares(*pool).size(), 511u);
    EXPECT_TRUE(files_with_prefix(path.parent_path(), ".object-").empty());

    // Acquiring another size gives nothing and starts nothing.
    EXPECT_EQ(pool->acquire(8192, ex), std::nullopt);
    EXPECT_FALSE(pool->replenishing());
    EXPECT_EQ(pool->ready_count(), 511u);

    // A delete recycles the object file into the pool.
    run(delete_object(&storage, path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(pool->ready_count(), 512u);
    EXPECT_EQ(own_spares(*pool).size(), 512u);

    // The pool is at its target: the next deleted file is unlinked.
    auto other = layout::object_path(dir.path(), "k2", 2, 1);
    write_file(other, pattern(4096, 1));
    run(delete_object(&storage, other));
    EXPECT_FALSE(std::filesystem::exists(other));
    EXPECT_EQ(own_spares(*pool).size(), 512u);

    // A file of another size is unlinked, not recycled; a missing one is fine.
    auto odd = layout::object_path(dir.path(), "k3", 3, 1);
    write_file(odd, pattern(100, 1));
    run(delete_object(&storage, odd));
    EXPECT_FALSE(std::filesystem::exists(odd));
    EXPECT_NO_THROW(run(delete_object(&storage, odd)));

    // A failed write consumes its spare file and leaves nothing behind.
    auto blocked = layout::object_path(dir.path(), "k4", 4, 1);
    std::filesystem::create_directories(blocked / "inner");
    EXPECT_THROW(run(write_bytes(&storage, pattern(4096, 2), blocked, 4)), Error);
    EXPECT_EQ(pool->ready_count(), 511u);
    EXPECT_EQ(own_spares(*pool).size(), 511u);

    // A write of another size uses a temporary file and leaves the pool alone.
    auto small = layout::object_path(dir.path(), "k5", 5, 1);
    run(write_bytes(&storage, pattern(10, 2), small, 5));
    EXPECT_EQ(slurp(small), pattern(10, 2));
    EXPECT_EQ(pool->ready_count(), 511u);
}

TEST(SparePoolDefault, DropRemovesOnlyThisProcesssReadySpares) {
    TempDir dir(true);
    auto spare_dir = dir.path() / ".spare" / "client-1";
    auto foreign = spare_dir / "sp-ffffffffffffffffffffffffffffffff-0";
    write_file(foreign, pattern(4096, 1));
    auto object = layout::object_path(dir.path(), "k", 1, 1);
    std::string tag;
    {
        auto storage = client_storage(dir);
        auto pool = storage.spare_pool();
        tag = pool->process_tag();
        pool->prepare(4096, test_runtime().executor());
        ASSERT_TRUE(eventually([&] { return settled(*pool, 512); }));
        run(write_bytes(&storage, pattern(4096, 3), object, 1));
        // Files of an earlier process are neither adopted nor removed.
        EXPECT_TRUE(std::filesystem::exists(foreign));
    }
    // Removed before the drop returned.
    EXPECT_TRUE(files_with_prefix(spare_dir, "sp-" + tag + "-").empty());
    EXPECT_TRUE(std::filesystem::exists(foreign));
    EXPECT_EQ(slurp(object), pattern(4096, 3));
}

enum class PoolState { Idle, Refilling, Recycling };
enum class CloseBy { Drop, AsyncClose };

struct CloseCase {
    const char* name;
    PoolState state;
    CloseBy by;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class SparePoolClose : public ::testing::TestWithParam<CloseCase> {};

Task<void> close_storage(const SharedFsStorage* s) { co_await s->close(); }

// Whatever the pool is doing, no file of it is left in the spare directory once close has
// returned, and none appears afterwards.
TEST_P(SparePoolClose, LeavesTheSpareDirectoryEmpty) {
    const auto& c = GetParam();
    TempDir dir(true);
    std::optional<SharedFsStorage> storage(client_storage(dir));
    auto pool = storage->spare_pool();
    ASSERT_NE(pool, nullptr);
    auto ex = test_runtime().executor();
    pool->prepare(4096, ex);

    std::vector<runtime::TaskHandle> deletes;
    std::vector<std::filesystem::path> objects;
    switch (c.state) {
        case PoolState::Idle:
            ASSERT_TRUE(eventually([&] { return settled(*pool, 512); }));
            break;
        case PoolState::Refilling:
            // Some spares are made and batches are still in flight.
            ASSERT_TRUE(eventually([&] { return pool->ready_count() > 0; }));
            break;
        case PoolState::Recycling:
            ASSERT_TRUE(eventually([&] { return settled(*pool, 512); }));
            for (std::uint64_t i = 0; i < 64; ++i) {
                objects.push_back(layout::object_path(dir.path(), "k" + std::to_string(i), i, 1));
                run(write_bytes(&*storage, pattern(4096, 1), objects.back(), i));
            }
            // The delete operations hold the pool and backend themselves: they may outlive the
            // dropped storage.
            for (const auto& o : objects) deletes.push_back(runtime::TaskHandle::spawn(test_runtime(), storage->delete_file(o)));
            break;
    }

    auto spare_dir = pool->spare_dir();
    if (c.by == CloseBy::Drop) {
        storage.reset();
    } else {
        run(close_storage(&*storage));
        // The refill was stopped and joined.
        EXPECT_FALSE(pool->replenishing());
    }
    EXPECT_TRUE(files_with_prefix(spare_dir, "").empty());

    // Deletes still in flight after the close unlink their objects instead of recycling them.
    EXPECT_TRUE(eventually([&] {
        return std::all_of(deletes.begin(), deletes.end(), [](const auto& t) { return t.finished(); });
    }));
    for (const auto& t : deletes) EXPECT_FALSE(t.failed());
    for (const auto& o : objects) EXPECT_FALSE(std::filesystem::exists(o)) << o;
    EXPECT_TRUE(eventually([&] { return !pool->replenishing(); }));
    EXPECT_TRUE(files_with_prefix(spare_dir, "").empty());
    // A closed pool neither hands out nor takes in files.
    EXPECT_EQ(pool->acquire(4096, ex), std::nullopt);
    EXPECT_EQ(pool->ready_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    States, SparePoolClose,
    ::testing::Values(CloseCase{"idle_drop", PoolState::Idle, CloseBy::Drop},
                      CloseCase{"idle_close", PoolState::Idle, CloseBy::AsyncClose},
                      CloseCase{"refilling_drop", PoolState::Refilling, CloseBy::Drop},
                      CloseCase{"refilling_close", PoolState::Refilling, CloseBy::AsyncClose},
                      CloseCase{"recycling_drop", PoolState::Recycling, CloseBy::Drop},
                      CloseCase{"recycling_close", PoolState::Recycling, CloseBy::AsyncClose}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds a refill batch's job before its second file until released (bounded, so a failing
// test still ends).
struct BatchHold {
    std::mutex mu;
    std::condition_variable cv;
    bool paused = false;
    bool released = false;

    BatchHold() {
        set_spare_batch_pause([this] {
            std::unique_lock lock(mu);
            if (paused) return;  // only the first pause holds
            paused = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(120), [this] { return released; });
        });
    }
    ~BatchHold() {
        release();
        set_spare_batch_pause(nullptr);
    }
    bool wait_paused() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, std::chrono::seconds(60), [this] { return paused; });
    }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
};

// A refill batch is one blocking job that makes its files one after another. The pool is
// closed while that job sits between its first and second file: close removes the first, and
// the job, let go afterwards, makes none of the others.
TEST(SparePoolDefault, ACloseBetweenTheFilesOfARefillBatchLeavesNoFile) {
    TempDir dir(true);
    std::optional<SharedFsStorage> storage(client_storage(dir));
    auto pool = storage->spare_pool();
    ASSERT_NE(pool, nullptr);
    const auto spare_dir = pool->spare_dir();
    BatchHold hold;
    pool->prepare(4096, test_runtime().executor());
    ASSERT_TRUE(hold.wait_paused());
    EXPECT_EQ(pool->ready_count(), 1u);
    EXPECT_EQ(own_spares(*pool).size(), 1u);

    storage.reset();
    std::weak_ptr<SparePool> watched = pool;
    pool.reset();
    EXPECT_TRUE(files_with_prefix(spare_dir, "").empty());
    hold.release();
    // The batch's job holds the pool until it has ended.
    ASSERT_TRUE(eventually([&] { return watched.expired(); }));
    EXPECT_TRUE(files_with_prefix(spare_dir, "").empty());
}

// Writes on several threads take spare files while refill batches top the pool up: every
// acknowledged object holds its own bytes, and every file the pool counts as ready is there.
TEST(SparePoolDefault, WritesDuringRefillsEachKeepTheirOwnBytes) {
    TempDir dir(true);
    auto storage = client_storage(dir);
    auto pool = storage.spare_pool();
    ASSERT_NE(pool, nullptr);
    pool->prepare(4096, test_runtime().executor());
    ASSERT_TRUE(eventually([&] { return settled(*pool, 512); }));

    constexpr int kThreads = 4;
    constexpr int kWritesEach = 100;  // 400 writes: the pool drops below half and refills
    std::vector<std::vector<std::filesystem::path>> objects(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWritesEach; ++i) {
                const std::uint64_t id = static_cast<std::uint64_t>(t * kWritesEach + i + 1);
                auto path = layout::object_path(dir.path(), "w" + std::to_string(id), id, 1);
                run(write_bytes(&storage, pattern(4096, static_cast<std::uint8_t>(id % 251)), path, id));
                objects[t].push_back(path);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kWritesEach; ++i) {
            const std::uint64_t id = static_cast<std::uint64_t>(t * kWritesEach + i + 1);
            EXPECT_EQ(slurp(objects[t][i]), pattern(4096, static_cast<std::uint8_t>(id % 251))) << objects[t][i];
        }
    }
    // Refilled at least to half its target, with a file on disk for every ready entry.
    ASSERT_TRUE(eventually([&] { return !pool->replenishing(); }));
    EXPECT_GE(pool->ready_count(), 256u);
    EXPECT_EQ(own_spares(*pool).size(), pool->ready_count());
}

TEST(SparePoolDefault, PreallocationAndZeroFill) {
    TempDir dir(true);
    auto path = dir.path() / "sp-x-0";
    preallocate_spare(path, 3 * 4096);
    EXPECT_EQ(std::filesystem::file_size(path), 3u * 4096);
    // Creation is exclusive: an existing file is an error.
    EXPECT_THROW(preallocate_spare(path, 4096), Error);

    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{(1u << 20) + 5}}) {
        auto p = dir.path() / ("zero-" + std::to_string(size));
        auto fd = open_file(p, O_WRONLY | O_CREAT | O_EXCL, 0666);
        zero_fill(fd.get(), size);
        fd.reset();
        auto bytes = slurp(p);
        EXPECT_EQ(bytes.size(), size);
        EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; }));
    }
}

// KESTRUM_SHARED_FS_SPARE_POOL_FILES=3: the refill threshold is 1.
TEST(EnvSpareThree, ThresholdAndFirstInFirstOut) {
    ASSERT_EQ(spare_pool_target_files(), 3u);
    TempDir dir(true);
    auto storage = client_storage(dir);
    auto pool = storage.spare_pool();
    auto ex = test_runtime().executor();
    pool->prepare(4096, ex);
    ASSERT_TRUE(eventually([&] { return settled(*pool, 3); }));
    ASSERT_EQ(own_spares(*pool).size(), 3u);

    auto a = pool->acquire(4096, ex);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(pool->ready_count(), 2u);
    EXPECT_FALSE(pool->replenishing());

    // A recycled file goes behind the older spares.
    auto obj = layout::object_path(dir.path(), "k", 1, 1);
    write_file(obj, pattern(4096, 1));
    ASSERT_TRUE(pool->recycle(obj, 4096));
    EXPECT_FALSE(std::filesystem::exists(obj));
    EXPECT_EQ(pool->ready_count(), 3u);
    auto recycled = own_spares(*pool);
    std::filesystem::path recycled_path;
    for (const auto& p : recycled) {
        if (slurp(p) == pattern(4096, 1)) recycled_path = p;
    }
    ASSERT_FALSE(recycled_path.empty());

    auto b = pool->acquire(4096, ex);
    auto c = pool->acquire(4096, ex);
    EXPECT_NE(*b, recycled_path);
    EXPECT_NE(*c, recycled_path);
    EXPECT_EQ(pool->ready_count(), 1u);
    EXPECT_FALSE(pool->replenishing());
    auto d = pool->acquire(4096, ex);
    EXPECT_EQ(*d, recycled_path);
    // Empty now, below the threshold: the refill brings it back to the target.
    EXPECT_TRUE(eventually([&] { return settled(*pool, 3); }));
    for (const auto& p : {*a, *b, *c, *d}) std::filesystem::remove(p);
    EXPECT_EQ(own_spares(*pool).size(), 3u);

    // The pool is full: recycling is declined and the file stays.
    write_file(obj, pattern(4096, 2));
    EXPECT_FALSE(pool->recycle(obj, 4096));
    EXPECT_TRUE(std::filesystem::exists(obj));
}

// A direct write into a spare file that fails falls back to a buffered write into the same
// spare file, in place; the object is whole and no other file is left behind.
TEST(EnvSpareThree, DirectFailureIntoASpareRetriesBufferedInPlace) {
    TempDir dir(true);
    auto storage = client_storage(dir);
    auto pool = storage.spare_pool();
    auto ex = test_runtime().executor();
    pool->prepare(8192, ex);
    ASSERT_TRUE(eventually([&] { return settled(*pool, 3); }));

    log::Capture cap;
    auto path = layout::object_path(dir.path(), "k", 1, 1);
    inject_direct_write_failures(1);
    run(write_bytes(&storage, pattern(8192, 6), path, 1));
    inject_direct_write_failures(0);
    auto ev = cap.with_message("direct shared-fs write failed; falling back to buffered write");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(*ev[0].field("path"), path.string());
    EXPECT_EQ(slurp(path), pattern(8192, 6));
    // The spare file became the object: two are left, nothing else in the shard directory.
    EXPECT_EQ(pool->ready_count(), 2u);
    EXPECT_EQ(own_spares(*pool).size(), 2u);
    EXPECT_EQ(files_with_prefix(path.parent_path(), "").size(), 1u);
}

// Writes go on working after their shard directory, or the spare directory, was removed behind
// this process's back (a directory it wrote into before is not created again per write): a new
// file's write and a spare file's rename each make the directory again, and a delete still
// recycles into a removed spare directory.
TEST(EnvSpareThree, RemovedDirectoriesAreMadeAgain) {
    struct Case {
        const char* name;
        bool spare;  // the write fills a spare file instead of a temporary one
    };
    for (const auto& c : {Case{"temporary file", false}, Case{"spare file", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir(true);
        auto storage = client_storage(dir);
        auto pool = storage.spare_pool();
        auto ex = test_runtime().executor();
        if (c.spare) {
            pool->prepare(8192, ex);
            ASSERT_TRUE(eventually([&] { return settled(*pool, 3); }));
        }
        auto first = layout::object_path(dir.path(), "k", 1, 1);
        run(write_bytes(&storage, pattern(8192, 1), first, 1));
        ASSERT_EQ(slurp(first), pattern(8192, 1));
        std::filesystem::remove_all(first.parent_path());

        auto second = layout::object_path(dir.path(), "k", 2, 1);
        ASSERT_EQ(second.parent_path(), first.parent_path());
        run(write_bytes(&storage, pattern(8192, 2), second, 2));
        EXPECT_EQ(slurp(second), pattern(8192, 2));
        EXPECT_EQ(files_with_prefix(second.parent_path(), "").size(), 1u);
        if (!c.spare) continue;

        // Both writes took a spare file (one is left, above the refill threshold). Recycled
        // into a spare directory that is gone: made again, the file is taken.
        ASSERT_EQ(pool->ready_count(), 1u);
        std::filesystem::remove_all(pool->spare_dir());
        run(delete_object(&storage, second));
        EXPECT_FALSE(std::filesystem::exists(second));
        EXPECT_EQ(pool->ready_count(), 2u);
        EXPECT_EQ(own_spares(*pool).size(), 1u);
    }
}

// KESTRUM_SHARED_FS_SPARE_POOL_FILES=0: no pool; writes use temporary files, deletes unlink.
TEST(EnvSpareOff, NoPool) {
    ASSERT_EQ(spare_pool_target_files(), 0u);
    TempDir dir(true);
    log::Capture cap;
    EXPECT_EQ(spare_pool_for_client(dir.path(), "client-1"), nullptr);
    auto storage = client_storage(dir);
    EXPECT_EQ(storage.spare_pool(), nullptr);
    EXPECT_TRUE(cap.events().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".spare"));
    auto path = layout::object_path(dir.path(), "k", 1, 1);
    run(write_bytes(&storage, pattern(4096, 1), path, 1));
    EXPECT_EQ(slurp(path), pattern(4096, 1));
    run(delete_object(&storage, path));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(all_files(dir.path()).size(), 0u);
}

}  // namespace
}  // namespace kestrum::storage
