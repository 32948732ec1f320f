/*
 * Supplies defaults for a tier that only stores bytes: both put writes forward to the backend's
 * own virtual write, drop the metadata and TTL, and leave the metadata commit to the caller.
 */
#include "kestrum/tier/backend.hpp"

#include <fmt/format.h>

namespace kestrum::tier {

Slot Slot::from_location(const model::ObjectLocation& location) {
    return Slot{location.segment_id, location.storage_ref, location.offset, location.size};
}

std::string to_string(const TierCommit& c) {
    switch (c.kind) {
        case TierCommit::Kind::NotCommitted: return "NotCommitted";
        case TierCommit::Kind::Applied: return "Applied";
        // An id of 42 prints as Stale(42).
        case TierCommit::Kind::Stale: return fmt::format("Stale({})", c.current_object_id);
    }
    // Reached only if kind holds a value outside its enumerators.
    return "Unknown";
}

runtime::Task<TierCommit> TierBackend::write_bytes_for_put(std::uint64_t object_id, Slot slot, Bytes payload,
                                                           model::ObjectMetadata, std::uint64_t) {
    // If the write throws, the exception leaves here and no TierCommit is returned.
    co_await write_bytes(object_id, std::move(slot), std::move(payload));
    co_return TierCommit::not_committed();
}

runtime::Task<TierCommit> TierBackend::write_gathered_for_put(std::uint64_t object_id, Slot slot,
                                                              std::vector<MemRegion> regions,
                                                              std::uint64_t stored_size,
                                                              model::ObjectMetadata, std::uint64_t) {
    co_await write_gathered(object_id, std::move(slot), std::move(regions), stored_size);
    co_return TierCommit::not_committed();
}

runtime::Task<void> TierBackend::note_committed_object(Slot, model::ObjectMetadata) { co_return; }

// Not a coroutine: it returns the task of free itself, so the object id plays no part in the
// release.
runtime::Task<void> TierBackend::release_written(std::uint64_t, Slot slot) { return free(std::move(slot)); }

}  // namespace kestrum::tier
