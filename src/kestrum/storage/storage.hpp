#pragma once
// SharedFsStorage: the one object through which a client uses the shared filesystem. It pairs
// the I/O backend (POSIX or GPUDirect Storage) with the client's optional spare-file pool,
// forwards reads to the backend, deletes object files (recycling them into the pool when it
// can) and writes object files atomically. Its operations hold shared handles to the backend
// and the pool, so they may outlive the storage object itself.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/storage/backend.hpp"
#include "kestrum/storage/kind.hpp"
#include "kestrum/storage/layout.hpp"
#include "kestrum/storage/payload.hpp"
#include "kestrum/storage/spare.hpp"

namespace kestrum::storage {

using runtime::Task;

// One object file of a batch write: `len` bytes that `stage` produces inside the job that
// writes them; `object_id` and `version` only name the temporary file.
struct StagedFileWrite {
    std::uint64_t len = 0;
    PayloadStager stage;
    std::filesystem::path final_path;
    std::uint64_t object_id = 0;
    std::uint64_t version = 0;
};

class SharedFsStorage {
public:
    // Builds the storage: the root is created (its failure is the OS error) and resolved to
    // its canonical form, which the backend and the pool use; then the spare pool when a
    // client id is given (its failure only logs), then the backend.
    static SharedFsStorage new_inner(SharedFsConfig config, std::optional<std::string> client_id);

    // `given_root` is the root as configured (the backend's root when empty).
    SharedFsStorage(std::shared_ptr<backend::SharedFsBackend> backend, std::shared_ptr<SparePool> spare_pool,
                    std::filesystem::path given_root = {});
    SharedFsStorage(SharedFsStorage&&) noexcept = default;
    SharedFsStorage& operator=(SharedFsStorage&&) noexcept;
    SharedFsStorage(const SharedFsStorage&) = delete;
    SharedFsStorage& operator=(const SharedFsStorage&) = delete;
    // Closes the spare pool unless `close` did already: blocks until this process's ready
    // spare files are removed (see SparePool::close).
    ~SharedFsStorage();

    SharedFsBackendKind backend_kind() const { return backend_->kind(); }
    // The canonical root: object paths are built on it.
    const std::filesystem::path& root_dir() const { return backend_->root_dir(); }
    // The root as configured, before it was resolved: object paths that nodes which do not
    // resolve their root wrote with this same spelling are still this share's.
    const std::filesystem::path& given_root_dir() const { return given_root_; }
    const std::shared_ptr<backend::SharedFsBackend>& backend() const { return backend_; }
    const std::shared_ptr<SparePool>& spare_pool() const { return spare_pool_; }
    std::string fmt() const;

    Task<std::vector<std::uint8_t>> read(std::filesystem::path path) const;
    Task<std::uint64_t> read_into_device(std::filesystem::path path, std::uint64_t dst, std::uint64_t dst_len) const;
    Task<backend::PinnedPoolBuf> read_owned_pinned(std::filesystem::path path, backend::PinnedPoolBuf buf) const;
    // Recycles the file into the spare pool when the pool takes it, else unlinks it (a
    // missing file counts as deleted).
    Task<void> delete_file(std::filesystem::path path) const;
    // Writes the payload atomically to `final_path`; returns the path as text. `object_id`
    // and `version` only name the temporary file.
    Task<std::string> write_payload_to_path(StoragePayload payload, std::filesystem::path final_path,
                                            std::uint64_t object_id, std::uint64_t version) const;
    // The same for `len` bytes that `stage` produces inside the blocking job that writes them,
    // so staging and writing cost one hand-off to the blocking pool.
    Task<std::string> write_staged_to_path(std::uint64_t len, PayloadStager stage, std::filesystem::path final_path,
                                           std::uint64_t object_id, std::uint64_t version) const;
    // write_staged_to_path on the calling thread (a thread outside the runtime, holding a
    // permit of the write semaphore, which ends with the write): the same spare file or
    // temporary name, direct write with its buffered fall-back, clean-up and rename. `ex` is
    // where the spare pool starts a refill. Blocking; throws the write's error.
    std::string write_staged_here(std::uint64_t len, const PayloadStager& stage, const std::filesystem::path& final_path,
                                  std::uint64_t object_id, std::uint64_t version, runtime::Permit permit,
                                  const runtime::Executor& ex) const;
    // write_staged_to_path for many files as one file batch (file_batch.hpp) under the write
    // semaphore: one result per file, in order (the path as text, or why it failed). Each file
    // takes its spare file, when the pool has one, only when its job comes to it. The jobs
    // publish files, so the call returns only when they have ended, also when cancelled.
    Task<std::vector<Result<std::string>>> write_staged_batch(std::vector<StagedFileWrite> writes) const;
    // Closes the spare pool from async code: stops and joins its refill and removes this
    // process's spare files before it completes. Reads, writes and deletes go on working
    // without the pool.
    Task<void> close() const;

private:
    std::shared_ptr<backend::SharedFsBackend> backend_;
    std::shared_ptr<SparePool> spare_pool_;
    std::filesystem::path given_root_;
};

}  // namespace kestrum::storage
