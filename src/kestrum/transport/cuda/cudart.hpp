#pragma once
// Run-time access to the CUDA runtime and to the CUDA driver's batched-copy entry. Nothing
// here links against CUDA: both libraries are opened by name with dlopen on first use, the
// outcome (the entry points, or the load error) is kept for the life of the process and never
// retried, and a missing library is not an error by itself: callers fall back to host memory.
//
// The C entry points are declared here in our own words, with only what the system passes to
// them. Status codes are plain ints (0 = success); streams and events are opaque handles.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/error/error.hpp"

namespace kestrum::transport::cuda {

// Log target of every event of the CUDA layer.
inline constexpr std::string_view kCudaLogTarget = "kestrum::transport::cuda";

using CudaStream = void*;  // runtime stream handle; null = the default stream
using CudaEvent = void*;   // runtime event handle

// The kind value every copy passes: the runtime infers the direction from the addresses.
inline constexpr int kCudaMemcpyDefault = 4;

// The runtime's pointer-attribute record. Only the first two 32-bit fields (memory type and
// device ordinal) are read; the rest is room for whatever else the runtime writes there, so
// the record is zero-filled and generously sized before each query.
struct CudaPointerAttributes {
    std::int32_t memory_type = 0;
    std::int32_t device = 0;
    std::uint64_t reserved[14] = {};
};

// An IPC memory handle: an opaque block of exactly 64 bytes, passed by value.
struct CudaIpcMemHandle {
    unsigned char bytes[64] = {};
};
static_assert(sizeof(CudaIpcMemHandle) == 64);

// The runtime entry points, in the order they are looked up. The first 19 must resolve.
struct CudartApi {
    int (*cudaHostAlloc)(void** ptr, std::size_t size, unsigned int flags);
    int (*cudaFreeHost)(void* ptr);
    int (*cudaMemcpy)(void* dst, const void* src, std::size_t count, int kind);
    int (*cudaPointerGetAttributes)(CudaPointerAttributes* attributes, const void* ptr);
    int (*cudaGetDevice)(int* device);
    int (*cudaGetDeviceCount)(int* count);
    int (*cudaDeviceGetPCIBusId)(char* bus_id, int len, int device);
    int (*cudaMemcpyAsync)(void* dst, const void* src, std::size_t count, int kind, CudaStream stream);
    int (*cudaIpcGetMemHandle)(CudaIpcMemHandle* handle, void* ptr);
    int (*cudaIpcOpenMemHandle)(void** ptr, CudaIpcMemHandle handle, unsigned int flags);
    int (*cudaIpcCloseMemHandle)(void* ptr);
    int (*cudaEventCreateWithFlags)(CudaEvent* event, unsigned int flags);
    int (*cudaEventRecord)(CudaEvent event, CudaStream stream);
    int (*cudaEventQuery)(CudaEvent event);
    int (*cudaEventSynchronize)(CudaEvent event);
    int (*cudaEventDestroy)(CudaEvent event);
    int (*cudaStreamCreateWithFlags)(CudaStream* stream, unsigned int flags);
    int (*cudaSetDevice)(int device);
    int (*cudaFree)(void* ptr);
    // Optional (null when the runtime lacks it): waits for everything queued on a stream.
    // Used to fence copies already queued when a later step of a batch fails.
    int (*cudaStreamSynchronize)(CudaStream stream) = nullptr;
};

// The symbol names, in table order.
extern const std::array<const char*, 19> kCudartSymbols;

// The runtime library candidates, tried in this order by bare name (the dynamic loader's
// search path applies, so LD_LIBRARY_PATH can point at another build of the runtime).
inline constexpr std::array<const char*, 3> kCudartCandidates = {"libcudart.so", "libcudart.so.13",
                                                                 "libcudart.so.12"};
// The driver library candidates, tried in this order.
inline constexpr std::array<const char*, 2> kCudaDriverCandidates = {"libcuda.so.1", "libcuda.so"};

// The runtime table, loaded on first call; nullptr when no candidate loaded. Never retried.
const CudartApi* cudart_api();
// The stored load error text ("failed to load CUDA runtime for pinned host arena (last
// error: ...)"); empty when the runtime loaded.
const std::string& cudart_load_error_text();
// The stored load error as an Error value (a fresh value each call).
Error cudart_load_error();
// The table, or throws the stored load error.
const CudartApi& require_cudart_api();

// --- The driver's batched copy -------------------------------------------------------------

// One copy-attribute record of the batched copy: where sources may be read from and in which
// order. The system sets only the source access order; every other field stays zero.
struct CudaMemcpyAttributes {
    std::int32_t src_access_order = 0;  // 3: the sources may be read in any order
    std::int32_t src_location_type = 0;
    std::int32_t src_location_id = 0;
    std::int32_t dst_location_type = 0;
    std::int32_t dst_location_id = 0;
    std::uint32_t flags = 0;
};
inline constexpr std::int32_t kCudaMemcpySrcAccessOrderAny = 3;

using CuMemcpyBatchAsyncFn = int (*)(std::uint64_t* dsts, std::uint64_t* srcs, std::size_t* sizes,
                                     std::size_t count, CudaMemcpyAttributes* attributes,
                                     std::size_t* attribute_indices, std::size_t attribute_count,
                                     std::size_t* failure_index, CudaStream stream);

// The driver's cuMemcpyBatchAsync entry, loaded on first call through cuGetProcAddress;
// nullptr when unavailable (see cuda_driver_load_error_text). Never retried.
CuMemcpyBatchAsyncFn cuda_driver_api();
// Why the driver entry is unavailable; empty when it loaded.
const std::string& cuda_driver_load_error_text();

// "0x" followed by the address in lower-case hexadecimal, as messages show addresses.
std::string hex_address(std::uint64_t address);

}  // namespace kestrum::transport::cuda
