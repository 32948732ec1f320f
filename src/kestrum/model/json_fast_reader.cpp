// The fixed-layout reader of the object record (see json_fast_reader.hpp). It accepts only
// what the strict reader reads to the same value, so every doubt is a refusal: a number with
// a leading zero, a value out of its member's range, an escape, a control character or
// ill-formed UTF-8 in a string, anything after the closing brace.

#include "kestrum/model/json_fast_reader.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/error/utf8.hpp"

namespace kestrum::model {

namespace {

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
        const char* start = p_;
        std::uint64_t v = 0;
        while (p_ < end_ && static_cast<unsigned>(*p_ - '0') < 10) {
            const auto d = static_cast<std::uint64_t>(*p_ - '0');
            if (v > kTenth || (v == kTenth && d > kLastDigit)) return false;
            v = v * 10 + d;
            ++p_;
        }
        const auto digits = p_ - start;
        if (digits == 0 || (digits > 1 && *start == '0')) return false;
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
        if (p_ == end_ || *p_ != '"') return false;
        const char* start = ++p_;
        bool wide = false;
        for (; p_ < end_; ++p_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(start, static_cast<std::size_t>(p_ - start));
                ++p_;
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
    std::string ref;
    if (!s.str(ref)) return false;
    out = std::move(ref);
    return true;
}

}  // namespace

std::optional<ObjectMetadata> read_written_object(std::string_view json) {
    Scanner s(json);
    ObjectMetadata v;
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
    if (!head) return std::nullopt;
    if (s.lit(R"(,"fingerprint":[)") && !s.bytes(v.fingerprint)) return std::nullopt;
    if (!s.lit("}") || !s.at_end()) return std::nullopt;
    return v;
}

}  // namespace kestrum::model
