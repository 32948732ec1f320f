#pragma once
// ArenaLoan: a batch get answer's hold on objects it sends from the arena where they lie,
// instead of copying them into answer buffers first. The answer's payloads point into the
// arena and share the loan, which holds the objects' leases: an object evicted or removed
// meanwhile keeps its range (the release frees it once the lease is gone), so no byte of a
// released or reused range is ever sent. gRPC drops the answer's slices once it has sent them
// or the call has ended, and the last one dropped ends the loan.
//
// Two bounds keep slow clients from holding the arena:
// - in time: the server cancels a call whose answer is still being sent at its deadline
//   (ClientDaemonServiceServer), and gRPC drops the slices the call's stream still holds. gRPC
//   does not drop slices it has already handed to the connection's socket write (as much as the
//   client's flow-control window let out): those go only when the socket drains or the
//   connection closes. So a loan that still lives at its deadline has its connection cut after
//   a short grace (SdkServer, through its ConnectionWatch), and the loan ends within a bounded
//   time even for a client that opened a large window and then stopped reading;
// - in size: the bytes lent by all answers of this process at once stay within an eighth of
//   the arena. A batch that would go past that (the arena is under pressure from answers
//   still being sent) is copied as before. How full the arena is does not decide: a cache's
//   arena is full in its steady state, and what matters for eviction is what the sends pin.
// Objects on another tier (a peer's arena, a shared-filesystem file) are always copied.
//
// Thread-safe: loans are taken on gRPC and runtime threads and end on whichever thread drops
// the last slice.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "kestrum/transport/local_store.hpp"

namespace kestrum::daemon {

class ArenaLoan {
public:
    // The share of the arena that all loans together may hold: 1 / kArenaShare of it.
    static constexpr std::uint64_t kArenaShare = 8;

    // A loan of up to `bytes` bytes of an arena of `capacity` bytes, to end by `until`, or null
    // when the loans in force would then hold more than capacity / kArenaShare.
    static std::shared_ptr<ArenaLoan> take(std::uint64_t bytes, std::uint64_t capacity,
                                           std::chrono::steady_clock::time_point until);

    // Bytes held by all loans of this process now.
    static std::uint64_t lent_now();

    ArenaLoan(const ArenaLoan&) = delete;
    ArenaLoan& operator=(const ArenaLoan&) = delete;
    // Drops the leases, then gives the bytes back.
    ~ArenaLoan();

    // Holds `lease` for as long as the loan lasts.
    void hold(transport::LeasedObjectRef lease) { leases_.push_back(std::move(lease)); }
    std::chrono::steady_clock::time_point until() const { return until_; }
    // Keeps `timer` until the loan ends, then drops it after the leases: the timer that bounds
    // the loan in time goes (and is cancelled) with it. Called before the answer is handed to
    // gRPC, while no other thread holds the loan.
    void bound_by(std::shared_ptr<void> timer) { timers_.push_back(std::move(timer)); }

private:
    ArenaLoan(std::uint64_t bytes, std::chrono::steady_clock::time_point until) : bytes_(bytes), until_(until) {}

    static std::atomic<std::uint64_t>& lent();

    std::vector<transport::LeasedObjectRef> leases_;
    std::vector<std::shared_ptr<void>> timers_;
    std::uint64_t bytes_;
    std::chrono::steady_clock::time_point until_;
};

}  // namespace kestrum::daemon
