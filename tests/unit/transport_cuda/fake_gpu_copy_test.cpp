// Scenario: fake CUDA runtime with 4 devices and the fake driver's batched copy. Copies between
// host and simulated device memory, merging, device choice, copy streams, the batched call and
// its fall-back, events, and fingerprint sampling. The fake queues asynchronous copies until an
// event behind them is synchronised, so a test sees whether the code really waits.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <thread>

#include "cuda/fake_cuda.hpp"
#include "cuda_test_util.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/rules.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/cuda/cudart.hpp"
#include "kestrum/transport/cuda/device.hpp"

namespace kestrum::transport::cuda {
namespace {

using testing::addr;
using testing::error_text;
using testing::on_fresh_thread;
using testing::FakeCuda;
using testing::pattern;

using DeviceBuffer = testing::FakeDeviceBuffer;

// The fake runtime is shared by the tests of the process, and its call counters and cached streams
// outlive a single test. Tests therefore compare counters against a value read beforehand, or
// reset them first, and do not assume a stream has yet to be created.
class CudaFakeGpuCopy : public ::testing::Test {
protected:
    // Failures are injected through named knobs on the shared fake; resetting them here, even
    // after a failed assertion, keeps an injected status from reaching the next test.
    void TearDown() override {
        for (const char* knob : {"cuMemcpyBatchAsync_STATUS", "cudaEventCreateWithFlags_STATUS", "EVENT_CREATE_NULL",
                                 "cudaEventRecord_STATUS", "cudaEventQuery_STATUS", "cudaEventSynchronize_STATUS",
                                 "cudaMemcpyAsync_FAIL_AT", "cudaStreamCreateWithFlags_FAIL_AT",
                                 "cudaStreamSynchronize_STATUS", "cuMemcpyBatchAsync_FAIL_INDEX"}) {
            fake.set(knob, 0);
        }
        // This knob holds the status a pending event reports, so its resting value is 600 and not
        // 0.
        fake.set("NOT_READY_STATUS", 600);
    }
    // The device of the stream an event was recorded on.
    int event_device(const CudaCopyEvent& event) const { return fake.stream_device(fake.event_stream(event.handle())); }

    FakeCuda& fake = FakeCuda::get();
};

TEST(CudaCopyMerge, AdjacentEntriesJoinAndEmptyOnesDrop) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::vector<CopyEntry> in;
        std::vector<CopyEntry> out;
    };
    // Entries join only when both addresses continue: in the chain, 0+1 = 1 and 1+2 = 3 on the
    // destination side, with 100, 101, 103 on the source side, giving one entry of 6 bytes. Empty
    // entries go before neighbours are compared, so one in the middle does not break a join. In
    // the saturating row, max - 4 + 8 would wrap to 3; held at max it equals the next destination,
    // and 0x10 + 8 = 0x18 matches the source, so the lengths add up to 9.
    const std::vector<Case> cases = {
        {"contiguous in both", {{0x1000, 0x9000, 16}, {0x1010, 0x9010, 16}}, {{0x1000, 0x9000, 32}}},
        {"source gap", {{0x1000, 0x9000, 16}, {0x1010, 0x9020, 16}}, {{0x1000, 0x9000, 16}, {0x1010, 0x9020, 16}}},
        {"destination gap", {{0x1000, 0x9000, 16}, {0x1020, 0x9010, 16}}, {{0x1000, 0x9000, 16}, {0x1020, 0x9010, 16}}},
        {"chain of three", {{0, 100, 1}, {1, 101, 2}, {3, 103, 3}}, {{0, 100, 6}}},
        {"zero lengths dropped", {{7, 7, 0}, {0x1000, 0x9000, 8}, {5, 5, 0}, {0x1008, 0x9008, 8}}, {{0x1000, 0x9000, 16}}},
        {"only zero lengths", {{1, 2, 0}, {3, 4, 0}}, {}},
        {"sums saturate", {{max - 4, 0x10, 8}, {max, 0x18, 1}}, {{max - 4, 0x10, 9}}},
        {"order kept", {{0x2000, 0x9000, 8}, {0x1000, 0x8000, 8}}, {{0x2000, 0x9000, 8}, {0x1000, 0x8000, 8}}},
    };
    for (const auto& c : cases) EXPECT_EQ(merge_copy_entries(c.in), c.out) << c.name;
}

