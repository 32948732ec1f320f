#pragma once
// Self-checking payloads of the reliability load. Every byte of a payload is a function of
// (key, generation, size): a 32-byte header names them, the rest is a pseudo-random stream
// seeded by them. A reader that knows only the key it asked for can therefore tell a payload
// of its own key (any generation) from anything else, byte for byte.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace kestrum::reliability {

inline constexpr std::uint32_t kPayloadMagic = 0x4b524c31;  // "KRL1"
inline constexpr std::size_t kPayloadHeader = 32;

inline std::uint64_t fnv1a64(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

namespace detail {

inline void put_u64(std::uint8_t* out, std::uint64_t v) { std::memcpy(out, &v, 8); }
inline std::uint64_t get_u64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    std::memcpy(&v, in, 8);
    return v;
}

// splitmix64: a full-period stream, so neighbouring generations share no run of bytes.
inline std::uint64_t next(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

inline void fill_body(std::uint8_t* out, std::size_t n, std::uint64_t key_hash, std::uint64_t generation) {
    std::uint64_t state = key_hash ^ (generation * 0xd6e8feb86659fd93ULL);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) put_u64(out + i, next(state));
    if (i < n) {
        const std::uint64_t last = next(state);
        std::memcpy(out + i, &last, n - i);
    }
}

}  // namespace detail

// Writes the payload of (key, generation) into `out` (its whole length; at least the header).
inline void stamp_payload(std::span<std::uint8_t> out, std::string_view key, std::uint64_t generation) {
    const std::uint64_t key_hash = fnv1a64(key);
    std::uint8_t header[kPayloadHeader] = {};
    const std::uint32_t magic = kPayloadMagic;
    std::memcpy(header, &magic, 4);
    const std::uint32_t size = static_cast<std::uint32_t>(out.size());
    std::memcpy(header + 4, &size, 4);
    detail::put_u64(header + 8, key_hash);
    detail::put_u64(header + 16, generation);
    detail::put_u64(header + 24, key_hash ^ generation ^ size ^ 0x5a5a5a5a5a5a5a5aULL);
    std::memcpy(out.data(), header, kPayloadHeader);
    detail::fill_body(out.data() + kPayloadHeader, out.size() - kPayloadHeader, key_hash, generation);
}

// The generation of `bytes` when they are exactly a payload of `key`; none for any other byte.
inline std::optional<std::uint64_t> check_payload(std::span<const std::uint8_t> bytes, std::string_view key) {
    if (bytes.size() < kPayloadHeader) return std::nullopt;
    std::uint32_t magic = 0, size = 0;
    std::memcpy(&magic, bytes.data(), 4);
    std::memcpy(&size, bytes.data() + 4, 4);
    const std::uint64_t key_hash = fnv1a64(key);
    if (magic != kPayloadMagic || size != bytes.size() || detail::get_u64(bytes.data() + 8) != key_hash)
        return std::nullopt;
    const std::uint64_t generation = detail::get_u64(bytes.data() + 16);
    if (detail::get_u64(bytes.data() + 24) != (key_hash ^ generation ^ size ^ 0x5a5a5a5a5a5a5a5aULL))
        return std::nullopt;
    // Compare the body in 8-byte steps against the regenerated stream.
    std::uint64_t state = key_hash ^ (generation * 0xd6e8feb86659fd93ULL);
    const std::uint8_t* body = bytes.data() + kPayloadHeader;
    const std::size_t n = bytes.size() - kPayloadHeader;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        if (detail::get_u64(body + i) != detail::next(state)) return std::nullopt;
    if (i < n) {
        const std::uint64_t last = detail::next(state);
        if (std::memcmp(body + i, &last, n - i) != 0) return std::nullopt;
    }
    return generation;
}

}  // namespace kestrum::reliability
