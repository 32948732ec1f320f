// Scenario: pinned staging memory cannot be had, in each of the ways it can fail (see
// CMakeLists.txt, one process per way, chosen by KESTRUM_TEST_PINNED_SCENARIO):
//   absent    no CUDA runtime loads at all;
//   fails     the runtime loads and every pinned allocation fails (a host without a device);
//   recovers  the first allocation fails, later ones work, and then they fail again.
// Every staged shared-fs write and read keeps its bytes, the failure is warned about at most once
// (once more only after an allocation has worked), and for the wait after a failure no
// allocation is tried.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cuda/fake_cuda.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/clock.hpp"
#include "kestrum/storage/storage.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"
#include "kestrum/transport/pinned_pool/pinned_pool.hpp"

namespace kestrum::transport::pinned_pool {
namespace {

using kestrum::testing::FakeCuda;

constexpr std::string_view kPoolWarn = "pinned staging buffer allocation failed; falling back to pageable";
constexpr std::uint64_t kRetryMs = 30'000;

std::string scenario() {
    const char* s = std::getenv("KESTRUM_TEST_PINNED_SCENARIO");
    return s ? s : "";
}

// A shared-fs backend whose gathered writes stage through the pool, in a temp dir.
class StagedWrites {
public:
    StagedWrites()
        : dir_(true),
          backend_(std::make_shared<tier::shared_fs::SharedFsBackend>(
              model::SegmentId{"client-1", 0},
              storage::SharedFsStorage::new_inner(
                  storage::SharedFsConfig{(dir_.path() / "root").string(), storage::SharedFsBackendKind::Posix},
                  std::nullopt))) {}

    // Writes an object of two pieces and reads it back: the bytes must be the same.
    void write_and_check(std::uint64_t id) {
        SCOPED_TRACE(id);
        Bytes head(3000, static_cast<std::uint8_t>(id));
        Bytes tail(4000, static_cast<std::uint8_t>(id + 100));
        auto slot = kestrum::testing::run(backend_->reserve(tier::ReserveRequest{"key", id, 8192, 1}));
        ASSERT_TRUE(slot && slot->storage_ref);
        std::vector<tier::MemRegion> regions{{reinterpret_cast<std::uint64_t>(head.data()), head.size()},
                                             {reinterpret_cast<std::uint64_t>(tail.data()), tail.size()}};
        kestrum::testing::run(backend_->write_gathered(id, *slot, std::move(regions), 8192));
        Bytes expected = head;
        expected.insert(expected.end(), tail.begin(), tail.end());
        expected.resize(8192, 0);
        EXPECT_EQ(kestrum::testing::run(backend_->read_cloned(id, *slot)), expected);
    }

private:
    kestrum::testing::TempDir dir_;
    std::shared_ptr<tier::shared_fs::SharedFsBackend> backend_;
};

long long allocs() { return FakeCuda::get().calls("cudaHostAlloc"); }

TEST(PinnedStagingFallback, BytesRightOneWarningNoRetryWithinTheWait) {
    const auto which = scenario();
    ASSERT_TRUE(which == "absent" || which == "fails" || which == "recovers") << which;
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    set_pinned_pool_time_source(clock);
    log::Capture capture;
    StagedWrites writes;
    const bool runtime_loads = which != "absent";
    const long long before = runtime_loads ? allocs() : 0;

    // The first staged write tries, fails and warns; the next ones, within the wait, try nothing.
    std::uint64_t id = 1;
    for (; id <= 4; ++id) writes.write_and_check(id);
    EXPECT_FALSE(acquire_pinned_buf(4096).has_value());
    EXPECT_FALSE(kestrum::testing::run(acquire_pinned_buf_for_async(false, 4096)).has_value());
    EXPECT_EQ(capture.count(kPoolWarn), 1u);
    if (runtime_loads) {
        EXPECT_EQ(allocs(), before + 1);
    }
    EXPECT_EQ(pinned_pool_stats().live, 0u);

    // Just before the wait ends, still nothing is tried.
    clock->advance_ms(kRetryMs - 1);
    writes.write_and_check(id++);
    if (runtime_loads) {
        EXPECT_EQ(allocs(), before + 1);
    }

    clock->advance_ms(1);
    if (which == "recovers") FakeCuda::get().set("cudaHostAlloc_STATUS", 0);
    writes.write_and_check(id++);
    // After the wait one allocation is tried again; a failure again is not warned again.
    if (runtime_loads) {
        EXPECT_EQ(allocs(), before + 2);
    }
    if (which != "recovers") {
        EXPECT_EQ(capture.count(kPoolWarn), 1u);
        EXPECT_EQ(pinned_pool_stats().live, 0u);
        return;
    }
    // It worked: the buffer is pooled and reused, with no allocation.
    EXPECT_EQ(pinned_pool_stats().live, 1u);
    writes.write_and_check(id++);
    EXPECT_EQ(allocs(), before + 2);

    // Failing again after having worked is warned once more, then waited out as before.
    FakeCuda::get().set("cudaHostAlloc_STATUS", 2);
    EXPECT_FALSE(acquire_pinned_buf(1 << 20).has_value());  // a larger slot needs a new buffer
    EXPECT_EQ(allocs(), before + 3);
    for (int i = 0; i < 3; ++i) writes.write_and_check(id++);
    EXPECT_FALSE(acquire_pinned_buf(1 << 20).has_value());
    EXPECT_EQ(allocs(), before + 3);
    EXPECT_EQ(capture.count(kPoolWarn), 2u);
}

}  // namespace
}  // namespace kestrum::transport::pinned_pool
