// Scenario: whatever this machine has installed, with no fake on the library path. There may be
// no CUDA runtime at all, or a runtime without a GPU or driver: host copies must work either way.

#include <gtest/gtest.h>

#include "cuda_test_util.hpp"
#include "kestrum/model/rules.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/cuda/cudart.hpp"
#include "kestrum/transport/cuda/device.hpp"

namespace kestrum::transport::cuda {
namespace {

using testing::addr;
using testing::pattern;

TEST(CudaSystem, HostCopiesWorkWithWhateverIsInstalled) {
    const auto payload = pattern(4096, 13);
    std::vector<std::uint8_t> single(4096, 0), batch_out(4096, 0), async_out(4096, 0);
    copy_caller_aware(addr(single.data()), addr(payload.data()), payload.size());
    EXPECT_EQ(single, payload);

    const std::vector<CopyEntry> batch = {{addr(batch_out.data()), addr(payload.data()), 1000},
                                          {addr(batch_out.data() + 1000), addr(payload.data() + 1000), 3096}};
    copy_caller_aware_batch_src_order_any(batch);
    EXPECT_EQ(batch_out, payload);

    const std::vector<CopyEntry> whole = {{addr(async_out.data()), addr(payload.data()), 4096}};
    auto event = copy_caller_aware_batch_src_order_any_async(whole);
    if (event) event->synchronize();
    EXPECT_EQ(async_out, payload);

    const std::vector<CallerRegion> regions = {{addr(payload.data()), 100}, {addr(payload.data() + 100), 3996}};
    EXPECT_EQ(sample_caller_regions(regions, 4096, 48), model::payload_fingerprint(payload, 48));
    if (!cudart_api()) {
        EXPECT_FALSE(cuda_has_any_device());
    }
}

}  // namespace
}  // namespace kestrum::transport::cuda
