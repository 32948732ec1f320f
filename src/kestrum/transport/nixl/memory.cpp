/*
 * Sorts addresses into host or GPU memory by asking the CUDA runtime, and compares address ranges
 * without letting their sums wrap.
 */
#include "kestrum/transport/nixl/memory.hpp"

#include <limits>

#include "kestrum/transport/cuda/device.hpp"

namespace kestrum::transport::nixl {

namespace {
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Tested by subtraction, which cannot wrap: for a two below the maximum, b = 2 gives the
    // maximum exactly and b = 3 is clamped to it.
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
}  // namespace

std::string_view mem_type_name(MemType type) {
    switch (type) {
        case MemType::Dram: return "DRAM";
        case MemType::Vram: return "VRAM";
        case MemType::Block: return "Block";
        case MemType::Object: return "Object";
        case MemType::File: return "File";
        case MemType::Unknown: break;
    }
    return "Unknown";
}

MemType mem_type_from(std::uint64_t value) {
    // Compared at full width before the cast to one byte; otherwise 256 would narrow to 0 and read
    // as Dram.
    return value <= static_cast<std::uint64_t>(MemType::Unknown) ? static_cast<MemType>(value) : MemType::Unknown;
}

MemClass classify_memory(std::uint64_t ptr) {
    if (ptr == 0) return {};
    auto answer = cuda::classify_pointer(ptr);
    if (!answer || !cuda::is_device_memory(answer->first)) return {};
    const std::int32_t device = answer->second;
    return MemClass{MemType::Vram, device < 0 ? 0 : static_cast<std::uint64_t>(device)};
}

MemClass classify_memory_with_context(std::uint64_t ptr) {
    const MemClass c = classify_memory(ptr);
    if (c.type == MemType::Vram) cuda::ensure_cuda_context(static_cast<std::int32_t>(c.device_id));
    return c;
}

bool covers(std::uint64_t p, std::uint64_t l, std::uint64_t q, std::uint64_t m) {
    // Region (100, 50) covers (120, 30), as both end at 150, but not (121, 30), which ends at 151.
    return p <= q && l >= m && saturating_add(p, l) >= saturating_add(q, m);
}

}  // namespace kestrum::transport::nixl
