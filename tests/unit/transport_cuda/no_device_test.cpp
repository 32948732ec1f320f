// Scenario: a CUDA runtime that loads but reports no device (a count of 0, or a failing count
// query as on a machine with the runtime installed and no GPU or driver). No device means no
// address can be device memory: copies are plain host copies and no copy probe is ever made.

#include <gtest/gtest.h>

#include "cuda/fake_cuda.hpp"
#include "cuda_test_util.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/cuda/cudart.hpp"
#include "kestrum/transport/cuda/device.hpp"

namespace kestrum::transport::cuda {
namespace {

using testing::addr;
using testing::FakeCuda;
using testing::pattern;

TEST(CudaNoDevice, RuntimeLoadsButNoDeviceIsSeen) {
    log::Capture capture;
    ASSERT_NE(cudart_api(), nullptr) << cudart_load_error_text();
    EXPECT_FALSE(cuda_has_any_device());
    EXPECT_FALSE(cuda_has_any_device());
    const std::string status = testing::env_or_empty("KESTRUM_TEST_EXPECT_COUNT_STATUS");
    const auto debug = capture.with_message("cudaGetDeviceCount failed; treating this process as having no CUDA device");
    if (status.empty()) {
        EXPECT_TRUE(debug.empty());
    } else {
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_EQ(debug[0].level, log::Level::debug);
        EXPECT_EQ(*debug[0].field("status"), status);
    }
    EXPECT_EQ(FakeCuda::get().calls("cudaGetDeviceCount"), 1);
}

TEST(CudaNoDevice, CopiesAreHostCopiesWithoutAProbe) {
    auto& fake = FakeCuda::get();
    auto src = pattern(100, 4);
    std::vector<std::uint8_t> dst(100, 0);
    copy_caller_aware(addr(dst.data()), addr(src.data()), 100);
    EXPECT_EQ(dst, src);

    std::vector<std::uint8_t> out(100, 0);
    const std::vector<CopyEntry> batch = {{addr(out.data()), addr(src.data()), 40},
                                          {addr(out.data() + 40), addr(src.data() + 40), 60}};
    copy_caller_aware_batch_src_order_any(batch);
    EXPECT_EQ(out, src);
    EXPECT_FALSE(copy_caller_aware_batch_src_order_any_async(batch).has_value());

    EXPECT_EQ(cudart_memcpy_api(), nullptr);
    EXPECT_EQ(fake.calls("cudaMemcpy"), 0);
    EXPECT_EQ(fake.calls("cudaMemcpyAsync"), 0);
    EXPECT_EQ(fake.calls("cudaStreamCreateWithFlags"), 0);
}

}  // namespace
}  // namespace kestrum::transport::cuda
