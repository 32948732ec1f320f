#pragma once
// The tier interface: one place where an object's payload bytes can live (local DRAM, a cache
// node's DRAM, the shared filesystem), the reserved place of one object in it (Slot), and the
// small values that travel through the interface. Every backend is shared between tasks and
// guards its own state.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/tier_class.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::tier {

using transport::Bytes;
using transport::MemRegion;

// Four fixed bytes per backend, exposed for callers; nothing in the system reads them.
// Local DRAM (1, 0, 1, 0), remote DRAM (1, 0, 0, 1), shared filesystem (1, 1, 0, 2).
struct TierCapabilities {
    std::uint8_t byte_addressable = 0;  // reads and writes address object bytes directly
    std::uint8_t persistent = 0;        // bytes survive the holder's process
    std::uint8_t zero_copy_reads = 0;   // object_ref can hand out the bytes in place
    std::uint8_t tier_class = 0;        // the backend's TierClass value

    bool operator==(const TierCapabilities&) const = default;
};

// The place reserved for one object in one tier. It carries no tier and no holder: the owner
// is the backend that reserved it, or the one TierRegistry::resolve finds from a location.
struct Slot {
    model::SegmentId segment_id;             // node whose arena holds the bytes, and the segment
    std::optional<std::string> storage_ref;  // shared filesystem: the object file's path
    std::uint64_t offset = 0;                // byte offset within the segment (DRAM tiers)
    std::uint64_t size = 0;                  // bytes reserved: the object's stored size

    // The location's segment id, storage reference, offset and size (holder and tier dropped).
    static Slot from_location(const model::ObjectLocation& location);

    bool operator==(const Slot&) const = default;
};

// The argument of reserve.
struct ReserveRequest {
    std::string key;
    std::uint64_t object_id = 0;
    std::uint64_t size = 0;
    std::uint64_t version = 0;
};

// What a write for a put did about the object's metadata.
struct TierCommit {
    enum class Kind : std::uint8_t {
        NotCommitted,  // bytes written; the caller commits the metadata, then note_committed_object
        Applied,       // the tier committed the metadata (insert-if-absent took effect)
        Stale,         // bytes written but the key held another object: `current_object_id`
    };
    Kind kind = Kind::NotCommitted;
    std::uint64_t current_object_id = 0;  // Stale only; 0 when the record there has none

    static TierCommit not_committed() { return {Kind::NotCommitted, 0}; }
    static TierCommit applied() { return {Kind::Applied, 0}; }
    static TierCommit stale(std::uint64_t current) { return {Kind::Stale, current}; }
    bool operator==(const TierCommit&) const = default;
};

std::string to_string(const TierCommit& c);

// Every operation takes its arguments by value: a caller may name an operation and await it
// after the expression that built its arguments (a Slot made from a location) has ended.
class TierBackend {
public:
    virtual ~TierBackend() = default;

    // Debug rendering of the backend and its main fields.
    virtual std::string debug() const = 0;
    virtual TierClass tier_class() const = 0;
    virtual TierCapabilities capabilities() const = 0;
    // Total bytes the tier can hold for this client (u64 maximum: unbounded).
    virtual std::uint64_t capacity_total() const = 0;
    // Bytes currently reserved through this backend.
    virtual runtime::Task<std::uint64_t> capacity_used() = 0;
    // A slot, or none when the tier has no room.
    virtual runtime::Task<std::optional<Slot>> reserve(ReserveRequest request) = 0;
    // Releases the reserved place and the bytes in it.
    virtual runtime::Task<void> free(Slot slot) = 0;
    // Gives back a slot this caller reserved and may have written `object_id` into. A tier
    // whose slots can pass to another writer meanwhile (a peer's arena) releases only that
    // object there. Default: free.
    virtual runtime::Task<void> release_written(std::uint64_t object_id, Slot slot);
    // Writes an owned buffer into the slot and makes it readable under the object id.
    virtual runtime::Task<void> write_bytes(std::uint64_t object_id, Slot slot, Bytes payload) = 0;
    // The same write for a put. Default: write_bytes, then NotCommitted.
    virtual runtime::Task<TierCommit> write_bytes_for_put(std::uint64_t object_id, Slot slot, Bytes payload,
                                                          model::ObjectMetadata metadata, std::uint64_t ttl_ms);
    // Gathers caller regions (host or device memory, in order) into the slot; the stored size
    // may exceed their total, the rest being zeros.
    virtual runtime::Task<void> write_gathered(std::uint64_t object_id, Slot slot,
                                               std::vector<MemRegion> regions, std::uint64_t stored_size) = 0;
    // The gathered write of a put. Default: write_gathered, then NotCommitted.
    virtual runtime::Task<TierCommit> write_gathered_for_put(std::uint64_t object_id, Slot slot,
                                                             std::vector<MemRegion> regions, std::uint64_t stored_size,
                                                             model::ObjectMetadata metadata,
                                                             std::uint64_t ttl_ms);
    // Told after the caller committed the metadata. Default: nothing.
    virtual runtime::Task<void> note_committed_object(Slot slot, model::ObjectMetadata metadata);
    // The whole object as a new buffer.
    virtual runtime::Task<Bytes> read_cloned(std::uint64_t object_id, Slot slot) = 0;
    // Reads the object into one caller buffer (host or device); returns the bytes written.
    virtual runtime::Task<std::uint64_t> read_into(std::uint64_t object_id, Slot slot, std::uint64_t dst,
                                                   std::uint64_t dst_len) = 0;
    // Reads the object across caller regions in order; returns the bytes written.
    virtual runtime::Task<std::uint64_t> read_into_scatter(std::uint64_t object_id, Slot slot,
                                                           std::vector<MemRegion> regions) = 0;
    // Address and length of the object's bytes usable in place, or none (only local DRAM).
    virtual runtime::Task<std::optional<MemRegion>> object_ref(std::uint64_t object_id) = 0;
};

}  // namespace kestrum::tier
