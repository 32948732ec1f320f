#include "kestrum/storage/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

#include "kestrum/error/os_error.hpp"

namespace kestrum::storage {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

AlignedBuffer::AlignedBuffer(std::size_t len) : len_(len) {
    void* p = nullptr;
    // posix_memalign with size 0 may return null; ask for at least one unit so that a
    // successful allocation always has an address.
    int rc = ::posix_memalign(&p, kDirectIoAlign, len == 0 ? kDirectIoAlign : len);
    if (rc != 0) throw make_error("posix_memalign failed with errno {}", rc);
    data_ = static_cast<std::uint8_t*>(p);
}

AlignedBuffer::~AlignedBuffer() { std::free(data_); }

UniqueFd open_file(const std::filesystem::path& path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw last_os_error();
    return UniqueFd(fd);
}

FileStatus file_status(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw last_os_error();
    return {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_dev),
            static_cast<std::uint64_t>(st.st_ino)};
}

std::uint64_t file_length(int fd) { return file_status(fd).length; }

void read_exact(int fd, std::uint8_t* dst, std::uint64_t len) {
    std::uint64_t done = 0;
    while (done < len) {
        ssize_t n = ::read(fd, dst + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw last_os_error();
        }
        if (n == 0) throw Error("failed to fill whole buffer");
        done += static_cast<std::uint64_t>(n);
    }
}

void write_all(int fd, const std::uint8_t* src, std::uint64_t len) {
    std::uint64_t done = 0;
    while (done < len) {
        ssize_t n = ::write(fd, src + done, len - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw last_os_error();
        }
        if (n == 0) throw Error("failed to write whole buffer");
        done += static_cast<std::uint64_t>(n);
    }
}

void create_dir_all(const std::filesystem::path& dir) {
    if (dir.empty()) return;
    if (::mkdir(dir.c_str(), 0777) == 0) return;
    int err = errno;
    if (err == ENOENT) {
        auto parent = dir.parent_path();
        if (!parent.empty() && parent != dir) {
            create_dir_all(parent);
            if (::mkdir(dir.c_str(), 0777) == 0) return;
            err = errno;
        }
    }
    // Already there (perhaps made by another process meanwhile) is fine; something else by
    // that name is reported as what it is, not as "File exists".
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw os_error(ENOTDIR);
    }
    throw os_error(err);
}

namespace {

// The directories this process created or found. Shard directories are few (256 under a
// root); the bound only keeps a process that uses very many roots from growing without end.
struct KnownDirs {
    static constexpr std::size_t kMax = 16384;
    std::mutex mu;
    std::unordered_set<std::string> dirs;
};

KnownDirs& known_dirs() {
    // Never destroyed: a blocking write may still pass by while statics are torn down.
    static auto* known = new KnownDirs;
    return *known;
}

bool is_known(const std::filesystem::path& dir) {
    auto& known = known_dirs();
    std::lock_guard lock(known.mu);
    return known.dirs.count(dir.native()) != 0;
}

void remember(const std::filesystem::path& dir) {
    auto& known = known_dirs();
    std::lock_guard lock(known.mu);
    if (known.dirs.size() >= KnownDirs::kMax) known.dirs.clear();
    known.dirs.insert(dir.native());
}

void forget(const std::filesystem::path& dir) {
    auto& known = known_dirs();
    std::lock_guard lock(known.mu);
    known.dirs.erase(dir.native());
}

}  // namespace

void ensure_dir(const std::filesystem::path& dir) {
    if (dir.empty() || is_known(dir)) return;
    create_dir_all(dir);
    remember(dir);
}

bool recreate_dir_if_missing(const std::filesystem::path& dir) {
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return false;
    forget(dir);
    create_dir_all(dir);
    remember(dir);
    return true;
}

int remove_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0) return 0;
    return errno;
}

}  // namespace kestrum::storage
