// Object files read and written as a batch of a few joined jobs: the same bytes, files and
// errors as one read or write per file, no more jobs than permits, and a cancelled batch that
// returns only once its jobs have ended, starting no file after the cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "kestrum/env/settings.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/storage/backend.hpp"
#include "kestrum/storage/file_batch.hpp"
#include "kestrum/storage/layout.hpp"
#include "kestrum/storage/posix.hpp"
#include "kestrum/storage/storage.hpp"
#include "kestrum/storage/write.hpp"
#include "storage_test_util.hpp"

namespace kestrum::storage {
namespace {

using namespace kestrum::storage::test;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

Task<std::vector<Result<backend::ObjectFileBytes>>> read_batch(std::vector<backend::ObjectFileRead> files) {
    co_return co_await backend::posix_read_batch(std::move(files), false);
}

Task<std::vector<Result<std::string>>> write_batch(const SharedFsStorage* s, std::vector<StagedFileWrite> writes) {
    co_return co_await s->write_staged_batch(std::move(writes));
}

Task<void> read_batch_task(std::vector<backend::ObjectFileRead> files,
                           std::vector<Result<backend::ObjectFileBytes>>* out) {
    *out = co_await backend::posix_read_batch(std::move(files), false);
}

Task<void> write_batch_task(const SharedFsStorage* s, std::vector<StagedFileWrite> writes,
                            std::vector<Result<std::string>>* out) {
    *out = co_await s->write_staged_batch(std::move(writes));
}

std::vector<std::uint8_t> bytes_of(const Result<backend::ObjectFileBytes>& r) {
    if (!r.ok()) throw r.error();
    const auto bytes = backend::file_bytes(r.value());
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// A staged write of owned bytes.
StagedFileWrite staged(std::filesystem::path path, std::vector<std::uint8_t> bytes, std::uint64_t id) {
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    const auto len = shared->size();
    auto stage = [shared] { return MaterializedStoragePayload::borrowed(shared->data(), shared->size()); };
    return StagedFileWrite{len, std::move(stage), std::move(path), id, 1};
}

// Holds every caller of arrive() until `count` have arrived (or a generous limit passed), and
// notes the threads they came on.
class Gate {
public:
    explicit Gate(std::size_t count) : count_(count) {}
    void arrive() {
        std::unique_lock lock(mu_);
        threads_.insert(std::this_thread::get_id());
        if (++arrived_ >= count_) cv_.notify_all();
        cv_.wait_for(lock, 60s, [&] { return arrived_ >= count_ || open_; });
    }
    // Lets everybody through from now on.
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    std::size_t arrived() const {
        std::lock_guard lock(mu_);
        return arrived_;
    }
    std::size_t threads() const {
        std::lock_guard lock(mu_);
        return threads_.size();
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::size_t count_;
    std::size_t arrived_ = 0;
    bool open_ = false;
    std::set<std::thread::id> threads_;
};

class ReadSeam {
public:
    explicit ReadSeam(std::function<void(const std::filesystem::path&)> f) { set_object_read_pause_for_testing(std::move(f)); }
    ~ReadSeam() { set_object_read_pause_for_testing({}); }
};

TEST(FileBatch, JobsFollowTheBatchBytesAndShareTheFilesEvenly) {
    const auto pool = runtime::blocking_pool_threads();
    struct Case {
        std::size_t files;
        std::uint64_t bytes;
        std::size_t jobs;
    };
    const Case cases[] = {
        {1, 256 * 1024, 1},         // a single object stays one job
        {32, 32 * 4096, 1},         // small files: one job
        {32, 8 * kMiB, 8},          // 32 x 256 KiB: one job per MiB
        {3, 12 * kMiB, 3},          // large files: one job each
        {1000, 4000 * kMiB, pool},  // never more than the pool has threads
        {4, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files);
        EXPECT_EQ(file_batch_wanted_jobs(c.files, c.bytes), c.jobs);
    }
    for (std::size_t files : {1, 7, 32}) {
        for (std::size_t jobs = 1; jobs <= files && jobs <= 9; ++jobs) {
            std::size_t next = 0;
            for (std::size_t j = 0; j < jobs; ++j) {
                auto [begin, end] = file_batch_share(files, jobs, j);
                EXPECT_EQ(begin, next);
                EXPECT_GE(end - begin, files / jobs);
                EXPECT_LE(end - begin, files / jobs + 1);
                next = end;
            }
            EXPECT_EQ(next, files);
        }
    }
}

// One batch holding each kind of file a read meets gives, per file, what a read of that file
// alone gives: the bytes, or the same error.
TEST(FileBatch, AReadBatchGivesEachFileWhatItsOwnReadGives) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    struct Case {
        const char* name;
        std::size_t on_disk;  // 0: no file
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"aligned (direct read)", 8192, 8192},
        {"unaligned length (buffered read)", 5000, 5000},
        {"missing", 0, 4096},
        {"another length", 4096, 8192},
        {"large aligned", 3 * kMiB, 3 * kMiB},
    };
    std::vector<backend::ObjectFileRead> files;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto path = layout::object_path(dir.path(), cases[i].name, i + 1, 1);
        if (cases[i].on_disk) write_file(path, pattern(cases[i].on_disk, static_cast<std::uint8_t>(i)));
        files.push_back({path, cases[i].expected});
    }
    auto got = run(read_batch(files));
    ASSERT_EQ(got.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto& path = files[i].path;
        // A read of the file alone, with the length check a tier read makes.
        std::string alone;
        std::vector<std::uint8_t> alone_bytes;
        try {
            run(backend::check_file_length(path, cases[i].expected));
            alone_bytes = run(read_all(&storage, path));
        } catch (const Error& e) {
            alone = e.message();
        }
        if (alone.empty()) {
            EXPECT_EQ(bytes_of(got[i]), alone_bytes);
            EXPECT_EQ(bytes_of(got[i]), pattern(cases[i].on_disk, static_cast<std::uint8_t>(i)));
        } else {
            ASSERT_FALSE(got[i].ok());
            EXPECT_EQ(got[i].error().message(), alone);
        }
    }
    EXPECT_EQ(backend::read_io_semaphore().available(), env::shared_fs_read_io_concurrency());
}

// A batch read stages its files in the bounce pool's buffers, which go back to the pool when
// the results are dropped: the next batch of the same files allocates none (fresh memory
// faults in each page on its first touch, several times slower than the read).
TEST(FileBatch, AReadBatchReusesThePoolsStagingBuffers) {
    TempDir dir(true);
    std::vector<backend::ObjectFileRead> files;
    for (std::uint64_t i = 0; i < 8; ++i) {
        auto path = layout::object_path(dir.path(), "reused", i + 1, 1);
        write_file(path, pattern(256 * 1024, static_cast<std::uint8_t>(i)));
        files.push_back({path, 256 * 1024});
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto before = bounce_pool().stats().allocations;
        {
            auto got = run(read_batch(files));
            ASSERT_EQ(got.size(), files.size());
            for (std::size_t i = 0; i < files.size(); ++i) {
                EXPECT_EQ(bytes_of(got[i]), pattern(256 * 1024, static_cast<std::uint8_t>(i)));
            }
        }
        if (round == 1) {
            EXPECT_EQ(bounce_pool().stats().allocations, before);
        }
    }
}

// One batch holding each kind of write leaves, per file, what a write of that file alone
// leaves: the whole file under its name (direct, buffered, or after a refused direct open), or
// the same error and no file; no temporary file is left either way.
TEST(FileBatch, AWriteBatchLeavesEachFileAsItsOwnWriteLeavesIt) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    auto at = [&](std::uint64_t id) { return layout::object_path(dir.path(), "w" + std::to_string(id), id, 1); };
    std::vector<StagedFileWrite> writes;
    writes.push_back(staged(at(1), pattern(8192, 1), 1));     // direct
    writes.push_back(staged(at(2), pattern(5000, 2), 2));     // buffered: length not aligned
    writes.push_back(staged(at(3), pattern(3 * kMiB, 3), 3));  // large, direct
    writes.push_back(staged("no-parent", pattern(4096, 4), 4));
    auto failing = staged(at(5), pattern(4096, 5), 5);
    failing.stage = []() -> MaterializedStoragePayload { throw Error("staging failed"); };
    writes.push_back(std::move(failing));
    // The first direct open is refused, as on a filesystem without O_DIRECT: that file is
    // written buffered.
    inject_direct_write_failures(1);
    auto got = run(write_batch(&storage, std::move(writes)));
    inject_direct_write_failures(0);
    ASSERT_EQ(got.size(), 5u);
    for (std::uint64_t id : {1, 2, 3}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(got[id - 1].ok()) << got[id - 1].error().message();
        EXPECT_EQ(got[id - 1].value(), at(id).string());
    }
    EXPECT_EQ(slurp(at(1)), pattern(8192, 1));
    EXPECT_EQ(slurp(at(2)), pattern(5000, 2));
    EXPECT_EQ(slurp(at(3)), pattern(3 * kMiB, 3));
    // The same refusals as a write alone.
    ASSERT_FALSE(got[3].ok());
    EXPECT_EQ(got[3].error().message(),
              error_text([&] { run(write_bytes(&storage, pattern(4096, 4), "no-parent", 4)); }));
    ASSERT_FALSE(got[4].ok());
    EXPECT_EQ(got[4].error().message(), "staging failed");
    EXPECT_FALSE(std::filesystem::exists(at(5)));
    for (const auto& f : all_files(dir.path())) {
        EXPECT_EQ(f.filename().string().rfind("object-", 0), 0u) << f;
    }
    EXPECT_EQ(all_files(dir.path()).size(), 3u);
    EXPECT_EQ(backend::write_io_semaphore().available(), env::shared_fs_write_io_concurrency());
}

