/*
 * Checks, decodes and repairs UTF-8 on top of one scanner. The scanner reports how many bytes fit
 * and how many the lead byte calls for; a sequence counts as whole only when the two agree.
 */
#include "kestrum/error/utf8.hpp"

namespace kestrum {

namespace {

// How many bytes of a sequence starting at text[i] are well formed so far (at least 1 for a
// valid lead byte), and the sequence's full length; 0/0 for a byte that cannot start one.
struct Prefix {
    std::size_t valid;
    std::size_t length;
};

Prefix well_formed_prefix(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return {1, 1};
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // Only the second byte's range depends on the lead: E0 80 would start an overlong form and
        // ED A0 a surrogate, so both stop at one valid byte.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {0, 0};
    }
    std::size_t valid = 1;
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
        unsigned char b = byte(i + k);
        unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (b < min || b > max) break;
        ++valid;
    }
    return {valid, len};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i, char32_t* cp) {
    auto p = well_formed_prefix(text, i);
    if (p.length == 0 || p.valid < p.length) return 0;
    if (cp) {
        auto b0 = static_cast<unsigned char>(text[i]);
        // For lead E2 the mask 0x7F >> 3 is 0x0F, which leaves 2; the next bytes add six bits
        // each, so E2 82 AC gives 0x20AC.
        char32_t v = p.length == 1 ? b0 : (b0 & (0x7F >> p.length));
        for (std::size_t k = 1; k < p.length; ++k) v = (v << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        *cp = v;
    }
    return p.length;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto p = well_formed_prefix(text, i);
        if (p.length != 0 && p.valid == p.length) {
            out.append(text.substr(i, p.length));
            i += p.length;
        } else {
            out += "\xEF\xBF\xBD";
            // A byte that cannot start a sequence still moves the index by one, or the loop would
            // never end. E2 82 before "A" moves it by two: one U+FFFD, then the letter.
            i += p.valid == 0 ? 1 : p.valid;
        }
    }
    return out;
}

}  // namespace kestrum
