#include "kestrum/storage/gds.hpp"

#include "kestrum/error/error.hpp"
#include "kestrum/storage/fs.hpp"

namespace kestrum::storage::backend {

std::shared_ptr<SharedFsBackend> new_gds_backend(const std::filesystem::path& root_dir) {
    create_dir_all(root_dir);
    throw Error("failed to load libcufile for GDS shared-fs backend (last error: GDS backend is not built)");
}

}  // namespace kestrum::storage::backend
