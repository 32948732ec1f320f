#pragma once
// The blocking part of an atomic object-file write: the payload is written completely into a
// file that is not yet visible under the object's name (a fresh temporary file or a spare
// file), optionally synced, and renamed onto the final path, so a reader sees no file or the
// whole file. Direct I/O for non-zero lengths that are multiples of 4096, buffered otherwise
// or when the direct write fails. On failure the target file is removed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "kestrum/runtime/sync.hpp"
#include "kestrum/storage/fs.hpp"
#include "kestrum/storage/payload.hpp"

namespace kestrum::storage {

// Writes `len` bytes from `data` with O_DIRECT (through a pooled aligned buffer, one copy,
// when `data` is not 4096-aligned; straight from `data` otherwise). `existing`: the target is a spare file to overwrite in place (no
// create, no truncate); otherwise it is created and truncated (0o666). Returns the open file.
UniqueFd write_payload_direct_sync(const std::filesystem::path& path, const std::uint8_t* data, std::uint64_t len,
                                   bool existing);
// The same without O_DIRECT; an open failure is the operating-system error unchanged.
UniqueFd write_payload_buffered_sync(const std::filesystem::path& path, const std::uint8_t* data, std::uint64_t len,
                                     bool existing);
// fsync when KESTRUM_SHARED_FS_SYNC_WRITES is on, close, rename `temp` onto `final_path`.
void finish_atomic_write(UniqueFd file, const std::filesystem::path& temp, const std::filesystem::path& final_path);
// The path as text; "non-utf8 path: {}" when it is not valid UTF-8.
std::string path_to_string(const std::filesystem::path& path);

// The whole blocking write, staging included: `stage` gives the bytes once the directory
// exists (a staging failure cleans up like a write failure). The payload is released before
// the sync and rename; the permit is released last, after any clean-up. Returns the final
// path as text.
std::string write_atomic_staged_at(const PayloadStager& stage, const std::filesystem::path& parent,
                                   const std::filesystem::path& target, const std::filesystem::path& final_path,
                                   bool existing, runtime::Permit permit);

// Fault injection for tests: the next `count` direct-I/O opens for writing fail with EINVAL,
// as on a filesystem that refuses O_DIRECT.
void inject_direct_write_failures(std::uint64_t count);

// Test seam: `pause` runs inside every atomic object-file write once its bytes are written and
// before the rename, on the thread that writes, with the final path. An empty function removes it.
void set_object_write_pause_for_testing(std::function<void(const std::filesystem::path&)> pause);

}  // namespace kestrum::storage
