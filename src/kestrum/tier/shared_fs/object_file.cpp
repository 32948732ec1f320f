#include "kestrum/tier/shared_fs/object_file.hpp"

#include <string>

#include "kestrum/storage/layout.hpp"

namespace kestrum::tier::shared_fs {

namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Consumes a decimal number without leading zeros that fits 64 bits from the front of `text`.
std::optional<std::uint64_t> take_decimal(std::string_view& text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
    if (n == 0 || (n > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto digit = static_cast<std::uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    text.remove_prefix(n);
    return value;
}

bool take_literal(std::string_view& text, std::string_view literal) {
    if (text.substr(0, literal.size()) != literal) return false;
    text.remove_prefix(literal.size());
    return true;
}

// "object-<id>-v<version>.data".
std::optional<ObjectFileName> parse_file_name(std::string_view name) {
    ObjectFileName out;
    if (!take_literal(name, "object-")) return std::nullopt;
    auto id = take_decimal(name);
    if (!id || !take_literal(name, "-v")) return std::nullopt;
    auto version = take_decimal(name);
    if (!version || name != ".data") return std::nullopt;
    return ObjectFileName{*id, *version};
}

}  // namespace

std::optional<ObjectFileName> parse_object_file_ref(const std::filesystem::path& root, std::string_view storage_ref) {
    auto name_at = storage_ref.rfind('/');
    if (name_at == std::string_view::npos || name_at < 3) return std::nullopt;
    auto name = storage_ref.substr(name_at + 1);
    auto shard = storage_ref.substr(name_at - 2, 2);
    if (storage_ref[name_at - 3] != '/' || !is_lower_hex(shard[0]) || !is_lower_hex(shard[1])) return std::nullopt;
    auto parsed = parse_file_name(name);
    if (!parsed) return std::nullopt;
    // The whole text must be what the layout builds from this root: this rules out every other
    // spelling of a directory (relative parts, doubled separators, another root).
    if (storage::layout::join_object_path(root, shard, name) != storage_ref) return std::nullopt;
    return parsed;
}

}  // namespace kestrum::tier::shared_fs
