/*
 * Buffers incoming bytes and cuts them into request headers and payload. Bytes are read into
 * room() and counted by received(); once header_missing() gives 0, take_request() decodes the
 * header and take_payload() hands over payload that arrived with it. The unread bytes are [begin_,
 * end_), which both takes shorten from the front.
 */
#include "kestrum/transport/tcp/request.hpp"

#include <algorithm>
#include <cstring>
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
    // Compared by subtraction, since offset + len could wrap and pass the capacity check below.
    if (len > std::numeric_limits<std::uint64_t>::max() - offset) return Error("local arena offset overflow");
    const std::uint64_t end = offset + len;
    if (end > capacity) return make_error("local arena write out of bounds: end={} capacity={}", end, capacity);
    return std::nullopt;
}

RequestBuffer::RequestBuffer() : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(kRequestBufferLen)) {}

std::optional<std::size_t> RequestBuffer::header_missing() const {
    // One byte, the opcode, is enough to learn the header's length.
    if (empty()) return 1;
    const std::size_t need = request_len(bytes_[begin_]);
    if (need == 0) return std::nullopt;
    // With 4 bytes held of a needed 9, the answer is 5.
    const std::size_t held = end_ - begin_;
    return held >= need ? 0 : need - held;
}

DataRequest RequestBuffer::take_request() {
    // A READ or TOUCH header is shorter than the span decode_request looks at; the bytes beyond
    // it are not read, so the copy holds zeros there.
    std::array<std::uint8_t, kWriteAtHeaderLen> head{};
    const std::size_t len = request_len(bytes_[begin_]);
    std::memcpy(head.data(), bytes_.get() + begin_, len);
    begin_ += len;
    return decode_request(head);
}

std::size_t RequestBuffer::take_payload(std::uint8_t* dst, std::uint64_t len) {
    // The minimum is taken in 64 bits, so narrowing cannot truncate a huge len.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len, end_ - begin_));
    // A null dst discards the bytes: begin_ still advances.
    if (dst != nullptr && n > 0) std::memcpy(dst, bytes_.get() + begin_, n);
    begin_ += n;
    return n;
}

std::span<std::uint8_t> RequestBuffer::room() {
    // Moving the unread bytes to the front frees the consumed space; the ranges may overlap, hence
    // memmove.
    if (begin_ > 0) {
        std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    return {bytes_.get() + end_, kRequestBufferLen - end_};
}

// n must not exceed the span room() last returned; nothing checks it here.
void RequestBuffer::received(std::size_t n) { end_ += n; }

}  // namespace kestrum::transport::tcp
