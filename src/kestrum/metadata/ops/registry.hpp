#pragma once
// Liveness of a client registration, as get_client and list_cache_node_clients judge it.

#include <cstdint>

#include "kestrum/model/records.hpp"

namespace kestrum::metadata {

// Heartbeat figures: the registration record and the transport metadata live this much longer
// than the liveness marker.
inline constexpr std::uint64_t kClientRecordExtraTtlMs = 300000;
// Liveness test bounds: remaining TTL of the registration record, age of last_seen_ms.
inline constexpr std::uint64_t kLiveRecordTtlBoundMs = 10000;
inline constexpr std::uint64_t kLiveLastSeenAgeBoundMs = 10000;

// Live when the marker is present; otherwise not live when `pttl` (Redis PTTL of the
// registration record, taken as unsigned, so -1 and -2 count as huge) exceeds 10000 ms;
// otherwise live when now - last_seen_ms (floored at 0) is at most 10000 ms. Reads the store's
// wall clock metadata::now_ms.
bool client_metadata_is_live(const model::ClientMetadata& record, bool marker_present, std::int64_t pttl);
// The same with the wall-clock time given.
bool client_metadata_is_live_at(const model::ClientMetadata& record, bool marker_present, std::int64_t pttl,
                                std::uint64_t now_ms);

// Whether the record names a cache node: accepts remote writes and has an RPC address.
bool is_cache_node(const model::ClientMetadata& record);

}  // namespace kestrum::metadata
