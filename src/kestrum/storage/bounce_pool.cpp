/*
 * Lends aligned buffers and takes them back for reuse. `acquire` wraps an idle or new buffer in a
 * lease; destroying or overwriting the lease runs `give_back`, which returns the buffer and evicts
 * old ones beyond the limits. Both sides meet in the shared BouncePoolState, whose mutex guards
 * the idle set and its counters, while the copy counter is atomic.
 */
#include "kestrum/storage/bounce_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>

namespace kestrum::storage {

namespace detail {

struct BouncePoolState {
    explicit BouncePoolState(BouncePoolLimits l) : limits(l) {}

    const BouncePoolLimits limits;
    std::mutex mu;
    // Idle buffers, least recently returned first.
    std::deque<std::unique_ptr<AlignedBuffer>> idle;
    // The sum of the sizes in `idle`; change it under `mu` together with each insertion or
    // removal.
    std::size_t idle_bytes = 0;
    std::uint64_t allocations = 0;
    std::uint64_t leases = 0;
    std::atomic<std::uint64_t> copies{0};
};

}  // namespace detail

namespace {

std::size_t round_up_to_unit(std::size_t len) {
    const auto unit = static_cast<std::size_t>(kDirectIoAlign);
    if (len == 0) return unit;
    // With a unit of 4096, a `len` of 5000 gives 9095 / 4096 = 2 units, so 8192.
    return (len + unit - 1) / unit * unit;
}

}  // namespace

BouncePool::BouncePool(BouncePoolLimits limits) : state_(std::make_shared<detail::BouncePoolState>(limits)) {}

BounceBuffer BouncePool::acquire(std::size_t len) const {
    auto& s = *state_;
    {
        std::lock_guard lock(s.mu);
        ++s.leases;
        auto best = s.idle.end();
        for (auto it = s.idle.begin(); it != s.idle.end(); ++it) {
            // Best fit: for 5000 bytes and idle sizes 16384, 8192 and 4096, the 8192 one wins. On
            // equal sizes the strict comparison keeps the least recently returned.
            if ((*it)->size() >= len && (best == s.idle.end() || (*it)->size() < (*best)->size())) best = it;
        }
        if (best != s.idle.end()) {
            auto buf = std::move(*best);
            s.idle.erase(best);
            s.idle_bytes -= buf->size();
            return BounceBuffer(state_, std::move(buf));
        }
        ++s.allocations;
    }
    return BounceBuffer(state_, std::make_unique<AlignedBuffer>(round_up_to_unit(len)));
}

BouncePoolStats BouncePool::stats() const {
    auto& s = *state_;
    std::lock_guard lock(s.mu);
    return BouncePoolStats{s.idle.size(), s.idle_bytes, s.allocations, s.leases,
                           s.copies.load(std::memory_order_relaxed)};
}

BouncePool& bounce_pool() {
    static auto* pool = new BouncePool();
    return *pool;
}

BounceBuffer& BounceBuffer::operator=(BounceBuffer&& o) noexcept {
    if (this != &o) {
        // Without this the old buffer would be freed by the pointer assignment instead of going
        // back to its pool.
        give_back();
        pool_ = std::move(o.pool_);
        buf_ = std::move(o.buf_);
    }
    return *this;
}

BounceBuffer::~BounceBuffer() { give_back(); }

void BounceBuffer::give_back() {
    if (!buf_ || !pool_) return;
    auto& s = *pool_;
    // Buffers pushed out of the idle set are freed after the lock is released.
    std::vector<std::unique_ptr<AlignedBuffer>> evicted;
    {
        std::lock_guard lock(s.mu);
        // A buffer that exceeds the byte limit on its own is kept out, since the loop below would
        // otherwise evict every other one before reaching it. An admitted buffer fits alone, so
        // the loop stops before the set is empty.
        if (buf_->size() <= s.limits.max_idle_bytes && s.limits.max_idle_buffers > 0) {
            s.idle_bytes += buf_->size();
            s.idle.push_back(std::move(buf_));
            while (s.idle.size() > s.limits.max_idle_buffers || s.idle_bytes > s.limits.max_idle_bytes) {
                s.idle_bytes -= s.idle.front()->size();
                evicted.push_back(std::move(s.idle.front()));
                s.idle.pop_front();
            }
        }
    }
    buf_.reset();
    // This may drop the last share of the state, so it has to come after the mutex is unlocked.
    pool_.reset();
}

void BounceBuffer::fill_from(const std::uint8_t* src, std::size_t len) {
    if (len > 0) std::memcpy(data(), src, len);
    pool_->copies.fetch_add(1, std::memory_order_relaxed);
}

void BounceBuffer::copy_out(std::uint8_t* dst, std::size_t len) const {
    if (len > 0) std::memcpy(dst, data(), len);
    pool_->copies.fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::uint8_t> BounceBuffer::copy_to_vector(std::size_t len) const {
    pool_->copies.fetch_add(1, std::memory_order_relaxed);
    return std::vector<std::uint8_t>(data(), data() + len);
}

}  // namespace kestrum::storage
