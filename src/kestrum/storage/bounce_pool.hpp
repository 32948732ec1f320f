#pragma once
// BouncePool: reusable 4096-aligned buffers for direct I/O on behalf of callers whose memory is
// not aligned (an unaligned destination of a read, an unaligned payload of a write) and for
// staging bytes in pageable memory before a write. Fresh memory is slow to touch the first
// time, so a buffer goes back to the pool when its lease ends and the next call of a similar
// size reuses its pages instead of allocating and faulting in new ones.
//
// The pool owns its idle buffers; a lease (BounceBuffer) owns its buffer and a share of the
// pool's state, so it may outlive the pool object. The idle set is bounded in count and bytes
// (the least recently returned buffers go first); buffers lent out are not counted against it,
// so acquiring never waits. A plain mutex guards the bookkeeping only: memory is allocated,
// freed and copied outside it, and it is never held across a wait.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kestrum/storage/fs.hpp"

namespace kestrum::storage {

namespace detail {
struct BouncePoolState;
}

struct BouncePoolLimits {
    // Idle buffers kept for reuse, at most this many and this many bytes. A batched read holds
    // one per file until its bytes are copied out, so the count covers a batch of 32 files with
    // room for the reads and writes around it.
    std::size_t max_idle_buffers = 64;
    std::size_t max_idle_bytes = std::size_t{256} << 20;
};

// Counters of a pool since it was made.
struct BouncePoolStats {
    std::size_t idle_buffers = 0;
    std::size_t idle_bytes = 0;
    std::uint64_t allocations = 0;  // buffers allocated (each lease not served from the idle set)
    std::uint64_t leases = 0;       // buffers handed out
    std::uint64_t copies = 0;       // payload copies into or out of a lent buffer
};

// One lent buffer: at least the asked-for length, 4096-aligned in address and capacity. Goes
// back to its pool when destroyed. Move-only.
class BounceBuffer {
public:
    BounceBuffer(BounceBuffer&&) noexcept = default;
    BounceBuffer& operator=(BounceBuffer&& o) noexcept;
    BounceBuffer(const BounceBuffer&) = delete;
    BounceBuffer& operator=(const BounceBuffer&) = delete;
    ~BounceBuffer();

    std::uint8_t* data() const { return buf_ ? buf_->data() : nullptr; }
    std::size_t capacity() const { return buf_ ? buf_->size() : 0; }

    // The counted payload copies: `len` bytes from `src` to the start of the buffer, and from
    // the start of the buffer to `dst`. `len` must not exceed the capacity.
    void fill_from(const std::uint8_t* src, std::size_t len);
    void copy_out(std::uint8_t* dst, std::size_t len) const;
    std::vector<std::uint8_t> copy_to_vector(std::size_t len) const;

private:
    friend class BouncePool;
    BounceBuffer(std::shared_ptr<detail::BouncePoolState> pool, std::unique_ptr<AlignedBuffer> buf)
        : pool_(std::move(pool)), buf_(std::move(buf)) {}
    void give_back();

    std::shared_ptr<detail::BouncePoolState> pool_;
    std::unique_ptr<AlignedBuffer> buf_;
};

class BouncePool {
public:
    explicit BouncePool(BouncePoolLimits limits = {});
    BouncePool(const BouncePool&) = delete;
    BouncePool& operator=(const BouncePool&) = delete;

    // The smallest idle buffer that holds `len` bytes, or a new one of `len` rounded up to
    // 4096 (at least 4096). Throws "posix_memalign failed with errno {}" when memory runs out.
    BounceBuffer acquire(std::size_t len) const;
    BouncePoolStats stats() const;

private:
    std::shared_ptr<detail::BouncePoolState> state_;
};

// The process-wide pool used by shared-filesystem reads and writes (never destroyed: leases
// may still be alive in blocking jobs while statics are torn down).
BouncePool& bounce_pool();

}  // namespace kestrum::storage
