#pragma once
// CUDA IPC memory handles: export a device allocation so that another process can map it, open
// such a handle here, and close a mapping obtained from open. Errors are kestrum::Error.

#include <array>
#include <cstdint>
#include <span>

namespace kestrum::transport::cuda {

// The 64-byte IPC handle of the allocation that holds `address` (device or managed memory).
std::array<std::uint8_t, 64> cuda_ipc_export_mem_handle(std::uint64_t address);

// Maps another process's exported allocation on `device_id`; returns its device address.
// The handle must be exactly 64 bytes long.
std::uint64_t cuda_ipc_open_mem_handle(std::span<const std::uint8_t> handle, std::int32_t device_id);

// Unmaps an address obtained from cuda_ipc_open_mem_handle; address 0 is a no-op.
void cuda_ipc_close_mem_handle(std::uint64_t address);

}  // namespace kestrum::transport::cuda
