#pragma once
// Helpers for the shared-filesystem tests: an O_DIRECT probe for the test directory, payload
// patterns, polling with a generous deadline, counting files on disk, and a jam that keeps
// every thread of the blocking pool busy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/test_support.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/storage/object_read.hpp"
#include "kestrum/storage/storage.hpp"

namespace kestrum::storage::test {

using kestrum::testing::run;
using kestrum::testing::TempDir;
using kestrum::testing::test_runtime;
using runtime::Task;

// A POSIX storage on `dir`, with the spare pool of `client` when one is given.
inline SharedFsStorage storage_at(const TempDir& dir, std::optional<std::string> client = std::nullopt) {
    return SharedFsStorage::new_inner(SharedFsConfig{dir.str(), SharedFsBackendKind::Posix}, std::move(client));
}

// Coroutine steps for run(): owned-bytes writes, deletes and reads through the storage.
inline Task<std::string> write_bytes(const SharedFsStorage* s, std::vector<std::uint8_t> bytes,
                                     std::filesystem::path path, std::uint64_t id = 1) {
    auto payload = StoragePayload::owned(std::move(bytes));
    co_return co_await s->write_payload_to_path(std::move(payload), std::move(path), id, 1);
}

inline Task<void> delete_object(const SharedFsStorage* s, std::filesystem::path path) {
    co_await s->delete_file(std::move(path));
}

inline Task<std::vector<std::uint8_t>> read_all(const SharedFsStorage* s, std::filesystem::path path) {
    co_return co_await s->read(std::move(path));
}

inline Task<std::uint64_t> read_into(const SharedFsStorage* s, std::filesystem::path path, std::uint8_t* dst,
                                     std::uint64_t dst_len) {
    co_return co_await s->backend()->read_into(std::move(path), dst, dst_len);
}

inline Task<std::uint64_t> read_into_device(const SharedFsStorage* s, std::filesystem::path path, std::uint64_t dst,
                                            std::uint64_t len) {
    co_return co_await s->read_into_device(std::move(path), dst, len);
}

// The message of the Error that `f` throws, or "<no error>".
inline std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.message();
    }
    return "<no error>";
}

// Whether this filesystem accepts an O_DIRECT write and read of one aligned block.
inline bool direct_io_supported(const std::filesystem::path& dir) {
    auto probe = dir / ".direct-probe";
    int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_DIRECT | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    void* buf = nullptr;
    bool ok = ::posix_memalign(&buf, 4096, 4096) == 0;
    if (ok) {
        std::fill_n(static_cast<char*>(buf), 4096, 'p');
        ok = ::write(fd, buf, 4096) == 4096;
    }
    ::close(fd);
    if (ok) {
        fd = ::open(probe.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
        ok = fd >= 0 && ::read(fd, buf, 4096) == 4096;
        if (fd >= 0) ::close(fd);
    }
    std::free(buf);
    std::filesystem::remove(probe);
    return ok;
}

// `len` bytes of a pattern that differs by `seed` and by position.
inline std::vector<std::uint8_t> pattern(std::size_t len, std::uint8_t seed) {
    std::vector<std::uint8_t> v(len);
    for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 12));
    return v;
}

inline std::vector<std::uint8_t> slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Polls `pred` until it holds or `limit` passes; the last answer.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// Regular files in `dir` whose names start with `prefix`.
inline std::vector<std::filesystem::path> files_with_prefix(const std::filesystem::path& dir, const std::string& prefix) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file() && it->path().filename().string().rfind(prefix, 0) == 0) out.push_back(it->path());
    }
    return out;
}

// Every regular file below `dir`.
inline std::vector<std::filesystem::path> all_files(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file()) out.push_back(it->path());
    }
    return out;
}

// The file's inode (0 when it cannot be looked at).
inline ino_t inode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What a delete that recycles an object file and the next write that takes that spare file do
// to a reader that has the file open: renames `path` away (same inode) and writes `bytes` into
// the file in place. The file's new path.
inline std::filesystem::path recycle_and_refill(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    auto moved = path.parent_path() / (path.filename().string() + ".recycled");
    std::filesystem::rename(path, moved);
    int fd = ::open(moved.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw Error("cannot open the recycled file");
    bool ok = ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    if (!ok) throw Error("cannot refill the recycled file");
    return moved;
}

// Runs `action` inside the first object-file read of `path`, between its open and its read
// (the read job's pause seam); other reads pass. The seam is removed when this is dropped.
class PauseFirstReadOf {
public:
    PauseFirstReadOf(std::filesystem::path path, std::function<void()> action)
        : state_(std::make_shared<State>()) {
        state_->path = std::move(path);
        state_->action = std::move(action);
        set_object_read_pause_for_testing([state = state_](const std::filesystem::path& p) {
            if (p != state->path || state->ran.exchange(true)) return;
            state->action();
        });
    }
    ~PauseFirstReadOf() { set_object_read_pause_for_testing({}); }
    PauseFirstReadOf(const PauseFirstReadOf&) = delete;
    PauseFirstReadOf& operator=(const PauseFirstReadOf&) = delete;

    bool ran() const { return state_->ran.load(); }

private:
    struct State {
        std::filesystem::path path;
        std::function<void()> action;
        std::atomic<bool> ran{false};
    };
    std::shared_ptr<State> state_;
};

// Fills the process-wide blocking pool with jobs that wait for `release()`, far more than it
// has threads, so a job posted afterwards starts only once the jam is released. Releases and
// waits for its jobs when destroyed.
class BlockingPoolJam {
public:
    BlockingPoolJam() : BlockingPoolJam(std::max<std::size_t>(512, 8 * std::thread::hardware_concurrency())) {}
    explicit BlockingPoolJam(std::size_t jobs) : jobs_(jobs) {
        for (std::size_t i = 0; i < jobs; ++i) {
            runtime::blocking_pool().post([this] {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return released_; });
                ++ended_;
                cv_.notify_all();
            });
        }
    }
    ~BlockingPoolJam() {
        release();
        wait_drained();
    }
    BlockingPoolJam(const BlockingPoolJam&) = delete;
    BlockingPoolJam& operator=(const BlockingPoolJam&) = delete;

    void release() {
        std::lock_guard lock(mu_);
        released_ = true;
        cv_.notify_all();
    }
    // Waits until every jam job has ended: every job posted after the jam has been taken up.
    void wait_drained() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return ended_ == jobs_; });
    }

private:
    std::size_t jobs_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool released_ = false;
    std::size_t ended_ = 0;
};

}  // namespace kestrum::storage::test
