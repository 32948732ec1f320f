/*
 * Creates the two typed errors, cache miss and timeout, and renders them as a plain sentence or as
 * a diagnostic dump. The dump passes its texts through debug_quote, which makes special and
 * invisible characters readable, while display() inserts them unchanged.
 */
#include "kestrum/error/kestrum_error.hpp"

#include <fmt/format.h>

#include "kestrum/error/utf8.hpp"

namespace kestrum {

KestrumError KestrumError::cache_miss(std::string_view key) {
    return KestrumError(CacheMiss{std::string(key)});
}

KestrumError KestrumError::timeout(std::string_view operation, std::uint64_t timeout_ms) {
    return KestrumError(Timeout{std::string(operation), timeout_ms});
}

std::string KestrumError::display() const {
    if (auto* m = as_cache_miss()) return fmt::format("cache miss: {}", m->key);
    // Whatever is not a cache miss is taken as a timeout without a check, so a new kind needs its
    // own branch before this line.
    auto* t = as_timeout();
    return fmt::format("{} timed out after {} ms", t->operation, t->timeout_ms);
}

std::string KestrumError::debug() const {
    if (auto* m = as_cache_miss()) return fmt::format("CacheMiss {{ key: {} }}", debug_quote(m->key));
    auto* t = as_timeout();
    return fmt::format("Timeout {{ operation: {}, timeout_ms: {} }}", debug_quote(t->operation),
                       t->timeout_ms);
}


std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = utf8_sequence_length(text, i, &cp);
        if (len == 0) {
            // Not valid UTF-8: show the byte itself escaped.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
            // Skips a single byte, so decoding resumes at the very next one and a valid character
            // after a stray byte is kept.
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0xAD ||
                    (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
                    (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

}  // namespace kestrum
