#pragma once
// The storage interface every read of a shared-filesystem object file goes through, and the
// two process-wide semaphores that bound shared-filesystem I/O (reads and writes).
// Implementations are used through shared handles and must allow any number of operations
// at once; a backend must outlive its operations (SharedFsStorage's operations hold a handle
// to it). Writes of object files do not go through this interface (see write.hpp).
//
// An operation given caller memory (a host or device destination) never writes into it after
// it has returned, even when it was cancelled or timed out: the blocking copy is joined.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/storage/kind.hpp"
#include "kestrum/transport/pinned_pool/pinned_pool.hpp"

namespace kestrum::storage::backend {

using runtime::Task;
using transport::pinned_pool::PinnedPoolBuf;

class SharedFsBackend {
public:
    virtual ~SharedFsBackend() = default;

    // Debug text of the backend, e.g. `PosixSharedFsBackend { root_dir: "/r" }`.
    virtual std::string fmt() const = 0;
    virtual SharedFsBackendKind kind() const = 0;
    virtual const std::filesystem::path& root_dir() const = 0;

    // The whole file as owned bytes.
    virtual Task<std::vector<std::uint8_t>> read(std::filesystem::path path) const = 0;
    // Copies the whole file to the start of the `dst_len` bytes at `dst` (host memory, which
    // must stay valid until the call has returned); the byte count. Fails with
    // "shared-fs object is larger than destination buffer ({})" when it does not fit.
    virtual Task<std::uint64_t> read_into(std::filesystem::path path, std::uint8_t* dst,
                                          std::uint64_t dst_len) const = 0;
    // `read_into` for a caller that knows how long the file must be: when it holds another
    // number of bytes than `expected_len`, fails with `object_length_mismatch` before anything
    // is read or `dst` is touched (a file that cannot be looked at fails with the read's own
    // error). Default: the length looked up on the blocking pool, then `read_into`.
    virtual Task<std::uint64_t> read_into_expecting(std::filesystem::path path, std::uint8_t* dst,
                                                    std::uint64_t dst_len, std::uint64_t expected_len) const;
    // Fills the pinned buffer from offset 0 with the whole file and sets its length to the
    // file's; on error the buffer is dropped (back to its pool). Default: `read`, then a copy
    // ("shared-fs object is larger than pinned buffer ({})" when it does not fit).
    virtual Task<PinnedPoolBuf> read_owned_pinned(std::filesystem::path path, PinnedPoolBuf buf) const;
    // Reads the whole file to `dst`, which may be host or GPU memory; the byte count.
    // Default: `read`, then one caller-aware copy.
    virtual Task<std::uint64_t> read_into_device(std::filesystem::path path, std::uint64_t dst,
                                                 std::uint64_t dst_len) const;
    // Removes the file; a file that does not exist counts as removed. (The interface's
    // `delete`; the word is reserved in C++.)
    virtual Task<void> delete_file(std::filesystem::path path) const = 0;
};

// "shared-fs object file {path} has {actual} bytes, expected {expected}".
Error object_length_mismatch(const std::filesystem::path& path, std::uint64_t actual, std::uint64_t expected);

// Before a read: fails with `object_length_mismatch` when the file's length is not `expected`,
// on the blocking pool. A file that cannot be looked at is left to the read, which reports its
// own error.
Task<void> check_file_length(std::filesystem::path path, std::uint64_t expected);

// The process-wide semaphores, created on first use from KESTRUM_SHARED_FS_READ_IO_CONCURRENCY
// and KESTRUM_SHARED_FS_WRITE_IO_CONCURRENCY (clamped to 1..=4096) and never closed.
runtime::AsyncSemaphore& read_io_semaphore();
runtime::AsyncSemaphore& write_io_semaphore();
// Waits for one owned permit (movable into a blocking job; returned when dropped).
Task<runtime::Permit> acquire_read_io_permit();
Task<runtime::Permit> acquire_write_io_permit();

// The default `read_into_device` step after the file was read: checks and one caller-aware
// copy of `bytes` to `dst`, a joined job on the blocking pool (a cancelled call returns only
// after the copy has ended).
Task<std::uint64_t> copy_file_bytes_to_device(std::vector<std::uint8_t> bytes, std::uint64_t dst,
                                              std::uint64_t dst_len);

}  // namespace kestrum::storage::backend
