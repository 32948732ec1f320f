#pragma once
// The GPUDirect Storage backend: object files read straight into GPU memory through cuFile.
// Host reads and deletes are the POSIX backend's on the same root; a read into memory that is
// not device memory reads the file and copies it like any backend. The backend holds no open
// resources: each device read opens, registers, reads, deregisters and closes within the call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrum/storage/backend.hpp"

namespace kestrum::storage::backend {

class GdsSharedFsBackend final : public SharedFsBackend {
public:
    // Use new_gds_backend: it checks that the cuFile driver is open.
    explicit GdsSharedFsBackend(std::filesystem::path root_dir) : root_dir_(std::move(root_dir)) {}

    std::string fmt() const override;
    SharedFsBackendKind kind() const override { return SharedFsBackendKind::Gds; }
    const std::filesystem::path& root_dir() const override { return root_dir_; }

    // Each creates the root (and its parents) first, then does what the POSIX backend does.
    Task<std::vector<std::uint8_t>> read(std::filesystem::path path) const override;
    Task<std::uint64_t> read_into(std::filesystem::path path, std::uint8_t* dst, std::uint64_t dst_len) const override;
    Task<void> delete_file(std::filesystem::path path) const override;

    // Device memory (as the CUDA runtime classifies `dst`): one read permit, then on the
    // blocking pool an O_DIRECT open, the size check ("shared-fs object is larger than
    // destination device buffer ({})") before any registration, file and buffer registration
    // and cuFile reads. Anything else: the host read and copy of the interface's default.
    Task<std::uint64_t> read_into_device(std::filesystem::path path, std::uint64_t dst,
                                         std::uint64_t dst_len) const override;

private:
    std::filesystem::path root_dir_;
};

// Creates the root directory (its failure is the OS error), then opens the cuFile driver once
// per process; a failure to load cuFile or open the driver is kept and every later call fails
// with the same text.
std::shared_ptr<SharedFsBackend> new_gds_backend(const std::filesystem::path& root_dir);

}  // namespace kestrum::storage::backend
