/*
 * Turns the raw text of a setting into a typed value, with an empty optional as the sign of
 * invalid text. The number parsers build on parse_u64_text, which trims, drops one plus sign and
 * reads digits; their callers then narrow the result, reject zero or clamp it. Parsers that also
 * accept a keyword test for it first. No state is kept and nothing is logged, so warnings and
 * defaults are left to the caller.
 */
#include "kestrum/env/parsers.hpp"

#include <string>

#include "kestrum/error/utf8.hpp"

namespace kestrum::env {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length or 0 when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) { return utf8_sequence_length(s, i, &cp); }

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Only A to Z change, whatever the locale. Bytes of multi-byte UTF-8 characters lie outside that
// range and pass through intact.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string keyword(std::string_view text) { return ascii_lower(trim_unicode_whitespace(text)); }

// An empty input stays empty, so invalid text is still told apart from a number out of range,
// which moves silently to the nearest bound. T must be able to hold hi, since the cast is
// unchecked.
template <class T>
std::optional<T> clamp_opt(std::optional<std::uint64_t> v, std::uint64_t lo, std::uint64_t hi) {
    if (!v) return std::nullopt;
    std::uint64_t x = *v < lo ? lo : (*v > hi ? hi : *v);
    return static_cast<T>(x);
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    // Leading: walk forward over white-space code points.
    std::size_t start = 0;
    while (start < text.size()) {
        char32_t cp;
        std::size_t len = decode(text, start, cp);
        if (len == 0 || !is_white_space(cp)) break;
        start += len;
    }
    // Trailing: find the end of the last non-white-space code point.
    std::size_t end = start;
    // UTF-8 is decoded forwards, so the end is found by scanning the whole rest and remembering
    // where the last content stopped. An undecodable byte counts as content. For text of white
    // space alone, start already equals the size and the result is empty.
    for (std::size_t i = start; i < text.size();) {
        char32_t cp;
        std::size_t len = decode(text, i, cp);
        if (len == 0) {
            end = i + 1;
            i += 1;
            continue;
        }
        if (!is_white_space(cp)) end = i + len;
        i += len;
    }
    return text.substr(start, end - start);
}

std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
    auto t = trim_unicode_whitespace(text);
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    // Catches blank text and a lone plus sign, which would otherwise come out as 0.
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap unnoticed. With v at
        // 1844674407370955161, a next digit of 5 gives exactly UINT64_MAX and passes; for 6 the
        // limit drops to 1844674407370955160 and the text is rejected.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
    auto v = parse_u64_text(text);
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<bool> parse_bool(std::string_view text) {
    auto k = keyword(text);
    if (k == "1" || k == "true" || k == "yes" || k == "on") return true;
    if (k == "0" || k == "false" || k == "no" || k == "off") return false;
    return std::nullopt;
}

std::optional<std::uint64_t> parse_positive_u64(std::string_view text) {
    auto v = parse_u64_text(text);
    if (!v || *v == 0) return std::nullopt;
    return v;
}

std::optional<std::optional<std::uint64_t>> parse_u64_or_auto(std::string_view text) {
    // Callers see three outcomes: an empty outer optional for invalid text, a present outer with
    // an empty inner for the keyword, and both present for a number.
    if (keyword(text) == "auto") return std::optional<std::uint64_t>{};
    auto v = parse_u64_text(text);
    if (!v) return std::nullopt;
    return std::optional<std::uint64_t>{*v};
}

std::optional<std::optional<std::uint64_t>> parse_positive_u64_option(std::string_view text) {
    if (keyword(text) == "off") return std::optional<std::uint64_t>{};
    auto v = parse_positive_u64(text);
    if (!v) return std::nullopt;
    return std::optional<std::uint64_t>{*v};
}

std::optional<std::uint64_t> parse_nixl_read_lanes(std::string_view text) {
    return clamp_opt<std::uint64_t>(parse_u64_text(text), 1, 32);
}

std::optional<std::uint64_t> parse_fingerprint_sample_bytes(std::string_view text) {
    return clamp_opt<std::uint64_t>(parse_u64_text(text), 0, 4096);
}

std::optional<std::uint64_t> parse_remote_dram_rpc_pool_size(std::string_view text) {
    return clamp_opt<std::uint64_t>(parse_u64_text(text), 1, 1024);
}

std::optional<std::uint64_t> parse_remote_dram_window_percent_bps(std::string_view text) {
    return clamp_opt<std::uint64_t>(parse_u64_text(text), 0, 10000);
}

std::optional<std::uint32_t> parse_u32_bps(std::string_view text) {
    auto v = parse_u32_text(text);
    if (!v) return std::nullopt;
    return clamp_opt<std::uint32_t>(*v, 0, 10000);
}

std::optional<std::uint8_t> parse_u8_max_15(std::string_view text) {
    auto v = parse_u32_text(text);
    if (!v) return std::nullopt;
    // A number above 15 is capped, so 20 gives 15, but one above UINT32_MAX was already rejected
    // as invalid.
    return clamp_opt<std::uint8_t>(*v, 0, 15);
}

std::optional<std::optional<std::uint8_t>> parse_remote_dram_evict_to_shared_fs_min_frequency(std::string_view text) {
    // "off" is a present setting whose value is no frequency. Built in place: copying an empty
    // inner optional makes g++ 12 warn about its (unused) uninitialized value.
    if (keyword(text) == "off") return std::optional<std::optional<std::uint8_t>>(std::in_place);
    auto v = parse_u8_max_15(text);
    if (!v) return std::nullopt;
    return std::optional<std::uint8_t>{*v};
}

}  // namespace kestrum::env
