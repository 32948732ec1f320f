#pragma once
// The client's three metadata caches, consulted before Redis: recently seen object metadata,
// recently resolved peers, and keys recently found absent. The client holds the whole
// LocalMetadataCache under one async mutex.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/cache/ttl_cache.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/model/shared_metadata.hpp"

namespace kestrum::cache {

// A resolved peer: its registration record and its published transport metadata, if any.
struct PeerInfo {
    model::ClientMetadata metadata;
    std::optional<std::vector<std::uint8_t>> transport_md;

    bool operator==(const PeerInfo&) const = default;
};

struct LocalMetadataCache {
    static constexpr std::uint64_t kObjectsCapacity = 65536;
    static constexpr std::chrono::milliseconds kObjectsTtl{5000};
    static constexpr std::uint64_t kPeersCapacity = 4096;
    static constexpr std::chrono::milliseconds kPeersTtl{3000};
    static constexpr std::uint64_t kMissingCapacity = 16384;
    static constexpr std::chrono::milliseconds kMissingTtl{500};

    // The three caches, empty.
    explicit LocalMetadataCache(std::shared_ptr<runtime::TimeSource> clock = runtime::system_time())
        : objects(kObjectsCapacity, kObjectsTtl, clock),
          peers(kPeersCapacity, kPeersTtl, clock),
          missing(kMissingCapacity, kMissingTtl, clock) {}

    // object key -> its metadata (shared with the local object table for this node's own puts)
    TtlCache<std::string, model::SharedObjectMetadata> objects;
    // peer client id -> the peer's registration and transport metadata
    TtlCache<std::string, PeerInfo> peers;
    // object keys known to be absent from Redis (negative cache)
    TtlCache<std::string, void> missing;
};

}  // namespace kestrum::cache
