/*
 * Keeps a stock of preallocated files of one size for callers to take, and accepts used files back
 * so their space serves again. The first prepare with a non-zero size fixes that size and starts a
 * background refill; acquire takes from the front of the queue and starts another refill when the
 * stock runs low. File work runs outside the mutex but is counted under it, so that a close can
 * wait for the jobs still running. New and recycled files join the queue through adopt, which
 * refuses them once the pool is closed, and a refused file is removed.
 */
#include "kestrum/storage/spare.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "kestrum/error/os_error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/rules.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/storage/fs.hpp"
#include "kestrum/storage/layout.hpp"

namespace kestrum::storage {

namespace {

constexpr std::string_view kTarget = "kestrum::storage::spare";
// The most files one blocking job makes before the refill looks at the queue again.
constexpr std::uint64_t kRefillBatch = 8;
// One MiB, which bounds the memory a zero fill takes whatever the size of the spare.
constexpr std::uint64_t kZeroChunk = 1u << 20;

// The text form has 36 characters and a terminator, hence 37; without its four hyphens 32 remain.
// The tag is drawn once per pool, so pools sharing a directory do not produce each other's file
// names.
std::string new_process_tag() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    std::string tag;
    tag.reserve(32);
    for (const char* p = text; *p; ++p) {
        if (*p != '-') tag.push_back(*p);
    }
    return tag;
}

std::mutex g_batch_pause_mu;
std::function<void()> g_batch_pause;

// The hook is copied under the lock and called outside it, so a hook that blocks does not hold up
// set_spare_batch_pause.
void pause_between_spares() {
    std::function<void()> pause;
    {
        std::lock_guard lock(g_batch_pause_mu);
        pause = g_batch_pause;
    }
    if (pause) pause();
}

// Aborts the refill task unless it has ended (a finished task's strand may belong to a runtime
// that is gone by now).
void stop(const runtime::TaskHandle& refill) {
    if (refill.valid() && !refill.finished()) refill.abort();
}

}  // namespace

// A given setting is used as it is, zero included. Otherwise the target is 16 files per write
// slot, held between 64 and 4096: 2 slots give 32, raised to 64; 32 slots give 512; 1000 slots
// give 16000, cut to 4096. Capping the slots before multiplying keeps a huge setting from
// overflowing.
std::uint64_t spare_pool_target_files(std::optional<std::uint64_t> setting, std::uint64_t write_io_concurrency) {
    if (setting) return *setting;
    auto per_slot = 16 * std::min<std::uint64_t>(write_io_concurrency, 4096);
    return std::min<std::uint64_t>(std::max<std::uint64_t>(per_slot, 64), 4096);
}

std::uint64_t spare_pool_target_files() {
    return spare_pool_target_files(env::KESTRUM_SHARED_FS_SPARE_POOL_FILES.get(),
                                   env::KESTRUM_SHARED_FS_WRITE_IO_CONCURRENCY.get());
}

// Writes from the descriptor's current position, so the file must be new or positioned at its
// start. A size of 2.5 MiB takes writes of 1, 1 and 0.5 MiB; a size of zero writes nothing.
void zero_fill(int fd, std::uint64_t size) {
    std::vector<std::uint8_t> zeros(std::min<std::uint64_t>(std::max<std::uint64_t>(size, 1), kZeroChunk), 0);
    std::uint64_t remaining = size;
    while (remaining > 0) {
        auto n = std::min<std::uint64_t>(remaining, zeros.size());
        write_all(fd, zeros.data(), n);
        remaining -= n;
    }
}

