#pragma once
// PinnedHostArena: one contiguous block of page-locked host memory from the CUDA runtime. It
// backs the local object arena when the transport prefers pinned memory and every buffer of
// the pinned staging pool. It owns the block (move-only) and frees it when destroyed.

#include <cstddef>
#include <cstdint>

namespace kestrum::transport::cuda {

class PinnedHostArena {
public:
    // Allocates `size` bytes of pinned host memory. Throws kestrum::Error when the CUDA
    // runtime is missing or the allocation fails.
    static PinnedHostArena create(std::size_t size);

    PinnedHostArena(PinnedHostArena&& o) noexcept : base_(o.base_), len_(o.len_) {
        o.base_ = nullptr;
        o.len_ = 0;
    }
    PinnedHostArena& operator=(PinnedHostArena&& o) noexcept;
    PinnedHostArena(const PinnedHostArena&) = delete;
    PinnedHostArena& operator=(const PinnedHostArena&) = delete;
    ~PinnedHostArena();

    std::uint8_t* base() const { return base_; }
    std::size_t len() const { return len_; }

private:
    PinnedHostArena(std::uint8_t* base, std::size_t len) : base_(base), len_(len) {}
    std::uint8_t* base_ = nullptr;
    std::size_t len_ = 0;
};

}  // namespace kestrum::transport::cuda
