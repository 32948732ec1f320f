#include "kestrum/transport/tcp/request.hpp"

#include <limits>

namespace kestrum::transport::tcp {

DataRequest decode_request(std::span<const std::uint8_t, kWriteAtHeaderLen> head) {
    DataRequest r;
    r.opcode = head[0];
    r.first = decode_u64(head.subspan<1, 8>());
    if (r.opcode == kOpWriteAt) r.len = decode_u64(head.subspan<9, 8>());
    return r;
}

std::optional<Error> arena_range_refusal(std::uint64_t offset, std::uint64_t len, std::uint64_t capacity) {
    if (len > std::numeric_limits<std::uint64_t>::max() - offset) return Error("local arena offset overflow");
    const std::uint64_t end = offset + len;
    if (end > capacity) return make_error("local arena write out of bounds: end={} capacity={}", end, capacity);
    return std::nullopt;
}

}  // namespace kestrum::transport::tcp