TEST_F(CudaFakeGpuCopy, SingleCopiesBetweenHostAndDevices) {
    const auto payload = pattern(4096, 21);
    DeviceBuffer on2(4096, 2), on3(4096, 3);
    // A fresh thread starts on the initial device, so the device read back below is the result of
    // these copies and not of an earlier test.
    on_fresh_thread([&] {
        copy_caller_aware(on2.at(), addr(payload.data()), payload.size());
        EXPECT_EQ(on2.contents(), payload);
        EXPECT_EQ(fake.thread_device(), 2);  // the destination's device, and it stays bound

        copy_caller_aware(on3.at(), on2.at(), payload.size());
        EXPECT_EQ(on3.contents(), payload);
        EXPECT_EQ(fake.thread_device(), 2);  // the source's device is the one attached

        // The way back to host memory starts from device 3, so the payload has by then passed
        // through both devices.
        std::vector<std::uint8_t> back(payload.size(), 0);
        copy_caller_aware(addr(back.data()), on3.at(), back.size());
        EXPECT_EQ(back, payload);
    });
    EXPECT_NE(cudart_memcpy_api(), nullptr);
}

TEST_F(CudaFakeGpuCopy, SynchronousBatchWaitsForItsEvent) {
    const auto a = pattern(64, 1), b = pattern(64, 2);
    DeviceBuffer dev(128, 1);
    // The count of live events is taken before the batch and compared after it, which shows that
    // the internal completion event was released.
    const long long events = fake.live_events();
    // The entries are listed in reverse, and 64 + 64 = 128 does not continue at 0, so they stay
    // two separate copies. The contents are read straight after the call: had it returned without
    // waiting, the fake would still hold the copies in its queue.
    const std::vector<CopyEntry> batch = {{dev.at(64), addr(b.data()), 64}, {dev.at(0), addr(a.data()), 64}};
    copy_caller_aware_batch_src_order_any(batch);
    auto expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(dev.contents(), expected);
    EXPECT_EQ(fake.live_events(), events);
}

TEST_F(CudaFakeGpuCopy, AsyncBatchReturnsAnEventThatCompletes) {
    const auto payload = pattern(256, 3);
    DeviceBuffer dev(256, 1);
    const long long events = fake.live_events();
    // The pieces meet at offset 100 on both sides and together fill the buffer, 100 + 156 = 256.
    const std::vector<CopyEntry> batch = {{dev.at(0), addr(payload.data()), 100},
                                          {dev.at(100), addr(payload.data() + 100), 156}};
    auto event = copy_caller_aware_batch_on_device_async(batch, 1);
    ASSERT_TRUE(event.has_value());
    ASSERT_NE(event->handle(), nullptr);
    EXPECT_EQ(fake.live_events(), events + 1);
    EXPECT_EQ(event_device(*event), 1);
    EXPECT_EQ(fake.stream_flags(fake.event_stream(event->handle())), 1u);  // non-blocking stream
    EXPECT_EQ(fake.event_flags(event->handle()), 2u);                      // timing disabled

    // Queued, not done: both not-ready statuses read as "not complete".
    EXPECT_EQ(dev.contents(), std::vector<std::uint8_t>(256, 0));
    EXPECT_FALSE(event->is_complete());
    // Switching the pending status checks that the second value is also taken as "still running"
    // and not thrown as a query error.
    fake.set("NOT_READY_STATUS", 34);
    EXPECT_FALSE(event->is_complete());

    event->synchronize();
    EXPECT_TRUE(event->is_complete());
    EXPECT_EQ(dev.contents(), payload);

    // Dropping the event object must destroy the runtime's event with it, bringing the live count
    // back to where it began.
    event.reset();
    EXPECT_EQ(fake.live_events(), events);
}

