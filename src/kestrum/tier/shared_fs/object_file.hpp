#pragma once
// Which object file a shared-filesystem slot names. A slot's `storage_ref` comes from a
// metadata record that any peer can write, so the tier uses it only when it is exactly a path
// of the layout's own form under its root, "<root>/<hh>/object-<id>-v<version>.data" (two
// lower-case hex digits, decimal numbers without leading zeros). Anything else, such as a path
// outside the root, one with "." or ".." parts or doubled separators, a temporary or spare
// file, is not an object file of this root, and no file operation is ever made with it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrum::tier::shared_fs {

// The object id and version an object file's name carries.
struct ObjectFileName {
    std::uint64_t object_id = 0;
    std::uint64_t version = 0;
    bool operator==(const ObjectFileName&) const = default;
};

// The name's id and version when `storage_ref` is an object file path under `root` in the
// layout's exact form (the same text the layout builds for them), else none.
std::optional<ObjectFileName> parse_object_file_ref(const std::filesystem::path& root, std::string_view storage_ref);

}  // namespace kestrum::tier::shared_fs
