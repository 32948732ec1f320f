// Scenarios on one fake GPU under other copy settings, one test per ctest process (selected with
// --gtest_filter): a driver whose batched-copy entry cannot be had, the copy stream switched
// off, and the batched copy switched off.

#include <gtest/gtest.h>

#include <cstring>

#include "cuda/fake_cuda.hpp"
#include "cuda_test_util.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/cuda/cudart.hpp"

namespace kestrum::transport::cuda {
namespace {

using testing::addr;
using testing::FakeCuda;
using testing::pattern;

// Copies two separate 32-byte pieces to a fake device with sources in any order, waits, checks
// the bytes, and returns the event's stream.
void* two_entry_copy() {
    auto& fake = FakeCuda::get();
    const auto payload = pattern(64, 3);
    const std::uint64_t device = fake.device_alloc(256, 0);
    const std::vector<CopyEntry> batch = {{device, addr(payload.data()), 32},
                                          {device + 128, addr(payload.data() + 32), 32}};
    auto event = copy_caller_aware_batch_on_device_stream_src_order_any_async(batch, 0, 0);
    EXPECT_TRUE(event.has_value());
    if (!event) return nullptr;
    event->synchronize();
    const unsigned char* got = fake.backing(device);
    EXPECT_EQ(0, std::memcmp(got, payload.data(), 32));
    EXPECT_EQ(0, std::memcmp(got + 128, payload.data() + 32, 32));
    void* stream = fake.event_stream(event->handle());
    event.reset();
    fake.device_free(device);
    return stream;
}

TEST(CudaCopySettings, BrokenDriverFallsBackToPerEntryCopiesSilently) {
    log::Capture capture;
    auto& fake = FakeCuda::get();
    two_entry_copy();
    EXPECT_EQ(cuda_driver_api(), nullptr);
    // libcuda.so.1 is not a library; libcuda.so refuses the symbol. The last error is kept.
    EXPECT_EQ(cuda_driver_load_error_text(), "libcuda.so: cuGetProcAddress(cuMemcpyBatchAsync) failed rc=500 status=1");
    EXPECT_EQ(fake.calls("cudaMemcpyAsync"), 2);
    EXPECT_EQ(capture.count("cuMemcpyBatchAsync failed; falling back to cudaMemcpyAsync loop"), 0u);
    for (const auto& e : capture.events()) EXPECT_LT(e.level, log::Level::warn) << e.message;
}

TEST(CudaCopySettings, CopyStreamOffUsesTheDefaultStream) {
    auto& fake = FakeCuda::get();
    EXPECT_EQ(two_entry_copy(), nullptr);
    EXPECT_EQ(fake.calls("cudaStreamCreateWithFlags"), 0);
    EXPECT_EQ(fake.calls("cuMemcpyBatchAsync"), 1);
}

TEST(CudaCopySettings, BatchMemcpyOffNeverLoadsTheDriver) {
    auto& fake = FakeCuda::get();
    EXPECT_NE(two_entry_copy(), nullptr);
    EXPECT_EQ(fake.calls("cuGetProcAddress"), 0);
    EXPECT_EQ(fake.calls("cuMemcpyBatchAsync"), 0);
    EXPECT_EQ(fake.calls("cudaMemcpyAsync"), 2);
}

}  // namespace
}  // namespace kestrum::transport::cuda
