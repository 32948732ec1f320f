// Scenario: a runtime with two fake GPUs whose copy probe fails until the test lets it succeed.
// While copies are disabled, host-only copies go through host memory and anything that may be
// device memory is refused without copying a byte. The probe's back-off runs on an injected
// clock: 2, 4, 8, 16, 32, 60, 60 seconds.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "cuda/fake_cuda.hpp"
#include "cuda_test_util.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/clock.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/cuda/cudart.hpp"

namespace kestrum::transport::cuda {
namespace {

using testing::addr;
using testing::error_text;
using testing::on_fresh_thread;
using testing::FakeCuda;
using testing::pattern;

std::string refusal(std::uint64_t address, const char* kind, int device) {
    return "cudaMemcpy is unavailable on this process and " + hex_address(address) + " is CUDA " + kind +
           " memory on device " + std::to_string(device) + "; refusing to host-memcpy a device pointer";
}

std::string unclassifiable(std::uint64_t address) {
    return "cudaMemcpy is unavailable on this process and cudaPointerGetAttributes cannot classify " +
           hex_address(address) + "; refusing to host-memcpy a possible device pointer";
}

class CudaProbeFailure : public ::testing::Test {
protected:
    static void SetUpTestSuite() { set_cuda_copy_time_source(clock_); }

    // One host-to-host copy: it consults the gate (probing when due) and must succeed.
    void host_copy() {
        auto src = pattern(32, 1);
        std::vector<std::uint8_t> dst(32, 0);
        copy_caller_aware(addr(dst.data()), addr(src.data()), 32);
        ASSERT_EQ(dst, src);
    }
    long long probes() const { return fake.calls("cudaMemcpy"); }

    static inline std::shared_ptr<runtime::ManualTimeSource> clock_ = std::make_shared<runtime::ManualTimeSource>();
    FakeCuda& fake = FakeCuda::get();
};

TEST_F(CudaProbeFailure, HostCopiesWorkAndDeviceAddressesAreRefused) {
    log::Capture capture;
    host_copy();
    EXPECT_EQ(probes(), 1);
    auto warned = capture.with_message(
        "cudaMemcpy probe failed; CUDA copies are disabled until it recovers. Copies involving device pointers will "
        "be rejected, not silently degraded to host memcpy.");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("status"), "999");
    EXPECT_EQ(*warned[0].field("retry_in_secs"), "2");

    const auto payload = pattern(64, 2);
    const std::uint64_t device = fake.device_alloc(64, 1);
    const std::uint64_t managed = fake.managed_alloc(64, 0);
    std::vector<std::uint8_t> host(64, 0);

    EXPECT_EQ(error_text([&] { copy_caller_aware(device, addr(payload.data()), 64); }), refusal(device, "Device", 1));
    EXPECT_EQ(error_text([&] { copy_caller_aware(addr(host.data()), managed, 64); }), refusal(managed, "Managed", 0));

