#pragma once
// How a client keeps itself known to its cluster: one heartbeat writes the segment record,
// then in one Redis transaction the client record, the liveness marker, the transport
// metadata and the client's entry in the cache-node index. Every entry carries a time to
// live, so a client that stops heartbeating disappears from Redis by itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestrum/client/client.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::client {

// Lifetime of the segment record and the liveness marker; the store derives the client
// record's and the transport metadata's (this plus 300000 ms) and the index trimming bound.
inline constexpr std::uint64_t kLiveTtlMs = 5000;
// How much longer than the object itself an object record lives in Redis.
inline constexpr std::uint64_t kRecordGraceMs = 30000;

// What one heartbeat publishes besides the segment record.
struct HeartbeatInput {
    std::optional<std::uint64_t> arena_ptr;  // base address of the local arena
    std::string client_id;
    std::string hostname;
    std::string data_plane_addr;  // the advertised endpoint
    std::uint64_t capacity = 0;
    std::uint64_t used = 0;  // bytes the local DRAM backend reports as used
    std::optional<transport::Bytes> transport_md;
    std::optional<std::string> remote_rpc_addr;
    bool accepts_remote_writes = false;
};

// The client record of one heartbeat, stamped `now_ms`.
model::ClientMetadata heartbeat_record(const HeartbeatInput& input, std::uint64_t now_ms);

// Stamps and writes the segment record (kLiveTtlMs), then the client transaction. A failed
// segment write ends the call before anything else is written. Throws the store's error.
// Answers whether the liveness marker still existed when the transaction renewed it: false
// means it had lapsed, and readers may have deleted the records of this client's objects.
runtime::Task<bool> heartbeat_once(std::shared_ptr<metadata::RedisMetadataStore> store,
                                   std::shared_ptr<SegmentRecord> segment, HeartbeatInput input);

// The remaining life of the object (0 once expired) plus kRecordGraceMs, saturating; the
// largest u64 for an object that never expires (expire_at_ms at the largest u64).
std::uint64_t ttl_with_grace_at(const model::ObjectMetadata& metadata, std::uint64_t now_ms);
std::uint64_t ttl_with_grace(const model::ObjectMetadata& metadata);

}  // namespace kestrum::client
