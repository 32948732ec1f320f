#pragma once
// What NIXL needs to know about a piece of memory: its segment type (host DRAM or GPU VRAM;
// NIXL's other types only ever appear in error texts) and device ordinal, and whether one
// registered region covers another range.

#include <cstdint>
#include <string_view>

namespace kestrum::transport::nixl {

// NIXL's memory segment types, numbered as NIXL numbers them.
enum class MemType : std::uint8_t { Dram = 0, Vram = 1, Block = 2, Object = 3, File = 4, Unknown = 5 };

// "DRAM", "VRAM", "Block", "Object", "File" or "Unknown".
std::string_view mem_type_name(MemType type);
// The type of a raw value; values beyond the known ones read as Unknown.
MemType mem_type_from(std::uint64_t value);

// A segment type with its device ordinal (0 for host memory).
struct MemClass {
    MemType type = MemType::Dram;
    std::uint64_t device_id = 0;

    friend bool operator==(const MemClass&, const MemClass&) = default;
};

// Asks the CUDA runtime what `ptr` is: device or managed memory is VRAM on its device (0 when
// the device is reported negative); anything else, a null address, and every case without an
// answer from the runtime is DRAM on device 0.
MemClass classify_memory(std::uint64_t ptr);
// The same, and for VRAM makes the device's CUDA context current on the calling thread (a
// transfer or registration from this thread needs it; its outcome does not matter here).
MemClass classify_memory_with_context(std::uint64_t ptr);

// Whether region (p, l) covers range (q, m): p <= q, l >= m and p + l >= q + m, both sums
// saturating at the largest u64.
bool covers(std::uint64_t p, std::uint64_t l, std::uint64_t q, std::uint64_t m);

}  // namespace kestrum::transport::nixl
