#include "kestrum/transport/cuda/copy.hpp"

#include <cstring>

namespace kestrum::transport::cuda {

// Host-memory stand-in until the CUDA runtime loader lands.
void copy_caller_aware(std::uint64_t dst, std::uint64_t src, std::uint64_t len) {
    if (len == 0) return;
    std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), len);
}

void copy_caller_aware_batch_src_order_any(std::span<const CopyEntry> entries) {
    for (const auto& e : entries) copy_caller_aware(e.dst, e.src, e.len);
}

}  // namespace kestrum::transport::cuda