    // A refused entry stops the whole batch: not even the host entry before it is copied.
    const std::vector<CopyEntry> mixed = {{addr(host.data()), addr(payload.data()), 32},
                                          {device, addr(payload.data() + 32), 32}};
    EXPECT_EQ(error_text([&] { copy_caller_aware_batch_src_order_any(mixed); }), refusal(device, "Device", 1));
    EXPECT_EQ(error_text([&] { copy_caller_aware_batch_src_order_any_async(mixed); }), refusal(device, "Device", 1));
    EXPECT_EQ(host, std::vector<std::uint8_t>(64, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(fake.backing(device), fake.backing(device) + 64), std::vector<std::uint8_t>(64, 0));

    // Addresses that cannot be classified are refused too.
    const std::vector<CopyEntry> null_dst = {{0, addr(payload.data()), 4}};
    EXPECT_EQ(error_text([&] { copy_caller_aware_batch_src_order_any(null_dst); }), unclassifiable(0));
    fake.set("cudaPointerGetAttributes_STATUS", 1);
    EXPECT_EQ(error_text([&] { copy_caller_aware(addr(host.data()), addr(payload.data()), 8); }),
              unclassifiable(addr(host.data())));
    fake.set("cudaPointerGetAttributes_STATUS", 0);

    // Host-only batches go through host memory, without an event.
    const std::vector<CopyEntry> host_only = {{addr(host.data()), addr(payload.data()), 64}};
    EXPECT_FALSE(copy_caller_aware_batch_src_order_any_async(host_only).has_value());
    EXPECT_EQ(host, payload);
    EXPECT_EQ(fake.calls("cudaMemcpyAsync"), 0);
    EXPECT_EQ(probes(), 1);  // nothing was re-probed before the retry instant
    fake.device_free(device);
    fake.device_free(managed);
}

TEST_F(CudaProbeFailure, EntriesMergedAcrossHostAndDeviceMemoryAreStillRefused) {
    // A host page that ends exactly where a device allocation begins. Two entries, one into the
    // page and one into the device, are contiguous in both destination and source, so they merge
    // into one copy that starts in host memory; its tail is device memory all the same.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t device = fake.device_alloc(page, 1);
    void* wanted = reinterpret_cast<void*>(device - page);
    void* host = mmap(wanted, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (host != wanted) {
        if (host != MAP_FAILED) munmap(host, page);
        fake.device_free(device);
        GTEST_SKIP() << "no free page right below the device allocation";
    }
    const auto payload = pattern(page + 64, 4);
    const std::vector<CopyEntry> batch = {{addr(host), addr(payload.data()), page},
                                          {device, addr(payload.data() + page), 64}};
    const long long before = probes();
    EXPECT_EQ(error_text([&] { copy_caller_aware_batch_src_order_any(batch); }), refusal(device, "Device", 1));
    EXPECT_EQ(error_text([&] { copy_caller_aware_batch_src_order_any_async(batch); }), refusal(device, "Device", 1));
    EXPECT_EQ(error_text([&] { copy_caller_aware_batch_on_device_async(batch, 1); }), refusal(device, "Device", 1));
    EXPECT_EQ(probes(), before);
    const auto* bytes = static_cast<const std::uint8_t*>(host);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + page), std::vector<std::uint8_t>(page, 0));
    EXPECT_EQ(std::vector<std::uint8_t>(fake.backing(device), fake.backing(device) + 64), std::vector<std::uint8_t>(64, 0));
    munmap(host, page);
    fake.device_free(device);
}

TEST_F(CudaProbeFailure, BackOffDoublesUpToSixtySeconds) {
    log::Capture capture;
    long long expected_probes = probes();
    std::uint64_t failures = 1;
    for (std::uint64_t delay : {2, 4, 8, 16, 32, 60, 60}) {
        clock_->advance_ms(delay * 1000 - 1);
        host_copy();
        EXPECT_EQ(probes(), expected_probes) << "probed early, delay " << delay;
        clock_->advance_ms(1);
        host_copy();
        EXPECT_EQ(probes(), ++expected_probes) << "no probe at the retry instant, delay " << delay;
        ++failures;
    }
    auto still = capture.with_message("cudaMemcpy probe still failing");
    ASSERT_EQ(still.size(), 7u);
    const std::vector<std::string> next_delays = {"4", "8", "16", "32", "60", "60", "60"};
    for (std::size_t i = 0; i < still.size(); ++i) {
        EXPECT_EQ(still[i].level, log::Level::debug);
        EXPECT_EQ(*still[i].field("status"), "999");
        EXPECT_EQ(*still[i].field("failures"), std::to_string(i + 2));
        EXPECT_EQ(*still[i].field("retry_in_secs"), next_delays[i]);
    }
    EXPECT_EQ(capture.count("cudaMemcpy probe failed; CUDA copies are disabled until it recovers. Copies involving "
                            "device pointers will be rejected, not silently degraded to host memcpy."),
              0u);
}

TEST_F(CudaProbeFailure, RecoveryEnablesCopiesForGood) {
    log::Capture capture;
    const auto payload = pattern(48, 3);
    const std::uint64_t device = fake.device_alloc(48, 1);
    fake.set("cudaMemcpy_STATUS", 0);
    // Still before the retry instant: refused without a probe.
    const long long before = probes();
    EXPECT_EQ(error_text([&] { copy_caller_aware(device, addr(payload.data()), 48); }), refusal(device, "Device", 1));
    EXPECT_EQ(probes(), before);

    clock_->advance_ms(60'000);
    copy_caller_aware(device, addr(payload.data()), 48);
    EXPECT_EQ(std::vector<std::uint8_t>(fake.backing(device), fake.backing(device) + 48), payload);
    auto recovered = capture.with_message("cudaMemcpy probe recovered; CUDA copies re-enabled on this process");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].level, log::Level::info);
    EXPECT_EQ(*recovered[0].field("failures"), "8");
    EXPECT_NE(cudart_memcpy_api(), nullptr);

    // Enabled for good: a later runtime failure is the copy's error, not a new probe.
    fake.set("cudaMemcpy_STATUS", 999);
    std::vector<std::uint8_t> host(48, 0);
    EXPECT_EQ(error_text([&] { copy_caller_aware(addr(host.data()), device, 48); }),
              "cudaMemcpy(dst=" + hex_address(addr(host.data())) + ", src=" + hex_address(device) +
                  ", len=48) failed with status 999");
    EXPECT_NE(cudart_memcpy_api(), nullptr);
    fake.set("cudaMemcpy_STATUS", 0);
    fake.device_free(device);
}

}  // namespace
}  // namespace kestrum::transport::cuda
