#pragma once
// The plain records that every subsystem passes around and that the nodes of a cluster
// exchange through Redis and the remote-DRAM control RPC: object, client and segment
// metadata, the put and get options and the per-item put result. They are values: each owns
// its strings and byte lists, and copies are deep. Their JSON forms live in model/json.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kestrum::model {

// One arena segment of one client.
struct SegmentId {
    std::string client_id;
    std::uint32_t segment_index = 0;

    // "{client_id}#{segment_index}", e.g. node-a#0; names the segment's Redis key.
    std::string display() const;
    // SegmentId { client_id: "node-a", segment_index: 0 }
    std::string debug() const;

    bool operator==(const SegmentId&) const = default;
};

// How a payload is cut into equal slices and a tail.
struct SliceLayout {
    // The slice size of every layout the system creates (256 KiB).
    static constexpr std::uint32_t kSliceSize = 262144;

    std::uint32_t slice_size = 0;
    std::uint32_t slice_count = 0;  // slices, the tail included
    std::uint32_t tail_size = 0;    // bytes in the last slice

    // The layout of a payload of `size` bytes: ceil(size / 256 KiB) slices (low 32 bits kept),
    // the last holding the rest; an empty payload has no slices and no tail.
    static SliceLayout for_size(std::uint64_t size);

    bool operator==(const SliceLayout&) const = default;
};

// Where an object's bytes lie. Only Dram and SharedFs are ever created; the others are read
// and written back unchanged.
enum class Tier { Dram, LocalSsd, Gds, SharedFs, RemoteObject };

// Lifecycle state of an object record; every put creates Visible records.
enum class ObjectState { Pending, Visible, Deleting, Expired };

// State of a segment record.
enum class SegmentState { Active, Draining, Full, Lost };

// The variant name ("Dram", "Visible", "Active", ...): both the JSON text and the debug form.
std::string_view to_string(Tier tier);
std::string_view to_string(ObjectState state);
std::string_view to_string(SegmentState state);

// Where the bytes of one object are.
struct ObjectLocation {
    std::string holder;  // client id of the node whose tier holds the bytes
    SegmentId segment_id;
    Tier tier = Tier::Dram;
    std::uint64_t offset = 0;  // byte offset inside the segment (DRAM tiers)
    std::uint64_t size = 0;    // bytes occupied
    std::optional<std::string> storage_ref;  // SharedFs: the object file's path

    bool operator==(const ObjectLocation&) const = default;
};

// The record of one stored object.
struct ObjectMetadata {
    std::uint64_t object_id = 0;  // unique per put; top bit set, carried exactly
    std::string key;
    std::uint64_t size = 0;
    SliceLayout layout;
    ObjectState state = ObjectState::Visible;
    std::string creator_client;
    ObjectLocation location;
    std::uint64_t created_at_ms = 0;
    std::uint64_t expire_at_ms = 0;
    std::uint64_t version = 0;
    std::vector<std::uint8_t> fingerprint;  // empty when no sample was taken

    // A deep copy (strings and byte lists duplicated), as every copy of a record is.
    ObjectMetadata clone() const { return *this; }

    bool operator==(const ObjectMetadata&) const = default;
};

// Expiry time of a record created at `created_at_ms` with time to live `ttl_ms`: their sum,
// held at the largest u64 instead of wrapping around to a time in the past.
std::uint64_t expire_at_ms(std::uint64_t created_at_ms, std::uint64_t ttl_ms);

// One client's registration record.
struct ClientMetadata {
    std::string client_id;
    std::string hostname;
    std::string data_plane_addr;
    std::uint64_t free_dram = 0;
    std::uint64_t last_seen_ms = 0;
    std::optional<std::uint64_t> arena_ptr;
    bool accepts_remote_writes = false;
    std::optional<std::string> remote_rpc_addr;
    std::uint64_t total_dram = 0;

    bool operator==(const ClientMetadata&) const = default;
};

// One client's segment record (written to Redis, never read back).
struct SegmentMetadata {
    SegmentId segment_id;
    std::string client_id;
    Tier tier = Tier::Dram;
    std::uint64_t capacity = 0;
    std::uint64_t used = 0;
    SegmentState state = SegmentState::Active;
    std::uint64_t last_heartbeat_ms = 0;

    bool operator==(const SegmentMetadata&) const = default;
};

// The options of one put item. It has no default: each front end fills one.
struct PutConfig {
    std::uint64_t ttl_ms = 0;
    Tier preferred_tier = Tier::Dram;
    bool allow_shared_fs = true;

    bool operator==(const PutConfig&) const = default;
};

// The options of one get.
struct GetOptions {
    bool prefer_local = true;
    bool allow_remote = true;
    bool allow_cold_tier = true;
    std::uint64_t timeout_ms = 0;

    // All switches on and the time limit of KESTRUM_GET_TIMEOUT_MS (30000 unless set).
    static GetOptions defaults();

    bool operator==(const GetOptions&) const = default;
};

// The result of one successful put item: the stored (or found) record's id and version.
struct PutAck {
    std::string key;
    std::uint64_t object_id = 0;
    std::uint64_t version = 0;

    bool operator==(const PutAck&) const = default;
};

}  // namespace kestrum::model

// {} on a SegmentId gives its display form; on an enumeration its variant name.
template <>
struct fmt::formatter<kestrum::model::SegmentId> : fmt::formatter<std::string_view> {
    auto format(const kestrum::model::SegmentId& id, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.display(), ctx);
    }
};
template <>
struct fmt::formatter<kestrum::model::Tier> : fmt::formatter<std::string_view> {
    auto format(kestrum::model::Tier v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kestrum::model::to_string(v), ctx);
    }
};
template <>
struct fmt::formatter<kestrum::model::ObjectState> : fmt::formatter<std::string_view> {
    auto format(kestrum::model::ObjectState v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kestrum::model::to_string(v), ctx);
    }
};
template <>
struct fmt::formatter<kestrum::model::SegmentState> : fmt::formatter<std::string_view> {
    auto format(kestrum::model::SegmentState v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kestrum::model::to_string(v), ctx);
    }
};