TEST_F(CudaFakeGpuCopy, BatchedDriverCallOnlyForTwoOrMoreMergedEntriesWithTheFlag) {
    struct Case {
        const char* name;
        bool source_order_any;
        bool adjacent;
        long long driver_calls;
        long long per_entry_calls;
    };
    // The batched driver call needs both the flag and at least two entries left after merging; a
    // single merged entry goes through one plain copy even with the flag set.
    const std::vector<Case> cases = {
        {"flag, two merged entries", true, false, 1, 0},
        {"flag, one merged entry", true, true, 0, 1},
        {"no flag, two merged entries", false, false, 0, 2},
    };
    for (const auto& c : cases) {
        const auto payload = pattern(64, 7);
        DeviceBuffer dev(128, 0);
        // Offset 32 directly follows the first piece, and the sources are adjacent too, so the two
        // become one entry. Offset 96 leaves a gap of 64 bytes and keeps them apart.
        const std::uint64_t second_dst = c.adjacent ? dev.at(32) : dev.at(96);
        const std::vector<CopyEntry> batch = {{dev.at(0), addr(payload.data()), 32},
                                              {second_dst, addr(payload.data() + 32), 32}};
        // The counters keep running across cases, so each case is judged by the difference from
        // these two readings.
        const long long driver = fake.calls("cuMemcpyBatchAsync");
        const long long per_entry = fake.calls("cudaMemcpyAsync");
        auto event = copy_caller_aware_batch_impl_async_on_device(batch, c.source_order_any, 0, 0);
        ASSERT_TRUE(event.has_value()) << c.name;
        // The copies may still be queued when the call returns; comparing the device bytes without
        // this wait would read the buffer too early.
        event->synchronize();
        EXPECT_EQ(fake.calls("cuMemcpyBatchAsync") - driver, c.driver_calls) << c.name;
        EXPECT_EQ(fake.calls("cudaMemcpyAsync") - per_entry, c.per_entry_calls) << c.name;
        const auto got = dev.contents();
        EXPECT_EQ(0, std::memcmp(got.data(), payload.data(), 32)) << c.name;
        EXPECT_EQ(0, std::memcmp(got.data() + (second_dst - dev.at()), payload.data() + 32, 32)) << c.name;
        // These knobs describe the most recent batched call, so they are read only in the case
        // that made one.
        if (c.driver_calls) {
            EXPECT_EQ(fake.knob("LAST_BATCH_COUNT"), 2);
            EXPECT_EQ(fake.knob("LAST_BATCH_ORDER"), 3);  // sources in any order
            EXPECT_EQ(fake.knob("LAST_BATCH_ATTRS"), 1);
        }
    }
}

TEST_F(CudaFakeGpuCopy, FailedBatchedCallFallsBackToPerEntryCopiesWithOneWarning) {
    log::Capture capture;
    const auto payload = pattern(96, 8);
    DeviceBuffer dev(300, 0);
    // The batched call reports status 700 at entry 1; both numbers have to come back in the
    // warning's err field below.
    fake.set("cuMemcpyBatchAsync_STATUS", 700);
    fake.set("cuMemcpyBatchAsync_FAIL_INDEX", 1);
    // The sources are adjacent but the destinations are 100 bytes apart, so nothing merges and
    // three entries reach the driver call.
    const std::vector<CopyEntry> batch = {{dev.at(0), addr(payload.data()), 32},
                                          {dev.at(100), addr(payload.data() + 32), 32},
                                          {dev.at(200), addr(payload.data() + 64), 32}};
    const long long per_entry = fake.calls("cudaMemcpyAsync");
    copy_caller_aware_batch_src_order_any(batch);
    // The fall-back copies the whole batch again, not just the entries from the failed index on.
    EXPECT_EQ(fake.calls("cudaMemcpyAsync") - per_entry, 3);
    const auto got = dev.contents();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, std::memcmp(got.data() + 100 * i, payload.data() + 32 * i, 32));
    auto warned = capture.with_message("cuMemcpyBatchAsync failed; falling back to cudaMemcpyAsync loop");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::warn);
    EXPECT_EQ(*warned[0].field("err"), "cuMemcpyBatchAsync failed at index 1 with status 700");
}

