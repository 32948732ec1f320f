// Scenario: no usable CUDA runtime. Pinned allocations fail with the runtime's load error, the
// local store falls back to a heap arena and the staging pool answers with no buffer, so a
// gathered shared-fs write stages in pageable memory.

#include <gtest/gtest.h>

#include "fixtures/test_support.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/storage/storage.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"
#include "kestrum/transport/cuda/cudart.hpp"
#include "kestrum/transport/cuda/pinned_host_arena.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/pinned_pool/pinned_pool.hpp"

namespace kestrum::transport {
namespace {

constexpr std::string_view kPoolWarn = "pinned staging buffer allocation failed; falling back to pageable";

TEST(PinnedNoRuntime, ArenaFailsWithTheLoadError) {
    ASSERT_EQ(cuda::cudart_api(), nullptr);
    try {
        cuda::PinnedHostArena::create(4096);
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), cuda::cudart_load_error_text());
    }
}

TEST(PinnedNoRuntime, LocalStoreFallsBackToHeap) {
    log::Capture capture;
    auto store = LocalStore::create(8192, true);
    auto warns = capture.with_message("failed to allocate CUDA pinned host arena; falling back to heap arena");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(*warns[0].field("err"), cuda::cudart_load_error_text());
    EXPECT_FALSE(store.is_pinned());
    kestrum::testing::run(store.insert(1, 0, Bytes(8192, 7)));
    EXPECT_EQ(kestrum::testing::run(store.get_cloned(1))->size(), 8192u);
}

TEST(PinnedNoRuntime, PoolGivesNoBufferAndPrewarmWarnsOnce) {
    log::Capture capture;
    EXPECT_EQ(pinned_pool::prewarm_pinned_pool(0), 0u);
    EXPECT_EQ(capture.count(kPoolWarn), 0u);
    EXPECT_EQ(pinned_pool::prewarm_pinned_pool(1 << 20), 0u);
    auto warns = capture.with_message(kPoolWarn);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::warn);
    EXPECT_EQ(*warns[0].field("capacity"), std::to_string(1 << 20));
    EXPECT_EQ(*warns[0].field("err"), cuda::cudart_load_error_text());
    // The failure is remembered: later acquires answer with no buffer and no second warning;
    // nothing stays counted.
    EXPECT_FALSE(pinned_pool::acquire_pinned_buf(4096).has_value());
    EXPECT_EQ(capture.count(kPoolWarn), 1u);
    EXPECT_EQ(pinned_pool::pinned_pool_stats().live, 0u);
    auto async_buf = kestrum::testing::run(pinned_pool::acquire_pinned_buf_for_async(false, 4096));
    EXPECT_FALSE(async_buf.has_value());
    // The permit went back with the failed attempt.
    EXPECT_EQ(pinned_pool::pinned_slot_semaphore(false)->available(), 80u);
}

TEST(PinnedNoRuntime, GatheredWriteStagesInPageableMemory) {
    kestrum::testing::TempDir dir(true);
    auto backend = std::make_shared<tier::shared_fs::SharedFsBackend>(
        model::SegmentId{"client-1", 0},
        storage::SharedFsStorage::new_inner(
            storage::SharedFsConfig{(dir.path() / "root").string(), storage::SharedFsBackendKind::Posix}, std::nullopt));
    auto write_slots = pinned_pool::pinned_slot_semaphore(true);
    const auto slots_before = write_slots->available();
    log::Capture capture;
    Bytes head(3000, 1);
    Bytes tail(4000, 2);
    for (std::uint64_t id : {1, 2}) {
        auto slot = kestrum::testing::run(backend->reserve(tier::ReserveRequest{"key", id, 8192, 1}));
        ASSERT_TRUE(slot && slot->storage_ref);
        std::vector<tier::MemRegion> regions{{reinterpret_cast<std::uint64_t>(head.data()), head.size()},
                                             {reinterpret_cast<std::uint64_t>(tail.data()), tail.size()}};
        kestrum::testing::run(backend->write_gathered(id, *slot, std::move(regions), 8192));
        Bytes expected = head;
        expected.insert(expected.end(), tail.begin(), tail.end());
        expected.resize(8192, 0);
        EXPECT_EQ(kestrum::testing::run(backend->read_cloned(id, *slot)), expected);
        // Each write was refused a buffer (warned about once in the whole process) and gave its
        // slot back.
        EXPECT_LE(capture.count(kPoolWarn), 1u);
        EXPECT_EQ(write_slots->available(), slots_before);
    }
    EXPECT_EQ(pinned_pool::pinned_pool_stats().live, 0u);
}

}  // namespace
}  // namespace kestrum::transport
