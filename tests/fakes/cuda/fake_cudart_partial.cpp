// A broken CUDA runtime stand-in: a loadable library that offers the first runtime entry points
// but not cudaFree, so the loader must reject it and report the missing symbol.

#include <cstddef>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT int cudaHostAlloc(void**, std::size_t, unsigned) { return 1; }
FAKE_EXPORT int cudaFreeHost(void*) { return 1; }
FAKE_EXPORT int cudaMemcpy(void*, const void*, std::size_t, int) { return 1; }
FAKE_EXPORT int cudaPointerGetAttributes(void*, const void*) { return 1; }
FAKE_EXPORT int cudaGetDevice(int*) { return 1; }
FAKE_EXPORT int cudaGetDeviceCount(int*) { return 1; }
FAKE_EXPORT int cudaDeviceGetPCIBusId(char*, int, int) { return 1; }
FAKE_EXPORT int cudaMemcpyAsync(void*, const void*, std::size_t, int, void*) { return 1; }
FAKE_EXPORT int cudaIpcGetMemHandle(void*, void*) { return 1; }
FAKE_EXPORT int cudaIpcOpenMemHandle(void**, ...) { return 1; }
FAKE_EXPORT int cudaIpcCloseMemHandle(void*) { return 1; }
FAKE_EXPORT int cudaEventCreateWithFlags(void**, unsigned) { return 1; }
FAKE_EXPORT int cudaEventRecord(void*, void*) { return 1; }
FAKE_EXPORT int cudaEventQuery(void*) { return 1; }
FAKE_EXPORT int cudaEventSynchronize(void*) { return 1; }
FAKE_EXPORT int cudaEventDestroy(void*) { return 1; }
FAKE_EXPORT int cudaStreamCreateWithFlags(void**, unsigned) { return 1; }
FAKE_EXPORT int cudaSetDevice(int) { return 1; }
