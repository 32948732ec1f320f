#include "kestrum/transport/pinned_pool/pinned_pool.hpp"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::transport::pinned_pool {

namespace {

constexpr std::string_view kTarget = "kestrum::transport::pinned_pool";

// The pool's bookkeeping, behind a blocking mutex held only for bookkeeping: pinned memory is
// allocated and freed outside it.
//
// A failed allocation is remembered: on a host without the CUDA runtime, or with a runtime and
// no usable device, every allocation fails the same way, and asking again on every staged
// transfer would cost a runtime call and a warning each time. Until `retry_after` no allocation
// is tried and callers stage in pageable memory; the warning is written once, and once more
// only when an allocation has worked since.
struct PinnedPool {
    std::mutex mu;
    std::vector<cuda::PinnedHostArena> free;  // a stack: the last returned is reused first
    std::size_t slot_size = 0;
    std::size_t live = 0;  // created and not yet freed (free or handed out)
    std::optional<std::chrono::steady_clock::time_point> retry_after;  // after a failed allocation
    bool warn_on_failure = true;  // no failure warned since the last allocation that worked
    std::shared_ptr<runtime::TimeSource> time_source = runtime::system_time();
};

// How long after a failed allocation the pool answers with no buffer without trying again.
constexpr std::chrono::seconds kAllocationRetryInterval{30};

// Whether a failed allocation holds allocations back now (the caller holds the lock).
bool backing_off_locked(const PinnedPool& p) {
    return p.retry_after && p.time_source->monotonic() < *p.retry_after;
}

PinnedPool& pool() {
    static PinnedPool* p = new PinnedPool();  // lives until the process exits
    return *p;
}

void decrement_live(PinnedPool& p) {
    if (p.live > 0) --p.live;
}

}  // namespace

std::size_t pinned_pool_limit() { return static_cast<std::size_t>(env::shared_fs_pinned_pool_slots().first); }

std::shared_ptr<runtime::AsyncSemaphore> pinned_slot_semaphore(bool write) {
    static const auto read_sem =
        std::make_shared<runtime::AsyncSemaphore>(static_cast<std::size_t>(env::shared_fs_pinned_read_slots()));
    static const auto write_sem =
        std::make_shared<runtime::AsyncSemaphore>(static_cast<std::size_t>(env::shared_fs_pinned_write_slots()));
    return write ? write_sem : read_sem;
}

std::optional<PinnedPoolBuf> acquire_pinned_buf(std::size_t size) {
    if (size == 0) return std::nullopt;
    const std::size_t limit = pinned_pool_limit();
    auto& p = pool();
    std::vector<cuda::PinnedHostArena> outgrown;  // freed after the lock is released
    bool allocate = false;
    std::size_t slot_size = 0;
    {
        std::lock_guard lock(p.mu);
        if (p.slot_size < size) {
            p.slot_size = size;
            outgrown = std::move(p.free);
            p.free.clear();
            p.live = p.live > outgrown.size() ? p.live - outgrown.size() : 0;
        } else if (!p.free.empty()) {
            auto arena = std::move(p.free.back());
            p.free.pop_back();
            return PinnedPoolBuf(std::move(arena));
        }
        if (p.live < limit && !backing_off_locked(p)) {
            ++p.live;
            allocate = true;
        }
        slot_size = p.slot_size;
    }
    outgrown.clear();
    if (!allocate) return std::nullopt;
    // Where pinned memory cannot be had, the failure comes back as a value, not as an exception.
    auto arena = cuda::PinnedHostArena::try_create(slot_size);
    if (arena) {
        std::lock_guard lock(p.mu);
        p.retry_after.reset();
        p.warn_on_failure = true;
        return PinnedPoolBuf(std::move(*arena));
    }
    bool warn = false;
    {
        std::lock_guard lock(p.mu);
        decrement_live(p);
        p.retry_after = p.time_source->monotonic() + kAllocationRetryInterval;
        warn = std::exchange(p.warn_on_failure, false);
    }
    const auto retry_in_secs = std::chrono::duration_cast<std::chrono::seconds>(kAllocationRetryInterval).count();
    if (warn) {
        KESTRUM_LOG_WARN(kTarget, "pinned staging buffer allocation failed; falling back to pageable",
                         log::field("err", arena.error()), log::field("capacity", slot_size),
                         log::field("retry_in_secs", retry_in_secs));
    } else {
        KESTRUM_LOG_DEBUG(kTarget, "pinned staging buffer allocation still failing", log::field("err", arena.error()),
                          log::field("capacity", slot_size), log::field("retry_in_secs", retry_in_secs));
    }
    return std::nullopt;
}

