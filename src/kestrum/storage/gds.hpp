#pragma once
// The GPUDirect Storage backend's construction. Not available yet: building it fails.

#include <filesystem>
#include <memory>

#include "kestrum/storage/backend.hpp"

namespace kestrum::storage::backend {

// Creates the root directory, then fails: the cuFile library cannot be used by this build.
std::shared_ptr<SharedFsBackend> new_gds_backend(const std::filesystem::path& root_dir);

}  // namespace kestrum::storage::backend
