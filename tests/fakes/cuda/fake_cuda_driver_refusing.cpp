// A broken CUDA driver stand-in: it loads, but cuGetProcAddress refuses every symbol with
// return code 500 and query result 1.

#include <cstdint>

extern "C" __attribute__((visibility("default"))) int cuGetProcAddress(const char*, void** function, int,
                                                                      std::uint64_t, int* query_result) {
    *function = nullptr;
    *query_result = 1;
    return 500;
}
