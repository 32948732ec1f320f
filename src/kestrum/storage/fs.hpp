#pragma once
// Small file-system pieces shared by the shared-filesystem code: an owned file descriptor, a
// 4096-aligned heap buffer for direct I/O, full reads and writes that retry on EINTR, and
// directory creation with the shared root's permission bits.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "kestrum/error/error.hpp"

namespace kestrum::storage {

// Direct I/O unit: file lengths, buffer addresses and bounce buffers are multiples of it.
inline constexpr std::uint64_t kDirectIoAlign = 4096;

inline bool is_direct_aligned(std::uint64_t v) { return v % kDirectIoAlign == 0; }

// A file descriptor closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// A buffer from posix_memalign, freed on destruction.
class AlignedBuffer {
public:
    // Throws "posix_memalign failed with errno {}" when the allocation fails.
    explicit AlignedBuffer(std::size_t len);
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    ~AlignedBuffer();

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return len_; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
};

// Opens `path`; throws the operating-system error.
UniqueFd open_file(const std::filesystem::path& path, int flags, unsigned mode = 0);
// What one fstat of an open file tells: its length, and the device and inode it is, which stay
// the same for as long as the descriptor is open.
struct FileStatus {
    std::uint64_t length = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
// The open file's status (fstat); throws the operating-system error.
FileStatus file_status(int fd);
// The file's length (fstat); throws the operating-system error.
std::uint64_t file_length(int fd);
// Reads exactly `len` bytes; EINTR is retried, an early end of file fails.
void read_exact(int fd, std::uint8_t* dst, std::uint64_t len);
// Writes all `len` bytes; EINTR is retried, a write that accepts nothing fails.
void write_all(int fd, const std::uint8_t* src, std::uint64_t len);
// Creates `dir` and its missing parents with permission bits 0o777 (before the umask).
// Throws the operating-system error; ENOTDIR when the name is taken by something else.
void create_dir_all(const std::filesystem::path& dir);
// create_dir_all for a directory that many writes go into (a shard directory, the spare
// directory): the first call creates or finds it, and later calls for the same path do
// nothing, with no system call. A directory removed since is not noticed here: a caller whose
// file operation in it fails calls `recreate_dir`.
void ensure_dir(const std::filesystem::path& dir);
// When `dir` no longer exists: forgets that it did and creates it again (create_dir_all);
// true if it had to. False, with nothing done, while it still exists.
bool recreate_dir_if_missing(const std::filesystem::path& dir);
// Removes a file; returns 0 or the errno value of the failure.
int remove_file(const std::filesystem::path& path);

}  // namespace kestrum::storage
