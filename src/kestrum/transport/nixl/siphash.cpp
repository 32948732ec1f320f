#include "kestrum/transport/nixl/siphash.hpp"


namespace kestrum::transport::nixl {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// SipHash-1-3 over an optional leading 64-bit word and then `data`.
std::uint64_t sip13(const std::uint64_t* first_word, std::span<const std::uint8_t> data) {
    SipState s;  // keys are zero, so the initial xor with them changes nothing
    std::size_t total = data.size();
    if (first_word) {
        s.compress(*first_word);
        total += 8;
    }
    const std::size_t n = data.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) s.compress(load_le(data.data() + i, 8));
    const std::uint64_t last = load_le(data.data() + i, n - i) | (static_cast<std::uint64_t>(total & 0xff) << 56);
    s.compress(last);
    s.v2 ^= 0xff;
    for (int r = 0; r < 3; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13_zero_keys(std::span<const std::uint8_t> data) { return sip13(nullptr, data); }

// The length prefix is exactly one 8-byte word, so it is compressed first without copying.
std::uint64_t metadata_key(std::span<const std::uint8_t> md) {
    const std::uint64_t len = md.size();
    return sip13(&len, md);
}

}  // namespace kestrum::transport::nixl
