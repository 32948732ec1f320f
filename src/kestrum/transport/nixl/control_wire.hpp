#pragma once
// The request side of the NIXL control channel (see control.hpp): a request is an opcode byte
// and an object id, 9 bytes in all; the server reads both before it looks at the opcode.

#include <cstdint>
#include <span>

namespace kestrum::transport::nixl {

inline constexpr std::uint8_t kOpDescribe = 0x01;
inline constexpr std::uint8_t kOpTouch = 0x02;
inline constexpr std::uint8_t kTouchOk = 0;
inline constexpr std::uint8_t kTouchNoStore = 2;
inline constexpr std::uint64_t kNotHeld = ~std::uint64_t{0};

struct ControlRequest {
    std::uint8_t opcode = 0;
    std::uint64_t object_id = 0;
};

// The request made of `opcode` and the 8 big-endian id bytes after it. Any opcode but
// DESCRIBE and TOUCH fails with "unknown NIXL control opcode 0x{:02x}".
ControlRequest decode_control_request(std::uint8_t opcode, std::span<const std::uint8_t, 8> id);

}  // namespace kestrum::transport::nixl
