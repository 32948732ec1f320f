#pragma once
// The POSIX backend: object files read with O_DIRECT when their length (and, for reads into
// caller memory, the destination address) is 4096-aligned, with buffered reads otherwise or
// when the direct attempt fails. Every blocking read runs on the blocking pool holding a
// permit of the process-wide read semaphore, and goes through read_object_file
// (object_read.hpp): a file recycled during the read fails it, without a buffered retry.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kestrum/storage/backend.hpp"
#include "kestrum/storage/bounce_pool.hpp"

namespace kestrum::storage::backend {

// Reads the whole file (blocking). Direct I/O through a pooled aligned buffer (one copy into
// the result) when enabled and the length is a non-zero multiple of 4096; on any direct
// failure a DEBUG event and a buffered read, whose failure is the operating-system error
// unchanged.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

// Reads the whole file to `dst` (blocking); the file length. Direct I/O when enabled and the
// length is a non-zero multiple of 4096: straight into `dst` when it is 4096-aligned, else
// into a pooled aligned buffer and one copy to `dst`. Otherwise (or on a direct failure,
// logged at DEBUG) a buffered read straight into `dst`. So at most one copy is made in this
// process, none for an aligned destination. Before anything is read it fails with
// `object_length_mismatch` when `expected` is given and the file's length differs, then with
// "shared-fs object is larger than destination buffer ({})" when the file does not fit.
std::uint64_t read_file_into_buf(const std::filesystem::path& path, std::uint8_t* dst, std::uint64_t capacity,
                                 std::optional<std::uint64_t> expected = std::nullopt);

class PosixSharedFsBackend final : public SharedFsBackend {
public:
    explicit PosixSharedFsBackend(std::filesystem::path root_dir) : root_dir_(std::move(root_dir)) {}

    std::string fmt() const override;
    SharedFsBackendKind kind() const override { return SharedFsBackendKind::Posix; }
    const std::filesystem::path& root_dir() const override { return root_dir_; }

    Task<std::vector<std::uint8_t>> read(std::filesystem::path path) const override;
    // Reads with `read_file_into_buf` straight into `dst`, a joined blocking job.
    Task<std::uint64_t> read_into(std::filesystem::path path, std::uint8_t* dst, std::uint64_t dst_len) const override;
    // The same with the length checked inside that job, on the file it reads.
    Task<std::uint64_t> read_into_expecting(std::filesystem::path path, std::uint8_t* dst, std::uint64_t dst_len,
                                            std::uint64_t expected_len) const override;
    // Reads with `read_file_into_buf` into the buffer's memory: with O_DIRECT straight into
    // it when it is 4096-aligned and the file length is aligned.
    Task<PinnedPoolBuf> read_owned_pinned(std::filesystem::path path, PinnedPoolBuf buf) const override;
    Task<void> delete_file(std::filesystem::path path) const override;

private:
    std::filesystem::path root_dir_;
};

// The blocking `read_file` under a read permit (shared by the POSIX and GDS backends).
Task<std::vector<std::uint8_t>> posix_read(std::filesystem::path path);
// The whole file, which must hold `expected` bytes, read by one blocking job under a read
// permit: its length is looked at before any buffer is taken (object_length_mismatch; a file
// that cannot be looked at is left to the read), then it is read with `read_file_into_buf`.
Task<std::vector<std::uint8_t>> posix_read_expecting(std::filesystem::path path, std::uint64_t expected);
// One object file of a batch read, and the length it must have.
struct ObjectFileRead {
    std::filesystem::path path;
    std::uint64_t expected_len = 0;
};
// A file read into a staging buffer of the bounce pool: its first `len` bytes. The buffer's
// memory is reused from read to read, so a batch does not fault in fresh pages per file.
struct StagedFileBytes {
    BounceBuffer buffer;
    std::size_t len = 0;
};
// The bytes of one file of a batch read: a pinned staging buffer, or a pooled one.
using ObjectFileBytes = std::variant<PinnedPoolBuf, StagedFileBytes>;
// The file's bytes, whichever buffer holds them.
std::span<const std::uint8_t> file_bytes(const ObjectFileBytes& bytes);

// One file of posix_read_batch, read on the calling thread (blocking): its length checked
// before any buffer is taken, then read into a pinned staging buffer when `pinned` and a read
// slot and a buffer are free at once, else into a pooled one.
ObjectFileBytes read_batch_file(const ObjectFileRead& file, bool pinned);

// Reads the files as one file batch (file_batch.hpp) under the read semaphore; one result per
// file, in order. Each file goes through `read_file_into_buf` with its expected length, so a
// file of another length fails with `object_length_mismatch` before it is read: into a pinned
// staging buffer when `pinned` and a read slot and a buffer are free at once, else into a
// pooled one (bounce_pool). The jobs own the buffers; a cancelled call returns once its jobs have ended.
Task<std::vector<Result<ObjectFileBytes>>> posix_read_batch(std::vector<ObjectFileRead> files, bool pinned);

// Fault injection for tests: the next `count` direct-I/O opens for reading fail with EINVAL, as
// on a filesystem that refuses O_DIRECT.
void inject_direct_read_failures(std::uint64_t count);

// Unlinks on the blocking pool; not-found counts as success.
Task<void> posix_delete(std::filesystem::path path);

}  // namespace kestrum::storage::backend
