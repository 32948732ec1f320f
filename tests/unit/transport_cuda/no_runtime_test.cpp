// Scenario: no usable CUDA runtime (every candidate library name is a broken stand-in).
// Everything must work on host memory, device functions must do nothing, and operations that
// need the runtime report the stored load error.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cuda_test_util.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/rules.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/cuda/cudart.hpp"
#include "kestrum/transport/cuda/device.hpp"
#include "kestrum/transport/cuda/ipc.hpp"

namespace kestrum::transport::cuda {
namespace {

using testing::addr;
using testing::pattern;

const std::string kLoadErrorPrefix = "failed to load CUDA runtime for pinned host arena (last error: ";

// Worker threads are never joined, so CUDA calls may still run while the process exits, after
// the static destructors. The stored load error must still be readable then. This handler is
// registered before the runtime is first loaded, so it runs after any destructor of the stored
// outcome; a wrong text fails the whole process.
std::string* g_expected_load_error = nullptr;

void check_load_error_at_exit() {
    if (g_expected_load_error && cudart_load_error().message() != *g_expected_load_error) {
        std::fputs("the stored CUDA load error did not outlive static destruction\n", stderr);
        std::_Exit(1);
    }
}

[[maybe_unused]] const int kExitCheckRegistered = std::atexit(check_load_error_at_exit);

TEST(CudaNoRuntime, LoadFailsWithTheLastCandidatesError) {
    EXPECT_EQ(cudart_api(), nullptr);
    const std::string& text = cudart_load_error_text();
    // The last candidate is a library that lacks cudaFree.
    ASSERT_EQ(text.rfind(kLoadErrorPrefix + "libcudart.so.12: ", 0), 0u) << text;
    EXPECT_NE(text.find("cudaFree"), std::string::npos) << text;
    EXPECT_EQ(text.back(), ')');
    EXPECT_EQ(cudart_load_error().message(), text);
    EXPECT_THROW(require_cudart_api(), Error);
}

TEST(CudaNoRuntime, LoadErrorOutlivesStaticDestruction) {
    g_expected_load_error = new std::string(cudart_load_error_text());  // checked at exit
    EXPECT_FALSE(g_expected_load_error->empty());
}

TEST(CudaNoRuntime, DeviceFunctionsDoNothing) {
    EXPECT_FALSE(cuda_has_any_device());
    EXPECT_EQ(env_cuda_device(), std::nullopt);
    EXPECT_EQ(capture_kestrum_cuda_device(), std::nullopt);
    EXPECT_EQ(kestrum_cuda_device(), std::nullopt);
    EXPECT_EQ(current_cuda_device(), std::nullopt);
    EXPECT_EQ(classify_pointer(0x1000), std::nullopt);
    ensure_cuda_context(3);  // reported as foreign only when a system device exists; no runtime call
    bind_thread_cuda_device();
    EXPECT_EQ(thread_bound_cuda_device(), -1);

    // The recorded device is still kept and reported; binding still does nothing.
    set_kestrum_cuda_device(2);
    EXPECT_EQ(kestrum_cuda_device(), 2);
    EXPECT_EQ(capture_kestrum_cuda_device(), 2);
    bind_thread_cuda_device();
    EXPECT_EQ(thread_bound_cuda_device(), -1);
}

TEST(CudaNoRuntime, CopiesAreHostCopies) {
    auto src = pattern(64, 1);
    std::vector<std::uint8_t> dst(64, 0);
    copy_caller_aware(addr(dst.data()), addr(src.data()), 64);
    EXPECT_EQ(dst, src);

    auto a = pattern(16, 2), b = pattern(16, 3);
    std::vector<std::uint8_t> out(32, 0);
    const std::vector<CopyEntry> batch = {{addr(out.data()), addr(a.data()), 16},
                                          {addr(out.data() + 16), addr(b.data()), 16},
                                          {addr(out.data()), addr(b.data()), 0}};
    copy_caller_aware_batch_src_order_any(batch);
    EXPECT_EQ(0, std::memcmp(out.data(), a.data(), 16));
    EXPECT_EQ(0, std::memcmp(out.data() + 16, b.data(), 16));

    std::vector<std::uint8_t> out2(32, 0);
    const std::vector<CopyEntry> batch2 = {{addr(out2.data()), addr(out.data()), 32}};
    EXPECT_FALSE(copy_caller_aware_batch_on_device_async(batch2, 0).has_value());
    EXPECT_EQ(out2, out);

    // Zero length touches nothing, even at address 0.
    copy_caller_aware(0, 0, 0);
    EXPECT_FALSE(copy_caller_aware_batch_src_order_any_async({}).has_value());
}

TEST(CudaNoRuntime, EmptyEventIsComplete) {
    CudaCopyEvent event;
    EXPECT_TRUE(event.is_complete());
    EXPECT_NO_THROW(event.synchronize());
}

TEST(CudaNoRuntime, IpcReportsTheLoadErrorAfterItsOwnChecks) {
    try {
        cuda_ipc_export_mem_handle(0);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "cuda IPC export pointer is null");
    }
    try {
        cuda_ipc_export_mem_handle(0x1000);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), cudart_load_error_text());
    }
    std::array<std::uint8_t, 64> handle{};
    try {
        cuda_ipc_open_mem_handle(std::span(handle.data(), 63), 0);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "cuda IPC handle must be exactly 64 bytes, got 63");
    }
    try {
        cuda_ipc_open_mem_handle(handle, 0);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), cudart_load_error_text());
    }
    EXPECT_NO_THROW(cuda_ipc_close_mem_handle(0));
    EXPECT_THROW(cuda_ipc_close_mem_handle(0x1000), Error);
}

TEST(CudaNoRuntime, SamplingSplitRegionsEqualsTheFingerprint) {
    const auto payload = pattern(16, 9);
    const std::vector<CallerRegion> regions = {{addr(payload.data()), 10}, {addr(payload.data() + 10), 6}};
    for (std::uint64_t sample : {0u, 1u, 3u, 8u, 16u, 48u}) {
        EXPECT_EQ(sample_caller_regions(regions, 16, sample), model::payload_fingerprint(payload, sample))
            << "sample " << sample;
    }
}

}  // namespace
}  // namespace kestrum::transport::cuda
