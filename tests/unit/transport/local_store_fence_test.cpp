// LocalStore's range fences (a range that an unfinished outside transfer may still write) and
// removal hooks (told when an object has left the store for good).

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "fixtures/test_support.hpp"
#include "kestrum/transport/local_store.hpp"
#include "test_util.hpp"

namespace kestrum::transport {
namespace {

using kestrum::testing::run;
using runtime::Task;
using test::error_of;

// These wrappers turn each store call into a Task<void> that run and error_of can drive. The store
// handle is taken by value, so the coroutine frame keeps its own while suspended.
Task<void> insert(LocalStore s, std::uint64_t id, std::uint64_t offset, std::uint64_t len) {
    co_await s.insert(id, offset, Bytes(len, 7));
}
Task<void> bind(LocalStore s, std::uint64_t id, std::uint64_t offset, std::uint64_t len) {
    co_await s.bind_object(id, offset, len);
}
Task<void> write_at(LocalStore s, std::uint64_t offset, std::uint64_t len) {
    co_await s.write_at_offset(offset, Bytes(len, 7));
}
Task<bool> in_use(LocalStore s, std::uint64_t offset, std::uint64_t len) { co_return co_await s.range_in_use(offset, len); }
// With finish false the object stays retired but not finished, the state in between that the
// removal hook test needs.
Task<void> remove(LocalStore s, std::uint64_t id, std::uint64_t offset, std::uint64_t len, bool finish) {
    co_await s.retire_matching(id, offset, len);
    if (finish) co_await s.finish_retirement(id, offset, len);
}

TEST(LocalStoreFence, AFencedRangeCannotBeWrittenBoundOrFreedUntilLifted) {
    auto store = LocalStore::create(4096, false);
    // The fence lasts as long as this object. The optional lets the test end it midway with reset.
    std::optional<RangeFence> fence = store.fence_range(1000, 100);
    const std::string refusal = "local arena range [1050, 1060) overlaps an unfinished transfer into [1000, 1100)";
    EXPECT_EQ(error_of(insert(store, 1, 1050, 10)), refusal);
    EXPECT_EQ(error_of(bind(store, 1, 1050, 10)), refusal);
    EXPECT_EQ(error_of(write_at(store, 1050, 10)), refusal);
    // Ranges are half open, so 1099 is the last fenced byte.
    EXPECT_TRUE(run(in_use(store, 1099, 1)));
    // Ranges that only touch the fence are free.
    EXPECT_FALSE(run(in_use(store, 900, 100)));
    // Starts exactly at the fence's end, 1100, and so does not overlap it.
    EXPECT_EQ(error_of(insert(store, 2, 1100, 10)), "<no error>");

    // Lifting the fence frees the whole range at once. Id 1, refused above, can now be inserted
    // over exactly the bytes that were fenced.
    fence.reset();
    EXPECT_FALSE(run(in_use(store, 1000, 100)));
    EXPECT_EQ(error_of(insert(store, 1, 1000, 100)), "<no error>");
}

TEST(LocalStoreFence, AFenceMustLieInsideTheArena) {
    auto store = LocalStore::create(4096, false);
    std::string error = "<no error>";
    // fence_range is a plain call that throws directly and not a task, so error_of does not fit
    // here. If nothing is thrown, error keeps its first value and the comparison fails.
    try {
        store.fence_range(4000, 100);
    } catch (const Error& e) {
        error = e.message();
    }
    EXPECT_EQ(error, "local arena range out of bounds: end=4100 capacity=4096");
}

TEST(LocalStoreFence, RemovalHooksHearOfAnObjectOnlyOnceItsRetirementFinished) {
    auto store = LocalStore::create(4096, false);
    std::mutex mu;
    std::vector<std::pair<std::uint64_t, MemRegion>> heard;
    // The lock guards the list against hook calls from another thread. The checks below read it
    // without the lock, after run has returned from the call that triggers the hook.
    store.add_removal_hook([&](std::uint64_t id, MemRegion range) {
        std::lock_guard lock(mu);
        heard.emplace_back(id, range);
    });
    run(insert(store, 5, 256, 64));
    run(insert(store, 6, 512, 64));
    run(remove(store, 5, 256, 64, false));
    EXPECT_TRUE(heard.empty());
    // Id and offset match, but the length is 65 and not 64. A finish must name the retired range
    // exactly, so object 5 stays retired and the correct call after it still works.
    run(store.finish_retirement(5, 256, 65));  // not the retired range: nothing happens
    EXPECT_TRUE(heard.empty());
    run(store.finish_retirement(5, 256, 64));
    run(remove(store, 6, 512, 64, true));
    // Hooks receive real memory addresses and not arena offsets, so offset 256 is expected as base
    // + 256.
    const auto base = store.arena_ptr_len().ptr;
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0], std::make_pair(std::uint64_t{5}, MemRegion{base + 256, 64}));
    EXPECT_EQ(heard[1], std::make_pair(std::uint64_t{6}, MemRegion{base + 512, 64}));
}

}  // namespace
}  // namespace kestrum::transport
