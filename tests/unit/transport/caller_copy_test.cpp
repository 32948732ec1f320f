// Where a caller-aware copy runs in a process without a CUDA device: inline on the runtime
// thread while it stays within the bound, as a joined job on the blocking pool above it. Either
// way the bytes arrive.

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "fixtures/test_support.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/cuda/copy.hpp"

namespace kestrum::transport {
namespace {

using kestrum::testing::run;

// Copies `len` bytes through run_caller_copy; whether the copy ran on a runtime thread.
runtime::Task<bool> copy_and_tell(std::uint64_t dst, std::uint64_t src, std::uint64_t len) {
    auto copy = [dst, src, len] {
        cuda::copy_caller_aware(dst, src, len);
        return runtime::on_runtime_thread();
    };
    co_return co_await run_caller_copy(len, std::move(copy));
}

TEST(CallerCopy, HostCopiesRunInlineWithinTheBoundAndOnTheBlockingPoolAbove) {
    ASSERT_FALSE(device_copies_possible());
    struct Case {
        std::uint64_t bound;
        std::uint64_t bytes;
        bool inline_copy;
    };
    const std::uint64_t max = kInlineCopyMaxBytes;
    const std::vector<Case> cases{
        {max, 1, true},          {max, max, true}, {max, max + 1, false},
        {0, 1, false},  // a bound of 0 sends every copy to the pool
        {0, 0, true},   // nothing to copy
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "bound " << c.bound << ", " << c.bytes << " bytes");
        transport::set_inline_copy_max_bytes(c.bound);
        EXPECT_EQ(copy_runs_inline(c.bytes), c.inline_copy);
        std::vector<std::uint8_t> src(c.bytes), dst(c.bytes, 0);
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 13 + 1);
        const bool on_runtime = run(copy_and_tell(reinterpret_cast<std::uint64_t>(dst.data()),
                                                  reinterpret_cast<std::uint64_t>(src.data()), c.bytes));
        EXPECT_EQ(on_runtime, c.inline_copy);
        EXPECT_EQ(dst, src);
    }
    transport::set_inline_copy_max_bytes(kInlineCopyMaxBytes);
}

}  // namespace
}  // namespace kestrum::transport