void preallocate_spare(const std::filesystem::path& path, std::uint64_t size) {
    // O_EXCL makes an existing file of that name an error instead of reusing its contents.
    auto fd = open_file(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    int rc;
    do {
        // Mode 0 also extends the file, so the spare has its full length as well as its blocks.
        rc = ::fallocate(fd.get(), 0, 0, static_cast<off_t>(size));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved at once, since later calls may change errno. Only the two codes for a missing
        // feature lead to the zero fill; others, such as a full disk, are thrown.
        int err = errno;
        if (err != ENOSYS && err != EOPNOTSUPP) throw os_error(err);
        KESTRUM_LOG_DEBUG(kTarget, "fallocate unsupported for spare; falling back to zero fill",
                          log::field("path", path.string()), log::field("errno", err));
        zero_fill(fd.get(), size);
    }
}

SparePool::SparePool(std::filesystem::path spare_dir)
    : spare_dir_(std::move(spare_dir)), process_tag_(new_process_tag()) {}

// The pool must be owned by a shared_ptr, because kick_replenisher calls shared_from_this to keep
// it alive for the refill task.
std::shared_ptr<SparePool> SparePool::create(std::filesystem::path spare_dir) {
    return std::shared_ptr<SparePool>(new SparePool(std::move(spare_dir)));
}

// Does nothing more after an earlier close; otherwise it may block for up to kCloseLimit while
// file jobs end.
SparePool::~SparePool() { close(); }

std::size_t SparePool::ready_count() const {
    std::lock_guard lock(mu_);
    return ready_.size();
}

std::string SparePool::fmt() const {
    return fmt::format("SparePool {{ spare_dir: {}, process_tag: {}, ready: {}, object_size: {}, replenishing: {}, "
                       "seq: {} }}",
                       debug_quote(spare_dir_.string()), debug_quote(process_tag_), ready_count(), object_size(),
                       replenishing(), seq_.load());
}

// Each call uses up a number even if its file is never made; gaps do no harm.
std::filesystem::path SparePool::next_path() {
    return spare_dir_ / layout::spare_file_name(process_tag_, seq_.fetch_add(1));
}

void SparePool::prepare(std::uint64_t size, const runtime::Executor& ex) {
    if (size == 0) return;
    std::uint64_t expected = 0;
    // Only the change from zero succeeds, so later calls are ignored, even with another size, and
    // the queue never mixes sizes.
    if (!object_size_.compare_exchange_strong(expected, size)) return;
    KESTRUM_LOG_INFO(kTarget, "preparing client shared-fs spare pool", log::field("size", size),
                     log::field("target_files", spare_pool_target_files()),
                     log::field("dir", spare_dir_.string()));
    kick_replenisher(ex);
}

// An empty result means the caller has to make its own file. A path handed out has left the queue,
// so closing the pool does not remove it.
std::optional<std::filesystem::path> SparePool::acquire(std::uint64_t size, const runtime::Executor& ex) {
    if (size == 0 || size != object_size_.load()) return std::nullopt;
    std::optional<std::filesystem::path> taken;
    std::size_t left;
    {
        std::lock_guard lock(mu_);
        if (closed_) return std::nullopt;
        if (!ready_.empty()) {
            taken = std::move(ready_.front());
            ready_.pop_front();
        }
        left = ready_.size();
    }
    // With a target of 64 the refill starts once fewer than 32 are left. Done after the lock is
    // released, because kick_replenisher takes the same mutex.
    if (left < spare_pool_target_files() / 2) kick_replenisher(ex);
    return taken;
}

// Each true must be matched by one end_file_job. The closed check and the count share one lock
// section, so no new job is counted once closing has begun.
bool SparePool::begin_file_job() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++running_file_jobs_;
    return true;
}

void SparePool::end_file_job() {
    std::lock_guard lock(mu_);
    --running_file_jobs_;
    // Notified under the lock, so a waiting closer cannot go on, and perhaps destroy the pool,
    // before this call is through.
    jobs_done_.notify_all();
}

// Check and push are one step under the lock: a file is either queued in time to be among the
// leftovers of begin_close, or refused here and left to the caller to remove.
bool SparePool::adopt(std::filesystem::path path) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ready_.push_back(std::move(path));
    return true;
}

bool SparePool::make_spare(const std::filesystem::path& path, std::uint64_t size) {
    if (!begin_file_job()) return false;
    bool published = false;
    try {
        preallocate_spare(path, size);
        published = adopt(path);
    } catch (const Error& e) {
        KESTRUM_LOG_DEBUG(kTarget, "spare preallocation failed", log::field("path", path.string()),
                          log::field("err", e));
    } catch (...) {
    }
    // Removed before the job is counted as ended, so a closer that waits for the count also waits
    // for this clean-up.
    if (!published) remove_file(path);
    end_file_job();
    return published;
}

