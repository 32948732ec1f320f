#pragma once
// The remote-DRAM control RPC wire format: the bytes a client and a cache node exchange over
// one TCP connection, one request and its reply at a time. Integers are unsigned big-endian.
// A request starts with an opcode byte, a reply with a status byte; there is no overall
// length prefix, so a receiver parses a request by its opcode.
//
//   RESERVE          1 key_len(4) key size(8)              -> 0 segment(4) offset(8) | 1 | 2
//   WRITE            header payload(size)                   -> 0 | 2
//   FREE             3 segment(4) offset(8) size(8)         -> 0 | 2   (a pending reservation only)
//   BIND             header                                 -> 0 | 2
//   PULL_BIND        header source                          -> 0 | 2
//   PULL_COMMIT      header metadata source                 -> 0 | 3 object_id(8) | 2
//   WRITE_COMMIT     header metadata payload(size)          -> 0 | 3 object_id(8) | 2
//   TRACK_COMMITTED  header metadata(ttl 0)                 -> 0 | 2
//   RELEASE          header                                 -> 0 | 2
//
// FREE names a range only, so it frees nothing but a reservation not yet written: a range
// already bound may meanwhile hold another writer's object. A writer gives back what it
// bound (or only reserved) with RELEASE, which names its object id and touches nothing else.
//
// header   = opcode(1) object_id(8) segment(4) offset(8) size(8): one 29-byte block
// metadata = ttl_ms(8) json_len(8) json: the ObjectMetadata record in its stored JSON form
// source   = md_len(8) md region_count(4) then per region mem_type(1) device_id(8) ptr(8) len(8)
//
// Every length in a request comes from a peer, so a receiver checks it against the bounds
// below before it allocates anything for it.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/model/records.hpp"
#include "kestrum/transport/region.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::tier::remote_rpc {

using transport::Bytes;

inline constexpr std::uint8_t kOpReserve = 1;
inline constexpr std::uint8_t kOpWrite = 2;
inline constexpr std::uint8_t kOpFree = 3;
inline constexpr std::uint8_t kOpBind = 4;
inline constexpr std::uint8_t kOpPullBind = 5;
inline constexpr std::uint8_t kOpPullCommit = 6;
inline constexpr std::uint8_t kOpWriteCommit = 7;
inline constexpr std::uint8_t kOpTrackCommitted = 8;
inline constexpr std::uint8_t kOpRelease = 9;
inline constexpr std::uint8_t kOpLast = kOpRelease;  // opcodes run from 1 to this

inline constexpr std::uint8_t kStatusOk = 0;
inline constexpr std::uint8_t kStatusNoRoom = 1;     // RESERVE only
inline constexpr std::uint8_t kStatusRefused = 2;    // the node did not carry out the request
inline constexpr std::uint8_t kStatusStale = 3;      // commits only: 8 bytes of object id follow

inline constexpr std::size_t kHeaderBlockLen = 29;   // opcode + header
inline constexpr std::size_t kHeaderLen = 28;        // header after the opcode
inline constexpr std::size_t kFreeBlockLen = 21;
inline constexpr std::size_t kFreeBodyLen = 20;
inline constexpr std::size_t kReserveOkLen = 13;     // status, segment, offset
inline constexpr std::size_t kStaleReplyLen = 9;     // status, object id
inline constexpr std::size_t kRegionLen = 25;

// What a receiver accepts before allocating. A key is bounded well below the metadata record
// that must carry it; the others bound buffers a hostile peer could otherwise make us allocate.
inline constexpr std::uint64_t kMaxKeyBytes = 64 * 1024;
inline constexpr std::uint64_t kMaxMetadataJsonBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxTransportMdBytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t kMaxSourceRegions = 65536;

// The slot fields that follow the opcode of WRITE, BIND, PULL_BIND, RELEASE and the commit
// frames.
struct FrameHeader {
    std::uint8_t opcode = 0;
    std::uint64_t object_id = 0;
    std::uint32_t segment_index = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    bool operator==(const FrameHeader&) const = default;
};

// The slot fields of a FREE request.
struct FreeRequest {
    std::uint32_t segment_index = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;

    bool operator==(const FreeRequest&) const = default;
};

void put_u32(Bytes& out, std::uint32_t v);
void put_u64(Bytes& out, std::uint64_t v);
std::uint32_t get_u32(std::span<const std::uint8_t, 4> b);
std::uint64_t get_u64(std::span<const std::uint8_t, 8> b);

// Opcode and header as one 29-byte block.
std::array<std::uint8_t, kHeaderBlockLen> encode_header(const FrameHeader& h);
// The 28 header bytes after `opcode`.
FrameHeader decode_header(std::uint8_t opcode, std::span<const std::uint8_t, kHeaderLen> b);
// The whole RESERVE request; a key longer than u32 allows fails with
// "remote reserve key is too large".
Bytes encode_reserve_request(std::string_view key, std::uint64_t size);
std::array<std::uint8_t, kFreeBlockLen> encode_free_request(const FreeRequest& r);
FreeRequest decode_free_body(std::span<const std::uint8_t, kFreeBodyLen> b);
std::array<std::uint8_t, kReserveOkLen> encode_reserve_ok(std::uint32_t segment_index, std::uint64_t offset);
std::array<std::uint8_t, kStaleReplyLen> encode_stale_reply(std::uint64_t current_object_id);
// ttl_ms, the JSON length and the record's JSON text.
Bytes encode_metadata_part(const model::ObjectMetadata& metadata, std::uint64_t ttl_ms);
// md_len, md, region count, the regions (keep-alive not sent). More than u32 regions fails
// with "too many transport source regions".
Bytes encode_transport_source(const transport::TransportSource& source);
// One region's 25 bytes; a mem_type other than 0 or 1 fails with "unknown transport memory
// kind {}".
transport::RawRegion decode_region(std::span<const std::uint8_t, kRegionLen> b);

// "remote-rpc {label} length {len} exceeds the limit of {limit}": a length a peer announced
// that this side refuses to allocate for.
void check_length(std::string_view label, std::uint64_t len, std::uint64_t limit);

}  // namespace kestrum::tier::remote_rpc
