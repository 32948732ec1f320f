#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <thread>

#include "fixtures/test_support.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/local_store.hpp"
#include "test_util.hpp"

namespace kestrum::transport {
namespace {

using namespace std::chrono_literals;
using kestrum::testing::run;
using runtime::Task;
using test::addr;
using test::error_of;
using test::eventually;
using test::pattern;
namespace asio = boost::asio;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// One write of each kind at [offset, offset + len), binding `id` where the kind binds.
enum class Op { Insert, InsertSlice, Gathered, Bind, WriteAt, ZeroFill, RangeInUse };

Task<void> do_op(LocalStore s, Op op, std::uint64_t id, std::uint64_t offset, std::uint64_t len) {
    // Small lengths carry real bytes; huge ones (overflow cases) never get past the checks.
    Bytes bytes(len <= (1u << 20) ? len : 0);
    switch (op) {
        case Op::Insert: co_await s.insert(id, offset, bytes); break;
        case Op::InsertSlice: co_await s.insert_slice(id, offset, std::make_shared<const Bytes>(bytes)); break;
        case Op::Gathered: co_await s.insert_gathered_from_caller(id, offset, {}, len); break;
        case Op::Bind: co_await s.bind_object(id, offset, len); break;
        case Op::WriteAt: co_await s.write_at_offset(offset, bytes); break;
        case Op::ZeroFill: co_await s.zero_fill_at_offset(offset, len); break;
        case Op::RangeInUse: co_await s.range_in_use(offset, len); break;
    }
}

TEST(LocalStoreTest, RangeBoundsPerOperation) {
    struct Case {
        Op op;
        const char* oob;
    };
    const Case cases[] = {
        {Op::Insert, "local arena write out of bounds: end=1025 capacity=1024"},
        {Op::InsertSlice, "local arena write out of bounds: end=1025 capacity=1024"},
        {Op::Gathered, "local arena write out of bounds: end=1025 capacity=1024"},
        {Op::Bind, "local arena bind out of bounds: end=1025 capacity=1024"},
        {Op::WriteAt, "local arena write out of bounds: end=1025 capacity=1024"},
        {Op::ZeroFill, "local arena zero-fill out of bounds: end=1025 capacity=1024"},
        {Op::RangeInUse, "local arena range out of bounds: end=1025 capacity=1024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.oob);
        auto store = LocalStore::create(1024, false);
        EXPECT_EQ(error_of(do_op(store, c.op, 1, 1000, 24)), "<no error>");  // end == capacity
        auto fresh = LocalStore::create(1024, false);
        EXPECT_EQ(error_of(do_op(fresh, c.op, 2, 1000, 25)), c.oob);
        if (c.op != Op::Gathered) {
            EXPECT_EQ(error_of(do_op(fresh, c.op, 3, kMax - 3, 8)), "local arena offset overflow");
        }
        // Nothing was bound by the failures.
        EXPECT_FALSE(run(fresh.get_cloned(2)).has_value());
        EXPECT_FALSE(run(fresh.range_in_use(0, 1024)));
    }
}

TEST(LocalStoreTest, OverlapsWithBoundAndRetiringObjects) {
    auto store = LocalStore::create(4096, false);
    run(store.insert(7, 100, pattern(100)));   // [100, 200)
    run(store.bind_object(8, 300, 100));       // [300, 400)
    auto retired = run(store.retire_matching(8, 300, 100));
    ASSERT_TRUE(retired.has_value());
    EXPECT_FALSE(retired->lease);

    struct Case {
        std::uint64_t offset, len;
        const char* expected;
    };
    const Case cases[] = {
        {50, 51, "local arena range [50, 101) overlaps bound object 7 range [100, 200)"},
        {199, 10, "local arena range [199, 209) overlaps bound object 7 range [100, 200)"},
        {120, 10, "local arena range [120, 130) overlaps bound object 7 range [100, 200)"},
        {0, 4096, "local arena range [0, 4096) overlaps bound object 7 range [100, 200)"},
        {350, 100, "local arena range [350, 450) overlaps bound object 8 range [300, 400)"},
        {200, 100, "<no error>"},  // exactly between the two
        {150, 0, "<no error>"},    // an empty range never conflicts
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(error_of(store.write_at_offset(c.offset, Bytes(c.len, 0xEE))), c.expected);
        EXPECT_EQ(error_of(store.zero_fill_at_offset(c.offset, c.len)), c.expected);
    }
    // range_in_use sees bound and retiring objects (and an empty range inside one).
    EXPECT_TRUE(run(store.range_in_use(399, 1)));
    EXPECT_TRUE(run(store.range_in_use(150, 0)));
    EXPECT_FALSE(run(store.range_in_use(200, 100)));
    EXPECT_FALSE(run(store.range_in_use(400, 0)));
    // The failed writes changed nothing.
    EXPECT_EQ(*run(store.get_cloned(7)), pattern(100));
}

TEST(LocalStoreTest, ZeroLengthObjectsTakeNoRange) {
    auto store = LocalStore::create(64, false);
    run(store.insert(1, 10, Bytes{}));
    auto got = run(store.get_cloned(1));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->empty());
    run(store.insert(2, 0, pattern(64)));  // the whole arena, over the zero-length object
    EXPECT_EQ(run(store.object_ref(1))->len, 0u);
    EXPECT_EQ(error_of(store.insert(1, 0, Bytes{})), "local object 1 is already bound");
    // Zero-fill of nothing succeeds even beyond the capacity; a zero-length bind does not.
    EXPECT_EQ(error_of(store.zero_fill_at_offset(1000, 0)), "<no error>");
    EXPECT_EQ(error_of(store.bind_object(3, 65, 0)), "local arena bind out of bounds: end=65 capacity=64");
}

TEST(LocalStoreTest, ObjectIdLifecycle) {
    auto store = LocalStore::create(1024, false);
    run(store.insert(5, 0, pattern(32)));
    EXPECT_EQ(error_of(store.bind_object(5, 512, 8)), "local object 5 is already bound");
    EXPECT_EQ(error_of(store.retire_matching(5, 0, 31)),
              "local object 5 slot mismatch: bound=(0, 32) release=(0, 31)");

    auto retired = run(store.retire_matching(5, 0, 32));
    ASSERT_TRUE(retired.has_value());
    EXPECT_EQ(retired->offset, 0u);
    EXPECT_EQ(retired->len, 32u);
    EXPECT_FALSE(retired->has_readers());
    EXPECT_FALSE(run(store.get_cloned(5)).has_value());  // retiring objects are not visible
    EXPECT_FALSE(run(store.object_ref(5)).has_value());
    EXPECT_EQ(error_of(store.bind_object(5, 512, 8)), "local object 5 is still retiring");
    EXPECT_FALSE(run(store.retire_matching(5, 0, 32)).has_value());  // already retiring
    EXPECT_EQ(error_of(store.retire_matching(5, 0, 64)),
              "retiring local object 5 slot mismatch: bound=(0, 32) release=(0, 64)");
    EXPECT_FALSE(run(store.retire_matching(99, 0, 1)).has_value());  // unknown id

    // A finish with another range changes nothing.
    run(store.finish_retirement(5, 0, 16));
    EXPECT_EQ(error_of(store.bind_object(5, 512, 8)), "local object 5 is still retiring");
    EXPECT_TRUE(run(store.range_in_use(0, 32)));

    run(store.finish_retirement(5, 0, 32));
    EXPECT_FALSE(run(store.range_in_use(0, 32)));
    run(store.bind_object(5, 0, 16));
    EXPECT_EQ(run(store.get_cloned(5))->size(), 16u);
}

TEST(LocalStoreTest, LeaseKeepsRetiredBytesAndWaitEndsAfterLastDrop) {
    auto store = LocalStore::create(1024, false);
    run(store.insert(1, 64, pattern(128, 9)));
    auto lease = run(store.leased_object_ref(1));
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(lease->len(), 128u);
    EXPECT_EQ(lease->ptr(), store.arena_ptr_len().ptr + 64);

    auto retired = run(store.retire_matching(1, 64, 128));
    ASSERT_TRUE(retired && retired->lease);
    EXPECT_TRUE(retired->has_readers());
    // While retiring, nobody can overwrite the leased bytes.
    EXPECT_NE(error_of(store.write_at_offset(64, Bytes(1, 0))), "<no error>");
    EXPECT_EQ(Bytes(lease->bytes().begin(), lease->bytes().end()), pattern(128, 9));

    // A wait that is still pending completes when the lease goes.
    auto& rt = kestrum::testing::test_runtime();
    auto waiting = asio::co_spawn(rt.new_strand(), retired->wait_until_unused(), asio::use_future);
    EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
    lease.reset();
    EXPECT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(retired->has_readers());
    // A wait that starts after the last drop completes too.
    EXPECT_TRUE(run(runtime::run_for(60s, retired->wait_until_unused())));
}

TEST(LocalStoreTest, WaitStartedAfterDropOfLastLeaseCompletes) {
    auto store = LocalStore::create(256, false);
    run(store.insert(3, 0, pattern(16)));
    auto a = run(store.leased_object_ref(3));
    auto b = run(store.leased_object_ref(3));
    auto retired = run(store.retire_matching(3, 0, 16));
    a.reset();
    b.reset();
    EXPECT_TRUE(run(runtime::run_for(60s, retired->wait_until_unused())));
    // A retired object never leased has no lease to wait for.
    run(store.insert(4, 16, pattern(16)));
    auto plain = run(store.retire_matching(4, 16, 16));
    EXPECT_FALSE(plain->lease);
    EXPECT_TRUE(run(runtime::run_for(60s, plain->wait_until_unused())));
}

Task<void> take_leases(LocalStore store, std::uint64_t id, int n, std::vector<LeasedObjectRef>* out,
                       std::mutex* mu) {
    for (int i = 0; i < n; ++i) {
        auto l = co_await store.leased_object_ref(id);
        std::lock_guard lock(*mu);
        out->push_back(std::move(*l));
    }
}

TEST(LocalStoreTest, ConcurrentLeasesShareOneRecordAndDropFromManyThreads) {
    auto store = LocalStore::create(1024, false);
    run(store.insert(11, 0, pattern(64)));
    // Many tasks lease the never-leased object at once: they must all count on one record.
    std::vector<LeasedObjectRef> leases;
    std::mutex mu;
    auto& rt = kestrum::testing::test_runtime();
    std::vector<std::future<void>> tasks;
    for (int t = 0; t < 8; ++t)
        tasks.push_back(asio::co_spawn(rt.new_strand(), take_leases(store, 11, 50, &leases, &mu), asio::use_future));
    for (auto& f : tasks) f.get();
    ASSERT_EQ(leases.size(), 400u);

    auto retired = run(store.retire_matching(11, 0, 64));
    ASSERT_TRUE(retired && retired->lease);
    EXPECT_EQ(retired->lease->readers(), 400u);

    auto waiting = asio::co_spawn(rt.new_strand(), retired->wait_until_unused(), asio::use_future);
    std::vector<std::thread> droppers;
    for (int t = 0; t < 8; ++t) {
        std::vector<LeasedObjectRef> mine;
        for (int i = 0; i < 50; ++i) {
            mine.push_back(std::move(leases.back()));
            leases.pop_back();
        }
        droppers.emplace_back([mine = std::move(mine)]() mutable {
            while (!mine.empty()) mine.pop_back();
        });
    }
    for (auto& t : droppers) t.join();
    EXPECT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(retired->lease->readers(), 0u);
    run(store.finish_retirement(11, 0, 64));
    EXPECT_FALSE(run(store.range_in_use(0, 64)));
}

TEST(LocalStoreTest, LeaseKeepsArenaAliveAfterStoreHandlesAreGone) {
    std::optional<LeasedObjectRef> lease;
    {
        auto store = LocalStore::create(128, false);
        run(store.insert(1, 8, pattern(8, 40)));
        lease = run(store.leased_object_ref(1));
    }
    EXPECT_EQ(Bytes(lease->bytes().begin(), lease->bytes().end()), pattern(8, 40));
}

TEST(LocalStoreTest, GatheredInsertPadsTailAndChecksSources) {
    auto store = LocalStore::create(1024, false);
    run(store.write_at_offset(0, Bytes(64, 0xFF)));  // stale bytes where the tail goes
    auto a = pattern(10, 1);
    auto b = pattern(6, 100);
    std::vector<MemRegion> sources{{addr(a.data()), 10}, {0, 0}, {addr(b.data()), 6}};
    run(store.insert_gathered_from_caller(1, 0, sources, 64));
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.resize(64, 0);
    EXPECT_EQ(*run(store.get_cloned(1)), expected);

    struct Case {
        std::vector<MemRegion> sources;
        std::uint64_t stored;
        const char* expected;
    };
    const Case cases[] = {
        {{{addr(a.data()), 10}, {0, 5}}, 64, "source buffer pointer is null"},
        {{{addr(a.data()), 10}, {addr(b.data()), 6}}, 15, "gather payload is 16 bytes but stored size is 15"},
        {{{addr(a.data()), kMax}, {addr(b.data()), 2}}, 64, "gather payload size overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(error_of(store.insert_gathered_from_caller(2, 128, c.sources, c.stored)), c.expected);
        EXPECT_FALSE(run(store.get_cloned(2)).has_value());
    }
    // The whole stored size, not only the gathered bytes, must be free.
    EXPECT_EQ(error_of(store.insert_gathered_from_caller(2, 60, {{addr(a.data()), 2}}, 100)),
              "local arena range [60, 160) overlaps bound object 1 range [0, 64)");
    // An empty gather with a zero stored size binds an empty object.
    run(store.insert_gathered_from_caller(3, 512, {}, 0));
    EXPECT_TRUE(run(store.get_cloned(3))->empty());
}

TEST(LocalStoreTest, CopyOutOperations) {
    auto store = LocalStore::create(1024, false);
    run(store.insert(1, 0, pattern(20, 3)));
    Bytes dst(20);
    EXPECT_EQ(run(store.copy_into(1, addr(dst.data()), 20)), 20u);
    EXPECT_EQ(dst, pattern(20, 3));
    EXPECT_EQ(error_of(store.copy_into(1, addr(dst.data()), 19)), "object 1 is 20 bytes, dst buffer is 19");
    EXPECT_EQ(error_of(store.copy_into(2, addr(dst.data()), 19)), "local object 2 missing from arena");

    Bytes x(8), y(100);
    run(store.scatter_copy(1, {{addr(x.data()), 8}, {addr(y.data()), 0}, {addr(y.data()), 100}}));
    const auto p = pattern(20, 3);
    EXPECT_EQ(x, Bytes(p.begin(), p.begin() + 8));
    EXPECT_EQ(Bytes(y.begin(), y.begin() + 12), Bytes(p.begin() + 8, p.end()));
    EXPECT_EQ(error_of(store.scatter_copy(1, {{addr(x.data()), 8}})), "object is 20 bytes, total dst capacity is 8");
    EXPECT_EQ(error_of(store.scatter_copy(9, {})), "local object 9 missing from arena");

    auto ref = run(store.object_ref(1));
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->ptr, store.arena_ptr_len().ptr);
    EXPECT_FALSE(run(store.object_ref(2)).has_value());
    EXPECT_FALSE(run(store.leased_object_ref(2)).has_value());
}

TEST(LocalStoreTest, BlockingAccessFromAThreadOutsideTheRuntime) {
    auto store = LocalStore::create(1024, false);
    run(store.insert(4, 256, pattern(32)));
    std::optional<MemRegion> found, missing;
    std::thread t([&] {
        found = store.ptr_len_blocking(4);
        missing = store.ptr_len_blocking(5);
    });
    t.join();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(*found, (MemRegion{store.arena_ptr_len().ptr + 256, 32}));
    EXPECT_FALSE(missing.has_value());
    // From the blocking pool as well.
    auto job = [store] { return store.ptr_len_blocking(4); };
    EXPECT_EQ(run(runtime::spawn_blocking(std::move(job))), found);
}

// A batch's leases are taken together: every object's bytes when all are bound; none when one
// is not, and the leases taken before it are given back, so nothing holds a retirement up.
TEST(LocalStoreTest, ABatchOfLeasesIsAllOrNothing) {
    auto store = LocalStore::create(1024, false);
    run(store.insert(1, 0, pattern(32, 1)));
    run(store.insert(2, 64, pattern(16, 2)));
    {
        auto both = store.lease_many_now({2, 1});
        ASSERT_TRUE(both.has_value());
        ASSERT_EQ(both->size(), 2u);
        EXPECT_EQ(Bytes((*both)[0].data(), (*both)[0].data() + (*both)[0].len()), pattern(16, 2));
        EXPECT_EQ(Bytes((*both)[1].data(), (*both)[1].data() + (*both)[1].len()), pattern(32, 1));
    }
    EXPECT_FALSE(store.lease_many_now({1, 9, 2}).has_value());
    auto retired = run(store.retire_matching(1, 0, 32));
    ASSERT_TRUE(retired.has_value());
    EXPECT_FALSE(retired->has_readers());
    EXPECT_TRUE(store.lease_many_now({})->empty());
}

TEST(LocalStoreTest, TouchRunsEveryHookInOrderEvenForUnknownIds) {
    auto store = LocalStore::create(64, false);
    std::vector<std::pair<int, std::uint64_t>> calls;
    std::mutex mu;
    for (int h = 0; h < 3; ++h) {
        store.add_touch_hook([h, &calls, &mu](std::uint64_t id) {
            std::lock_guard lock(mu);
            calls.emplace_back(h, id);
        });
    }
    store.touch(42);  // never bound
    ASSERT_EQ(calls.size(), 3u);
    for (int h = 0; h < 3; ++h) EXPECT_EQ(calls[h], std::make_pair(h, std::uint64_t{42}));
}

// ---- writes copying with no lock held ----

// Holds every write at the store's pause (range marked, bytes not yet copied) until opened.
struct WriteGate {
    std::mutex mu;
    std::vector<std::uint64_t> parked;  // offsets of the writes that reached the pause
    runtime::Event open;