TEST_F(CudaFakeGpuCopy, OneCachedStreamPerDeviceAndKey) {
    const auto payload = pattern(16, 4);
    DeviceBuffer on1(16, 1), on2(16, 2);
    const std::vector<CopyEntry> to1 = {{on1.at(), addr(payload.data()), 16}};
    const std::vector<CopyEntry> to2 = {{on2.at(), addr(payload.data()), 16}};
    auto first = copy_caller_aware_batch_on_device_stream_src_order_any_async(to1, 1, 5);
    // Read after the first copy, because that copy may have had to create the stream for device 1
    // and key 5; the second one must find it in the cache.
    const long long created = fake.calls("cudaStreamCreateWithFlags");
    auto again = copy_caller_aware_batch_on_device_stream_src_order_any_async(to1, 1, 5);
    EXPECT_EQ(fake.calls("cudaStreamCreateWithFlags"), created);
    EXPECT_EQ(fake.event_stream(first->handle()), fake.event_stream(again->handle()));

    auto other_key = copy_caller_aware_batch_on_device_stream_src_order_any_async(to1, 1, 6);
    auto other_device = copy_caller_aware_batch_on_device_stream_src_order_any_async(to2, 2, 5);
    // Device 1 with key 6 and device 2 with key 5 each need a stream of their own, hence two more
    // creations.
    EXPECT_EQ(fake.calls("cudaStreamCreateWithFlags"), created + 2);
    EXPECT_NE(fake.event_stream(other_key->handle()), fake.event_stream(first->handle()));
    EXPECT_EQ(event_device(*other_key), 1);
    EXPECT_EQ(event_device(*other_device), 2);
    // The four copies sit on three different streams, so waiting for one event says nothing about
    // the others; all are finished before the contents are compared.
    for (auto* e : {&first, &again, &other_key, &other_device}) (*e)->synchronize();
    EXPECT_EQ(on1.contents(), payload);
    EXPECT_EQ(on2.contents(), payload);
}

TEST_F(CudaFakeGpuCopy, FailedStreamCreationIsKeptPerDeviceAndKey) {
    const auto payload = pattern(16, 5);
    DeviceBuffer dev(16, 0);
    const std::vector<CopyEntry> batch = {{dev.at(), addr(payload.data()), 16}};
    copy_caller_aware_batch_on_device_async(batch, 0)->synchronize();  // (device 0, key 0) exists

    // The knob takes a call number: current count plus one makes the next stream creation fail,
    // which is the one for device 0 and key 7.
    fake.set("cudaStreamCreateWithFlags_FAIL_AT", fake.calls("cudaStreamCreateWithFlags") + 1);
    const std::string expected = "cudaStreamCreateWithFlags failed with status 999";
    EXPECT_EQ(error_text([&] { copy_caller_aware_batch_on_device_stream_src_order_any_async(batch, 0, 7); }), expected);
    const long long created = fake.calls("cudaStreamCreateWithFlags");
    // The stored failure is reported again with the same text. The creation count read just before
    // must not move, which tells a remembered error from a second failed attempt.
    EXPECT_EQ(error_text([&] { copy_caller_aware_batch_on_device_stream_src_order_any_async(batch, 0, 7); }), expected);
    EXPECT_EQ(fake.calls("cudaStreamCreateWithFlags"), created);  // not retried

    // The failure belongs to one pair only: key 0 on the same device and key 7 on another device
    // still work.
    EXPECT_NO_THROW(copy_caller_aware_batch_on_device_async(batch, 0)->synchronize());
    EXPECT_NO_THROW(copy_caller_aware_batch_on_device_stream_src_order_any_async(batch, 1, 7)->synchronize());
}

