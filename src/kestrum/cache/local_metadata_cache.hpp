#pragma once
// The client's three metadata caches, consulted before Redis: recently seen object metadata,
// recently resolved peers, and keys recently found absent. The client holds the whole
// LocalMetadataCache under one async mutex.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Removal generations: a count per stripe of keys (by hash) of the removes that ended. An
// operation that caches a record it read from Redis or wrote there notes its key's generation
// before it starts, and caches the record only while the generation is unchanged: a remove that
// ended meanwhile may have deleted that record after the operation read or wrote it. Keys share
// stripes, so an unrelated remove may cost an operation its insert (the next read asks Redis),
// never the other way. Bumped and checked under the cache's lock held alone; noted without it.
class RemovalGenerations {
public:
    static constexpr std::size_t kStripes = 256;

    std::uint64_t note(std::string_view key) const {
        return stripes_[stripe(key)].load(std::memory_order_acquire);
    }
    void bump(std::string_view key) { stripes_[stripe(key)].fetch_add(1, std::memory_order_acq_rel); }

private:
    static std::size_t stripe(std::string_view key) { return std::hash<std::string_view>{}(key) % kStripes; }
    std::array<std::atomic<std::uint64_t>, kStripes> stripes_{};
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
    RemovalGenerations removals;

    // Caches `record` under `key` unless a remove of the key ended after `generation` was noted.
    // True when cached.
    bool insert_unless_removed(const std::string& key, model::SharedObjectMetadata record, std::uint64_t generation) {
        if (removals.note(key) != generation) return false;
        objects.insert(key, std::move(record));
        return true;
    }
};

}  // namespace kestrum::cache
