/*
 * Decides whether a copy stays on the calling thread, from a process-wide size bound and the
 * presence of a CUDA device.
 */
#include "kestrum/transport/caller_copy.hpp"

#include <atomic>

#include "kestrum/transport/cuda/cudart.hpp"
#include "kestrum/transport/cuda/device.hpp"

namespace kestrum::transport {

bool device_copies_possible() { return cuda::cudart_api() != nullptr && cuda::cuda_has_any_device(); }

namespace {
std::atomic<std::uint64_t> g_inline_max{kInlineCopyMaxBytes};
}  // namespace

bool copy_runs_inline(std::uint64_t bytes) {
    // The bound is inclusive; testing it first spares larger copies the device check.
    return bytes <= g_inline_max.load(std::memory_order_relaxed) && !device_copies_possible();
}

std::uint64_t set_inline_copy_max_bytes(std::uint64_t bytes) { return g_inline_max.exchange(bytes); }

}  // namespace kestrum::transport
