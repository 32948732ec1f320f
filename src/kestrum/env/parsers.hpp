#pragma once
// Parsers for KESTRUM_ settings. Each takes the raw text and returns no value when the text is
// invalid. Integers: trimmed of Unicode white space, an optional single '+', then ASCII digits
// only; a number too large for the width is invalid (never wraps). Keywords ("auto", "off" and
// the boolean words) are compared after the same trimming, ASCII case-insensitively.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum::env {

std::optional<bool> parse_bool(std::string_view text);
std::optional<std::uint64_t> parse_positive_u64(std::string_view text);
// "auto" gives an empty inner optional.
std::optional<std::optional<std::uint64_t>> parse_u64_or_auto(std::string_view text);
// "off" gives an empty inner optional; 0 is invalid.
std::optional<std::optional<std::uint64_t>> parse_positive_u64_option(std::string_view text);
std::optional<std::uint64_t> parse_nixl_read_lanes(std::string_view text);
std::optional<std::uint64_t> parse_fingerprint_sample_bytes(std::string_view text);
std::optional<std::uint64_t> parse_remote_dram_rpc_pool_size(std::string_view text);
std::optional<std::uint64_t> parse_remote_dram_window_percent_bps(std::string_view text);
std::optional<std::uint32_t> parse_u32_bps(std::string_view text);
std::optional<std::uint8_t> parse_u8_max_15(std::string_view text);
// "off" gives an empty inner optional; a number is capped at 15.
std::optional<std::optional<std::uint8_t>> parse_remote_dram_evict_to_shared_fs_min_frequency(std::string_view text);

// Shared pieces, also used by the size parser.
std::string_view trim_unicode_whitespace(std::string_view text);
std::optional<std::uint64_t> parse_u64_text(std::string_view text);
std::optional<std::uint32_t> parse_u32_text(std::string_view text);

}  // namespace kestrum::env
