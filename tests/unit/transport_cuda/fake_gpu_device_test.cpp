// Scenario: fake CUDA runtime with 4 devices (a new thread starts on device 1) and the fake
// driver. Device record, capture, thread binding, context attachment, pointer classification
// and IPC handles. The tests run in order and share the process-wide device record.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstring>
#include <functional>
#include <thread>

#include "cuda/fake_cuda.hpp"
#include "cuda_test_util.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/cuda/cudart.hpp"
#include "kestrum/transport/cuda/device.hpp"
#include "kestrum/transport/cuda/ipc.hpp"

namespace kestrum::transport::cuda {
namespace {

using testing::addr;
using testing::error_text;
using testing::on_fresh_thread;
using testing::FakeCuda;
using testing::pattern;

// Drives the device layer through a fake runtime: a test sets a knob to make one runtime call
// fail, checks the returned value, log event or error text, then resets the knob. The device
// record is shared by the process, while the current and bound devices belong to a thread, so
// tests that depend on a thread's starting state run on a fresh one. Tests that need a certain
// record set it first, except the capture test, which needs the record still unset.
class CudaFakeGpuDevice : public ::testing::Test {
protected:
    void TearDown() override {
        // Knobs changed by a test are put back.
        for (const char* knob : {"cudaGetDevice_STATUS", "cudaSetDevice_STATUS", "cudaPointerGetAttributes_STATUS",
                                 "POINTER_TYPE_OVERRIDE", "cudaIpcGetMemHandle_STATUS", "IPC_OPEN_NULL"}) {
            // The override is switched off with -1 because 0 is a real CUDA memory type
            // (unregistered). This also runs after a failed ASSERT has left a test before its own
            // reset lines.
            fake.set(knob, std::string(knob) == "POINTER_TYPE_OVERRIDE" ? -1 : 0);
        }
    }
    FakeCuda& fake = FakeCuda::get();
};

TEST_F(CudaFakeGpuDevice, LoadsRuntimeAndDriver) {
    ASSERT_NE(cudart_api(), nullptr) << cudart_load_error_text();
    EXPECT_TRUE(cudart_load_error_text().empty());
    EXPECT_NE(cuda_driver_api(), nullptr) << cuda_driver_load_error_text();
    EXPECT_TRUE(cuda_has_any_device());
}

TEST_F(CudaFakeGpuDevice, CaptureRecordsTheCallingThreadsDevice) {
    // A fresh thread starts on device 1.
    on_fresh_thread([&] {
        log::Capture capture;
        // A failing device query records nothing.
        fake.set("cudaGetDevice_STATUS", 3);
        // Status 3 must leave the record unset as well as return nothing, or the capture further
        // down would not report -1 as the previous device.
        EXPECT_EQ(capture_kestrum_cuda_device(), std::nullopt);
        EXPECT_EQ(kestrum_cuda_device(), std::nullopt);
        auto failed = capture.with_message("cudaGetDevice failed; Kestrum threads keep the CUDA runtime's default device");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(*failed[0].field("status"), "3");
        fake.set("cudaGetDevice_STATUS", 0);

        EXPECT_EQ(capture_kestrum_cuda_device(), 1);
        EXPECT_EQ(kestrum_cuda_device(), 1);
        const char* recorded = "recorded CUDA device for Kestrum-owned threads";
        auto events = capture.with_message(recorded);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(*events[0].field("device_id"), "1");
        // -1 means that no device was recorded before. This holds only while nothing earlier in
        // the process has recorded one, so a new test that does must run after this one.
        EXPECT_EQ(*events[0].field("previous"), "-1");

        // Recording the same device again logs nothing; another device replaces the captured one.
        set_kestrum_cuda_device(1);
        EXPECT_EQ(capture.count(recorded), 1u);
        set_kestrum_cuda_device(0);
        EXPECT_EQ(capture.count(recorded), 2u);
        EXPECT_EQ(*capture.with_message(recorded)[1].field("previous"), "1");
        // Capture returns the device already on record, 0, and not this thread's own current
        // device, which is still 1. Setting the record does not move the calling thread.
        EXPECT_EQ(capture_kestrum_cuda_device(), 0);

        set_kestrum_cuda_device(-3);
        EXPECT_EQ(kestrum_cuda_device(), 0);
        auto negative = capture.with_message("ignoring negative Kestrum CUDA device id");
        ASSERT_EQ(negative.size(), 1u);
        EXPECT_EQ(*negative[0].field("device_id"), "-3");
    });
}

TEST_F(CudaFakeGpuDevice, BindingCallsTheRuntimeOnlyWhenTheDeviceChanges) {
    set_kestrum_cuda_device(0);
    on_fresh_thread([&] {
        EXPECT_EQ(fake.thread_device(), 1);
        // The fake's call counters run on across tests, so the checks compare against a starting
        // value.
        const long long before = fake.calls("cudaSetDevice");
        bind_thread_cuda_device();
        EXPECT_EQ(fake.thread_device(), 0);
        EXPECT_EQ(thread_bound_cuda_device(), 0);
        bind_thread_cuda_device();
        bind_thread_cuda_device();
        // Three binds cost one runtime call: the first moves the thread from 1 to 0, and the other
        // two find the bound device equal to the record.
        EXPECT_EQ(fake.calls("cudaSetDevice"), before + 1);

        // The record moved: the next bind follows it.
        set_kestrum_cuda_device(3);
        bind_thread_cuda_device();
        EXPECT_EQ(fake.thread_device(), 3);
        EXPECT_EQ(fake.calls("cudaSetDevice"), before + 2);

        // A failed bind leaves the thread's record alone and is tried again next time.
        log::Capture capture;
        set_kestrum_cuda_device(2);
        fake.set("cudaSetDevice_STATUS", 101);
        bind_thread_cuda_device();
        // The thread still counts as bound to 3. Had the failed bind stored 2, the next bind would
        // see a match, skip the runtime call and leave the thread on 3.
        EXPECT_EQ(thread_bound_cuda_device(), 3);
        auto warned = capture.with_message(
            "cudaSetDevice failed while binding a Kestrum thread; CUDA work from this thread may fall back to device 0");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(*warned[0].field("device_id"), "2");
        EXPECT_EQ(*warned[0].field("status"), "101");
        fake.set("cudaSetDevice_STATUS", 0);
        bind_thread_cuda_device();
        EXPECT_EQ(thread_bound_cuda_device(), 2);
        EXPECT_EQ(fake.thread_device(), 2);
    });
}

TEST_F(CudaFakeGpuDevice, ContextOnAnotherDeviceDoesNotFoolTheNextBind) {
    set_kestrum_cuda_device(0);
    on_fresh_thread([&] {
        bind_thread_cuda_device();
        ASSERT_EQ(fake.thread_device(), 0);
        const long long contexts = fake.contexts(1);
        // Attaching a context makes device 1 current on this thread as a side effect. If the
        // thread still counted as bound to 0, the next bind would compare 0 with 0 and skip the
        // call that brings it back.
        ensure_cuda_context(1);
        EXPECT_EQ(fake.thread_device(), 1);
        EXPECT_EQ(fake.contexts(1), contexts + 1);
        // The pooled thread's next bind must bring it back to the system's device.
        bind_thread_cuda_device();
        EXPECT_EQ(fake.thread_device(), 0);
        EXPECT_EQ(thread_bound_cuda_device(), 0);
    });
}

TEST_F(CudaFakeGpuDevice, ForeignContextsAreReportedOncePerDevice) {
    set_kestrum_cuda_device(0);
    log::Capture capture;
    const char* message = "attaching a CUDA context on a GPU this process does not own; this costs ~600MB there";
    ensure_cuda_context(2);
    ensure_cuda_context(2);
    ensure_cuda_context(0);
    auto events = capture.with_message(message);
    // Three attach calls give one event: the second call for 2 is a repeat, and 0 is the process's
    // own device. The exact count relies on no earlier test here calling ensure_cuda_context for 2
    // or 3.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("device_id"), "2");
    EXPECT_EQ(*events[0].field("own_device"), "0");
    ensure_cuda_context(3);
    EXPECT_EQ(capture.count(message), 2u);
    // This test runs on the main test thread, which the last attach left on device 3, so it is
    // bound back to 0 for the tests that follow.
    bind_thread_cuda_device();
    EXPECT_EQ(fake.thread_device(), 0);
}

TEST_F(CudaFakeGpuDevice, CurrentDeviceAndItsFailure) {
    on_fresh_thread([&] {
        // The answer is the calling thread's device, 1, even though the record was set to 0 by the
        // test before.
        EXPECT_EQ(current_cuda_device(), 1);
        log::Capture capture;
        fake.set("cudaGetDevice_STATUS", 35);
        EXPECT_EQ(current_cuda_device(), std::nullopt);
        auto warned =
            capture.with_message("cudaGetDevice failed; pinned arena allocation will use the process default NUMA policy");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(*warned[0].field("status"), "35");
    });
}

TEST_F(CudaFakeGpuDevice, PointerClassification) {
    // Devices 3 and 2 differ from each other and from the main thread's device 0, so a
    // classification that reported the current device would fail.
    const std::uint64_t device = fake.device_alloc(256, 3);
    const std::uint64_t managed = fake.managed_alloc(256, 2);
    void* pinned = nullptr;
    ASSERT_EQ(cudart_api()->cudaHostAlloc(&pinned, 256, 0), 0);
    int on_stack = 0;

    using Kind = std::pair<CudaMemoryType, std::int32_t>;
    EXPECT_EQ(classify_pointer(device), Kind(CudaMemoryType::Device, 3));
    // Offset 255 is the last byte of the 256-byte allocation: addresses inside an allocation
    // classify like its start.
    EXPECT_EQ(classify_pointer(device + 255), Kind(CudaMemoryType::Device, 3));
    EXPECT_EQ(classify_pointer(managed + 7), Kind(CudaMemoryType::Managed, 2));
    // For host memory only the type is compared; the device half of the pair is left open.
    EXPECT_EQ(classify_pointer(addr(pinned))->first, CudaMemoryType::Host);
    EXPECT_EQ(classify_pointer(addr(&on_stack))->first, CudaMemoryType::Unregistered);

    fake.set("POINTER_TYPE_OVERRIDE", 4);  // a memory type the system does not know
    // An unknown type gives no answer at all, which callers can tell apart from Unregistered, a
    // definite answer about ordinary host memory.
    EXPECT_EQ(classify_pointer(device), std::nullopt);
    fake.set("POINTER_TYPE_OVERRIDE", -1);
    fake.set("cudaPointerGetAttributes_STATUS", 1);
    EXPECT_EQ(classify_pointer(device), std::nullopt);
    fake.set("cudaPointerGetAttributes_STATUS", 0);

    EXPECT_EQ(cudart_api()->cudaFreeHost(pinned), 0);
    EXPECT_EQ(fake.device_free(device), 0);
    EXPECT_EQ(fake.device_free(managed), 0);
}

TEST_F(CudaFakeGpuDevice, IpcRoundTrip) {
    const auto payload = pattern(4096, 11);
    const std::uint64_t device = fake.device_alloc(payload.size(), 2);
    // The bytes are placed through the fake's host-side backing, since the device address itself
    // cannot be written by plain host code.
    std::memcpy(fake.backing(device), payload.data(), payload.size());

    std::array<std::uint8_t, 64> handle{};
    on_fresh_thread([&] {
        handle = cuda_ipc_export_mem_handle(device);
        EXPECT_EQ(fake.thread_device(), 2);  // the export attached the allocation's device
    });

    std::uint64_t opened = 0;
    on_fresh_thread([&] {
        // The handle is opened on device 3 although the memory was allocated on 2, and the mapping
        // gets an address of its own.
        opened = cuda_ipc_open_mem_handle(handle, 3);
        EXPECT_EQ(fake.thread_device(), 3);
    });
    ASSERT_NE(opened, 0u);
    EXPECT_NE(opened, device);
    EXPECT_EQ(classify_pointer(opened)->first, CudaMemoryType::Device);

    std::vector<std::uint8_t> read_back(payload.size(), 0);
    copy_caller_aware(addr(read_back.data()), opened, read_back.size());
    EXPECT_EQ(read_back, payload);

    const long long closes = fake.calls("cudaIpcCloseMemHandle");
    EXPECT_NO_THROW(cuda_ipc_close_mem_handle(opened));
    EXPECT_EQ(error_text([&] { cuda_ipc_close_mem_handle(opened); }),
              "cudaIpcCloseMemHandle(ptr=" + hex_address(opened) + ") failed with status 400");
    EXPECT_NO_THROW(cuda_ipc_close_mem_handle(0));
    // Three closes after the count was taken reach the runtime twice: the first succeeds, the
    // repeated one fails with 400, and address 0 returns before any runtime call.
    EXPECT_EQ(fake.calls("cudaIpcCloseMemHandle"), closes + 2);
    EXPECT_EQ(fake.device_free(device), 0);
}

TEST_F(CudaFakeGpuDevice, IpcErrors) {
    const std::uint64_t device = fake.device_alloc(64, 0);
    int on_stack = 0;
    void* pinned = nullptr;
    ASSERT_EQ(cudart_api()->cudaHostAlloc(&pinned, 64, 0), 0);

    EXPECT_EQ(error_text([&] { cuda_ipc_export_mem_handle(addr(&on_stack)); }),
              "cuda IPC export pointer " + hex_address(addr(&on_stack)) + " is not device memory: Unregistered");
    EXPECT_EQ(error_text([&] { cuda_ipc_export_mem_handle(addr(pinned)); }),
              "cuda IPC export pointer " + hex_address(addr(pinned)) + " is not device memory: Host");

    // A failed classification does not stop the export.
    fake.set("cudaPointerGetAttributes_STATUS", 1);
    // Only a definite non-device answer rejects the pointer. When the query itself fails, the
    // export goes on and leaves the verdict to cudaIpcGetMemHandle.
    EXPECT_NO_THROW(cuda_ipc_export_mem_handle(device));
    fake.set("cudaPointerGetAttributes_STATUS", 0);

    fake.set("cudaIpcGetMemHandle_STATUS", 201);
    EXPECT_EQ(error_text([&] { cuda_ipc_export_mem_handle(device); }),
              "cudaIpcGetMemHandle(ptr=" + hex_address(device) + ") failed with status 201");
    fake.set("cudaIpcGetMemHandle_STATUS", 0);

    std::array<std::uint8_t, 64> bogus{};
    // A 64-byte handle passes the length check, so this error comes from the runtime and carries
    // its status; the 65-byte one below is refused on length alone.
    EXPECT_EQ(error_text([&] { cuda_ipc_open_mem_handle(bogus, 1); }),
              "cudaIpcOpenMemHandle(device=1) failed with status 400");
    std::vector<std::uint8_t> long_handle(65, 0);
    EXPECT_EQ(error_text([&] { cuda_ipc_open_mem_handle(long_handle, 1); }),
              "cuda IPC handle must be exactly 64 bytes, got 65");
    // The handle that gave status 400 above now yields a null pointer, which must be reported as
    // an error of its own. The knob stays set until TearDown clears it.
    fake.set("IPC_OPEN_NULL", 1);
    EXPECT_EQ(error_text([&] { cuda_ipc_open_mem_handle(bogus, 1); }), "cudaIpcOpenMemHandle returned null");

    EXPECT_EQ(cudart_api()->cudaFreeHost(pinned), 0);
    EXPECT_EQ(fake.device_free(device), 0);
}

// GoogleTest runs suites whose names end in DeathTest before the others, so this runs first
// although it stands last. It must not record a Kestrum device, or the capture test would no
// longer see -1 as the previous one.
TEST(CudaFakeGpuDeviceDeathTest, PlainHostWriteToDeviceMemoryCrashes) {
    // Why every copy into a caller address must be caller-aware: device memory is not host
    // memory, and the fake makes a plain host write to it crash just as a real GPU would.
    const std::uint64_t device = FakeCuda::get().device_alloc(64, 0);
    // The statement runs in a child process, so the crash and the core limit do not touch this
    // one. The allocation is made beforehand because the copy below uses the same address in the
    // parent.
    EXPECT_DEATH(
        {
            rlimit no_core{};
            setrlimit(RLIMIT_CORE, &no_core);  // the crash is expected: leave no core file behind
            auto* p = reinterpret_cast<volatile unsigned char*>(device);
            p[0] = 1;
        },
        "");
    const auto payload = pattern(64, 5);
    copy_caller_aware(device, addr(payload.data()), payload.size());
    EXPECT_EQ(0, std::memcmp(FakeCuda::get().backing(device), payload.data(), payload.size()));
}

}  // namespace
}  // namespace kestrum::transport::cuda