TEST_F(CudaFakeGpuCopy, FailedPerEntryCopyWaitsForTheCopiesQueuedBeforeIt) {
    const auto payload = pattern(48, 6);
    DeviceBuffer dev(300, 3);
    const std::vector<CopyEntry> batch = {{dev.at(0), addr(payload.data()), 16},
                                          {dev.at(100), addr(payload.data() + 16), 16},
                                          {dev.at(200), addr(payload.data() + 32), 16}};
    // Counting from the calls made so far, the second copy of this batch is the one that fails,
    // leaving one copy queued before it and one not yet issued.
    fake.set("cudaMemcpyAsync_FAIL_AT", fake.calls("cudaMemcpyAsync") + 2);
    fake.set("cudaMemcpyAsync_FAIL_STATUS", 700);
    // The error names the addresses and length of the entry that failed, here the middle one, and
    // not those of the batch as a whole.
    EXPECT_EQ(error_text([&] { copy_caller_aware_batch_on_device_async(batch, 3); }),
              "cudaMemcpyAsync(dst=" + hex_address(dev.at(100)) + ", src=" + hex_address(addr(payload.data() + 16)) +
                  ", len=16) failed with status 700");
    // Nothing here waits for the stream, since the caller was given no event; the first piece can
    // be present only if the failing call waited for it.
    const auto got = dev.contents();
    EXPECT_EQ(0, std::memcmp(got.data(), payload.data(), 16));  // waited for before the error
    // The zeros are telling because the source bytes are not zero: payload[16] is 6 + 16 * 7 = 118
    // and payload[32] is 6 + 32 * 7 = 230.
    EXPECT_EQ(got[100], 0);
    EXPECT_EQ(got[200], 0);
}

// A batch whose copies are queued but whose completion event cannot be made gives its caller
// no event to wait on; the copies must have landed before the error is reported, whether the
// copies went one by one or as one batched call, and whether the stream wait or (when that
// fails too) an event of its own does the waiting.
TEST_F(CudaFakeGpuCopy, FailureAfterCopiesWereQueuedWaitsForThemFirst) {
    // A row with status 0 uses its knob as a call number instead of a status, so that a single
    // call fails rather than every one.
    struct Case {
        const char* name;
        bool batched;
        const char* knob;
        int status;
        bool stream_wait_fails;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"record fails, per-entry copies", false, "cudaEventRecord_STATUS", 6, false,
         "cudaEventRecord failed with status 6"},
        {"record fails, batched call", true, "cudaEventRecord_STATUS", 6, false, "cudaEventRecord failed with status 6"},
        {"event creation fails", false, "cudaEventCreateWithFlags_STATUS", 5, false,
         "cudaEventCreateWithFlags failed with status 5"},
        {"record fails, stream wait fails too", true, "cudaEventRecord_FAIL_AT", 0, true,
         "cudaEventRecord failed with status 999"},
    };
    for (const auto& c : cases) {
        const auto payload = pattern(64, 12);
        DeviceBuffer dev(200, 2);
        const std::vector<CopyEntry> batch = {{dev.at(0), addr(payload.data()), 32},
                                              {dev.at(100), addr(payload.data() + 32), 32}};
        if (c.status != 0) {
            fake.set(c.knob, c.status);
        } else {
            // When the stream wait fails too, the remaining way to wait is to record another event
            // on the stream; a lasting record failure would block that as well.
            fake.set(c.knob, fake.calls("cudaEventRecord") + 1);  // only the batch's own record fails
        }
        if (c.stream_wait_fails) fake.set("cudaStreamSynchronize_STATUS", 9);
        EXPECT_EQ(error_text([&] { copy_caller_aware_batch_impl_async_on_device(batch, c.batched, 2, 3); }), c.error)
            << c.name;
        // The knobs are cleared inside the loop because the next row picks a different one and
        // must see a single cause of failure.
        fake.set(c.knob, 0);
        fake.set("cudaStreamSynchronize_STATUS", 0);
        // The queues are inspected without synchronising anything first, so zero means the failing
        // call itself drained them.
        EXPECT_EQ(fake.pending_total(), 0) << c.name;
        const auto got = dev.contents();
        EXPECT_EQ(0, std::memcmp(got.data(), payload.data(), 32)) << c.name;
        EXPECT_EQ(0, std::memcmp(got.data() + 100, payload.data() + 32, 32)) << c.name;
    }
}

