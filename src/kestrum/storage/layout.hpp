#pragma once
// Where files live under the shared root: object files in a shard directory named by the low
// byte of the key's FNV-1a-32 hash, temporary files of writes in progress beside them, and
// each client's preallocated spare files under ".spare/<client id>".

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrum::storage::layout {

// Low byte of the 32-bit FNV-1a hash of the key's bytes (0xc5 for the empty key).
std::uint8_t shard_byte(std::string_view key);
// "<root>/<shard as two lower-case hex digits>/object-<id>-v<version>.data". Pure.
std::filesystem::path object_path(const std::filesystem::path& root, std::string_view key, std::uint64_t object_id,
                                  std::uint64_t version);
// The text of root / shard / name, as std::filesystem's operator/ joins them (a separator
// after a root that does not end in one). Pure; builds no intermediate paths.
std::string join_object_path(const std::filesystem::path& root, std::string_view shard, std::string_view name);
// ".object-<id>-v<version>.<nanos>.tmp": a write in progress, in the object's shard directory.
std::string temp_file_name(std::uint64_t object_id, std::uint64_t version, unsigned __int128 nanos);
// "<root>/.spare/<client id>".
std::filesystem::path spare_dir(const std::filesystem::path& root, std::string_view client_id);
// "sp-<process tag>-<sequence>".
std::string spare_file_name(std::string_view process_tag, std::uint64_t seq);

}  // namespace kestrum::storage::layout
