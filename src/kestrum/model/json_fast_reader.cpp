// The fixed-layout reader of the object record (see json_fast_reader.hpp). It accepts only
// what the strict reader reads to the same value, so every doubt is a refusal: a number with
// a leading zero, a value out of its member's range, an escape, a control character or
// ill-formed UTF-8 in a string, anything after the closing brace.
//
// Digits and string bytes are taken eight at a time where the text allows (a word holding
// eight digits, or eight plain string bytes); anything else in such a word is looked at byte
// by byte, as before, so the word steps decide nothing the byte loops would decide otherwise.

#include "kestrum/model/json_fast_reader.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/error/utf8.hpp"

namespace kestrum::model {

namespace {

static_assert(std::endian::native == std::endian::little, "the word steps read text bytes as little-endian words");

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The eight bytes at `p` as one word, the first byte lowest.
std::uint64_t word_at(const char* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, 8);
    return w;
}

// Whether every byte of `w` is an ASCII digit. Exact: the lowest byte that is no digit sets
// its own high bit in one of the two terms (nothing below it carries or borrows into it).
bool eight_digits(std::uint64_t w) {
    return (((w + 0x4646464646464646ULL) | (w - 0x3030303030303030ULL)) & kHighBits) == 0;
}

// The value of eight ASCII digits held in `w`, the first (most significant) in the lowest byte:
// adjacent digits are paired into 2-digit, then 4-digit, then the 8-digit value.
std::uint64_t eight_digit_value(std::uint64_t w) {
    constexpr std::uint64_t kMask = 0x000000FF000000FFULL;
    constexpr std::uint64_t kHighPair = 100 + (1000000ULL << 32);
    constexpr std::uint64_t kLowPair = 1 + (10000ULL << 32);
    w -= 0x3030303030303030ULL;
    w = (w * 10) + (w >> 8);
    return (((w & kMask) * kHighPair) + (((w >> 16) & kMask) * kLowPair)) >> 32;
}

// Whether some byte of `w` is below `n` (n <= 128). Exact as a whole: nonzero precisely when
// such a byte exists.
constexpr std::uint64_t bytes_below(std::uint64_t w, std::uint8_t n) { return (w - kOnes * n) & ~w & kHighBits; }

// Whether a string's scan must look at some byte of `w` one by one: a quote (the end), a
// backslash (an escape), a control character, or a byte of a multi-byte UTF-8 sequence.
bool needs_bytewise(std::uint64_t w) {
    return (bytes_below(w ^ (kOnes * '"'), 1) | bytes_below(w ^ (kOnes * '\\'), 1) | bytes_below(w, 0x20) |
            (w & kHighBits)) != 0;
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Takes `s` when the text goes on with exactly it. The length is known where it is called,
    // so the comparison compiles to a few word compares rather than a call.
    template <std::size_t N>
    bool lit(const char (&s)[N]) {
        constexpr std::size_t n = N - 1;
        if (static_cast<std::size_t>(end_ - p_) < n) return false;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t have = 0;
            std::uint64_t want = 0;
            std::memcpy(&have, p_ + i, 8);
            std::memcpy(&want, s + i, 8);
            if (have != want) return false;
        }
        for (; i < n; ++i) {
            if (p_[i] != s[i]) return false;
        }
        p_ += n;
        return true;
    }

    // A JSON integer in [0, Max] as the writer puts it: "0", or digits without a leading zero.
    // Max is a constant so that the overflow bound costs no division per digit.
    template <std::uint64_t Max>
    bool uint(std::uint64_t& out) {
        constexpr std::uint64_t kTenth = Max / 10;
        constexpr std::uint64_t kLastDigit = Max % 10;
        // The position is kept in a local: a byte read through a char pointer may alias the
        // member, which would make the compiler store and reload it on every digit.
        const char* p = p_;
        const char* const start = p;
        std::uint64_t v = 0;
        // Up to sixteen leading digits by words, where the range cannot be passed by them.
        if constexpr (Max >= 99999999ULL) {
            if (end_ - p >= 8 && eight_digits(word_at(p))) {
                v = eight_digit_value(word_at(p));
                p += 8;
                if constexpr (Max >= 9999999999999999ULL) {
                    if (end_ - p >= 8 && eight_digits(word_at(p))) {
                        v = v * 100000000ULL + eight_digit_value(word_at(p));
                        p += 8;
                    }
                }
            }
        }
        while (p < end_ && static_cast<unsigned>(*p - '0') < 10) {
            const auto d = static_cast<std::uint64_t>(*p - '0');
            if (v > kTenth || (v == kTenth && d > kLastDigit)) return false;
            v = v * 10 + d;
            ++p;
        }
        const auto digits = p - start;
        if (digits == 0 || (digits > 1 && *start == '0')) return false;
        p_ = p;
        out = v;
        return true;
    }
    bool u64(std::uint64_t& out) { return uint<std::numeric_limits<std::uint64_t>::max()>(out); }
    bool u32(std::uint32_t& out) {
        std::uint64_t v = 0;
        if (!uint<std::numeric_limits<std::uint32_t>::max()>(v)) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }

