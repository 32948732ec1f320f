#pragma once
// BufferPool: large answer buffers kept for reuse across calls. A batch get reads every object
// into a buffer of its own and sends it from there; allocating those afresh per call faults
// every page in again (first touch is slow on these machines, and malloc's per-thread heaps do
// not share freed memory with the next call's thread). The pool hands out a kept buffer that
// is large enough, and takes a buffer back when the last holder of it drops it, up to a bound
// on the bytes it keeps.
//
// Thread-safe: buffers are taken on runtime threads and handed back on whichever thread drops
// the last hold (a gRPC thread once the answer is sent). The lock guards the free list only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace kestrum::daemon {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
public:
    // Buffers below this size come from malloc as they are (it reuses small blocks well).
    static constexpr std::size_t kMinPooled = std::size_t{64} << 10;

    // A pool that keeps at most `max_kept_bytes` bytes of free buffers.
    static std::shared_ptr<BufferPool> create(std::size_t max_kept_bytes);

    // A buffer of at least `size` bytes, not zeroed (null for 0 bytes). A kept buffer is
    // reused when one holds at least `size` and at most twice as many bytes. Throws
    // std::bad_alloc when memory runs out (std::bad_array_new_length beyond any object size).
    std::shared_ptr<std::uint8_t[]> take(std::size_t size);

    // Bytes held in free buffers now.
    std::size_t kept_bytes() const;

    // Frees every buffer kept (buffers in use come back as before).
    void drop_kept();

    explicit BufferPool(std::size_t max_kept_bytes) : max_kept_(max_kept_bytes) {}

private:
    void give_back(std::uint8_t* data, std::size_t capacity);

    const std::size_t max_kept_;
    mutable std::mutex mu_;
    std::multimap<std::size_t, std::unique_ptr<std::uint8_t[]>> free_;  // by capacity
    std::size_t kept_ = 0;
};

}  // namespace kestrum::daemon