// A read batch cancelled while its job reads a file returns only once that read has ended, and
// its job starts none of the batch's other files.
TEST(FileBatch, ACancelledReadBatchWaitsForItsJobAndStartsNoMoreFiles) {
    TempDir dir(true);
    std::vector<backend::ObjectFileRead> files;
    for (std::uint64_t id = 1; id <= 8; ++id) {
        auto path = layout::object_path(dir.path(), "r", id, 1);
        write_file(path, pattern(4096, static_cast<std::uint8_t>(id)));
        files.push_back({path, 4096});
    }
    ASSERT_EQ(file_batch_wanted_jobs(8, 8 * 4096), 1u);
    std::atomic<int> reads{0};
    Gate paused(2);  // never reached by one read alone: held until opened
    ReadSeam seam([&](const std::filesystem::path&) {
        if (reads.fetch_add(1) == 0) paused.arrive();
    });
    std::vector<Result<backend::ObjectFileBytes>> out;
    auto task = runtime::TaskHandle::spawn(test_runtime(), read_batch_task(files, &out));
    ASSERT_TRUE(eventually([&] { return paused.arrived() == 1; }));
    task.abort();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(task.finished());
    paused.open();
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
    EXPECT_TRUE(task.failed());
    EXPECT_EQ(reads.load(), 1);
    EXPECT_TRUE(eventually([&] { return backend::read_io_semaphore().available() == env::shared_fs_read_io_concurrency(); }));
}

