/*
 * Hashes a string in 8-byte words, folding each into a state started from a random seed and the
 * length; the results hold only within one process.
 */
#include "kestrum/cache/ttl_cache.hpp"

#include <cstring>
#include <random>

namespace kestrum::cache {

namespace {

std::uint64_t process_seed() {
    // Drawn once, at first use: a later change would make stored keys unfindable.
    static const std::uint64_t seed = [] {
        std::random_device rd;
        return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    }();
    return seed;
}

// Multiply-xorshift finaliser (from the splitmix64 generator).
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace

std::uint64_t seeded_string_hash(std::string_view s) noexcept {
    std::uint64_t h = mix(process_seed() ^ (s.size() * 0x9e3779b97f4a7c15ULL));
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        h = mix(h ^ w) + 0x9e3779b97f4a7c15ULL;
    }
    // An 11-byte key leaves 3 bytes here, copied into a zeroed word so its other bytes are
    // defined.
    if (i < s.size()) {
        std::uint64_t w = 0;
        std::memcpy(&w, s.data() + i, s.size() - i);
        h = mix(h ^ w ^ (std::uint64_t{0xff} << 56));
    }
    return mix(h);
}

}  // namespace kestrum::cache
