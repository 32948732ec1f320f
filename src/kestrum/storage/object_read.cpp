#include "kestrum/storage/object_read.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "kestrum/error/os_error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/storage/path_pause.hpp"

namespace kestrum::storage {

namespace {

constexpr std::string_view kTarget = "kestrum::storage::object_read";

PathPause& pause_seam() {
    // Never destroyed: a blocking read may still pass by while statics are torn down.
    static auto* seam = new PathPause;
    return *seam;
}

}  // namespace

ObjectFileRecycled::ObjectFileRecycled() : Error(os_error(ENOENT)) {}

namespace detail {

void before_object_file_read(const std::filesystem::path& path) { pause_seam().pass(path); }

}  // namespace detail

void check_object_file_still_named(const std::filesystem::path& path, const FileStatus& opened) {
    // The descriptor's own device and inode cannot change while it is open, so the status taken
    // at the open serves; only the path is looked at again.
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
        const int err = errno;
        if (err != ENOENT) throw os_error(err);
    } else if (static_cast<std::uint64_t>(named.st_dev) == opened.device &&
               static_cast<std::uint64_t>(named.st_ino) == opened.inode) {
        return;
    }
    KESTRUM_LOG_DEBUG(kTarget,
                      "shared-fs object file left its path during the read; its bytes are not the object's",
                      log::field("path", path.string()));
    throw ObjectFileRecycled();
}

void set_object_read_pause_for_testing(std::function<void(const std::filesystem::path&)> pause) {
    pause_seam().set(std::move(pause));
}

}  // namespace kestrum::storage
