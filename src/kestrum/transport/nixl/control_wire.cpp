/*
 * Turns the nine raw bytes of a request into a ControlRequest, rejecting an unknown opcode by
 * exception so that callers have just two cases to handle.
 */
#include "kestrum/transport/nixl/control_wire.hpp"

#include "kestrum/error/error.hpp"
#include "kestrum/transport/tcp/wire.hpp"

namespace kestrum::transport::nixl {

ControlRequest decode_control_request(std::uint8_t opcode, std::span<const std::uint8_t, 8> id) {
    if (opcode != kOpDescribe && opcode != kOpTouch) {
        throw make_error("unknown NIXL control opcode 0x{:02x}", static_cast<unsigned>(opcode));
    }
    return ControlRequest{opcode, tcp::decode_u64(id)};
}

}  // namespace kestrum::transport::nixl