// A write batch cancelled while its job stages a file (reading the caller's memory) returns only
// once that file's write has ended, and no other file of the batch is written.
TEST(FileBatch, ACancelledWriteBatchWaitsForItsJobAndWritesNoMoreFiles) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    auto at = [&](std::uint64_t id) { return layout::object_path(dir.path(), "c", id, 1); };
    Gate paused(2);
    std::atomic<int> staged_files{0};
    std::vector<StagedFileWrite> writes;
    for (std::uint64_t id = 1; id <= 8; ++id) {
        auto w = staged(at(id), pattern(4096, static_cast<std::uint8_t>(id)), id);
        w.stage = [inner = std::move(w.stage), &paused, &staged_files] {
            if (staged_files.fetch_add(1) == 0) paused.arrive();
            return inner();
        };
        writes.push_back(std::move(w));
    }
    std::vector<Result<std::string>> out;
    auto task = runtime::TaskHandle::spawn(test_runtime(), write_batch_task(&storage, std::move(writes), &out));
    ASSERT_TRUE(eventually([&] { return paused.arrived() == 1; }));
    task.abort();
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(task.finished());
    paused.open();
    ASSERT_TRUE(eventually([&] { return task.finished(); }));
    EXPECT_TRUE(task.failed());
    EXPECT_EQ(staged_files.load(), 1);
    // The file whose write had started was finished whole before the call returned.
    EXPECT_EQ(slurp(at(1)), pattern(4096, 1));
    for (std::uint64_t id = 2; id <= 8; ++id) EXPECT_FALSE(std::filesystem::exists(at(id))) << id;
    EXPECT_EQ(all_files(dir.path()).size(), 1u);
}

// KESTRUM_SHARED_FS_READ_IO_CONCURRENCY=2, KESTRUM_SHARED_FS_WRITE_IO_CONCURRENCY=3: a batch
// that wants more jobs than that runs as exactly that many, each on a thread of its own, and
// every file still reads and writes whole.
TEST(EnvIoLimits, ABatchRunsAsAtMostItsPermitsInJobs) {
    TempDir dir(true);
    auto storage = storage_at(dir);
    constexpr std::uint64_t kFiles = 12;
    ASSERT_GE(file_batch_wanted_jobs(kFiles, kFiles * kMiB), 4u);

    Gate writers(3);
    std::vector<StagedFileWrite> writes;
    std::vector<backend::ObjectFileRead> files;
    for (std::uint64_t id = 1; id <= kFiles; ++id) {
        auto path = layout::object_path(dir.path(), "l", id, 1);
        auto w = staged(path, pattern(kMiB, static_cast<std::uint8_t>(id)), id);
        w.stage = [inner = std::move(w.stage), &writers] {
            writers.arrive();
            return inner();
        };
        writes.push_back(std::move(w));
        files.push_back({path, kMiB});
    }
    auto written = run(write_batch(&storage, std::move(writes)));
    EXPECT_EQ(writers.threads(), 3u);
    for (const auto& r : written) EXPECT_TRUE(r.ok());

    Gate readers(2);
    ReadSeam seam([&](const std::filesystem::path&) { readers.arrive(); });
    auto got = run(read_batch(files));
    EXPECT_EQ(readers.threads(), 2u);
    ASSERT_EQ(got.size(), kFiles);
    for (std::uint64_t id = 1; id <= kFiles; ++id) {
        EXPECT_EQ(bytes_of(got[id - 1]), pattern(kMiB, static_cast<std::uint8_t>(id)));
    }
    EXPECT_EQ(backend::read_io_semaphore().available(), 2u);
    EXPECT_EQ(backend::write_io_semaphore().available(), 3u);
}

}  // namespace
}  // namespace kestrum::storage
