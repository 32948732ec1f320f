#pragma once
// Locate and peer resolution: turns an object's metadata into a read plan (Located) that says
// where its bytes are read from: this client's DRAM arena, the DRAM arena of the peer that
// holds it, or a shared-filesystem file. A peer is resolved to its registration through the
// peer cache or the Redis client registry; a holder marked failed is refused for a short while
// (peer_failures.hpp). When a holder has no live registration any more, locate cleans up after
// it: the key's cached record goes, the key reads as absent for a moment, and a background
// task removes the record from Redis while it still names that object.
//
// None of these log; callers decide what a failure means for them.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kestrum/cache/local_metadata_cache.hpp"
#include "kestrum/client/client.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

// The three read plans of one object; each owns its texts.
// In this client's arena under the object id.
struct LocatedLocal {
    std::uint64_t object_id = 0;
    bool operator==(const LocatedLocal&) const = default;
};
// In the arena of peer `holder`, reached over the data plane at `endpoint` (its registered
// data-plane address).
struct LocatedRemote {
    std::string holder;
    std::string endpoint;
    std::uint64_t object_id = 0;
    bool operator==(const LocatedRemote&) const = default;
};
// A shared-filesystem file.
struct LocatedSharedFs {
    std::string path;
    bool operator==(const LocatedSharedFs&) const = default;
};

// The read plan of one object.
struct Located {
    using Local = LocatedLocal;
    using Remote = LocatedRemote;
    using SharedFs = LocatedSharedFs;

    std::variant<Local, Remote, SharedFs> plan;

    bool operator==(const Located&) const = default;
};

// The read plan, or an error: "object {} not visible" (state other than Visible), the cache
// miss of the key (an object whose expiry time has passed), "no reachable location for {}"
// (the options forbid the tier), "shared-fs object for {} has no path", and for a peer the
// error of resolve_peer ("holder {} is temporarily marked unavailable", "holder {} not
// registered in Redis", or the store's error). `prefer_local` plays no part.
runtime::Task<Located> locate(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                              model::GetOptions options);

// The plan that needs nothing looked up: this client's arena or a shared-filesystem file; none
// when the holder is a peer that must be resolved. Throws locate's errors for the record itself.
// `now_ms`, when given, is the client clock's wall time already read for this step (a batch
// reads it once for all its items); else it is read here.
std::optional<Located> plan_from_record(const KestrumClient& client, const std::string& key,
                                        const model::ObjectMetadata& metadata, const model::GetOptions& options,
                                        std::optional<std::uint64_t> now_ms = std::nullopt);

// A batch read's plan of one key from memory alone, given its lookup's record (none: a miss the
// negative cache knows) and the wall time `now_ms`: the id of its object in this arena, or the
// error its items fail with (the miss, a record no read may use); none when the object is
// elsewhere (a peer's, a shared-filesystem file) and the read needs I/O.
std::optional<Result<std::uint64_t>> plan_local_now(const KestrumClient& client, const std::string& key,
                                                    const model::ObjectMetadata* record,
                                                    const model::GetOptions& options, std::uint64_t now_ms);

// The plan of a peer's object when it needs no wait: the holder's registration is fresh in the
// peer cache and the holder carries no failure mark, both seen without waiting for a lock.
// None otherwise (locate then resolves the peer, with its errors).
std::optional<Located> remote_plan_from_memory_now(const KestrumClient& client, const model::ObjectMetadata& metadata);

// The holder's registration from the peer cache, else from Redis (then cached for 3 s).
// Errors: "holder {} is temporarily marked unavailable" (without looking anything up), "holder
// {} not registered in Redis", or the store's error unchanged.
runtime::Task<cache::PeerInfo> resolve_peer(ClientPtr client, std::string holder);

// The clean-up after a holder without a live registration: drops the key's cached record and
// the holder's cached registration, caches the key as absent, and starts a follow-up that
// removes the key's Redis record while it still names the metadata's object id.
runtime::Task<void> invalidate_dead_holder_object(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                                  std::string holder);

}  // namespace kestrum::client
