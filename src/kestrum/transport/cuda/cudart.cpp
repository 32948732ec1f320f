/*
 * Opens the CUDA runtime and the CUDA driver by library name and turns their exported symbols into
 * typed function pointers. The two loads are independent: each runs once, on the first call of an
 * accessor that needs it, and leaves either its entry points or an error text in a static that the
 * accessors read. A failure is kept just like a success, so a library that appears later is not
 * noticed until the process restarts.
 */
#include "kestrum/transport/cuda/cudart.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "kestrum/transport/dynamic_loader.hpp"

namespace kestrum::transport::cuda {

// The position of a name is its index in the entries array of load_cudart_api, for example 7 for
// cudaMemcpyAsync, so a name added or moved here needs the matching change there.
// cudaStreamSynchronize is left out because its absence must not reject a library.
const std::array<const char*, 19> kCudartSymbols = {
    "cudaHostAlloc",          "cudaFreeHost",          "cudaMemcpy",
    "cudaPointerGetAttributes", "cudaGetDevice",       "cudaGetDeviceCount",
    "cudaDeviceGetPCIBusId",  "cudaMemcpyAsync",       "cudaIpcGetMemHandle",
    "cudaIpcOpenMemHandle",   "cudaIpcCloseMemHandle", "cudaEventCreateWithFlags",
    "cudaEventRecord",        "cudaEventQuery",        "cudaEventSynchronize",
    "cudaEventDestroy",       "cudaStreamCreateWithFlags", "cudaSetDevice",
    "cudaFree",
};

namespace {

// The outcome of loading the runtime: a table, or the error text.
struct CudartLoad {
    // Empty when no candidate gave all the required symbols; only then does error hold text.
    std::optional<CudartApi> table;
    std::string error;
};

// Takes the first candidate that both opens and has every name in kCudartSymbols; one that lacks a
// single name is passed over for the next. The error text is overwritten at each failure, so it
// describes the last candidate tried, not necessarily the most telling one.
CudartLoad load_cudart_api() {
    std::string last_error;
    for (const char* candidate : kCudartCandidates) {
        void* handle = dlopen(candidate, RTLD_LAZY | RTLD_LOCAL);
        if (!handle) {
            last_error = fmt::format("{}: {}", candidate, loader_error());
            continue;
        }
        void* entries[kCudartSymbols.size()] = {};
        bool complete = true;
        for (std::size_t i = 0; i < kCudartSymbols.size(); ++i) {
            // Clears any older loader error, so the text read after a failed lookup belongs to
            // this symbol.
            dlerror();
            entries[i] = dlsym(handle, kCudartSymbols[i]);
            if (!entries[i]) {
                last_error = fmt::format("{}: {}", candidate, loader_error());
                complete = false;
                break;
            }
        }
        if (!complete) {
            // The library is left open: closing a half-initialised vendor library is not
            // worth the risk, and a failed load is never retried anyway.
            continue;
        }
        CudartApi api{};
        take_symbol(api.cudaHostAlloc, entries[0]);
        take_symbol(api.cudaFreeHost, entries[1]);
        take_symbol(api.cudaMemcpy, entries[2]);
        take_symbol(api.cudaPointerGetAttributes, entries[3]);
        take_symbol(api.cudaGetDevice, entries[4]);
        take_symbol(api.cudaGetDeviceCount, entries[5]);
        take_symbol(api.cudaDeviceGetPCIBusId, entries[6]);
        take_symbol(api.cudaMemcpyAsync, entries[7]);
        take_symbol(api.cudaIpcGetMemHandle, entries[8]);
        take_symbol(api.cudaIpcOpenMemHandle, entries[9]);
        take_symbol(api.cudaIpcCloseMemHandle, entries[10]);
        take_symbol(api.cudaEventCreateWithFlags, entries[11]);
        take_symbol(api.cudaEventRecord, entries[12]);
        take_symbol(api.cudaEventQuery, entries[13]);
        take_symbol(api.cudaEventSynchronize, entries[14]);
        take_symbol(api.cudaEventDestroy, entries[15]);
        take_symbol(api.cudaStreamCreateWithFlags, entries[16]);
        take_symbol(api.cudaSetDevice, entries[17]);
        take_symbol(api.cudaFree, entries[18]);
        // A miss here leaves the pointer null and the load still succeeds, so callers must test
        // cudaStreamSynchronize before calling it.
        dlerror();
        if (void* entry = dlsym(handle, "cudaStreamSynchronize")) take_symbol(api.cudaStreamSynchronize, entry);
        // The library handle is never closed, since the pointers in the table are valid only while
        // the library stays loaded.
        return CudartLoad{api, {}};
    }
    return CudartLoad{std::nullopt,
                      fmt::format("failed to load CUDA runtime for pinned host arena (last error: {})",
                                  last_error)};
}

// The outcomes are created once (thread-safe once-initialisation) and never destroyed: threads
// that are never joined may still copy while the process exits, after static destructors.
const CudartLoad& cudart_load() {
    static const CudartLoad* load = new CudartLoad(load_cudart_api());
    return *load;
}

struct DriverLoad {
    CuMemcpyBatchAsyncFn entry = nullptr;
    std::string error;
};

using CuGetProcAddressFn = int (*)(const char* symbol, void** function, int cuda_version,
                                   std::uint64_t flags, int* query_result);

// Only cuGetProcAddress is looked up with dlsym; the batched copy entry is then requested through
// it. A driver without that function, or one that refuses the request, makes the loop go on to the
// next name.
DriverLoad load_cuda_driver_api() {
    std::string last_error;
    for (const char* candidate : kCudaDriverCandidates) {
        void* handle = dlopen(candidate, RTLD_LAZY | RTLD_LOCAL);
        if (!handle) {
            last_error = fmt::format("{}: {}", candidate, loader_error());
            continue;
        }
        dlerror();
        auto get_proc = reinterpret_cast<CuGetProcAddressFn>(dlsym(handle, "cuGetProcAddress"));
        if (!get_proc) {
            last_error = fmt::format("{}: {}", candidate, loader_error());
            continue;
        }
        void* function = nullptr;
        int query_result = 0;
        // Success needs both a zero return and a non-null function; query_result serves only the
        // error text.
        const int rc = get_proc("cuMemcpyBatchAsync", &function, 12080, 0, &query_result);
        if (rc == 0 && function != nullptr) {
            return DriverLoad{reinterpret_cast<CuMemcpyBatchAsyncFn>(function), {}};
        }
        last_error = fmt::format("{}: cuGetProcAddress(cuMemcpyBatchAsync) failed rc={} status={}",
                                 candidate, rc, query_result);
    }
    return DriverLoad{nullptr, last_error};
}

const DriverLoad& driver_load() {
    static const DriverLoad* load = new DriverLoad(load_cuda_driver_api());
    return *load;
}

}  // namespace

// The pointer leads into the static outcome, so it may be kept for the life of the process and
// must not be freed.
const CudartApi* cudart_api() {
    const auto& load = cudart_load();
    return load.table ? &*load.table : nullptr;
}

const std::string& cudart_load_error_text() { return cudart_load().error; }

Error cudart_load_error() { return Error(cudart_load().error); }

const CudartApi& require_cudart_api() {
    const auto* api = cudart_api();
    if (!api) throw cudart_load_error();
    return *api;
}

CuMemcpyBatchAsyncFn cuda_driver_api() { return driver_load().entry; }

const std::string& cuda_driver_load_error_text() { return driver_load().error; }

// No padding is added: 255 gives 0xff and 0 gives 0x0.
std::string hex_address(std::uint64_t address) { return fmt::format("0x{:x}", address); }

}  // namespace kestrum::transport::cuda
