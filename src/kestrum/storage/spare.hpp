#pragma once
// A client's pool of preallocated spare files of its fixed object size, kept in
// "<root>/.spare/<client id>". An object write takes a spare file, writes into its existing
// blocks and renames it into place; a delete renames the object file back into the pool while
// the pool is below its target. A background task tops the pool up in batches of 8, each batch
// made by one blocking job.
//
// Spare files are handed out oldest first (first in, first out). A file recycled from a
// deleted object therefore waits behind every older spare, so a reader that still has the
// deleted object's file open is not overwritten at once by the next write. That only makes it
// rarer: a reader whose file was recycled and refilled meanwhile is caught after its read
// (object_read.hpp) and gets no bytes.
//
// Every file this pool names carries the pool's process tag; when the pool is closed (its
// storage closed or dropped) it removes the ready files it made or recycled, never those of
// another process.
//
// Only blocking jobs add files to the spare directory (a preallocation or a recycle), and each
// one adds its file to the ready list itself, under the pool's lock, or removes it again when
// the pool was closed meanwhile. Close counts the jobs that are running and waits for them, so
// once it returns no file of this pool is left and none appears later, whether or not the
// refill task has wound down yet.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/env/settings.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/task.hpp"

namespace kestrum::storage {

// Target pool size from KESTRUM_SHARED_FS_SPARE_POOL_FILES (nullopt = "auto") and the
// write-I/O concurrency setting W as set: n when a number, else
// min(max(16 x min(W, 4096), 64), 4096). 0 disables the pool.
std::uint64_t spare_pool_target_files(std::optional<std::uint64_t> setting, std::uint64_t write_io_concurrency);
// The same from the current settings.
std::uint64_t spare_pool_target_files();

// Creates `path` exclusively (0o666) and allocates `size` bytes (fallocate, or zero fill where
// the filesystem does not support it). Blocking. Throws on failure (the caller removes the file).
void preallocate_spare(const std::filesystem::path& path, std::uint64_t size);
// Writes `size` zero bytes at the file position in chunks of at most 1 MiB (the fall-back of
// preallocation where fallocate is not supported). Blocking.
void zero_fill(int fd, std::uint64_t size);

class SparePool : public std::enable_shared_from_this<SparePool> {
public:
    // An unprepared pool for `spare_dir` (which must exist) with a fresh process tag.
    static std::shared_ptr<SparePool> create(std::filesystem::path spare_dir);
    ~SparePool();
    SparePool(const SparePool&) = delete;
    SparePool& operator=(const SparePool&) = delete;

    // Fixes the object size (the first non-zero size wins) and starts filling on `ex`.
    void prepare(std::uint64_t size, const runtime::Executor& ex);
    // A spare file of `size` (now owned by the caller), or none when the size is 0, differs
    // from the prepared one, or the pool is empty. Starts a refill on `ex` when fewer than
    // target / 2 files are left.
    std::optional<std::filesystem::path> acquire(std::uint64_t size, const runtime::Executor& ex);
    // Moves the file at `path` (of `size` bytes) into the pool; false when declined (wrong
    // size, pool at its target, closed, or the rename failed). Blocking.
    bool recycle(const std::filesystem::path& path, std::uint64_t size);
    // Spawns the refill task on `ex` unless one is already running or the pool is closed. The
    // pool keeps the task's stop handle; close stops it.
    void kick_replenisher(const runtime::Executor& ex);
    // Stops handing out and taking in files, stops the refill task, removes this pool's ready
    // files and waits (at most `kCloseLimit`) for running preallocation and recycle jobs, so no
    // file of this pool is left when it returns. Blocking: for destructors and threads that
    // are not runtime threads; async code uses `close_async`. Idempotent (only the first call
    // does the work); the pool's destructor does it too.
    void close();
    // The same for async code: also joins the stopped refill task (at most `kCloseLimit`), and
    // runs the removal on the blocking pool. Waits for the removal even when cancelled.
    static runtime::Task<void> close_async(std::shared_ptr<SparePool> pool);

    // How long close waits for the refill task, and for running file jobs, before it gives up
    // (with a WARN event).
    static constexpr std::chrono::seconds kCloseLimit{30};

    const std::filesystem::path& spare_dir() const { return spare_dir_; }
    const std::string& process_tag() const { return process_tag_; }
    std::uint64_t object_size() const { return object_size_.load(); }
    std::size_t ready_count() const;
    bool replenishing() const { return replenishing_.load(); }
    std::string fmt() const;

private:
    // What close takes out of the pool under its lock.
    struct Closing {
        std::vector<std::filesystem::path> leftovers;
        runtime::TaskHandle refill;
    };

    explicit SparePool(std::filesystem::path spare_dir);
    std::filesystem::path next_path();
    static runtime::Task<void> refill(std::shared_ptr<SparePool> pool);
    // Blocking job of one refill batch: makes the files at `paths` one after another
    // (make_spare), stopping once the pool is closed; answers how many it added.
    std::size_t make_spares(const std::vector<std::filesystem::path>& paths, std::uint64_t size);
    bool is_closed() const;
    // Blocking job: creates one spare file and adds it to the ready list; false when the pool
    // was closed (before or meanwhile) or the preallocation failed, with no file left.
    bool make_spare(const std::filesystem::path& path, std::uint64_t size);
    // Counts a running file job (false, counting nothing, once closed) and ends its count.
    bool begin_file_job();
    void end_file_job();
    // Adds `path` to the ready list unless the pool is closed.
    bool adopt(std::filesystem::path path);
    // Marks the pool closed and takes its ready files and refill handle; none when already closed.
    std::optional<Closing> begin_close();
    // Blocking: removes `leftovers` and waits for running file jobs.
    void finish_close(std::vector<std::filesystem::path> leftovers);

    std::filesystem::path spare_dir_;
    std::string process_tag_;
    mutable std::mutex mu_;
    std::condition_variable jobs_done_;        // signalled when `running_file_jobs_` drops
    std::deque<std::filesystem::path> ready_;  // oldest at the front; under mu_
    bool closed_ = false;                      // under mu_
    std::size_t running_file_jobs_ = 0;        // under mu_
    runtime::TaskHandle refill_;               // the latest refill task; under mu_
    std::atomic<std::uint64_t> object_size_{0};
    std::atomic<bool> replenishing_{false};
    std::atomic<std::uint64_t> seq_{0};
};

// The pool of a client, or none: none without a log when the setting is 0; none with WARN
// "shared-fs spare pool is unavailable; continuing without it" when the client id is invalid
// or the directory cannot be created.
std::shared_ptr<SparePool> spare_pool_for_client(const std::filesystem::path& root, std::string_view client_id);

// Test seam: called by a refill batch's job before each of its files after the first, on the
// pool thread that runs it. Empty: nothing.
void set_spare_batch_pause(std::function<void()> pause);

}  // namespace kestrum::storage