TEST_F(CudaFakeGpuCopy, EventFailures) {
    const auto payload = pattern(16, 9);
    DeviceBuffer dev(16, 0);
    const std::vector<CopyEntry> batch = {{dev.at(), addr(payload.data()), 16}};
    // Baseline for the two leak checks below, one after the failed creations and records and one
    // at the end.
    const long long events = fake.live_events();

    fake.set("cudaEventCreateWithFlags_STATUS", 5);
    EXPECT_EQ(error_text([&] { copy_caller_aware_batch_on_device_async(batch, 0); }),
              "cudaEventCreateWithFlags failed with status 5");
    fake.set("cudaEventCreateWithFlags_STATUS", 0);
    // Creation reports success here but hands out a null handle, which has to be refused as an
    // error of its own.
    fake.set("EVENT_CREATE_NULL", 1);
    EXPECT_EQ(error_text([&] { copy_caller_aware_batch_on_device_async(batch, 0); }),
              "cudaEventCreateWithFlags returned null");
    fake.set("EVENT_CREATE_NULL", 0);
    fake.set("cudaEventRecord_STATUS", 6);
    EXPECT_EQ(error_text([&] { copy_caller_aware_batch_on_device_async(batch, 0); }),
              "cudaEventRecord failed with status 6");
    fake.set("cudaEventRecord_STATUS", 0);
    EXPECT_EQ(fake.live_events(), events);  // the event of the failed record was destroyed

    // This event is made while nothing fails, so the query and wait errors that follow come from
    // using it and not from making it.
    auto event = copy_caller_aware_batch_on_device_async(batch, 0);
    fake.set("cudaEventQuery_STATUS", 999);
    EXPECT_EQ(error_text([&] { (void)event->is_complete(); }), "cudaEventQuery failed with status 999");
    fake.set("cudaEventQuery_STATUS", 0);
    fake.set("cudaEventSynchronize_STATUS", 7);
    EXPECT_EQ(error_text([&] { event->synchronize(); }), "cudaEventSynchronize failed with status 7");
    // The synchronous batch creates and waits for its own event, so a failed wait surfaces from
    // the copy call itself.
    EXPECT_EQ(error_text([&] { copy_caller_aware_batch_src_order_any(batch); }),
              "cudaEventSynchronize failed with status 7");
    fake.set("cudaEventSynchronize_STATUS", 0);
    // This has to come before the reset, because the stream is looked up through the event's
    // handle.
    fake.run_stream(fake.event_stream(event->handle()));  // finish what the failed waits left queued
    event.reset();
    // Equal counts also cover the event inside the failed synchronous batch, which must be
    // released although its wait threw.
    EXPECT_EQ(fake.live_events(), events);
}

TEST_F(CudaFakeGpuCopy, EmptyAndZeroLengthBatches) {
    // With the counters at zero, the sums below can be compared with absolute numbers.
    fake.reset_calls();
    // A batch with no entries gives no event, and the runtime is not asked for pointer attributes,
    // a device, an event or a copy.
    EXPECT_FALSE(copy_caller_aware_batch_src_order_any_async({}).has_value());
    EXPECT_EQ(fake.calls("cudaPointerGetAttributes") + fake.calls("cudaSetDevice") +
                  fake.calls("cudaEventCreateWithFlags") + fake.calls("cudaMemcpyAsync"),
              0);

    // Only zero-length entries: no device memory found, so the thread's current device is used,
    // and an event is still recorded on its copy stream.
    on_fresh_thread([&] {
        int x = 0, y = 0;
        const std::vector<CopyEntry> zeros = {{addr(&x), addr(&y), 0}, {0, 0, 0}};
        auto event = copy_caller_aware_batch_src_order_any_async(zeros);
        ASSERT_TRUE(event.has_value());
        EXPECT_NE(event->handle(), nullptr);
        EXPECT_EQ(event_device(*event), 0);
        // With no copy queued ahead of it the event is complete at once, without a call to
        // synchronize().
        EXPECT_TRUE(event->is_complete());
    });
    EXPECT_EQ(fake.calls("cudaMemcpyAsync"), 0);
}

