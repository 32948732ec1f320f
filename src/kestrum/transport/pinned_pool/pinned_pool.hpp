#pragma once
// The process-wide pool of pinned staging buffers used by shared-filesystem reads and writes.
// All buffers have one size (the slot size, which only grows); at most
// pinned_pool_limit() of them exist at once. When pinned memory cannot be had (no CUDA
// runtime, allocation failure, the limit reached) the pool answers with no buffer and the
// caller stages in pageable memory instead. A failed allocation is warned about once (and once
// more only after an allocation has worked since), and for a while after it no allocation is
// tried at all: callers stage in pageable memory without asking the runtime. Two process-wide counting semaphores, one for
// read slots and one for write slots, let asynchronous callers wait for a slot.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kestrum/runtime/clock.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/transport/cuda/pinned_host_arena.hpp"

namespace kestrum::transport::pinned_pool {

// One pooled pinned buffer; returns to the pool (or is freed) when destroyed, then releases
// its slot permit, if it carries one. Move-only.
class PinnedPoolBuf {
public:
    PinnedPoolBuf(PinnedPoolBuf&& o) noexcept
        : arena_(std::move(o.arena_)), permit_(std::move(o.permit_)), len_(o.len_) {
        o.arena_.reset();
    }
    PinnedPoolBuf& operator=(PinnedPoolBuf&& o) noexcept;
    PinnedPoolBuf(const PinnedPoolBuf&) = delete;
    PinnedPoolBuf& operator=(const PinnedPoolBuf&) = delete;
    ~PinnedPoolBuf();

    // The whole block, for writing.
    std::uint8_t* data() const;
    std::size_t capacity() const;
    // Valid bytes; 0 when handed out.
    std::size_t len() const { return len_; }
    // Sets the valid length; throws kestrum::Error when it exceeds the capacity.
    void set_len(std::size_t len);
    // The first len() bytes.
    std::span<const std::uint8_t> bytes() const { return {data(), len_}; }
    bool has_permit() const { return permit_.valid(); }

private:
    friend std::optional<PinnedPoolBuf> acquire_pinned_buf(std::size_t size);
    friend runtime::Task<std::optional<PinnedPoolBuf>> acquire_pinned_buf_for_async(bool write, std::size_t size);
    friend std::optional<PinnedPoolBuf> acquire_pinned_buf_holding(runtime::Permit permit, std::size_t size);
    explicit PinnedPoolBuf(cuda::PinnedHostArena arena) : arena_(std::move(arena)) {}
    void give_back();

    std::optional<cuda::PinnedHostArena> arena_;
    runtime::Permit permit_;
    std::size_t len_ = 0;
};

// Takes a free buffer or creates one of at least `size` bytes; never waits. None for size 0,
// at the limit, when the pinned allocation fails, or for 30 s after a failed one (no allocation
// is tried meanwhile).
std::optional<PinnedPoolBuf> acquire_pinned_buf(std::size_t size);

// Waits for a permit of the read or write slot semaphore, then acquire_pinned_buf; the permit
// travels with the buffer (released at once when no buffer came). Honours cancellation.
runtime::Task<std::optional<PinnedPoolBuf>> acquire_pinned_buf_for_async(bool write, std::size_t size);

// acquire_pinned_buf for a caller that already waited for a slot permit on its own and is on
// a blocking thread: the permit travels with the buffer (released at once when no buffer came).
std::optional<PinnedPoolBuf> acquire_pinned_buf_holding(runtime::Permit permit, std::size_t size);

// The WRITE (write = true) or READ slot semaphore, created on first use.
std::shared_ptr<runtime::AsyncSemaphore> pinned_slot_semaphore(bool write);

// Fills the pool up to its limit with buffers of `size` bytes; returns how many it held.
std::size_t prewarm_pinned_pool(std::size_t size);

// How many buffers may exist at once: the read share plus the write share.
std::size_t pinned_pool_limit();

// A snapshot of the pool's bookkeeping.
struct PinnedPoolStats {
    std::size_t free_buffers = 0;
    std::size_t slot_size = 0;
    std::size_t live = 0;
};
PinnedPoolStats pinned_pool_stats();

// Test seam: the clock that times the wait after a failed allocation (default: the system clock).
void set_pinned_pool_time_source(std::shared_ptr<runtime::TimeSource> time_source);

}  // namespace kestrum::transport::pinned_pool
