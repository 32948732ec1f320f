/*
 * Builds names and paths under a shared root as text, without touching the file system.
 * object_path hashes the key to a shard, formats id and version into a name, and lets
 * join_object_path assemble them. The key influences only the shard directory, not the file name.
 */
#include "kestrum/storage/layout.hpp"

#include <iterator>

#include <fmt/format.h>

namespace kestrum::storage::layout {

namespace {
// Digits come out lowest first and go in at the front: 120 builds "0", "20", "120". Zero needs its
// own case because the loop would leave the text empty.
std::string u128_decimal(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return out;
}
}  // namespace

std::uint8_t shard_byte(std::string_view key) {
    // Only the low byte of FNV-1a-32 is needed, and it depends only on the low bytes of the
    // offset basis (0x811c9dc5) and prime (0x01000193).
    std::uint8_t h = 0xc5;
    for (char c : key) {
        // The cast drops the high bits at each step. For "a", 0xc5 ^ 0x61 is 0xa4, times 0x93 is
        // 0x5e2c, which leaves 0x2c.
        h = static_cast<std::uint8_t>((h ^ static_cast<std::uint8_t>(c)) * 0x93u);
    }
    return h;
}

std::string join_object_path(const std::filesystem::path& root, std::string_view shard, std::string_view name) {
    const auto& base = root.native();
    std::string out;
    out.reserve(base.size() + shard.size() + name.size() + 2);
    out.append(base);
    // An empty root gets no separator, so the result stays relative instead of starting at "/".
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(shard);
    out.push_back('/');
    out.append(name);
    return out;
}

std::filesystem::path object_path(const std::filesystem::path& root, std::string_view key, std::uint64_t object_id,
                                  std::uint64_t version) {
    // Made on every put and read: one string, not a path per part.
    static constexpr char kHex[] = "0123456789abcdef";
    const auto shard = shard_byte(key);
    // The high half comes first and small values keep their leading zero: 5 gives "05".
    const char digits[2] = {kHex[shard >> 4], kHex[shard & 0xf]};
    fmt::memory_buffer name;
    fmt::format_to(std::back_inserter(name), "object-{}-v{}.data", object_id, version);
    return join_object_path(root, std::string_view(digits, 2), std::string_view(name.data(), name.size()));
}

std::string temp_file_name(std::uint64_t object_id, std::uint64_t version, unsigned __int128 nanos) {
    return fmt::format(".object-{}-v{}.{}.tmp", object_id, version, u128_decimal(nanos));
}

std::filesystem::path spare_dir(const std::filesystem::path& root, std::string_view client_id) {
    return root / ".spare" / std::string(client_id);
}

std::string spare_file_name(std::string_view process_tag, std::uint64_t seq) {
    return fmt::format("sp-{}-{}", process_tag, seq);
}

}  // namespace kestrum::storage::layout
