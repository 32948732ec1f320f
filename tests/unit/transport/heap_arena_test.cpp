// The heap arena: an aligned, zero-filled mapping that is faulted in on the blocking pool in
// the background, keeps bytes written meanwhile, and can be dropped while that job runs.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <vector>

#include <boost/asio/post.hpp>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/heap_arena.hpp"
#include "kestrum/transport/local_store.hpp"
#include "test_util.hpp"

namespace kestrum::transport {
namespace {

using test::eventually;

// How many pages of [base, base + len) are resident.
std::size_t resident_pages(const std::uint8_t* base, std::uint64_t len) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> vec((len + page - 1) / page);
    if (::mincore(const_cast<std::uint8_t*>(base), len, vec.data()) != 0) return 0;
    std::size_t n = 0;
    for (auto v : vec) n += v & 1;
    return n;
}

TEST(HeapArena, IsAlignedAndZeroFilled) {
    for (std::uint64_t capacity : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5000},
                                   std::uint64_t{3} << 20}) {
        auto arena = HeapArena::map(capacity);
        ASSERT_NE(arena.base(), nullptr) << capacity;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(arena.base()) % 4096, 0u) << capacity;
        EXPECT_EQ(arena.capacity(), capacity);
        EXPECT_TRUE(std::all_of(arena.base(), arena.base() + capacity, [](std::uint8_t b) { return b == 0; }));
    }
    // Large enough for a huge page: mapped on a huge-page boundary.
    auto big = HeapArena::map(std::uint64_t{4} << 20);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big.base()) % (2u << 20), 0u);
}

TEST(HeapArena, LocalStoreArenaIsAlignedAndFaultedInInTheBackground) {
    constexpr std::uint64_t kCapacity = std::uint64_t{24} << 20;  // many fault-in chunks
    auto store = LocalStore::create(kCapacity, false);
    auto arena = store.arena_ptr_len();
    ASSERT_FALSE(store.is_pinned());
    EXPECT_EQ(arena.ptr % 4096, 0u);
    EXPECT_EQ(arena.len, kCapacity);
    const auto* base = reinterpret_cast<const std::uint8_t*>(arena.ptr);
    const auto pages = kCapacity / static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_TRUE(eventually([&] { return resident_pages(base, kCapacity) == pages; }));
}

TEST(HeapArena, BytesWrittenDuringTheFaultInAreKept) {
    constexpr std::uint64_t kCapacity = std::uint64_t{32} << 20;
    auto arena = HeapArena::map(kCapacity);
    std::promise<void> go;
    auto go_future = go.get_future().share();
    arena.start_fault_in([go_future](std::uint64_t done) {
        // Hold the job after its first chunk until the writes below are under way.
        if (done == kFaultInChunk) go_future.wait();
    });
    // One byte in every page, some already faulted in, most not yet.
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    for (std::uint64_t off = 0; off < kCapacity; off += page) {
        arena.base()[off] = static_cast<std::uint8_t>(off / page * 7 + 1);
        if (off == kCapacity / 2) go.set_value();
    }
    EXPECT_TRUE(eventually([&] { return resident_pages(arena.base(), kCapacity) == kCapacity / page; }));
    for (std::uint64_t off = 0; off < kCapacity; off += page) {
        ASSERT_EQ(arena.base()[off], static_cast<std::uint8_t>(off / page * 7 + 1)) << off;
        ASSERT_EQ(arena.base()[off + 1], 0) << off;
    }
}

TEST(HeapArena, FaultInDoesNotWaitForTheBlockingPool) {
    // Every blocking-pool thread held: the fault-in runs on a thread of its own, so gets and
    // puts that copy through the pool never queue beside it, and it never waits for them.
    const auto threads = runtime::blocking_pool_threads();
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<std::size_t> holding{0};
    for (std::size_t i = 0; i < threads; ++i) {
        runtime::blocking_pool().post([released, &holding] {
            holding.fetch_add(1);
            released.wait();
        });
    }
    struct Release {
        std::promise<void>& p;
        ~Release() { p.set_value(); }
    } release_at_end{release};
    ASSERT_TRUE(eventually([&] { return holding.load() == threads; }));

    constexpr std::uint64_t kCapacity = std::uint64_t{8} << 20;
    auto arena = HeapArena::map(kCapacity);
    arena.start_fault_in();
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_TRUE(eventually([&] { return resident_pages(arena.base(), kCapacity) == kCapacity / page; }));
}

TEST(HeapArena, DroppingTheArenaWhileTheFaultInRunsIsSafe) {
    // Arenas of earlier tests may still be on their way out: they only lower the count.
    const auto live_before = HeapArena::live_mappings();
    std::promise<void> dropped;
    auto dropped_future = dropped.get_future().share();
    std::promise<void> running;
    auto running_future = running.get_future();
    {
        auto arena = HeapArena::map(std::uint64_t{64} << 20);
        arena.start_fault_in([&running, dropped_future](std::uint64_t done) {
            if (done != kFaultInChunk) return;
            running.set_value();
            dropped_future.wait();
        });
        running_future.wait();
        EXPECT_GE(HeapArena::live_mappings(), 1u);
    }
    // The job holds the mapping until it sees the stop; then the memory goes.
    dropped.set_value();
    EXPECT_TRUE(eventually([&] { return HeapArena::live_mappings() <= live_before; }));
}

TEST(HeapArena, ManyArenasCreatedAndDroppedAtOnceLeaveNothingMapped) {
    const auto live_before = HeapArena::live_mappings();
    for (int i = 0; i < 20; ++i) {
        auto store = LocalStore::create(std::uint64_t{16} << 20, false);
        std::memset(reinterpret_cast<void*>(store.arena_ptr_len().ptr), i, 4096);
    }
    EXPECT_TRUE(eventually([&] { return HeapArena::live_mappings() <= live_before; }));
}

}  // namespace
}  // namespace kestrum::transport