    // A string with no escape and no control character, whose bytes are well-formed UTF-8:
    // its value is its raw bytes.
    bool view(std::string_view& out) {
        const char* p = p_;  // a local, as in uint
        if (p == end_ || *p != '"') return false;
        const char* const start = ++p;
        while (end_ - p >= 8 && !needs_bytewise(word_at(p))) p += 8;
        bool wide = false;
        for (; p < end_; ++p) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                out = std::string_view(start, static_cast<std::size_t>(p - start));
                p_ = p + 1;
                return !wide || is_valid_utf8(out);
            }
            if (c == '\\' || c < 0x20) return false;
            wide |= c >= 0x80;
        }
        return false;
    }
    bool str(std::string& out) {
        std::string_view v;
        if (!view(v)) return false;
        out.assign(v);
        return true;
    }

    // An enumeration by its variant name.
    template <class E, std::size_t N>
    bool variant(E& out, const E (&variants)[N]) {
        std::string_view v;
        if (!view(v)) return false;
        for (E candidate : variants) {
            if (to_string(candidate) == v) {
                out = candidate;
                return true;
            }
        }
        return false;
    }

    // A list of bytes in the writer's form ("[1,0,255]"); the opening '[' is taken.
    bool bytes(std::vector<std::uint8_t>& out) {
        const void* close = std::memchr(p_, ']', static_cast<std::size_t>(end_ - p_));
        if (close == nullptr) return false;
        const auto* last = static_cast<const char*>(close);
        if (last == p_) {
            ++p_;
            return true;  // "[]" reads as an empty list, as in the strict reader
        }
        out.reserve(static_cast<std::size_t>(last - p_) / 2 + 1);
        for (;;) {
            std::uint64_t b = 0;
            if (!uint<255>(b)) return false;
            out.push_back(static_cast<std::uint8_t>(b));
            if (lit("]")) return true;
            if (!lit(",")) return false;
        }
    }

    bool at_end() const { return p_ == end_; }

private:
    const char* p_;
    const char* end_;
};

constexpr Tier kTiers[] = {Tier::Dram, Tier::LocalSsd, Tier::Gds, Tier::SharedFs, Tier::RemoteObject};
constexpr ObjectState kStates[] = {ObjectState::Pending, ObjectState::Visible, ObjectState::Deleting,
                                   ObjectState::Expired};

bool storage_ref(Scanner& s, std::optional<std::string>& out) {
    if (s.lit("null")) return true;
    std::string_view ref;
    if (!s.view(ref)) return false;
    out.emplace(ref);
    return true;
}

}  // namespace

std::optional<ObjectMetadata> read_written_object(std::string_view json) {
    std::optional<ObjectMetadata> out(std::in_place);
    if (!read_written_object(json, *out)) out.reset();
    return out;
}

bool read_written_object(std::string_view json, ObjectMetadata& v) {
    Scanner s(json);
    ObjectLocation& loc = v.location;
    const bool head = s.lit(R"({"object_id":)") && s.u64(v.object_id) && s.lit(R"(,"key":)") && s.str(v.key) &&
                      s.lit(R"(,"size":)") && s.u64(v.size) && s.lit(R"(,"layout":{"slice_size":)") &&
                      s.u32(v.layout.slice_size) && s.lit(R"(,"slice_count":)") && s.u32(v.layout.slice_count) &&
                      s.lit(R"(,"tail_size":)") && s.u32(v.layout.tail_size) && s.lit(R"(},"state":)") &&
                      s.variant(v.state, kStates) && s.lit(R"(,"creator_client":)") && s.str(v.creator_client) &&
                      s.lit(R"(,"location":{"holder":)") && s.str(loc.holder) &&
                      s.lit(R"(,"segment_id":{"client_id":)") && s.str(loc.segment_id.client_id) &&
                      s.lit(R"(,"segment_index":)") && s.u32(loc.segment_id.segment_index) &&
                      s.lit(R"(},"tier":)") && s.variant(loc.tier, kTiers) && s.lit(R"(,"offset":)") &&
                      s.u64(loc.offset) && s.lit(R"(,"size":)") && s.u64(loc.size) &&
                      s.lit(R"(,"storage_ref":)") && storage_ref(s, loc.storage_ref) &&
                      s.lit(R"(},"created_at_ms":)") && s.u64(v.created_at_ms) && s.lit(R"(,"expire_at_ms":)") &&
                      s.u64(v.expire_at_ms) && s.lit(R"(,"version":)") && s.u64(v.version);
    if (!head) return false;
    if (s.lit(R"(,"fingerprint":[)") && !s.bytes(v.fingerprint)) return false;
    return s.lit("}") && s.at_end();
}

}  // namespace kestrum::model
