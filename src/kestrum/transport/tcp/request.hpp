#pragma once
// How the TCP data-plane server reads a request header (the format is in wire.hpp): how many
// bytes its opcode calls for, what they say, and whether a WRITE_AT range can lie inside the
// arena before any payload is read. No I/O here, so hostile bytes can be tried on it alone.

#include <cstddef>
#include <cstdint>
#include <memory>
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

// How many bytes one receive of a server connection takes at most.
inline constexpr std::size_t kRequestBufferLen = 4096;

// The bytes a server connection has received and not yet handled. One receive takes whatever
// has arrived (up to kRequestBufferLen), so a run of pipelined requests costs one system call,
// and their headers are then taken from here one by one. What follows a WRITE_AT header in the
// same receive is the start of its payload, taken from here too (take_payload); the rest of the
// payload goes straight from the socket into the arena.
class RequestBuffer {
public:
    RequestBuffer();

    bool empty() const { return begin_ == end_; }
    // How many bytes are held.
    std::size_t held() const { return end_ - begin_; }
    // The first byte held (not empty()).
    std::uint8_t front() const { return bytes_[begin_]; }
    // How many more bytes the header at the front needs to be whole: 0 when it is, 1 when
    // nothing is held. nullopt when the first byte held is no known opcode.
    std::optional<std::size_t> header_missing() const;
    // Takes the whole header at the front (header_missing() == 0) and says what it asks.
    DataRequest take_request();
    // Takes up to `len` bytes from the front, copied to `dst` (dropped when null); how many.
    std::size_t take_payload(std::uint8_t* dst, std::uint64_t len);
    // Where the next receive puts its bytes: the room after the bytes held, which are first
    // moved to the start.
    std::span<std::uint8_t> room();
    // `n` bytes were received into room().
    void received(std::size_t n);

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

}  // namespace kestrum::transport::tcp