// False leaves the file where it was, still the caller's; true means it is gone from its path. The
// size must be the file's real length, as it is not measured here.
bool SparePool::recycle(const std::filesystem::path& path, std::uint64_t size) {
    if (size == 0 || size != object_size_.load()) return false;
    auto target = spare_pool_target_files();
    {
        std::lock_guard lock(mu_);
        // Files still being moved or made are not in the queue yet, so several jobs at once can
        // take it somewhat past the target.
        if (closed_ || ready_.size() >= target) return false;
        ++running_file_jobs_;
    }
    // Ends the job's count on every way out, after any clean-up of the file it moved.
    struct Counted {
        SparePool* pool;
        ~Counted() { pool->end_file_job(); }
    } counted{this};
    auto to = next_path();
    try {
        ensure_dir(spare_dir_);
        if (std::rename(path.c_str(), to.c_str()) != 0) {
            // The spare directory may have been removed since: made again, tried once more.
            if (errno != ENOENT || !recreate_dir_if_missing(spare_dir_)) return false;
            if (std::rename(path.c_str(), to.c_str()) != 0) return false;
        }
    } catch (const Error&) {
        return false;
    }
    // Adopt gets its own copy of the path, so the name is still there for the removal below.
    if (adopt(to)) return true;
    // Closed meanwhile: the file was taken out of the object's place, so it is gone either way.
    remove_file(to);
    return true;
}

void SparePool::kick_replenisher(const runtime::Executor& ex) {
    {
        std::lock_guard lock(mu_);
        if (closed_ || replenishing_.load()) return;
        // Set under the lock so that two callers cannot both start a refill; the task clears it at
        // its end.
        replenishing_.store(true);
    }
    // Spawned outside the lock: the task takes the same lock as soon as it runs.
    auto handle = runtime::TaskHandle::spawn(ex, refill(shared_from_this()));
    bool closed;
    {
        std::lock_guard lock(mu_);
        closed = closed_;
        if (!closed) refill_ = handle;
    }
    // Closed in between: close did not see this task, so it is stopped here (it adds no file
    // to a closed pool either way).
    if (closed) handle.abort();
}

// Only the first closer gets a result. A later one returns at once, possibly before the first has
// finished.
std::optional<SparePool::Closing> SparePool::begin_close() {
    std::lock_guard lock(mu_);
    if (closed_) return std::nullopt;
    closed_ = true;
    Closing closing;
    closing.leftovers.assign(std::make_move_iterator(ready_.begin()), std::make_move_iterator(ready_.end()));
    ready_.clear();
    // Moved out so that the task is aborted after the lock is released.
    closing.refill = std::move(refill_);
    refill_ = runtime::TaskHandle();
    return closing;
}

// Expects begin_close to have run, so the job count can only fall. The wait is bounded: a job
// stuck in the filesystem delays closing by kCloseLimit and is then reported.
void SparePool::finish_close(std::vector<std::filesystem::path> leftovers) {
    for (const auto& p : leftovers) remove_file(p);
    std::unique_lock lock(mu_);
    if (!jobs_done_.wait_for(lock, kCloseLimit, [this] { return running_file_jobs_ == 0; })) {
        KESTRUM_LOG_WARN(kTarget, "shared-fs spare pool closed while spare file jobs were still running",
                         log::field("dir", spare_dir_.string()), log::field("running", running_file_jobs_));
    }
}

// Blocks the calling thread and does not wait for the refill task itself, only for counted file
// jobs; coroutines have close_async for this.
void SparePool::close() {
    auto closing = begin_close();
    if (!closing) return;
    stop(closing->refill);
    finish_close(std::move(closing->leftovers));
}

