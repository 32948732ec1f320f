#pragma once
// LocalDramBackend: the tier of a client's own host memory. It pairs the node's one LocalStore
// arena (which holds the bytes and knows which object occupies which range) with an
// OffsetAllocator (which decides where a new object goes). Besides the tier interface it
// releases bound objects that readers may still hold (release_bound_object), writes shared
// bytes (write_slice) and exposes the arena and two counters for gauges and pressure decisions.
// Shared by the client, its registry, the cache-node server and every release worker.
//
// An empty object (size 0) is given the allocator's smallest range (64 bytes) of its own, and its
// release frees that range like any other. The object itself holds no bytes there, but its slot
// then has an offset no other slot has: the books kept by slot (a cache node's ledger of lent and
// hosted slots, the range checks before a free) never mistake one empty object for another, and
// freeing one never meets a neighbour bound across the same offset. It costs 64 bytes of arena
// per empty object, which eviction gives back like any other object's range.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/allocator/offset_allocator.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/clock.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/tier/backend.hpp"
#include "kestrum/transport/local_store.hpp"

namespace kestrum::tier {

// What release_bound_object did.
enum class ReleaseOutcome : std::uint8_t {
    NotBound,  // no object was bound under the id (or its release is already under way); slot untouched
    Released,  // the object is unbound and its slot went back to the allocator before the call returned
    Deferred,  // readers hold leases: a background worker frees the slot once they are gone
};

std::string_view to_string(ReleaseOutcome o);

class LocalDramBackend final : public TierBackend, public std::enable_shared_from_this<LocalDramBackend> {
public:
    // Segment (client id, 0), the arena capacity, and whether the arena is pinned host memory.
    // A pinned backend quarantines freed ranges for KESTRUM_REMOTE_DRAM_REUSE_QUARANTINE_MS.
    static std::shared_ptr<LocalDramBackend> create(model::SegmentId segment_id, std::uint64_t capacity, bool pinned);
    // The same with the quarantine and the allocator's clock given (tests).
    static std::shared_ptr<LocalDramBackend> create_with(model::SegmentId segment_id, std::uint64_t capacity,
                                                         bool pinned, std::chrono::milliseconds reuse_quarantine,
                                                         std::shared_ptr<runtime::TimeSource> clock);

    const model::SegmentId& segment_id() const { return segment_id_; }
    // The node's object arena, shared with the transport's server and the cache node.
    const transport::LocalStore& store() const { return store_; }
    // Sum of the requested sizes of the reserved slots.
    std::uint64_t used_now() const { return used_.load(std::memory_order_relaxed); }
    // The same sizes each rounded up to 64 bytes (64 for an empty slot): what the allocator handed out.
    std::uint64_t allocated_now() const { return allocated_.load(std::memory_order_relaxed); }
    // The arena bytes a slot of `size` holds (its size rounded up to 64; 64 for an empty slot).
    static std::uint64_t arena_bytes(std::uint64_t size);
    // The bytes that must be freed at the least before a slot of `size` can be had: its arena
    // bytes less those no slot holds now (0 when those may be enough).
    std::uint64_t shortfall_now(std::uint64_t size) const { return shortfall_after(size, 0, 0); }
    // shortfall_now for a slot of `size` reserved after slots holding `claimed` arena bytes are
    // reserved and slots holding `freeing` arena bytes are freed.
    std::uint64_t shortfall_after(std::uint64_t size, std::uint64_t claimed, std::uint64_t freeing) const;
    // Arena base address and length.
    transport::MemRegion arena_ptr_len() const { return store_.arena_ptr_len(); }

    // Copies bytes the caller keeps sharing into the arena at the slot's offset and binds them
    // under the id. On error nothing is bound and the slot stays reserved.
    runtime::Task<void> write_slice(std::uint64_t object_id, Slot slot, std::shared_ptr<const Bytes> bytes);

    // Retires the object bound under `object_id` and frees its slot, now or, when readers hold
    // leases, as soon as the last one is gone. The release completes even if the caller stops
    // waiting. Throws the store's slot-mismatch errors (nothing changes then), the release's
    // own error, or "local DRAM release worker failed: {}". The freed range sits out at least
    // `quarantine` (free_quarantined).
    static runtime::Task<ReleaseOutcome> release_bound_object(std::shared_ptr<LocalDramBackend> backend,
                                                              std::uint64_t object_id, Slot slot,
                                                              std::chrono::milliseconds quarantine = {});

    // release_bound_object from a thread outside the runtime, with no quarantine: an object no
    // reader holds is unbound and its slot freed by the calling thread; one readers hold is left
    // to a worker spawned on `ex` (Deferred). Throws as release_bound_object does.
    static ReleaseOutcome release_bound_object_now(const std::shared_ptr<LocalDramBackend>& backend,
                                                   std::uint64_t object_id, const Slot& slot,
                                                   const runtime::Executor& ex);

