// Scenario: the fake CUDA runtime and driver with one device. The local store and the
// transport defaults move bytes between their host buffers and caller regions in simulated
// device memory through the caller-aware copies (a plain host copy would crash on them).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include <boost/asio/post.hpp>

#include "cuda/fake_cuda.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/client/read/local_copy.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/local_store.hpp"
#include "unit/transport/test_util.hpp"

namespace kestrum::transport {
namespace {

using kestrum::testing::FakeDeviceBuffer;
using kestrum::testing::run;
using test::addr;
using test::MinimalTransport;
using test::pattern;

TEST(TransportDeviceCopy, LocalStoreCopiesToAndFromDeviceMemory) {
    auto store = LocalStore::create(4096, false);
    const auto payload = pattern(48, 3);
    FakeDeviceBuffer dev(64, 0);
    dev.fill(Bytes(payload.begin() + 16, payload.end()));
    // Gathered insert: a host source then a device source.
    run(store.insert_gathered_from_caller(1, 0, {{addr(payload.data()), 16}, {dev.at(), 32}}, 64));
    Bytes expected = payload;
    expected.resize(64, 0);
    EXPECT_EQ(*run(store.get_cloned(1)), expected);

    FakeDeviceBuffer out(64, 0);
    EXPECT_EQ(run(store.copy_into(1, out.at(), 64)), 64u);
    EXPECT_EQ(out.contents(), expected);

    FakeDeviceBuffer scattered(40, 0);
    Bytes head(24);
    run(store.scatter_copy(1, {{addr(head.data()), 24}, {scattered.at(), 40}}));
    EXPECT_EQ(head, Bytes(expected.begin(), expected.begin() + 24));
    EXPECT_EQ(scattered.contents(), Bytes(expected.begin() + 24, expected.end()));
}

TEST(TransportDeviceCopy, ACancelledCopyIntoDeviceMemoryEndsBeforeItsCallReturns) {
    auto store = LocalStore::create(4096, false);
    run(store.insert(1, 0, pattern(64, 5)));
    FakeDeviceBuffer dst(64, 0);
    // Every blocking-pool thread waits for the latch (more jobs than threads), so the copy,
    // queued behind them, cannot start before the latch opens.
    std::promise<void> latch;
    std::shared_future<void> opened = latch.get_future().share();
    for (int i = 0; i < 256; ++i) {
        runtime::blocking_pool().post([opened] { opened.wait(); });
    }
    auto call = boost::asio::co_spawn(kestrum::testing::test_runtime().new_strand(),
                                      runtime::run_for(std::chrono::milliseconds(1), store.copy_into(1, dst.at(), 64)),
                                      boost::asio::use_future);
    // The deadline passed long ago, yet the call waits for its queued copy to end.
    EXPECT_EQ(call.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    latch.set_value();
    EXPECT_FALSE(call.get().has_value());  // reported as timed out...
    EXPECT_EQ(dst.contents(), Bytes(pattern(64, 5)));  // ...after the copy was done: nothing lands later
}

// Whether the copy ran on a runtime thread, for a copy of `len` bytes from `src` to `dst`
// through run_caller_copy, or through a local copy job run now or started.
enum class CopyPath { CallerCopy, JobRunNow, JobStarted };

runtime::Task<bool> copy_and_tell(CopyPath path, std::uint64_t dst, std::uint64_t src, std::uint64_t len) {
    auto job = [dst, src, len] {
        cuda::copy_caller_aware(dst, src, len);
        return runtime::on_runtime_thread();
    };
    if (path == CopyPath::CallerCopy) co_return co_await run_caller_copy(len, job);
    auto deadline = runtime::RequestDeadline::from_timeout_ms(60'000);
    using Job = client::BlockingCopyJob<bool>;
    std::optional<Job::End> end;
    if (path == CopyPath::JobRunNow) {
        end = co_await Job::run_now(deadline, "copy", len, job);
    } else {
        auto started = Job::start(co_await boost::asio::this_coro::executor, len, job);
        end = co_await started.wait(deadline, "copy");
    }
    if (end->failure) std::rethrow_exception(end->failure);
    co_return end->value.value();
}

// With a device in the process any copy may touch device memory, so even the smallest one, host
// to host or into the device, is a job on the blocking pool, on every path that copies for a
// caller.
TEST(TransportDeviceCopy, EveryCopyGoesToTheBlockingPoolWhenADeviceExists) {
    ASSERT_TRUE(device_copies_possible());
    EXPECT_FALSE(copy_runs_inline(1));
    for (auto path : {CopyPath::CallerCopy, CopyPath::JobRunNow, CopyPath::JobStarted}) {
        SCOPED_TRACE(static_cast<int>(path));
        const auto payload = pattern(16, 21);
        Bytes host(16, 0);
        EXPECT_FALSE(run(copy_and_tell(path, addr(host.data()), addr(payload.data()), 16)));
        EXPECT_EQ(host, payload);
        FakeDeviceBuffer dev(16, 0);
        EXPECT_FALSE(run(copy_and_tell(path, dev.at(), addr(payload.data()), 16)));
        EXPECT_EQ(dev.contents(), payload);
    }
}

TEST(TransportDeviceCopy, TransportDefaultsReachDeviceMemory) {
    MinimalTransport t(true);
    t.put(7, pattern(32, 11));
    FakeDeviceBuffer dst(32, 0);
    EXPECT_EQ(run(t.read_into("peer", 7, dst.at(), 32)), 32u);
    EXPECT_EQ(dst.contents(), pattern(32, 11));

    FakeDeviceBuffer a(8, 0), b(8, 0);
    EXPECT_EQ(run(t.read_range_into_scatter("peer", 7, 8, 16, {{a.at(), 8}, {b.at(), 8}})), 16u);
    const auto whole = pattern(32, 11);
    EXPECT_EQ(a.contents(), Bytes(whole.begin() + 8, whole.begin() + 16));
    EXPECT_EQ(b.contents(), Bytes(whole.begin() + 16, whole.begin() + 24));

    FakeDeviceBuffer src(10, 0);
    src.fill(pattern(10, 90));
    run(t.write_gathered_at("peer", 128, {{src.at(), 10}}, 12));
    Bytes sent = pattern(10, 90);
    sent.resize(12, 0);
    ASSERT_NE(t.written(128), nullptr);
    EXPECT_EQ(*t.written(128), sent);
}

}  // namespace
}  // namespace kestrum::transport