void set_pinned_pool_time_source(std::shared_ptr<runtime::TimeSource> time_source) {
    auto& p = pool();
    std::lock_guard lock(p.mu);
    p.time_source = std::move(time_source);
}

runtime::Task<std::optional<PinnedPoolBuf>> acquire_pinned_buf_for_async(bool write, std::size_t size) {
    auto sem = pinned_slot_semaphore(write);
    runtime::Permit permit = co_await sem->acquire();
    // A free buffer that fits is taken right here. Anything else may create pinned memory (or
    // free outgrown buffers) through the CUDA runtime, which can block for a long time, so
    // acquire_pinned_buf then runs on the blocking pool.
    // After a failed allocation, while no allocation is tried, nothing goes to the blocking pool.
    std::optional<cuda::PinnedHostArena> pooled;
    bool backing_off = false;
    {
        auto& p = pool();
        std::lock_guard lock(p.mu);
        if (size > 0 && p.slot_size >= size && !p.free.empty()) {
            pooled.emplace(std::move(p.free.back()));
            p.free.pop_back();
        } else {
            backing_off = backing_off_locked(p);
        }
    }
    std::optional<PinnedPoolBuf> buf;
    if (pooled) {
        buf = PinnedPoolBuf(std::move(*pooled));
    } else if (size > 0 && !backing_off) {
        auto job = [size] { return acquire_pinned_buf(size); };
        buf = co_await runtime::spawn_blocking(std::move(job));
    }
    if (buf) buf->permit_ = std::move(permit);
    co_return buf;  // without a buffer the permit is released here
}

std::optional<PinnedPoolBuf> acquire_pinned_buf_holding(runtime::Permit permit, std::size_t size) {
    auto buf = acquire_pinned_buf(size);
    if (buf) buf->permit_ = std::move(permit);
    return buf;
}

std::size_t prewarm_pinned_pool(std::size_t size) {
    if (size == 0) return 0;
    const std::size_t limit = pinned_pool_limit();
    std::vector<PinnedPoolBuf> held;
    while (held.size() < limit) {
        auto buf = acquire_pinned_buf(size);
        if (!buf) break;
        held.push_back(std::move(*buf));
    }
    const std::size_t count = held.size();
    held.clear();  // back to the free list
    return count;
}

PinnedPoolStats pinned_pool_stats() {
    auto& p = pool();
    std::lock_guard lock(p.mu);
    return PinnedPoolStats{p.free.size(), p.slot_size, p.live};
}

// ---- PinnedPoolBuf ----

PinnedPoolBuf& PinnedPoolBuf::operator=(PinnedPoolBuf&& o) noexcept {
    if (this != &o) {
        give_back();
        arena_ = std::move(o.arena_);
        o.arena_.reset();
        permit_ = std::move(o.permit_);
        len_ = o.len_;
    }
    return *this;
}

PinnedPoolBuf::~PinnedPoolBuf() { give_back(); }

void PinnedPoolBuf::give_back() {
    if (arena_) {
        auto arena = std::move(*arena_);
        arena_.reset();
        std::optional<cuda::PinnedHostArena> to_free;
        {
            auto& p = pool();
            std::lock_guard lock(p.mu);
            if (arena.len() == p.slot_size) {
                p.free.push_back(std::move(arena));
            } else {
                // The slot size grew since this buffer was made: free it instead of pooling.
                decrement_live(p);
                to_free.emplace(std::move(arena));
            }
        }
        to_free.reset();
    }
    // The permit goes only once the buffer is back in the pool.
    permit_.release();
}

std::uint8_t* PinnedPoolBuf::data() const { return arena_ ? arena_->base() : nullptr; }

std::size_t PinnedPoolBuf::capacity() const { return arena_ ? arena_->len() : 0; }

void PinnedPoolBuf::set_len(std::size_t len) {
    if (len > capacity()) throw make_error("pinned buffer length {} exceeds its capacity {}", len, capacity());
    len_ = len;
}

}  // namespace kestrum::transport::pinned_pool