    // ---- TierBackend ----
    std::string debug() const override;
    TierClass tier_class() const override { return TierClass::LocalDram; }
    TierCapabilities capabilities() const override { return {1, 0, 1, 0}; }
    std::uint64_t capacity_total() const override { return capacity_; }
    runtime::Task<std::uint64_t> capacity_used() override;
    // Only the request's size is used; a size of 0 takes 64 bytes (see above). None when no
    // range fits.
    runtime::Task<std::optional<Slot>> reserve(ReserveRequest request) override;
    // reserve for a thread outside the runtime (blocks for the allocator's lock).
    std::optional<Slot> reserve_now(const ReserveRequest& request);
    // Refuses a slot that a bound or retiring object overlaps; a slot already free is a
    // harmless no-op (logged at debug level).
    runtime::Task<void> free(Slot slot) override;
    // As free, but the range is not lent again for at least `quarantine` (a cache node's range
    // whose writer may still send a late frame or push naming it).
    runtime::Task<void> free_quarantined(Slot slot, std::chrono::milliseconds quarantine);
    runtime::Task<void> write_bytes(std::uint64_t object_id, Slot slot, Bytes payload) override;
    runtime::Task<void> write_gathered(std::uint64_t object_id, Slot slot, std::vector<MemRegion> regions,
                                       std::uint64_t stored_size) override;
    // write_gathered on a thread outside the runtime, the copy done by that thread (host memory
    // only): false, with nothing done, when the write would have to wait (an earlier write in
    // its way, or a test pause); throws write_gathered's errors.
    bool write_gathered_now(std::uint64_t object_id, const Slot& slot, const std::vector<MemRegion>& regions,
                            std::uint64_t stored_size);
    runtime::Task<Bytes> read_cloned(std::uint64_t object_id, Slot slot) override;
    runtime::Task<std::uint64_t> read_into(std::uint64_t object_id, Slot slot, std::uint64_t dst,
                                           std::uint64_t dst_len) override;
    runtime::Task<std::uint64_t> read_into_scatter(std::uint64_t object_id, Slot slot,
                                                   std::vector<MemRegion> regions) override;
    // No lease is taken: the address stays valid only while the caller keeps the object bound.
    runtime::Task<std::optional<MemRegion>> object_ref(std::uint64_t object_id) override;

    // Holds the allocator's lock until the guard is dropped, so tests can stop reserves and
    // frees at a chosen point.
    runtime::Task<runtime::AsyncMutex::Guard> hold_allocator_lock() { return allocator_mu_.lock(); }

    LocalDramBackend(model::SegmentId segment_id, std::uint64_t capacity, std::chrono::milliseconds reuse_quarantine,
                     std::shared_ptr<runtime::TimeSource> clock, transport::LocalStore store);

private:
    // Counts a slot the allocator gave at `offset` (none: no room).
    std::optional<Slot> reserved_slot(std::optional<std::uint64_t> offset, std::uint64_t size);
    // free_quarantined's end: a slot the allocator took back no longer counts.
    void account_free(const Slot& slot, bool accepted);
    // free with no quarantine, by the calling thread.
    void free_now(const Slot& slot);

    model::SegmentId segment_id_;
    std::uint64_t capacity_;
    std::atomic<std::uint64_t> used_{0};
    std::atomic<std::uint64_t> allocated_{0};
    runtime::AsyncMutex allocator_mu_;
    allocator::OffsetAllocator allocator_;  // guarded by allocator_mu_
    transport::LocalStore store_;
};

// A local DRAM slot that a put reserved (and may have written an object into) but has not yet
// handed to the local object table. Until it is handed over, the owner gives the slot back when
// it goes, whatever way the put ended (an error, a cancelled call, a spent deadline): an object
// already bound under `object_id` is retired first, then the range goes back to the allocator.
// A destructor cannot wait, so that release runs as a task of its own on `ex`.
class OwnedLocalSlot {
public:
    OwnedLocalSlot() = default;
    OwnedLocalSlot(std::shared_ptr<LocalDramBackend> backend, Slot slot, std::uint64_t object_id,
                   runtime::Executor ex);
    OwnedLocalSlot(OwnedLocalSlot&& o) noexcept;
    OwnedLocalSlot& operator=(OwnedLocalSlot&& o) noexcept;
    OwnedLocalSlot(const OwnedLocalSlot&) = delete;
    OwnedLocalSlot& operator=(const OwnedLocalSlot&) = delete;
    ~OwnedLocalSlot() { give_back(); }

    // The slot is someone else's from now on: the table's, or a caller's that frees it itself.
    void hand_over() { backend_.reset(); }
    bool owns() const { return backend_ != nullptr; }

private:
    void give_back();

    std::shared_ptr<LocalDramBackend> backend_;  // empty: nothing owned
    Slot slot_;
    std::uint64_t object_id_ = 0;
    runtime::Executor ex_;
};

}  // namespace kestrum::tier
