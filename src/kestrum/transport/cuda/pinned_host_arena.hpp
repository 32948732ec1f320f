#pragma once
// PinnedHostArena: one contiguous block of page-locked host memory from the CUDA runtime. It
// backs the local object arena when the transport prefers pinned memory and every buffer of
// the pinned staging pool. It owns the block (move-only) and frees it when destroyed.
//
// With KESTRUM_NUMA_AWARE_PINNED_ALLOC on, the block is placed on the NUMA node of the GPU's
// PCI device (read from sysfs) by binding the allocating thread's memory policy to that node
// for the allocation only. Every NUMA problem is a warning and a fall-back to a plain
// allocation, never an error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kestrum/error/error.hpp"

namespace kestrum::transport::cuda {

class PinnedHostArena {
public:
    // Allocates `size` bytes of pinned host memory (on the GPU-local NUMA node when enabled
    // and possible). Throws kestrum::Error when the CUDA runtime is missing ("failed to load
    // CUDA runtime ...") or the allocation fails.
    static PinnedHostArena create(std::size_t size);
    // The same with the error as a value. Where the runtime is missing or refuses a plain
    // allocation (no device) nothing is thrown, so a caller that asks on every write of a
    // machine without pinned memory pays no unwinding for the answer.
    static Result<PinnedHostArena> try_create(std::size_t size);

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
    friend Result<PinnedHostArena> try_allocate_plain_pinned(std::size_t size);
    PinnedHostArena(std::uint8_t* base, std::size_t len) : base_(base), len_(len) {}
    std::uint8_t* base_ = nullptr;
    std::size_t len_ = 0;
};

// cudaHostAlloc(size, flags 0) without any NUMA placement; throws on failure.
PinnedHostArena allocate_plain_pinned(std::size_t size);
// The same with the error as a value.
Result<PinnedHostArena> try_allocate_plain_pinned(std::size_t size);

// The steps of the NUMA placement, each logging its own warnings.

// The PCI bus id of a device, in lower case; none (after a warning) when unavailable.
std::optional<std::string> cuda_device_pci_bus_id(std::int32_t device);
// The NUMA node sysfs gives the PCI device; none (after a warning) on a read or parse error.
std::optional<std::int32_t> pci_device_numa_node(const std::string& pci_bus_id);
// The NUMA node of a device's PCI device; none (after a warning) when unknown or negative.
std::optional<std::pair<std::string, std::int32_t>> gpu_local_numa_node(std::int32_t device);

struct NumaNodeMemoryInfo {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
};
// MemTotal and MemFree of a NUMA node from sysfs; none when unreadable or incomplete.
std::optional<NumaNodeMemoryInfo> numa_node_memory_info(std::int32_t node);

// Where the sysfs files are read ("/sys" unless a test points it elsewhere).
void set_sysfs_root(std::string root);
std::string sysfs_root();

}  // namespace kestrum::transport::cuda