TEST_F(CudaFakeGpuCopy, DeviceComesFromTheFirstDeviceAddressDestinationFirst) {
    const auto payload = pattern(32, 10);
    DeviceBuffer on2(32, 2), on3(32, 3);
    on3.fill(payload);
    std::vector<std::uint8_t> host(32, 0);
    struct Case {
        const char* name;
        std::vector<CopyEntry> batch;
        int device;
    };
    // In the second row both ends are device memory and the destination, on 2, wins over the
    // source on 3. In the third, the first entry is host to host and decides nothing, so the
    // second entry's destination picks device 2.
    const std::vector<Case> cases = {
        {"device source", {{addr(host.data()), on3.at(), 32}}, 3},
        {"device destination tested first", {{on2.at(), on3.at(), 32}}, 2},
        {"first entry with device memory", {{addr(host.data()), addr(payload.data()), 8}, {on2.at(8), on3.at(8), 8}}, 2},
    };
    for (const auto& c : cases) {
        // An empty device argument makes the call work out the device from the addresses.
        auto event = copy_caller_aware_batch_impl_async_on_device(c.batch, false, std::nullopt, 0);
        ASSERT_TRUE(event.has_value()) << c.name;
        EXPECT_EQ(event_device(*event), c.device) << c.name;
        event->synchronize();
    }
    // The first case filled the host buffer from device 3; the last one rewrites its first 8 bytes
    // with the same payload bytes, so the comparison holds after both.
    EXPECT_EQ(host, payload);
}

TEST_F(CudaFakeGpuCopy, SamplingOverSplitDeviceAndHostRegions) {
    const auto payload = pattern(16, 12);
    DeviceBuffer head(10, 1);
    head.fill(std::vector<std::uint8_t>(payload.begin(), payload.begin() + 10));
    // The payload is split at byte 10, the head in device memory and the last 6 bytes in host
    // memory. The result must equal the fingerprint of the same 16 bytes held in one piece.
    const std::vector<CallerRegion> regions = {{head.at(), 10}, {addr(payload.data() + 10), 6}};
    // The sizes run from a single byte to the whole payload, and 48 asks for more than the 16
    // bytes there are.
    for (std::uint64_t sample : {1u, 4u, 5u, 8u, 16u, 48u}) {
        EXPECT_EQ(sample_caller_regions(regions, 16, sample), model::payload_fingerprint(payload, sample))
            << "sample " << sample;
    }
    EXPECT_TRUE(sample_caller_regions(regions, 16, 0).empty());

    // Regions shorter than the payload: the bytes no region covers read as zero.
    auto padded = payload;
    // The regions cover 16 of 24 bytes, so the reference payload gets 8 zeros at its end.
    padded.resize(24, 0);
    for (std::uint64_t sample : {8u, 12u, 24u}) {
        EXPECT_EQ(sample_caller_regions(regions, 24, sample), model::payload_fingerprint(padded, sample))
            << "sample " << sample;
    }
}

TEST_F(CudaFakeGpuCopy, ConcurrentCopiesFromManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    // Each thread writes only its own element and the main thread reads them after the joins, so
    // no lock is needed.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            // Eight threads over four devices put two on each, for example threads 1 and 5 on
            // device 1, so they contend for the same device while using separate buffers.
            DeviceBuffer dev(512, t % 4);
            for (int r = 0; r < kRounds; ++r) {
                // The seed changes every round, so bytes left from the round before would not
                // match. It wraps at a byte: thread 7 in round 39 gives 217 + 39 = 256, which
                // becomes 0.
                const auto payload = pattern(512, static_cast<std::uint8_t>(t * 31 + r));
                std::vector<std::uint8_t> back(512, 0);
                // The upload is split into 200 + 312 = 512 bytes, while the download below takes
                // the buffer as one entry.
                const std::vector<CopyEntry> up = {{dev.at(0), addr(payload.data()), 200},
                                                   {dev.at(200), addr(payload.data() + 200), 312}};
                copy_caller_aware_batch_src_order_any(up);
                // The download starts right after the upload returns, so it relies on that call
                // having waited for its copies.
                const std::vector<CopyEntry> down = {{addr(back.data()), dev.at(0), 512}};
                copy_caller_aware_batch_impl(down, false);
                if (back != payload) ++failures[t];
            }
        });
    }
    // The joins come before the counts are read, and before the vector that the threads hold by
    // reference goes away.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace kestrum::transport::cuda
