#pragma once
// RemoteDramBackend: the tier backend of one cache-node peer. This header holds what the rest
// of the tier layer relies on — the peer's id, its advertised capacity and free bytes, and the
// bytes this client holds on it — which is what the registry orders peers by and what the
// reclaimer names as the holder of a demoted object. The control-RPC operations (reserve,
// writes, reads, free) are left to the concrete backend; until then the class is abstract.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "kestrum/tier/backend.hpp"

namespace kestrum::tier {

class RemoteDramBackend : public TierBackend {
public:
    const std::string& peer_id() const { return peer_id_; }
    std::uint64_t capacity() const { return capacity_; }
    // The peer's advertised free bytes, never above the capacity.
    std::uint64_t advertised_free() const { return advertised_free_.load(std::memory_order_relaxed); }
    // Bytes this client has reserved on the peer and not yet freed.
    std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
    // advertised free := min(capacity, bytes).
    void refresh_advertised_free(std::uint64_t bytes) {
        advertised_free_.store(std::min(capacity_, bytes), std::memory_order_relaxed);
    }
    // Advertised free minus used, floored at 0.
    std::uint64_t free_bytes() const {
        auto a = advertised_free();
        auto u = used();
        return a > u ? a - u : 0;
    }

    TierClass tier_class() const override { return TierClass::RemoteDram; }
    TierCapabilities capabilities() const override { return {1, 0, 0, 1}; }
    std::uint64_t capacity_total() const override { return capacity_; }
    runtime::Task<std::uint64_t> capacity_used() override { co_return used(); }

protected:
    RemoteDramBackend(std::string peer_id, std::uint64_t capacity, std::uint64_t advertised_free)
        : peer_id_(std::move(peer_id)), capacity_(capacity), advertised_free_(std::min(capacity, advertised_free)) {}

    std::string peer_id_;
    std::uint64_t capacity_;
    std::atomic<std::uint64_t> advertised_free_;
    std::atomic<std::uint64_t> used_{0};
};

}  // namespace kestrum::tier
