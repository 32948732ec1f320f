#pragma once
// Caller-aware copies: move bytes between addresses that may lie in host memory or in GPU
// memory, without knowing in advance which. Every copy into or out of a caller's region goes
// through here; a plain memcpy to a device address would crash the process.

#include <cstdint>
#include <span>

namespace kestrum::transport::cuda {

// One copy: `len` bytes from `src` to `dst` (plain addresses in this process).
struct CopyEntry {
    std::uint64_t dst = 0;
    std::uint64_t src = 0;
    std::uint64_t len = 0;
};

// Synchronous single copy. Throws kestrum::Error on failure.
void copy_caller_aware(std::uint64_t dst, std::uint64_t src, std::uint64_t len);

// Synchronous batch whose entries may come in any source order. Throws kestrum::Error.
void copy_caller_aware_batch_src_order_any(std::span<const CopyEntry> entries);

}  // namespace kestrum::transport::cuda
