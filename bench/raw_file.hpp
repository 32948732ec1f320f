#pragma once
// The raw side of the shared-filesystem rows: an object file read and written with plain
// system calls, as a standalone program would.

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrum::bench {

// Opens with O_DIRECT, learns the length, reads it all into `dst` (at most `cap` bytes),
// closes; the length. Throws std::runtime_error on any failure.
std::uint64_t raw_read(const std::string& path, std::uint8_t* dst, std::uint64_t cap);

// Writes `len` bytes to a temporary file with O_DIRECT, closes it and renames it onto
// `final_path`. Throws std::runtime_error on any failure.
void raw_write(const std::filesystem::path& final_path, const std::uint8_t* src, std::uint64_t len);

}  // namespace kestrum::bench
