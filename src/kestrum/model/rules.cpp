/*
 * Checks and converts outside input, and picks the sample bytes that stand for a payload's
 * content. Failures come back as message text: the size parser returns it as the other alternative
 * of its variant, while the validators return an empty string for success. A fingerprint is made
 * in two steps, first choosing windows from the lengths alone and then copying those bytes out of
 * the payload.
 */
#include "kestrum/model/rules.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "kestrum/env/parsers.hpp"
#include "kestrum/error/kestrum_error.hpp"

namespace kestrum::model {

std::variant<std::uint64_t, std::string> parse_size_bytes(std::string_view input) {
    std::string_view trimmed = env::trim_unicode_whitespace(input);
    if (trimmed.empty()) return std::string("size cannot be empty");
    std::string quoted = debug_quote(trimmed);

    std::string text;
    // Underscores are dropped wherever they stand, so "1_024" reads as 1024; messages still quote
    // the text with them.
    for (char c : trimmed) {
        if (c != '_') text.push_back(c);
    }
    // The number is the leading run of digits and dots. A sign or an exponent is not part of it:
    // "-1" is reported as missing a number, and "1e3" fails on the suffix "e3".
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
    if (n == 0) return fmt::format("size {} is missing a number", quoted);

    std::string suffix(env::trim_unicode_whitespace(std::string_view(text).substr(n)));
    for (auto& c : suffix) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Decimal and binary suffixes mean the same powers of 1024, so "1.5kb" and "1.5KiB" both give
    // 1536.
    double multiplier;
    if (suffix.empty() || suffix == "b" || suffix == "byte" || suffix == "bytes") multiplier = 1.0;
    else if (suffix == "k" || suffix == "kb" || suffix == "kib") multiplier = 1024.0;
    else if (suffix == "m" || suffix == "mb" || suffix == "mib") multiplier = 1048576.0;
    else if (suffix == "g" || suffix == "gb" || suffix == "gib") multiplier = 1073741824.0;
    else if (suffix == "t" || suffix == "tb" || suffix == "tib") multiplier = 1099511627776.0;
    else {
        return fmt::format("unknown size suffix {}; expected B/KB/MB/GB/TB or KiB/MiB/GiB/TiB", debug_quote(suffix));
    }

    std::string number = text.substr(0, n);
    auto dot = number.find('.');
    bool has_digit = number.find_first_of("0123456789") != std::string::npos;
    // Refuses "." and "1.2.3" here, because strtod would silently read only the part it
    // understands.
    if (!has_digit || (dot != std::string::npos && number.find('.', dot + 1) != std::string::npos)) {
        return fmt::format("size {} has an invalid number", quoted);
    }
    double value = std::strtod(number.c_str(), nullptr);
    if (!std::isfinite(value)) return fmt::format("size {} must be a finite non-negative value", quoted);
    double product = value * multiplier;
    // The bound is 2^64, which a double holds exactly; converting anything from there up to u64
    // would be undefined. Even 18446744073709551615 is refused, since it rounds to 2^64 as a
    // double.
    if (!std::isfinite(product) || product >= 18446744073709551616.0) {
        return fmt::format("size {} is too large", quoted);
    }
    double rounded = std::round(product);  // halves away from zero
    if (rounded >= 18446744073709551616.0) return fmt::format("size {} is too large", quoted);
    return static_cast<std::uint64_t>(rounded);
}

std::string validate_key(std::string_view key) {
    if (key.size() <= kMaxKeyBytes) return {};
    return fmt::format("key is {} bytes, longer than the limit of {}", key.size(), kMaxKeyBytes);
}

std::string validate_client_id(std::string_view id) {
    if (id.empty()) return "client_id cannot be empty";
    if (id.size() > 255) return fmt::format("client_id is too long ({} bytes; maximum is {})", id.size(), 255);
    // Both names pass the byte check below but would mean the current or the parent directory when
    // used as a directory name.
    if (id == "." || id == "..") return "client_id cannot be '.' or '..'";
    for (char ch : id) {
        auto c = static_cast<unsigned char>(ch);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) {
            return fmt::format(
                "client_id contains invalid byte 0x{:02x}; use only ASCII letters, digits, '.', '_' or '-'", c);
        }
    }
    return {};
}

// Spreads the window starts over the range 0 to len - w. For len 100 and sample 16 there are 4
// windows of 4 bytes, starting at 0, 32, 64 and 96. Because n * w is at most len, the starts lie
// at least w apart and the windows do not overlap.
std::vector<FingerprintWindow> fingerprint_windows(std::uint64_t len, std::uint64_t sample) {
    std::vector<FingerprintWindow> out;
    if (len == 0 || sample == 0) return out;
    std::uint64_t s = std::min(sample, len);
    std::uint64_t n = std::min<std::uint64_t>(s, 4);
    // Rounds down, so fewer bytes than asked may be taken: a sample of 10 gives 4 windows of 2,
    // which is 8 bytes.
    std::uint64_t w = s / n;
    if (s == 1) {
        out.push_back({0, 1});
        return out;
    }
    out.reserve(n);
    std::uint64_t prev_end = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        // The product can reach three times the payload length, so it is formed in 128 bits before
        // the division.
        unsigned __int128 prod = static_cast<unsigned __int128>(i) * (len - w);
        std::uint64_t start = n > 1 ? static_cast<std::uint64_t>(prod / (n - 1)) : 0;
        if (start < prev_end) start = prev_end;
        if (start + w > len) {
            start = len - w;
            if (start < prev_end) break;
        }
        out.push_back({start, w});
        prev_end = start + w;
    }
    return out;
}

// Fingerprints are comparable only when taken with the same sample size. A difference that falls
// between the windows does not show in them.
std::vector<std::uint8_t> payload_fingerprint(std::span<const std::uint8_t> payload, std::uint64_t sample) {
    std::vector<std::uint8_t> out;
    auto windows = fingerprint_windows(payload.size(), sample);
    std::uint64_t total = 0;
    for (const auto& w : windows) total += w.length;
    out.reserve(total);
    for (const auto& w : windows) {
        out.insert(out.end(), payload.begin() + static_cast<std::ptrdiff_t>(w.offset),
                   payload.begin() + static_cast<std::ptrdiff_t>(w.offset + w.length));
    }
    return out;
}

}  // namespace kestrum::model
