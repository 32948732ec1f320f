#pragma once
// Plain values shared by the transports and the local store: owned byte buffers and memory
// regions named by address and length.

#include <cstdint>
#include <vector>

namespace kestrum::transport {

// An owned byte buffer (object payloads, wire buffers).
using Bytes = std::vector<std::uint8_t>;

// A memory region in this process: `len` bytes at address `ptr`. Caller regions may lie in
// host or GPU memory; the caller-aware copies find out which.
struct MemRegion {
    std::uint64_t ptr = 0;
    std::uint64_t len = 0;

    friend bool operator==(const MemRegion&, const MemRegion&) = default;
};

}  // namespace kestrum::transport