    std::size_t arrivals() {
        std::lock_guard lock(mu);
        return parked.size();
    }
};

Task<void> park_at_gate(std::shared_ptr<WriteGate> gate, std::uint64_t offset) {
    {
        std::lock_guard lock(gate->mu);
        gate->parked.push_back(offset);
    }
    co_await gate->open.wait();
}

std::shared_ptr<WriteGate> gate_writes(const LocalStore& store) {
    auto gate = std::make_shared<WriteGate>();
    // Not a coroutine lambda: the pause must not depend on the closure outliving the wait.
    store.set_write_pause([gate](std::uint64_t offset) { return park_at_gate(gate, offset); });
    return gate;
}

template <class T>
std::future<T> start(Task<T> task) {
    return asio::co_spawn(kestrum::testing::test_runtime().new_strand(), std::move(task), asio::use_future);
}

Task<std::string> outcome_of(Task<void> task) {
    try {
        co_await std::move(task);
    } catch (const Error& e) {
        co_return e.message();
    }
    co_return "<no error>";
}

// Large puts are written past the cache: an object that a reader on another thread finds bound
// holds every byte of its payload, whichever insert wrote it. The slots start off any cache
// line, so every copy has a head and a tail beside its streamed body.
TEST(LocalStoreTest, LargeInsertsAreWholeForReadersOnOtherThreads) {
    constexpr std::uint64_t kLen = (std::uint64_t{256} << 10) + 100;
    constexpr std::uint64_t kObjects = 24;
    auto store = LocalStore::create(7 + kObjects * kLen, false);
    std::vector<Bytes> payloads;
    for (std::uint64_t i = 0; i < kObjects; ++i) payloads.push_back(test::varied(kLen, static_cast<std::uint32_t>(i)));
    std::atomic<int> bad{0};
    std::thread reader([&] {
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (std::uint64_t i = 0; i < kObjects; ++i) {
            std::optional<LeasedObjectRef> held;
            while (!(held = store.lease_now(i + 1))) {
                if (std::chrono::steady_clock::now() > until) {
                    bad += 1;
                    return;
                }
                std::this_thread::yield();
            }
            if (held->len() != kLen || std::memcmp(held->data(), payloads[i].data(), kLen) != 0) bad += 1;
        }
    });
    for (std::uint64_t i = 0; i < kObjects; ++i) {
        const std::uint64_t id = i + 1;
        const std::uint64_t offset = 7 + i * kLen;
        const auto* p = payloads[i].data();
        const std::vector<MemRegion> halves{{addr(p), kLen / 2}, {addr(p + kLen / 2), kLen - kLen / 2}};
        switch (i % 3) {
            case 0: run(store.insert_slice(id, offset, std::make_shared<const Bytes>(payloads[i]))); break;
            case 1: run(store.insert_gathered_from_caller(id, offset, halves, kLen)); break;
            default: EXPECT_TRUE(store.insert_gathered_from_caller_now(id, offset, halves, kLen)); break;
        }
    }
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}

// A large payload gathered from buffers of uneven lengths (a request's receive buffers), at an
// offset off the cache lines: every piece lands exactly, and the objects on either side keep
// their bytes.
TEST(LocalStoreTest, LargeGatheredInsertFromUnevenPiecesIsExact) {
    auto store = LocalStore::create(1 << 20, false);
    const std::vector<std::size_t> lengths{1, 63, 4097, 65536, 65535, 2, 100, 65536 + 64, 37};
    std::vector<Bytes> pieces;
    std::vector<MemRegion> sources;
    Bytes expected;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        pieces.push_back(pattern(lengths[i], static_cast<std::uint8_t>(i * 31 + 1)));
    }
    for (const auto& piece : pieces) {
        sources.push_back({addr(piece.data()), piece.size()});
        expected.insert(expected.end(), piece.begin(), piece.end());
    }
    const std::uint64_t offset = 4096 + 13;
    const std::uint64_t after = offset + expected.size();
    run(store.insert(2, offset - 77, pattern(77, 5)));
    run(store.insert(3, after, pattern(99, 6)));
    ASSERT_TRUE(store.insert_gathered_from_caller_now(1, offset, sources, expected.size()));
    EXPECT_EQ(*run(store.get_cloned(1)), expected);
    EXPECT_EQ(*run(store.get_cloned(2)), pattern(77, 5));
    EXPECT_EQ(*run(store.get_cloned(3)), pattern(99, 6));
}

TEST(LocalStoreTest, ReadersAndOtherWritersGoOnWhileAWriteCopies) {
    auto store = LocalStore::create(1 << 20, false);
    run(store.insert(1, 0, pattern(4096, 1)));
    auto gate = gate_writes(store);

    // Two inserts into distinct ranges reach the copy at the same time.
    auto a = start(store.insert(2, 8192, pattern(65536, 2)));
    auto b = start(store.insert(3, 131072, pattern(65536, 3)));
    ASSERT_TRUE(eventually([&] { return gate->arrivals() == 2; }));

    // Meanwhile every read of a bound object completes, and the ranges being written are held
    // back from readers (as absent) and from the allocator (as in use).
    EXPECT_EQ(*run(store.get_cloned(1)), pattern(4096, 1));
    Bytes dst(4096);
    EXPECT_EQ(run(store.copy_into(1, addr(dst.data()), dst.size())), 4096u);
    EXPECT_EQ(dst, pattern(4096, 1));
    run(store.scatter_copy(1, {{addr(dst.data()), dst.size()}}));
    EXPECT_TRUE(run(store.leased_object_ref(1)).has_value());
    EXPECT_EQ(store.ptr_len_blocking(1)->len, 4096u);
    for (std::uint64_t id : {2, 3}) {
        EXPECT_FALSE(run(store.get_cloned(id)).has_value());
        EXPECT_FALSE(run(store.object_ref(id)).has_value());
        EXPECT_FALSE(run(store.leased_object_ref(id)).has_value());
        EXPECT_EQ(error_of(store.copy_into(id, addr(dst.data()), dst.size())),
                  fmt::format("local object {} missing from arena", id));
    }
    EXPECT_TRUE(run(store.range_in_use(8192 + 65535, 1)));
    EXPECT_TRUE(run(store.range_in_use(131072 + 100, 0)));
    EXPECT_FALSE(run(store.range_in_use(4096, 4096)));
    // Retirement goes on too.
    EXPECT_TRUE(run(store.retire_matching(1, 0, 4096)).has_value());
    run(store.finish_retirement(1, 0, 4096));

    gate->open.set();
    a.get();
    b.get();
    EXPECT_EQ(*run(store.get_cloned(2)), pattern(65536, 2));
    EXPECT_EQ(*run(store.get_cloned(3)), pattern(65536, 3));
}

// Starts `op` against [0, 64), which a parked write (binding object 1 or binding nothing)
// holds; the op waits for that write, then takes effect as if the two had run one after the
// other.
enum class Second { InsertSameIdElsewhere, InsertOverlapping, WriteAtOverlapping, BindOverlapping, ZeroFillOverlapping };

Task<void> second_op(LocalStore s, Second op) {
    switch (op) {
        case Second::InsertSameIdElsewhere: co_await s.insert(1, 512, pattern(8)); break;
        case Second::InsertOverlapping: co_await s.insert(2, 32, pattern(64, 7)); break;
        case Second::WriteAtOverlapping: co_await s.write_at_offset(60, Bytes(8, 0xAB)); break;
        case Second::BindOverlapping: co_await s.bind_object(2, 0, 64); break;
        case Second::ZeroFillOverlapping: co_await s.zero_fill_at_offset(16, 16); break;
    }
}

TEST(LocalStoreTest, AWriteInProgressHoldsBackOverlappingWrites) {
    struct Case {
        bool first_binds;  // the parked write: insert of object 1, or write_at_offset
        Second second;
        const char* expected;
    };
    const Case cases[] = {
        {true, Second::InsertSameIdElsewhere, "local object 1 is already bound"},
        {true, Second::InsertOverlapping, "local arena range [32, 96) overlaps bound object 1 range [0, 64)"},
        {true, Second::WriteAtOverlapping, "local arena range [60, 68) overlaps bound object 1 range [0, 64)"},
        {true, Second::BindOverlapping, "local arena range [0, 64) overlaps bound object 1 range [0, 64)"},
        {true, Second::ZeroFillOverlapping, "local arena range [16, 32) overlaps bound object 1 range [0, 64)"},
        {false, Second::InsertOverlapping, "<no error>"},
        {false, Second::WriteAtOverlapping, "<no error>"},
        {false, Second::BindOverlapping, "<no error>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.first_binds << " " << static_cast<int>(c.second));
        auto store = LocalStore::create(4096, false);
        auto gate = gate_writes(store);
        auto first = start(c.first_binds ? store.insert(1, 0, pattern(64, 1)) : store.write_at_offset(0, pattern(64, 1)));
        ASSERT_TRUE(eventually([&] { return gate->arrivals() == 1; }));
        auto second = start(outcome_of(second_op(store, c.second)));
        // It cannot finish while the first write copies (no deadline could make it: it is
        // waiting for the first write's end, not for time to pass).
        EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
        EXPECT_EQ(gate->arrivals(), 1u);
        gate->open.set();
        first.get();
        EXPECT_EQ(second.get(), c.expected);
        if (c.first_binds) {
            EXPECT_EQ(*run(store.get_cloned(1)), pattern(64, 1));
        }
    }
}

TEST(LocalStoreTest, AWriterThatWaitedChecksFencesPlacedMeanwhile) {
    auto store = LocalStore::create(4096, false);
    auto gate = gate_writes(store);
    auto first = start(store.write_at_offset(0, pattern(64, 1)));
    ASSERT_TRUE(eventually([&] { return gate->arrivals() == 1; }));
    auto second = start(outcome_of(store.bind_object(2, 0, 64)));
    EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
    // An outside transfer fences the range while the bind waits: once the write ahead of it
    // ends, the bind is refused rather than binding bytes that may still change.
    auto fence = store.fence_range(32, 64);
    gate->open.set();
    first.get();
    EXPECT_EQ(second.get(), "local arena range [0, 64) overlaps an unfinished transfer into [32, 96)");
    EXPECT_FALSE(run(store.get_cloned(2)).has_value());
}

TEST(LocalStoreTest, CancelledWriteBindsNothingAndLetsWaitingWritersGo) {
    auto store = LocalStore::create(4096, false);
    auto gate = gate_writes(store);
    auto& rt = kestrum::testing::test_runtime();
    Bytes caller = pattern(32, 5);
    struct Case {
        const char* name;
        std::function<Task<void>()> make;
    };
    const Case cases[] = {
        {"insert", [&] { return store.insert(9, 0, pattern(64, 9)); }},
        {"gathered", [&] { return store.insert_gathered_from_caller(9, 0, {{addr(caller.data()), 32}}, 64); }},
        {"zero-fill", [&] { return store.zero_fill_at_offset(0, 64); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = gate->arrivals();
        auto h = runtime::TaskHandle::spawn(rt, c.make());
        ASSERT_TRUE(eventually([&] { return gate->arrivals() == before + 1; }));
        // A writer of the same id and range waits for the parked write.
        auto waiting = start(outcome_of(store.bind_object(9, 0, 64)));
        EXPECT_EQ(waiting.wait_for(20ms), std::future_status::timeout);
        h.abort();
        run(h.join());
        EXPECT_TRUE(h.failed());
        // The waiting bind goes ahead on a range the cancelled write left unbound.
        EXPECT_EQ(waiting.get(), "<no error>");
        EXPECT_EQ(run(store.get_cloned(9))->size(), 64u);
        auto retired = run(store.retire_matching(9, 0, 64));
        ASSERT_TRUE(retired.has_value());
        run(store.finish_retirement(9, 0, 64));
        EXPECT_FALSE(run(store.range_in_use(0, 4096)));
    }
}

TEST(LocalStoreTest, AnOperationOutlivesTheHandleThatStartedIt) {
    // Each operation is named and then awaited after the handle it came from is gone.
    auto keep = LocalStore::create(256, false);
    auto insert = LocalStore(keep).insert(4, 0, pattern(16, 4));
    auto read = LocalStore(keep).get_cloned(4);
    run(std::move(insert));
    EXPECT_EQ(*run(std::move(read)), pattern(16, 4));
}

TEST(LocalStoreTest, PinnedFailureFallsBackToHeapWithOneWarning) {
    log::Capture capture;
    auto store = LocalStore::create(4096, true);
    auto warns = capture.with_message("failed to allocate CUDA pinned host arena; falling back to heap arena");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::warn);
    EXPECT_EQ(warns[0].target, "kestrum::transport::local_store");
    EXPECT_EQ(*warns[0].field("len"), "4096");
    EXPECT_NE(warns[0].field("err"), nullptr);
    EXPECT_FALSE(store.is_pinned());
    EXPECT_EQ(store.arena_ptr_len().len, 4096u);
    run(store.insert(1, 4000, pattern(96)));
    EXPECT_EQ(*run(store.get_cloned(1)), pattern(96));
    EXPECT_EQ(fmt::format("{}", store), "LocalStore { .. }");
}

}  // namespace
}  // namespace kestrum::transport
