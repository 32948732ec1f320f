#pragma once
// PendingClaim: a frame's hold on the reservation it writes into. A frame that writes bytes
// into a slot (WRITE, BIND, PULL_BIND, WRITE_COMMIT, PULL_COMMIT) must name exactly a range
// this node reserved and has not yet seen written: otherwise a late frame (its reservation
// reaped and the range lent again) or a hostile peer would overwrite or bind another
// writer's range. The claim takes the reservation out of the ledger's pending table for the
// length of the frame, so neither the reaper nor a second frame can free or use the range
// meanwhile, and then ends in one of three ways:
// - hold_unconfirmed: the bytes are bound; the slot is held, out of eviction's reach, until
//   a committed record is confirmed for it (RemoteSlotLedger::confirm_committed);
// - restore: a handled failure; the reservation goes back with its first reservation time,
//   for the writer's FREE or the reaper;
// - release: the frame failed for good (a commit frame's failure, a connection closed or
//   stopped mid-frame); the range is freed, with whatever got bound in it.
// A claim dropped without either (an error or a stop cut the frame short) is released by a
// detached task on the claim's executor.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/error/error.hpp"

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/cache_node/rpc_state.hpp"

namespace kestrum::tier::cache_node {

// Frees the range of a reservation the caller took out of the ledger: an object bound there
// under one of `object_ids` is released, else the bare range is freed and sits out the
// state's pending quarantine. The free's error when nothing could be freed (a data-plane write
// still arriving into the range); the caller then puts the reservation back.
runtime::Task<std::optional<Error>> free_reserved_range(RemoteDramRpcState state, SlotKey slot,
                                                        std::vector<std::uint64_t> object_ids);

class PendingClaim {
public:
    PendingClaim() = default;
    PendingClaim(PendingClaim&& o) noexcept;
    PendingClaim& operator=(PendingClaim&& o) noexcept;
    PendingClaim(const PendingClaim&) = delete;
    PendingClaim& operator=(const PendingClaim&) = delete;
    ~PendingClaim();

    // The claim of the pending reservation (segment index, offset, size) for the frame of
    // `object_id`; an empty claim when there is no such reservation.
    static runtime::Task<PendingClaim> take(RemoteDramRpcState state, std::uint32_t segment_index,
                                            std::uint64_t offset, std::uint64_t size, std::uint64_t object_id);

    bool held() const { return reservation_.has_value(); }
    // The key the claimed reservation was made for (empty when nothing is held).
    const std::string& key() const;
    explicit operator bool() const { return held(); }

    static runtime::Task<void> hold_unconfirmed(PendingClaim claim);
    static runtime::Task<void> restore(PendingClaim claim);
    static runtime::Task<void> release(PendingClaim claim);

private:
    // Releases the range: the object bound there under the frame's id, else the bare range;
    // a bare range the arena refuses to free goes back to the ledger as an expired reservation.
    static runtime::Task<void> release_range(RemoteDramRpcState state, Slot slot, std::uint64_t object_id,
                                             PendingReservation reservation);
    // Empties this claim and hands over what it held.
    std::optional<PendingReservation> take_reservation();

    std::optional<RemoteDramRpcState> state_;
    std::optional<runtime::Executor> executor_;
    SlotKey slot_;
    std::uint64_t object_id_ = 0;
    std::optional<PendingReservation> reservation_;
};

}  // namespace kestrum::tier::cache_node
