#include "kestrum/tier/cache_node/pending_claim.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrum/error/error.hpp"

namespace kestrum::tier::cache_node {

namespace asio = boost::asio;

PendingClaim::PendingClaim(PendingClaim&& o) noexcept
    : state_(std::move(o.state_)),
      executor_(std::move(o.executor_)),
      slot_(o.slot_),
      object_id_(o.object_id_),
      reservation_(std::move(o.reservation_)) {
    o.reservation_.reset();
}

PendingClaim& PendingClaim::operator=(PendingClaim&& o) noexcept {
    if (this != &o) {
        PendingClaim dropped(std::move(*this));
        state_ = std::move(o.state_);
        executor_ = std::move(o.executor_);
        slot_ = o.slot_;
        object_id_ = o.object_id_;
        reservation_ = std::move(o.reservation_);
        o.reservation_.reset();
    }
    return *this;
}

PendingClaim::~PendingClaim() {
    if (!reservation_ || !state_ || !executor_) return;
    auto slot = state_->slot(slot_.segment_index, slot_.offset, slot_.size);
    asio::co_spawn(runtime::fresh_strand(*executor_),
                   release_range(std::move(*state_), std::move(slot), object_id_, std::move(*reservation_)),
                   asio::detached);
}

const std::string& PendingClaim::key() const {
    static const std::string none;
    return reservation_ ? reservation_->key : none;
}

runtime::Task<std::optional<Error>> free_reserved_range(RemoteDramRpcState state, SlotKey slot,
                                                        std::vector<std::uint64_t> object_ids) {
    const auto range = state.slot(slot.segment_index, slot.offset, slot.size);
    for (const auto id : object_ids) {
        ReleaseOutcome outcome = ReleaseOutcome::NotBound;
        try {
            outcome = co_await LocalDramBackend::release_bound_object(state.local_backend, id, range);
        } catch (const Error&) {
            // Not bound at this range under that id: the bare range is freed below.
        }
        if (outcome != ReleaseOutcome::NotBound) co_return std::nullopt;
    }
    std::optional<Error> failure;
    try {
        co_await state.local_backend->free_quarantined(range, state.pending_quarantine);
    } catch (const Error& e) {
        failure = e;
    }
    co_return failure;
}

std::optional<PendingReservation> PendingClaim::take_reservation() {
    auto r = std::move(reservation_);
    reservation_.reset();
    return r;
}

runtime::Task<PendingClaim> PendingClaim::take(RemoteDramRpcState state, std::uint32_t segment_index,
                                               std::uint64_t offset, std::uint64_t size, std::uint64_t object_id) {
    PendingClaim claim;
    claim.slot_ = SlotKey{offset, size, segment_index};
    claim.object_id_ = object_id;
    claim.executor_ = co_await asio::this_coro::executor;
    claim.state_ = state;
    // Last: from here on the claim's destructor can give the reservation back.
    claim.reservation_ = co_await RemoteSlotLedger::claim_pending(state.ledger, claim.slot_);
    co_return claim;
}

runtime::Task<void> PendingClaim::hold_unconfirmed(PendingClaim claim) {
    auto reservation = claim.take_reservation();
    if (!reservation) co_return;
    co_await RemoteSlotLedger::hold_unconfirmed(claim.state_->ledger, claim.slot_, claim.object_id_,
                                                std::move(*reservation));
}

runtime::Task<void> PendingClaim::restore(PendingClaim claim) {
    auto reservation = claim.take_reservation();
    if (!reservation) co_return;
    // The frame's writer may now RELEASE the reservation by its object id.
    auto& ids = reservation->frame_object_ids;
    if (std::find(ids.begin(), ids.end(), claim.object_id_) == ids.end()) ids.push_back(claim.object_id_);
    co_await RemoteSlotLedger::restore_pending(claim.state_->ledger, claim.slot_, std::move(*reservation));
}

runtime::Task<void> PendingClaim::release(PendingClaim claim) {
    auto reservation = claim.take_reservation();
    if (!reservation) co_return;
    auto slot = claim.state_->slot(claim.slot_.segment_index, claim.slot_.offset, claim.slot_.size);
    co_await release_range(*claim.state_, std::move(slot), claim.object_id_, std::move(*reservation));
}

runtime::Task<void> PendingClaim::release_range(RemoteDramRpcState state, Slot slot, std::uint64_t object_id,
                                                PendingReservation reservation) {
    // The frame's outcome does not depend on this. A range the arena will not free now (a
    // data-plane write into it is still arriving) goes back as an expired reservation, so the
    // reaper's next pass tries again rather than the range staying allocated for good.
    const SlotKey key{slot.offset, slot.size, slot.segment_id.segment_index};
    // A named list: g++ 12 cannot take a braced list as an argument inside a co_await.
    std::vector<std::uint64_t> ids(1, object_id);
    auto failure = co_await free_reserved_range(state, key, std::move(ids));
    if (failure) co_await RemoteSlotLedger::restore_expired(state.ledger, key, std::move(reservation));
}

}  // namespace kestrum::tier::cache_node
