#pragma once
// The TCP data-plane wire format. One connection carries a sequence of requests, answered in
// order (a client may send several before reading a reply); integers are unsigned 64-bit big-endian.
//   READ     0x01 id(8)                 -> length(8) payload(length), length all ones = not held
//   WRITE_AT 0x02 offset(8) length(8) payload(length) -> status(1): 0x00 written, 0x02 refused
//   TOUCH    0x03 id(8)                 -> status(1), always 0x00
// Any other opcode ends the connection without a reply.

#include <array>
#include <cstdint>
#include <span>

namespace kestrum::transport::tcp {

inline constexpr std::uint8_t kOpRead = 0x01;
inline constexpr std::uint8_t kOpWriteAt = 0x02;
inline constexpr std::uint8_t kOpTouch = 0x03;

inline constexpr std::uint8_t kStatusOk = 0x00;
inline constexpr std::uint8_t kStatusRefused = 0x02;

// The READ reply length of an object the server does not hold.
inline constexpr std::uint64_t kNotHeld = ~std::uint64_t{0};

// Request lengths: READ and TOUCH (opcode and id), and the WRITE_AT header.
inline constexpr std::size_t kIdRequestLen = 9;
inline constexpr std::size_t kWriteAtHeaderLen = 17;

using U64Be = std::array<std::uint8_t, 8>;
using IdRequest = std::array<std::uint8_t, kIdRequestLen>;
using WriteAtHeader = std::array<std::uint8_t, kWriteAtHeaderLen>;

constexpr U64Be encode_u64(std::uint64_t v) {
    U64Be out{};
    for (int i = 7; i >= 0; --i) {
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
    return out;
}

constexpr std::uint64_t decode_u64(std::span<const std::uint8_t, 8> b) {
    std::uint64_t v = 0;
    for (auto byte : b) v = (v << 8) | byte;
    return v;
}

// A READ or TOUCH request: opcode and object id.
constexpr IdRequest encode_id_request(std::uint8_t opcode, std::uint64_t id) {
    IdRequest r{};
    r[0] = opcode;
    auto i = encode_u64(id);
    for (std::size_t k = 0; k < 8; ++k) r[1 + k] = i[k];
    return r;
}

// The 17-byte WRITE_AT header: opcode, arena offset, payload length.
constexpr WriteAtHeader encode_write_at_header(std::uint64_t offset, std::uint64_t len) {
    WriteAtHeader h{};
    h[0] = kOpWriteAt;
    auto o = encode_u64(offset);
    auto l = encode_u64(len);
    for (std::size_t i = 0; i < 8; ++i) {
        h[1 + i] = o[i];
        h[9 + i] = l[i];
    }
    return h;
}

}  // namespace kestrum::transport::tcp
