/*
 * Exercises LocalDramBackend, which hands out slots of one arena, binds objects to them and takes
 * the slots back. A slot goes through reserve, write, read and release, and the tests compare the
 * byte counters, the store's view of the range and the logged events at these stages. Small
 * coroutine wrappers take their arguments by value and are driven to completion from plain threads
 * by run(). Releases can be deferred by a lease or lose their caller part way, so those tests poll
 * for the end state instead of reading it at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "fixtures/test_support.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/tier/local_dram.hpp"

namespace kestrum::tier {
namespace {

using namespace std::chrono_literals;
using kestrum::testing::run;
using runtime::Task;

// Byte i is seed + i modulo 256, so a shifted or misplaced copy shows up in a comparison. With
// seed 7 and 100 bytes the values run from 7 to 106.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    return b;
}

std::uint64_t addr(const void* p) { return reinterpret_cast<std::uint64_t>(p); }

// The message of the error `task` throws, or "" when it succeeds.
template <class T>
std::string error_of(Task<T> task) {
    try {
        run(std::move(task));
    } catch (const Error& e) {
        // Other exception types are not caught here and reach the test itself. An Error with an
        // empty message could not be told from success.
        return e.message();
    }
    return "";
}

Task<std::optional<Slot>> reserve(std::shared_ptr<LocalDramBackend> b, std::uint64_t size) {
    // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
    ReserveRequest request{"key", 1, size, 1};
    co_return co_await b->reserve(std::move(request));
}

// Throws instead of returning an empty optional, so that a test which counts on having room stops
// here and never dereferences nothing.
Slot must_reserve(const std::shared_ptr<LocalDramBackend>& b, std::uint64_t size) {
    auto slot = run(reserve(b, size));
    if (!slot) throw Error("no room");
    return *slot;
}

Task<void> write(std::shared_ptr<LocalDramBackend> b, std::uint64_t id, Slot slot, Bytes bytes) {
    co_await b->write_bytes(id, slot, std::move(bytes));
}

Task<void> free_slot(std::shared_ptr<LocalDramBackend> b, Slot slot) { co_await b->free(slot); }

Task<ReleaseOutcome> release(std::shared_ptr<LocalDramBackend> b, std::uint64_t id, Slot slot) {
    co_return co_await LocalDramBackend::release_bound_object(b, id, slot);
}

Task<Bytes> read_cloned(std::shared_ptr<LocalDramBackend> b, std::uint64_t id, Slot slot) {
    co_return co_await b->read_cloned(id, slot);
}

// The destination travels as a plain integer address, so nothing in the task keeps the buffer
// alive. The caller's buffer has to outlive the run() that drives the task.
Task<std::uint64_t> read_into(std::shared_ptr<LocalDramBackend> b, std::uint64_t id, Slot slot, std::uint64_t dst,
                              std::uint64_t len) {
    co_return co_await b->read_into(id, slot, dst, len);
}

Task<std::uint64_t> read_scatter(std::shared_ptr<LocalDramBackend> b, std::uint64_t id, Slot slot,
                                 std::vector<MemRegion> regions) {
    co_return co_await b->read_into_scatter(id, slot, std::move(regions));
}

// Asks the store, not the allocator. The answer tells whether a bound or retiring object blocks
// the range, which is a different question from whether the slot is reserved.
Task<bool> in_use(std::shared_ptr<LocalDramBackend> b, Slot slot) {
    co_return co_await b->store().range_in_use(slot.offset, slot.size);
}

Task<bool> is_bound(std::shared_ptr<LocalDramBackend> b, std::uint64_t id) {
    co_return (co_await b->object_ref(id)).has_value();
}

// Polls `cond` for up to 20 s (generous: the machine may be loaded).
template <class F>
bool eventually(F cond) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last check after the deadline, so that a condition which turned true during the final
    // sleep still counts. The condition may run many times and should therefore change nothing.
    return cond();
}

// With the last argument false, a freed range can be handed out again at once, which lets the
// tests predict offsets.
std::shared_ptr<LocalDramBackend> unpinned(std::uint64_t capacity) {
    return LocalDramBackend::create({"node-a", 0}, capacity, false);
}

TEST(LocalDramBackend, ReserveWriteReadReleaseThroughTheInterface) {
    auto b = unpinned(4096);
    std::shared_ptr<TierBackend> iface = b;
    EXPECT_EQ(iface->tier_class(), TierClass::LocalDram);
    EXPECT_EQ(iface->capabilities(), (TierCapabilities{1, 0, 1, 0}));
    EXPECT_EQ(iface->capacity_total(), 4096u);
    // rfind with position 0 returns 0 just when the text starts with this prefix, so the fields
    // after it are free to vary.
    EXPECT_EQ(b->debug().rfind("LocalDramBackend { segment_id: SegmentId { client_id: \"node-a\", segment_index: 0 }, "
                               "capacity: 4096, used: 0, allocated: 0, ",
                               0),
              0u)
        << b->debug();

    auto slot = must_reserve(b, 100);
    EXPECT_EQ(slot, (Slot{{"node-a", 0}, std::nullopt, 0, 100}));
    // The two counters measure different things. used_now counts the bytes asked for, 100, while
    // allocated_now counts whole 64-byte units, and 100 bytes take two of them, 128.
    EXPECT_EQ(b->used_now(), 100u);
    EXPECT_EQ(b->allocated_now(), 128u);

    auto payload = pattern(100, 7);
    run(write(b, 11, slot, payload));
    EXPECT_EQ(run(read_cloned(b, 11, slot)), payload);

    Bytes exact(100), shorter(99);
    EXPECT_EQ(run(read_into(b, 11, slot, addr(exact.data()), exact.size())), 100u);
    EXPECT_EQ(exact, payload);
    // A destination shorter than the object is refused and never filled with a truncated copy.
    EXPECT_EQ(error_of(read_into(b, 11, slot, addr(shorter.data()), shorter.size())),
              "object 11 is 100 bytes, dst buffer is 99");

    Bytes r1(30), r2(30), r3(50, 0xEE);
    // Regions are filled in order, 30 + 30 + 40 bytes. The third therefore starts at object byte
    // 60, and its last ten bytes keep the 0xEE they were given.
    EXPECT_EQ(run(read_scatter(b, 11, slot, {{addr(r1.data()), 30}, {addr(r2.data()), 30}, {addr(r3.data()), 50}})),
              100u);
    EXPECT_TRUE(std::equal(r1.begin(), r1.end(), payload.begin()));
    EXPECT_TRUE(std::equal(r3.begin(), r3.begin() + 40, payload.begin() + 60));
    EXPECT_EQ(r3[40], 0xEE);
    EXPECT_EQ(error_of(read_scatter(b, 11, slot, {{addr(r1.data()), 30}})),
              "object is 100 bytes, total dst capacity is 30");

    auto ref = run(b->object_ref(11));
    ASSERT_TRUE(ref);
    // The reference points into the arena itself at the slot's offset; it is not a copy of the
    // object.
    EXPECT_EQ(ref->ptr, b->arena_ptr_len().ptr + slot.offset);
    EXPECT_EQ(ref->len, 100u);
    EXPECT_EQ(b->arena_ptr_len().len, 4096u);

    // A bound object's slot cannot be freed; the release unbinds and frees it.
    EXPECT_EQ(error_of(free_slot(b, slot)), "cannot free local DRAM slot (0, 100) while an object is bound or retiring");
    // The refused free must not have touched the counter, or the release below would subtract the
    // same 100 bytes again.
    EXPECT_EQ(b->used_now(), 100u);
    EXPECT_EQ(run(release(b, 11, slot)), ReleaseOutcome::Released);
    EXPECT_EQ(b->used_now(), 0u);
    EXPECT_EQ(b->allocated_now(), 0u);
    EXPECT_EQ(run(iface->capacity_used()), 0u);
    EXPECT_EQ(error_of(read_cloned(b, 11, slot)), "local object 11 missing from arena");
    // The region is also too small for 100 bytes, yet the missing object is what gets reported, so
    // the binding is looked up before the sizes are compared.
    EXPECT_EQ(error_of(read_scatter(b, 11, slot, {{addr(r1.data()), 30}})), "local object 11 missing from arena");
    EXPECT_EQ(error_of(read_into(b, 11, slot, addr(exact.data()), 100)), "local object 11 missing from arena");
    EXPECT_FALSE(run(b->object_ref(11)).has_value());
}

// The metadata is noted for the slot before the write, and the same record is then passed to the
// write. stored is the size the object will have, which may exceed the sum of the regions.
Task<TierCommit> write_for_put(std::shared_ptr<LocalDramBackend> b, std::uint64_t id, Slot slot,
                               std::vector<MemRegion> regions, std::uint64_t stored) {
    model::ObjectMetadata md;
    md.object_id = id;
    co_await b->note_committed_object(slot, md);
    co_return co_await b->write_gathered_for_put(id, slot, std::move(regions), stored, md, 1000);
}

Task<void> write_slice(std::shared_ptr<LocalDramBackend> b, std::uint64_t id, Slot slot, std::vector<std::uint8_t> v) {
    co_await b->write_slice(id, slot, std::make_shared<const Bytes>(std::move(v)));
}

TEST(LocalDramBackend, GatheredAndSliceWrites) {
    auto b = unpinned(1024);
    auto slot = must_reserve(b, 64);
    Bytes a = pattern(10, 1), c = pattern(20, 100);
    EXPECT_EQ(run(write_for_put(b, 5, slot, {{addr(a.data()), 10}, {addr(c.data()), 20}}, 64)),
              TierCommit::not_committed());
    // The two regions supply 10 + 20 = 30 bytes of the 64 stored. The remaining 34 read back as
    // zeros, so a short gather does not expose earlier arena contents.
    auto got = run(read_cloned(b, 5, slot));
    ASSERT_EQ(got.size(), 64u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
    EXPECT_TRUE(std::equal(c.begin(), c.end(), got.begin() + 10));
    EXPECT_TRUE(std::all_of(got.begin() + 30, got.end(), [](std::uint8_t x) { return x == 0; }));

    auto s2 = must_reserve(b, 16);
    run(write_slice(b, 6, s2, pattern(16, 9)));
    EXPECT_EQ(run(read_cloned(b, 6, s2)), pattern(16, 9));
    // Store errors come back unchanged and leave the slot reserved.
    Slot outside{{"node-a", 0}, std::nullopt, 1020, 16};
    // The range would end at 1020 + 16 = 1036, past the 1024-byte arena.
    EXPECT_EQ(error_of(write_slice(b, 7, outside, pattern(16, 0))),
              "local arena write out of bounds: end=1036 capacity=1024");
    // The slot reserved inside this call stays reserved when the write fails, because a failed
    // write does not free what its caller reserved.
    EXPECT_EQ(error_of(write_slice(b, 6, must_reserve(b, 16), pattern(16, 0))), "local object 6 is already bound");
    // The sum covers the first slot, s2 and the slot from the failed write, 96 bytes in all. The
    // out-of-bounds slot was built by hand and never reserved, so it adds nothing.
    EXPECT_EQ(b->used_now(), 64u + 16 + 16);
}

// Each step is named first and awaited after the Slot it was given (a temporary) is gone.
Task<void> steps_on_temporary_slots(std::shared_ptr<LocalDramBackend> b, model::ObjectLocation loc) {
    // The temporary Slot dies at the end of this statement, before the await on the next line. The
    // step has to hold its own copy, since a stored reference would dangle by then.
    auto write = b->write_bytes(3, Slot::from_location(loc), pattern(loc.size, 3));
    co_await std::move(write);
    auto read = b->read_cloned(3, Slot::from_location(loc));
    EXPECT_EQ(co_await std::move(read), pattern(loc.size, 3));
    auto release = LocalDramBackend::release_bound_object(b, 3, Slot::from_location(loc));
    EXPECT_EQ(co_await std::move(release), ReleaseOutcome::Released);
    auto again = b->write_slice(4, Slot::from_location(loc), std::make_shared<const Bytes>(pattern(loc.size, 4)));
    co_await std::move(again);
    // This spells out the release by hand: retire the binding, finish the retirement, then free
    // the slot. The order matters because free refuses a range whose object is still bound or
    // retiring.
    auto retired = b->store().retire_matching(4, loc.offset, loc.size);
    EXPECT_TRUE((co_await std::move(retired)).has_value());
    auto finished = b->store().finish_retirement(4, loc.offset, loc.size);
    co_await std::move(finished);
    auto freed = b->free(Slot::from_location(loc));
    co_await std::move(freed);
}

TEST(LocalDramBackend, StepsOutliveTheArgumentsTheyWereMadeWith) {
    auto b = unpinned(1024);
    auto slot = must_reserve(b, 48);
    model::ObjectLocation loc{"node-a", slot.segment_id, model::Tier::Dram, slot.offset, slot.size, std::nullopt};
    run(steps_on_temporary_slots(b, loc));
    EXPECT_EQ(b->used_now(), 0u);
    EXPECT_FALSE(run(in_use(b, slot)));
}

TEST(LocalDramBackend, CountersAndDoubleFree) {
    log::Capture cap;
    auto b = unpinned(1024);
    auto one = must_reserve(b, 1);
    EXPECT_EQ(b->used_now(), 1u);
    // A single byte already takes a whole 64-byte unit.
    EXPECT_EQ(b->allocated_now(), 64u);
    run(free_slot(b, one));
    EXPECT_EQ(b->used_now(), 0u);
    EXPECT_EQ(b->allocated_now(), 0u);
    EXPECT_EQ(cap.count("local DRAM free ignored: slot already free (double-free guarded)"), 0u);

    auto keep = must_reserve(b, 100);
    auto twice = must_reserve(b, 64);
    run(free_slot(b, twice));
    run(free_slot(b, twice));  // harmless
    // What remains is keep alone, 100 bytes in a 128-byte range. Had the second free been counted,
    // both numbers would have dropped by another 64.
    EXPECT_EQ(b->used_now(), 100u);
    EXPECT_EQ(b->allocated_now(), 128u);
    auto evs = cap.with_message("local DRAM free ignored: slot already free (double-free guarded)");
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].level, log::Level::debug);
    EXPECT_EQ(*evs[0].field("offset"), std::to_string(twice.offset));
    EXPECT_EQ(*evs[0].field("size"), "64");

    // No room: none, counters unchanged.
    EXPECT_FALSE(run(reserve(b, 2000)).has_value());
    EXPECT_EQ(b->used_now(), 100u);

    // Counters never go below zero: a slot freed with a larger size than was counted.
    auto small = unpinned(1024);
    auto s = must_reserve(small, 1);
    // One byte was counted as used but 64 are given back. Plain unsigned subtraction would wrap 1
    // - 64 to a huge number, so the counter has to stop at zero.
    run(free_slot(small, Slot{s.segment_id, std::nullopt, s.offset, 64}));
    EXPECT_EQ(small->used_now(), 0u);
    EXPECT_EQ(small->allocated_now(), 0u);

    // Malformed slots.
    EXPECT_EQ(error_of(free_slot(b, Slot{{"node-a", 0}, std::nullopt, ~0ULL - 10, 64})), "local arena offset overflow");
    // This sum, 1000 + 64 = 1064, is representable and merely too large. The offset before it is
    // different: adding 64 wraps round to 53, which would look in bounds, so overflow needs its
    // own check.
    EXPECT_EQ(error_of(free_slot(b, Slot{{"node-a", 0}, std::nullopt, 1000, 64})),
              "local arena range out of bounds: end=1064 capacity=1024");
    (void)keep;
}

// An empty object holds the smallest range of its own: two empty slots never share an offset,
// each reads back empty, and each release frees its own range and nothing else.
TEST(LocalDramBackend, EmptyObjectsEachHoldARangeOfTheirOwn) {
    auto b = unpinned(1024);
    auto first = must_reserve(b, 0);
    auto second = b->reserve_now(ReserveRequest{"key", 2, 0, 1}).value();  // the caller's-thread form
    EXPECT_NE(first.offset, second.offset);
    EXPECT_EQ(first.size, 0u);
    EXPECT_EQ(b->used_now(), 0u);
    // Two empty slots take one 64-byte unit apiece although no bytes are counted as used.
    EXPECT_EQ(b->allocated_now(), 128u);

    run(write(b, 1, first, {}));
    run(write(b, 2, second, {}));
    EXPECT_EQ(run(read_cloned(b, 1, first)), Bytes{});
    // Releasing the first object must leave the second bound, which the next read confirms.
    EXPECT_EQ(run(release(b, 1, first)), ReleaseOutcome::Released);
    EXPECT_EQ(run(read_cloned(b, 2, second)), Bytes{});
    EXPECT_EQ(run(release(b, 2, second)), ReleaseOutcome::Released);
    EXPECT_EQ(b->allocated_now(), 0u);
    EXPECT_EQ(must_reserve(b, 128).offset, 0u);  // both ranges came back, merged
}

// Empty and non-empty objects written and released in a mixed order over a small arena, by
// four threads at once: no release is refused (an empty object's offset never lies inside a
// neighbour's range), and once all are gone nothing is left allocated.
TEST(LocalDramBackend, MixedEmptyAndNonEmptyObjectsAllReleaseCleanly) {
    log::Capture cap;
    auto b = unpinned(8192);
    // The threads share just the backend; the random generator, the map and the ids belong to one
    // call. b is captured by reference, so the threads must be joined before it goes out of scope.
    auto churn = [&b](std::uint64_t first_id, unsigned seed) {
        std::mt19937 rng(seed);
        std::map<std::uint64_t, Slot> live;
        std::uint64_t next_id = first_id;
        // Returns the iterator after the erased entry, because erase invalidates the one passed
        // in. The final drain loop depends on this to move forward.
        auto release_one = [&](std::map<std::uint64_t, Slot>::iterator it) {
            EXPECT_EQ(error_of(release(b, it->first, it->second)), "")
                << "object " << it->first << " at (" << it->second.offset << ", " << it->second.size << ")";
            return live.erase(it);
        };
        for (int step = 0; step < 2000; ++step) {
            if (!live.empty() && rng() % 2 == 0) {
                release_one(std::next(live.begin(), static_cast<long>(rng() % live.size())));
                continue;
            }
            // About one object in three is empty; the others have 1 to 300 bytes.
            const std::uint64_t size = rng() % 3 == 0 ? 0 : 1 + rng() % 300;
            auto slot = run(reserve(b, size));
            // A full arena is an expected outcome with four threads on 8192 bytes, so the step is
            // skipped and not counted as a failure.
            if (!slot) continue;
            const auto id = next_id++;
            run(write(b, id, *slot, pattern(size, static_cast<std::uint8_t>(id))));
            live.emplace(id, *slot);
        }
        for (auto it = live.begin(); it != live.end();) it = release_one(it);
    };
    std::vector<std::thread> threads;
    // First ids lie 1,000,000 apart and a thread uses at most 2000 of them, so two threads never
    // bind the same id.
    for (unsigned t = 0; t < 4; ++t) threads.emplace_back(churn, (t + 1) * 1'000'000, t + 7);
    for (auto& t : threads) t.join();
    EXPECT_EQ(cap.count("failed to release deferred local DRAM slot"), 0u);
    EXPECT_EQ(b->used_now(), 0u);
    EXPECT_EQ(b->allocated_now(), 0u);
}

TEST(LocalDramBackend, QuarantineForPinnedArenas) {
    // With the setting's default (30000 ms) the freed range is not handed out again at once.
    auto pinned = LocalDramBackend::create({"node-a", 0}, 128, true);
    auto a = must_reserve(pinned, 64);
    run(free_slot(pinned, a));
    // The 128-byte arena has room for two 64-byte ranges. The first is in quarantine, so this
    // takes the other, and the third request finds nothing although just 64 bytes are in use.
    auto b = must_reserve(pinned, 64);
    EXPECT_NE(b.offset, a.offset);
    EXPECT_FALSE(run(reserve(pinned, 64)).has_value());  // the rest is quarantined

    // A hand-driven clock makes the 30000 ms boundary exact and spares the test a real wait.
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    auto q = LocalDramBackend::create_with({"node-a", 0}, 128, true, 30000ms, clock);
    auto x = must_reserve(q, 64);
    run(free_slot(q, x));
    EXPECT_EQ(must_reserve(q, 64).offset, 64u);
    // One millisecond short of the quarantine, the range is still withheld. The next step reaches
    // exactly 30000 ms, and that is enough.
    clock->advance_ms(29999);
    EXPECT_FALSE(run(reserve(q, 64)).has_value());
    clock->advance_ms(1);
    EXPECT_EQ(must_reserve(q, 64).offset, x.offset);

    auto plain = unpinned(128);
    auto y = must_reserve(plain, 64);
    run(free_slot(plain, y));
    EXPECT_EQ(must_reserve(plain, 64).offset, y.offset);
}

TEST(LocalDramBackend, ReleaseOfUnboundOrMismatchedObjects) {
    auto b = unpinned(1024);
    auto slot = must_reserve(b, 100);
    // An unbound object is an ordinary outcome, not an error. The slot stays reserved, so a caller
    // that still owns it has to free it separately.
    EXPECT_EQ(run(release(b, 9, slot)), ReleaseOutcome::NotBound);
    EXPECT_EQ(b->used_now(), 100u);  // the slot is not freed

    run(write(b, 9, slot, pattern(100, 3)));
    Slot moved = slot;
    moved.offset = 128;
    // The release compares both offset and size with the bound range before it changes anything. A
    // wrong slot therefore cannot free a neighbour's range or unbind the object.
    EXPECT_EQ(error_of(release(b, 9, moved)), "local object 9 slot mismatch: bound=(0, 100) release=(128, 100)");
    Slot shorter = slot;
    shorter.size = 99;
    EXPECT_EQ(error_of(release(b, 9, shorter)), "local object 9 slot mismatch: bound=(0, 100) release=(0, 99)");
    EXPECT_EQ(run(read_cloned(b, 9, slot)), pattern(100, 3));  // still bound and readable
    EXPECT_EQ(run(release(b, 9, slot)), ReleaseOutcome::Released);
    EXPECT_EQ(run(release(b, 9, slot)), ReleaseOutcome::NotBound);
}

Task<std::optional<transport::LeasedObjectRef>> lease(std::shared_ptr<LocalDramBackend> b, std::uint64_t id) {
    co_return co_await b->store().leased_object_ref(id);
}

// A lease kept on the heap so the test can drop it from a plain thread.
std::unique_ptr<transport::LeasedObjectRef> take_lease(const std::shared_ptr<LocalDramBackend>& b, std::uint64_t id) {
    // The optional is checked before the move, so a missing binding ends the test with an Error.
    // The lease then lives until the pointer is reset, at a moment the test chooses.
    auto l = run(lease(b, id));
    if (!l) throw Error("object not bound");
    return std::make_unique<transport::LeasedObjectRef>(std::move(*l));
}

TEST(LocalDramBackend, ReleaseDeferredWhileALeaseIsHeld) {
    log::Capture cap;
    auto b = unpinned(1024);
    auto slot = must_reserve(b, 100);
    run(write(b, 21, slot, pattern(100, 1)));
    auto held = take_lease(b, 21);

    EXPECT_EQ(run(release(b, 21, slot)), ReleaseOutcome::Deferred);
    EXPECT_EQ(run(release(b, 21, slot)), ReleaseOutcome::NotBound);  // already retiring
    // The slot check still applies while the object is retiring, so a wrong range is an error here
    // and not another NotBound.
    EXPECT_EQ(error_of(release(b, 21, Slot{slot.segment_id, std::nullopt, 0, 50})),
              "retiring local object 21 slot mismatch: bound=(0, 100) release=(0, 50)");
    EXPECT_FALSE(run(is_bound(b, 21)));
    EXPECT_TRUE(run(in_use(b, slot)));  // the range stays blocked while retiring
    EXPECT_EQ(error_of(free_slot(b, slot)), "cannot free local DRAM slot (0, 100) while an object is bound or retiring");
    EXPECT_EQ(b->used_now(), 100u);
    EXPECT_EQ(held->bytes()[0], 1);  // the reader still sees its bytes

    // Dropping the last reader lets the deferred release go on in the background. The checks that
    // follow have to poll, because reset() does not wait for it.
    held.reset();
    EXPECT_TRUE(eventually([&] { return b->used_now() == 0; }));
    // The log event gets its own wait, since the counter may reach zero before the message has
    // been recorded.
    EXPECT_TRUE(eventually([&] { return cap.count("released deferred local DRAM slot") == 1; }));
    auto evs = cap.with_message("released deferred local DRAM slot");
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].level, log::Level::debug);
    EXPECT_EQ(*evs[0].field("object_id"), "21");
    EXPECT_EQ(*evs[0].field("offset"), "0");
    EXPECT_EQ(*evs[0].field("size"), "100");
    EXPECT_FALSE(run(in_use(b, slot)));
    EXPECT_EQ(b->allocated_now(), 0u);
}

Task<void> release_and_forget(std::shared_ptr<LocalDramBackend> b, std::uint64_t id, Slot slot) {
    co_await LocalDramBackend::release_bound_object(std::move(b), id, slot);
}

// The returned guard holds the allocator's lock for as long as it lives, which lets a test stop a
// release at the point where it needs the allocator.
Task<runtime::AsyncMutex::Guard> hold_allocator(std::shared_ptr<LocalDramBackend> b) {
    co_return co_await b->hold_allocator_lock();
}

TEST(LocalDramBackend, ReleaseCompletesWhenTheCallerStopsWaiting) {
    auto b = unpinned(1024);
    auto slot = must_reserve(b, 256);
    run(write(b, 41, slot, pattern(256, 4)));
    // The worker will stop at the allocator while its caller waits for it.
    auto guard = run(hold_allocator(b));
    auto h = runtime::TaskHandle::spawn(kestrum::testing::test_runtime(), release_and_forget(b, 41, slot));
    // The abort has to come after the retirement, otherwise it could stop the release before it
    // began. The loss of the binding is the visible sign that this point has passed.
    ASSERT_TRUE(eventually([&] { return !run(is_bound(b, 41)); }));  // retired; the worker is blocked
    h.abort();
    run(h.join());
    EXPECT_TRUE(h.failed());  // the caller gave up
    // The object is retired but its slot is still counted, because freeing it needs the lock held
    // by guard.
    EXPECT_EQ(b->used_now(), 256u);
    // Nobody waits for the release any more. Once the lock is free the worker must finish alone,
    // or the 256 bytes would stay allocated for good.
    guard.release();
    EXPECT_TRUE(eventually([&] { return b->used_now() == 0; }));
    EXPECT_FALSE(run(in_use(b, slot)));
    EXPECT_EQ(b->allocated_now(), 0u);
}

TEST(LocalDramBackend, ReleaseAbortedAtAnyMomentLeavesNothingStuck) {
    // Whatever the moment of the abort, the object ends either still bound (aborted before it
    // was retired) or retired with its slot freed: never retired and stuck.
    auto b = unpinned(1 << 16);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::uint64_t id = 1000 + round;
        auto slot = must_reserve(b, 256);
        run(write(b, id, slot, pattern(256, static_cast<std::uint8_t>(round))));
        std::unique_ptr<transport::LeasedObjectRef> held;
        if (round % 2 == 1) held = take_lease(b, id);  // odd rounds: the release is deferred
        // Taken after the reservation, so it includes this round's 256 bytes and a completed
        // release must show before - 256.
        auto before = b->used_now();
        auto h = runtime::TaskHandle::spawn(kestrum::testing::test_runtime(), release_and_forget(b, id, slot));
        h.abort();
        run(h.join());
        // The lease goes after the join, so in odd rounds it is still held at the moment of the
        // abort. Without this reset a deferred release could never finish.
        held.reset();
        bool settled = eventually([&] {
            if (run(is_bound(b, id))) return true;
            return b->used_now() == before - 256 && !run(in_use(b, slot));
        });
        ASSERT_TRUE(settled);
        // An object that survived the abort is released here, so the next round and the final zero
        // checks start from an empty arena.
        if (run(is_bound(b, id))) {
            EXPECT_EQ(run(release(b, id, slot)), ReleaseOutcome::Released);
        }
    }
    EXPECT_EQ(b->used_now(), 0u);
    EXPECT_EQ(b->allocated_now(), 0u);
}

// Releases the objects one after another.
Task<void> release_each(std::shared_ptr<LocalDramBackend> b, std::vector<std::pair<std::uint64_t, Slot>> objects) {
    // The objects are released strictly in turn, in the caller's context. The vector is the
    // coroutine's own parameter, so the loop's references stay valid across the awaits.
    for (auto& [id, slot] : objects) co_await LocalDramBackend::release_bound_object(b, id, slot);
}

// A release needs no thread but its caller's: with every other context of the runtime held
// busy, releases started on the free one still finish (a worker started on the next context in
// turn would wait there until the hold ends).
TEST(LocalDramBackend, AReleaseNeedsNoContextButItsCallers) {
    runtime::Runtime rt(runtime::RuntimeOptions{2, "kestrum-rel", {}});
    std::promise<void> held_started;
    std::promise<void> end_hold;
    auto hold_ended = end_hold.get_future().share();
    // The handler blocks the thread that serves context 1, so nothing else queued there can run.
    // It keeps its own copy of the shared future.
    boost::asio::post(rt.context(1), [&held_started, hold_ended] {
        held_started.set_value();
        // Bounded: the test ends the hold long before this runs out.
        hold_ended.wait_for(120s);
    });
    // Without this wait the releases could finish before context 1 is blocked, and the test would
    // prove nothing.
    held_started.get_future().wait();

    auto b = unpinned(1 << 16);
    std::vector<std::pair<std::uint64_t, Slot>> objects;
    for (std::uint64_t id = 1; id <= 3; ++id) {
        auto slot = must_reserve(b, 256);
        run(write(b, id, slot, pattern(256, static_cast<std::uint8_t>(id))));
        objects.emplace_back(id, slot);
    }
    auto done = boost::asio::co_spawn(rt.context(0), release_each(b, objects), boost::asio::use_future);
    const bool finished = done.wait_for(60s) == std::future_status::ready;
    // The hold ends before done.get(), after the result has been noted. A release stuck on context
    // 1 can then complete, and the test reports a failure instead of hanging.
    end_hold.set_value();
    done.get();
    EXPECT_TRUE(finished) << "a release waited for another context";
    EXPECT_EQ(b->used_now(), 0u);
    EXPECT_EQ(b->allocated_now(), 0u);
}

TEST(LocalDramBackend, DeferredReleaseFinishesWithoutAnyCaller) {
    auto b = unpinned(1024);
    auto slot = must_reserve(b, 64);
    run(write(b, 31, slot, pattern(64, 1)));
    auto held = take_lease(b, 31);
    EXPECT_EQ(run(release(b, 31, slot)), ReleaseOutcome::Deferred);
    // The worker keeps the backend alive: drop every handle of ours but the lease's.
    std::weak_ptr<LocalDramBackend> weak = b;
    auto store = b->store();
    b.reset();
    // Our own handle is gone, so whatever still owns the backend belongs to the pending release.
    // If nothing did, the arena could vanish under the lease.
    EXPECT_FALSE(weak.expired());
    held.reset();
    // Expiry is the proof of completion here, since no backend handle is left through which to
    // read the counters.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    (void)store;
}

}  // namespace
}  // namespace kestrum::tier
