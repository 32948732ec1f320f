/*
 * Moves CUDA allocations between processes through 64-byte handles: one process exports an
 * address, another opens the handle to get its own mapping, and later closes that mapping. Export
 * and open first require the runtime and then switch the calling thread to the right device, a
 * switch that outlasts the call. Failures are thrown with the runtime's status.
 */
#include "kestrum/transport/cuda/ipc.hpp"

#include <algorithm>
#include <cstring>

#include "kestrum/error/error.hpp"
#include "kestrum/transport/cuda/cudart.hpp"
#include "kestrum/transport/cuda/device.hpp"

namespace kestrum::transport::cuda {

std::array<std::uint8_t, 64> cuda_ipc_export_mem_handle(std::uint64_t address) {
    if (address == 0) throw Error("cuda IPC export pointer is null");
    const CudartApi& api = require_cudart_api();
    // An address that cannot be classified is not refused here; it goes on to the runtime, whose
    // status then decides.
    if (auto kind = classify_pointer(address)) {
        if (!is_device_memory(kind->first)) {
            throw make_error("cuda IPC export pointer {} is not device memory: {}", hex_address(address),
                             memory_type_name(kind->first));
        }
        // A negative ordinal is raised to 0, so -1 selects device 0.
        ensure_cuda_context(std::max(kind->second, 0));
    }
    CudaIpcMemHandle handle{};
    const int status = api.cudaIpcGetMemHandle(&handle, reinterpret_cast<void*>(address));
    if (status != 0) {
        throw make_error("cudaIpcGetMemHandle(ptr={}) failed with status {}", hex_address(address), status);
    }
    std::array<std::uint8_t, 64> out{};
    std::memcpy(out.data(), handle.bytes, out.size());
    return out;
}

std::uint64_t cuda_ipc_open_mem_handle(std::span<const std::uint8_t> handle, std::int32_t device_id) {
    if (handle.size() != 64) throw make_error("cuda IPC handle must be exactly 64 bytes, got {}", handle.size());
    const CudartApi& api = require_cudart_api();
    ensure_cuda_context(device_id);
    CudaIpcMemHandle h{};
    std::memcpy(h.bytes, handle.data(), sizeof(h.bytes));
    void* address = nullptr;
    const int status = api.cudaIpcOpenMemHandle(&address, h, 1);  // 1: enable peer access lazily
    if (status != 0) throw make_error("cudaIpcOpenMemHandle(device={}) failed with status {}", device_id, status);
    // A null mapping must not be returned as address 0, because the close function takes 0 to mean
    // nothing to unmap.
    if (!address) throw Error("cudaIpcOpenMemHandle returned null");
    return reinterpret_cast<std::uint64_t>(address);
}

void cuda_ipc_close_mem_handle(std::uint64_t address) {
    if (address == 0) return;
    const CudartApi& api = require_cudart_api();
    const int status = api.cudaIpcCloseMemHandle(reinterpret_cast<void*>(address));
    if (status != 0) {
        throw make_error("cudaIpcCloseMemHandle(ptr={}) failed with status {}", hex_address(address), status);
    }
}

}  // namespace kestrum::transport::cuda
