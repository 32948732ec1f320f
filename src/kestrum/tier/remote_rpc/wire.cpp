/*
 * Turns the control RPC's requests, replies and metadata parts into bytes and reads the fixed-size
 * pieces back, without touching a socket. Integers travel big-endian through the put and get
 * helpers, so the layout does not depend on the host's byte order or struct padding. Encoders
 * append fields in wire order and decoders pick them out at fixed offsets, so a change to one
 * side's order or widths must be matched on the other. Variable-length data is preceded by its
 * length or count. Failures are thrown as Error.
 */
#include "kestrum/tier/remote_rpc/wire.hpp"

#include <limits>

#include <fmt/format.h>

#include "kestrum/error/error.hpp"
#include "kestrum/model/json.hpp"

namespace kestrum::tier::remote_rpc {

// Emits the highest byte first: 0x01020304 is appended as 01 02 03 04.
void put_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_u64(Bytes& out, std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

std::uint32_t get_u32(std::span<const std::uint8_t, 4> b) {
    std::uint32_t v = 0;
    for (auto byte : b) v = (v << 8) | byte;
    return v;
}

// The fixed-extent span makes the caller supply exactly 8 bytes, so no length check is needed
// here.
std::uint64_t get_u64(std::span<const std::uint8_t, 8> b) {
    std::uint64_t v = 0;
    for (auto byte : b) v = (v << 8) | byte;
    return v;
}

namespace {
// N must be at least b.size(), since the copy is bounded by the source alone; a shorter source
// leaves the tail zero.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(const Bytes& b) {
    std::array<std::uint8_t, N> out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}
}  // namespace

std::array<std::uint8_t, kHeaderBlockLen> encode_header(const FrameHeader& h) {
    Bytes b;
    b.reserve(kHeaderBlockLen);
    b.push_back(h.opcode);
    put_u64(b, h.object_id);
    put_u32(b, h.segment_index);
    put_u64(b, h.offset);
    put_u64(b, h.size);
    return to_array<kHeaderBlockLen>(b);
}

// Takes the opcode separately because it has already been read off the stream; the offsets 0, 8,
// 12 and 20 therefore count from the byte after it, and the fields end at 28.
FrameHeader decode_header(std::uint8_t opcode, std::span<const std::uint8_t, kHeaderLen> b) {
    return FrameHeader{opcode, get_u64(b.subspan<0, 8>()), get_u32(b.subspan<8, 4>()), get_u64(b.subspan<12, 8>()),
                       get_u64(b.subspan<20, 8>())};
}

Bytes encode_reserve_request(std::string_view key, std::uint64_t size) {
    // Checked before the cast below, which would otherwise cut the length and put the reader out
    // of step with the key bytes.
    if (key.size() > std::numeric_limits<std::uint32_t>::max()) throw Error("remote reserve key is too large");
    Bytes b;
    // 13 is the opcode (1), the key length (4) and the size (8); a 5-byte key gives an 18-byte
    // frame.
    b.reserve(13 + key.size());
    b.push_back(kOpReserve);
    put_u32(b, static_cast<std::uint32_t>(key.size()));
    b.insert(b.end(), key.begin(), key.end());
    put_u64(b, size);
    return b;
}

std::array<std::uint8_t, kFreeBlockLen> encode_free_request(const FreeRequest& r) {
    Bytes b;
    b.reserve(kFreeBlockLen);
    b.push_back(kOpFree);
    put_u32(b, r.segment_index);
    put_u64(b, r.offset);
    put_u64(b, r.size);
    return to_array<kFreeBlockLen>(b);
}

FreeRequest decode_free_body(std::span<const std::uint8_t, kFreeBodyLen> b) {
    return FreeRequest{get_u32(b.subspan<0, 4>()), get_u64(b.subspan<4, 8>()), get_u64(b.subspan<12, 8>())};
}

std::array<std::uint8_t, kReserveOkLen> encode_reserve_ok(std::uint32_t segment_index, std::uint64_t offset) {
    Bytes b;
    b.reserve(kReserveOkLen);
    b.push_back(kStatusOk);
    put_u32(b, segment_index);
    put_u64(b, offset);
    return to_array<kReserveOkLen>(b);
}

std::array<std::uint8_t, kStaleReplyLen> encode_stale_reply(std::uint64_t current_object_id) {
    Bytes b;
    b.reserve(kStaleReplyLen);
    b.push_back(kStatusStale);
    put_u64(b, current_object_id);
    return to_array<kStaleReplyLen>(b);
}

// The length field counts bytes of JSON text and excludes the 16 bytes of the two integers before
// it.
Bytes encode_metadata_part(const model::ObjectMetadata& metadata, std::uint64_t ttl_ms) {
    auto json = model::to_json(metadata);
    Bytes b;
    b.reserve(16 + json.size());
    put_u64(b, ttl_ms);
    put_u64(b, json.size());
    b.insert(b.end(), json.begin(), json.end());
    return b;
}

Bytes encode_transport_source(const transport::TransportSource& source) {
    if (source.regions.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw Error("too many transport source regions");
    }
    Bytes b;
    // 12 covers the 8-byte metadata length and the 4-byte region count, which is written even when
    // there are no regions.
    b.reserve(12 + source.md.size() + kRegionLen * source.regions.size());
    put_u64(b, source.md.size());
    b.insert(b.end(), source.md.begin(), source.md.end());
    put_u32(b, static_cast<std::uint32_t>(source.regions.size()));
    for (const auto& r : source.regions) {
        b.push_back(r.mem_type);
        put_u64(b, r.device_id);
        put_u64(b, r.ptr);
        put_u64(b, r.len);
    }
    return b;
}

transport::RawRegion decode_region(std::span<const std::uint8_t, kRegionLen> b) {
    const std::uint8_t kind = b[0];
    // Only kinds 0 and 1 are accepted; the encoder writes mem_type unchecked, so a bad kind
    // surfaces here.
    if (kind > 1) throw Error(fmt::format("unknown transport memory kind {}", kind));
    transport::RawRegion r;
    r.mem_type = kind;
    r.device_id = get_u64(b.subspan<1, 8>());
    r.ptr = get_u64(b.subspan<9, 8>());
    r.len = get_u64(b.subspan<17, 8>());
    return r;
}

// The limit is inclusive: a length equal to it passes.
void check_length(std::string_view label, std::uint64_t len, std::uint64_t limit) {
    if (len > limit) throw Error(fmt::format("remote-rpc {} length {} exceeds the limit of {}", label, len, limit));
}

}  // namespace kestrum::tier::remote_rpc
