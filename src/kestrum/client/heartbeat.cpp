/*
 * Builds and writes a client's periodic records, and works out how long object records live.
 * heartbeat_once stamps the shared segment record, stores a copy, then sends the client record
 * made by heartbeat_record.
 */
#include "kestrum/client/heartbeat.hpp"

#include <limits>

#include "kestrum/model/clock.hpp"

namespace kestrum::client {

model::ClientMetadata heartbeat_record(const HeartbeatInput& input, std::uint64_t now_ms) {
    model::ClientMetadata record;
    record.client_id = input.client_id;
    record.hostname = input.hostname;
    record.data_plane_addr = input.data_plane_addr;
    // The values are unsigned: capacity 100 with 120 used must give 0, not wrap to a huge free
    // size.
    record.free_dram = input.capacity > input.used ? input.capacity - input.used : 0;
    record.last_seen_ms = now_ms;
    record.arena_ptr = input.arena_ptr;
    record.accepts_remote_writes = input.accepts_remote_writes;
    record.remote_rpc_addr = input.remote_rpc_addr;
    record.total_dram = input.capacity;
    return record;
}

runtime::Task<bool> heartbeat_once(std::shared_ptr<metadata::RedisMetadataStore> store,
                                   std::shared_ptr<SegmentRecord> segment, HeartbeatInput input) {
    model::SegmentMetadata stamped;
    {
        // Stamp and copy happen under the lock, which ends with this block, so no one waits for it
        // during the Redis write.
        auto guard = co_await segment->mu.lock();
        segment->value.last_heartbeat_ms = model::now_ms();
        stamped = segment->value;
    }
    auto put = store->put_segment(std::move(stamped), kLiveTtlMs);
    co_await std::move(put);

    auto record = heartbeat_record(input, model::now_ms());
    auto beat = store->heartbeat_client(std::move(record), std::move(input.transport_md), kLiveTtlMs);
    co_return co_await std::move(beat);
}

std::uint64_t ttl_with_grace_at(const model::ObjectMetadata& metadata, std::uint64_t now_ms) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Tested first, since subtracting the current time would turn the marker into a finite
    // lifetime.
    if (metadata.expire_at_ms == kMax) return kMax;  // an object that never expires
    const std::uint64_t remaining = metadata.expire_at_ms > now_ms ? metadata.expire_at_ms - now_ms : 0;
    // The room is checked before adding, as a wrapped sum would be a tiny lifetime. With expiry
    // 10000 and now 4000, 6000 remain and the result is 36000.
    return remaining > kMax - kRecordGraceMs ? kMax : remaining + kRecordGraceMs;
}

std::uint64_t ttl_with_grace(const model::ObjectMetadata& metadata) {
    return ttl_with_grace_at(metadata, model::now_ms());
}

}  // namespace kestrum::client
