#pragma once
// 64-bit FNV-1a: the one deterministic hash of the tier layer. The frequency sketch, the
// admission draw and the per-key order of remote-DRAM peers all use it, so every client of a
// cluster computes the same numbers for the same key.

#include <cstdint>
#include <string_view>

namespace kestrum::tier {

inline constexpr std::uint64_t kFnv64OffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kFnv64Prime = 0x100000001b3ULL;

// Incremental form: feed bytes in order, read the hash at any time.
class Fnv1a64 {
public:
    constexpr void update(std::uint8_t byte) {
        hash_ ^= byte;
        hash_ *= kFnv64Prime;  // wraps modulo 2^64
    }
    constexpr void update(std::string_view bytes) {
        for (char c : bytes) update(static_cast<std::uint8_t>(c));
    }
    constexpr std::uint64_t value() const { return hash_; }

private:
    std::uint64_t hash_ = kFnv64OffsetBasis;
};

// The hash of one byte string.
constexpr std::uint64_t fnv1a_64(std::string_view bytes) {
    Fnv1a64 h;
    h.update(bytes);
    return h.value();
}

}  // namespace kestrum::tier