runtime::Task<void> SparePool::close_async(std::shared_ptr<SparePool> pool) {
    auto closing = pool->begin_close();
    if (!closing) co_return;
    stop(closing->refill);
    auto join = closing->refill.join();
    // The join has a limit of its own, and the clean-up below goes ahead even when the task has
    // not stopped.
    if (!co_await runtime::run_for(kCloseLimit, std::move(join))) {
        KESTRUM_LOG_WARN(kTarget, "shared-fs spare pool refill did not stop in time",
                         log::field("dir", pool->spare_dir_.string()));
    }
    // Unlinking and waiting for the count both block, so they run on the blocking pool. The lambda
    // is mutable to let the leftovers be moved out.
    auto job = [pool, leftovers = std::move(closing->leftovers)]() mutable {
        pool->finish_close(std::move(leftovers));
    };
    co_await runtime::spawn_blocking_joined(std::move(job));
}

std::size_t SparePool::make_spares(const std::vector<std::filesystem::path>& paths, std::uint64_t size) {
    std::size_t published = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) pause_between_spares();
        // A file that failed does not end the batch; the next path is still tried unless the pool
        // has closed.
        if (make_spare(paths[i], size)) {
            ++published;
        } else if (is_closed()) {
            break;  // a closed pool takes no more files: the rest are never made
        }
    }
    return published;
}

bool SparePool::is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

runtime::Task<void> SparePool::refill(std::shared_ptr<SparePool> pool) {
    // Ends with any failure or a stop (close aborts the task): the next acquire below the
    // threshold starts a new refill, and a closed pool takes no file from a job still running.
    try {
        auto size = pool->object_size_.load();
        if (size != 0) {
            auto target = spare_pool_target_files();
            auto dir = pool->spare_dir_;
            auto mk = [dir] { create_dir_all(dir); };
            co_await runtime::spawn_blocking(std::move(mk));
            for (;;) {
                std::size_t have;
                {
                    std::lock_guard lock(pool->mu_);
                    if (pool->closed_) break;
                    have = pool->ready_.size();
                }
                if (have >= target) break;
                // With a target of 64 and 3 ready, and none taken meanwhile, this gives seven
                // batches of 8 and a last one of 5.
                auto n = std::min<std::uint64_t>(target - have, kRefillBatch);
                std::vector<std::filesystem::path> paths;
                paths.reserve(n);
                for (std::size_t i = 0; i < n; ++i) paths.push_back(pool->next_path());
                // One blocking job makes the whole batch, one file after another: one pool
                // thread woken and one completion per batch, not one of each per file. An
                // aborted refill leaves the job running; each file it makes checks the pool
                // is still open.
                auto job = [pool, paths = std::move(paths), size] { return pool->make_spares(paths, size); };
                const auto published = co_await runtime::spawn_blocking(std::move(job));
                // A batch without a single success, as on a full disk, ends the refill; otherwise
                // the loop would try again without end.
                if (published == 0) break;
            }
        }
    } catch (...) {
    }
    // Reached after a caught exception as well as a normal end; while the flag stays set,
    // kick_replenisher starts nothing.
    pool->replenishing_.store(false);
}

// An empty function turns the pause off.
void set_spare_batch_pause(std::function<void()> pause) {
    std::lock_guard lock(g_batch_pause_mu);
    g_batch_pause = std::move(pause);
}

// Returns null when the setting is zero, the client id is not valid or the directory cannot be
// made, so callers must be ready to work without a pool.
std::shared_ptr<SparePool> spare_pool_for_client(const std::filesystem::path& root, std::string_view client_id) {
    auto setting = env::KESTRUM_SHARED_FS_SPARE_POOL_FILES.get();
    if (setting && *setting == 0) return nullptr;
    // The id is validated before it becomes part of a path. An empty string means valid, and the
    // same variable later carries a directory failure to the one warning below.
    std::string err = model::validate_client_id(client_id);
    std::filesystem::path dir;
    if (err.empty()) {
        dir = layout::spare_dir(root, client_id);
        try {
            create_dir_all(dir);
        } catch (const Error& e) {
            err = e.message();
        }
    }
    if (!err.empty()) {
        KESTRUM_LOG_WARN(kTarget, "shared-fs spare pool is unavailable; continuing without it",
                         log::field("root", root.string()), log::field("client_id", client_id),
                         log::field("err", err));
        return nullptr;
    }
    return SparePool::create(std::move(dir));
}

}  // namespace kestrum::storage
