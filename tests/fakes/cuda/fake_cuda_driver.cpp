// A fake CUDA driver for tests, built as libcuda.so.1: it offers only cuGetProcAddress and the
// batched copy entry cuMemcpyBatchAsync, whose copies go onto the fake runtime's streams (it
// links the fake libcudart.so, so both share one simulated device memory).
//
// Knobs (through the fake runtime's knob table): cuGetProcAddress_STATUS, cuMemcpyBatchAsync_STATUS
// and _FAIL_AT as for runtime symbols, cuMemcpyBatchAsync_FAIL_INDEX (the failure index reported
// with an injected failure). After each batch call LAST_BATCH_COUNT, LAST_BATCH_ORDER (the source
// access order of the first attribute record) and LAST_BATCH_ATTRS (attribute count) are set.

#include <cstddef>
#include <cstdint>
#include <cstring>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
long long fake_cuda_get(const char* name);
void fake_cuda_set(const char* name, long long value);
int fake_cuda_injected(const char* symbol);
int fake_cuda_enqueue_copy(void* stream, std::uint64_t dst, std::uint64_t src, std::size_t len);
}

namespace {

struct Attributes {
    std::int32_t src_access_order;
    std::int32_t src_location_type;
    std::int32_t src_location_id;
    std::int32_t dst_location_type;
    std::int32_t dst_location_id;
    std::uint32_t flags;
};

int batch_copy(std::uint64_t* dsts, std::uint64_t* srcs, std::size_t* sizes, std::size_t count,
               Attributes* attributes, std::size_t* attribute_indices, std::size_t attribute_count,
               std::size_t* failure_index, void* stream) {
    fake_cuda_set("LAST_BATCH_COUNT", static_cast<long long>(count));
    fake_cuda_set("LAST_BATCH_ATTRS", static_cast<long long>(attribute_count));
    fake_cuda_set("LAST_BATCH_ORDER", attribute_count ? attributes[0].src_access_order : -1);
    if (int st = fake_cuda_injected("cuMemcpyBatchAsync")) {
        *failure_index = static_cast<std::size_t>(fake_cuda_get("cuMemcpyBatchAsync_FAIL_INDEX"));
        return st;
    }
    if (attribute_count != 1 || attribute_indices[0] != 0) return 1;
    for (std::size_t i = 0; i < count; ++i) {
        if (fake_cuda_enqueue_copy(stream, dsts[i], srcs[i], sizes[i]) != 0) {
            *failure_index = i;
            return 1;
        }
    }
    return 0;
}

}  // namespace

FAKE_EXPORT int cuGetProcAddress(const char* symbol, void** function, int cuda_version, std::uint64_t flags,
                                 int* query_result) {
    if (int st = fake_cuda_injected("cuGetProcAddress")) {
        *query_result = 1;
        return st;
    }
    if (std::strcmp(symbol, "cuMemcpyBatchAsync") != 0 || cuda_version < 12080 || flags != 0) {
        *query_result = 1;  // symbol not found
        return 500;
    }
    *function = reinterpret_cast<void*>(&batch_copy);
    *query_result = 0;
    return 0;
}
