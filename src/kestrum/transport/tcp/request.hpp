#pragma once
// How the TCP data-plane server reads a request header (the format is in wire.hpp): how many
// bytes its opcode calls for, what they say, and whether a WRITE_AT range can lie inside the
// arena before any payload is read. No I/O here, so hostile bytes can be tried on it alone.

#include <cstdint>
#include <optional>
#include <span>

#include "kestrum/error/error.hpp"
#include "kestrum/transport/tcp/wire.hpp"

namespace kestrum::transport::tcp {

// One request header. `first` is the object id of READ and TOUCH and the arena offset of
// WRITE_AT; `len` is WRITE_AT's payload length (0 for the others).
struct DataRequest {
    std::uint8_t opcode = 0;
    std::uint64_t first = 0;
    std::uint64_t len = 0;
};

// The length of the whole header of a request that starts with `opcode`; 0 for an opcode the
// server does not know.
constexpr std::size_t request_len(std::uint8_t opcode) {
    switch (opcode) {
        case kOpRead:
        case kOpTouch: return kIdRequestLen;
        case kOpWriteAt: return kWriteAtHeaderLen;
        default: return 0;
    }
}

// The header held in the first request_len(head[0]) bytes of `head`; the bytes after those are
// not read. `head[0]` must be a known opcode.
DataRequest decode_request(std::span<const std::uint8_t, kWriteAtHeaderLen> head);

// The refusal of a WRITE_AT range that cannot lie inside an arena of `capacity` bytes, with the
// store's own words; checked before the payload is read so that a peer's length never sizes a
// buffer beyond the arena.
std::optional<Error> arena_range_refusal(std::uint64_t offset, std::uint64_t len, std::uint64_t capacity);

}  // namespace kestrum::transport::tcp
