#pragma once
// The CUDA device that the system's own threads use, and the per-thread device binding.
//
// The process keeps one recorded device (set by the embedder, or captured at start-up from
// the calling thread); when none is recorded, the KESTRUM_CUDA_DEVICE environment variable
// names it. Every place that needs "the system's device" uses that precedence. Each thread
// remembers which device it was last made current on, so binding is free when nothing changed.
// Without a CUDA runtime every function here does nothing (or answers none) and never fails.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace kestrum::transport::cuda {

// Memory kinds reported by the runtime's pointer query, numbered as the runtime numbers them.
enum class CudaMemoryType : std::int32_t { Unregistered = 0, Host = 1, Device = 2, Managed = 3 };

// The variant name ("Unregistered", "Host", "Device", "Managed").
std::string_view memory_type_name(CudaMemoryType type);

// True for Device and Managed: memory that a plain host copy must not touch.
inline bool is_device_memory(CudaMemoryType type) {
    return type == CudaMemoryType::Device || type == CudaMemoryType::Managed;
}

// Whether the process has at least one CUDA device. Computed once: no runtime, a failing
// device-count query or a count of 0 all read as "no device".
bool cuda_has_any_device();

// The KESTRUM_CUDA_DEVICE setting, read and validated once per process.
std::optional<std::int32_t> env_cuda_device();

// The device for the system's own threads: the recorded device, else the setting, else none.
std::optional<std::int32_t> kestrum_cuda_device();

// Records the device for the system's own threads (a negative id is refused with a warning).
void set_kestrum_cuda_device(std::int32_t device_id);

// At start-up: the recorded device, else the setting, else the calling thread's current
// device (which is then recorded). None without a runtime or when the query fails.
std::optional<std::int32_t> capture_kestrum_cuda_device();

// Makes the calling thread current on the system's device, unless it already is.
void bind_thread_cuda_device();

// The device this thread was last made current on by this module; -1 when unknown.
std::int32_t thread_bound_cuda_device();

// The calling thread's current device through cudaGetDevice; none (with a warning) on failure.
std::optional<std::int32_t> current_cuda_device();

// Makes the calling thread current on `device_id` and forces the device's primary context to
// exist. Warns once per device when that device is not the system's own. The thread's bound
// device record follows the switch, so a later bind_thread_cuda_device moves it back.
void ensure_cuda_context(std::int32_t device_id);

// The memory type and device ordinal of an address; none without a runtime, on a failed
// query or for an unknown memory type.
std::optional<std::pair<CudaMemoryType, std::int32_t>> classify_pointer(std::uint64_t address);

}  // namespace kestrum::transport::cuda
