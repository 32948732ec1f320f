#pragma once
// Every read of an object file goes through read_object_file: it reads through a descriptor
// opened on the object's path and proves afterwards that the bytes were that object's.
//
// A deleted object file may be recycled into the spare pool (renamed, same inode) and filled in
// place by the next write of another object while a reader still has it open; the reader would
// then get that object's bytes, of the same length in fixed-block mode. An object's path is
// unique per object id and version, so when the path still names the opened file (same device
// and inode) once the read has ended, the file was not recycled while it was read. Otherwise
// the read fails exactly as a read of a file removed before its open does.

#include <filesystem>
#include <functional>
#include <utility>

#include "kestrum/error/error.hpp"
#include "kestrum/storage/fs.hpp"

namespace kestrum::storage {

// The failure of a read whose file left its path before the read had ended: the operating
// system's ENOENT, "No such file or directory (os error 2)", the error a read gets when the
// file was removed before its open. A type of its own only so that a read does not try again
// another way (the buffered fall-back of a direct read) once its file is known to be gone.
class ObjectFileRecycled : public Error {
public:
    ObjectFileRecycled();
};

namespace detail {
void before_object_file_read(const std::filesystem::path& path);
}  // namespace detail

// Throws ObjectFileRecycled unless `path` still names the open file whose status (file_status
// of its descriptor, taken any time while it is open) is `opened`; a path that cannot be looked
// at for another reason fails with that operating-system error. Blocking.
void check_object_file_still_named(const std::filesystem::path& path, const FileStatus& opened);

// Runs `read` (which reads the object file at `path` through a descriptor opened on that path,
// whose status is `opened`), then the check above; the read's result. The descriptor must stay
// open until this returns: only then can no other file have taken its inode. Blocking.
template <class Read>
auto read_object_file(const std::filesystem::path& path, const FileStatus& opened, Read&& read) {
    detail::before_object_file_read(path);
    auto out = std::forward<Read>(read)();
    check_object_file_still_named(path, opened);
    return out;
}

// Test seam: `pause` runs inside every object-file read, after the open and before the read,
// on the blocking thread that reads. An empty function removes it.
void set_object_read_pause_for_testing(std::function<void(const std::filesystem::path&)> pause);

}  // namespace kestrum::storage
