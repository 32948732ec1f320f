/*
 * Exercises a transport that reaches stores in the same process through a registry keyed by
 * endpoint text. serve_local must register a store before reads, writes or touches can find it,
 * and those calls then act on that store directly. Copies of a transport share one registry, while
 * separately built transports do not. The tests also cover the errors, replacing and releasing
 * stores, and the gather and scatter operations.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fixtures/test_support.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/inmemory/inmemory_transport.hpp"
#include "test_util.hpp"

namespace kestrum::transport::inmemory {
namespace {

using kestrum::testing::run;
using test::addr;
using test::error_of;
using test::pattern;
using test::TouchLog;

TEST(InMemoryTransportTest, ReadWriteTouchThroughTheRegistry) {
    InMemoryTransport t;
    auto store = LocalStore::create(4096, false);
    log::Capture capture;
    EXPECT_EQ(run(t.serve_local("node-a:7000", store)), "node-a:7000");
    auto reg = capture.with_message("registering in-memory data plane");
    // Guards reg[0] below.
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(*reg[0].field("endpoint"), "node-a:7000");

    run(store.insert(1, 0, pattern(64)));
    EXPECT_EQ(run(t.read("node-a:7000", 1)), pattern(64));

    // Writing puts bytes in the arena but makes no object. Id 2 can be read only after bind_object
    // names the range [1024, 1056), which lies clear of object 1 at [0, 64).
    run(t.write_at("node-a:7000", 1024, pattern(32, 9)));
    run(store.bind_object(2, 1024, 32));
    EXPECT_EQ(run(t.read("node-a:7000", 2)), pattern(32, 9));

    // A copy of the transport shares the registry.
    InMemoryTransport copy = t;
    EXPECT_EQ(run(copy.read("node-a:7000", 1)), pattern(64));
}

TEST(InMemoryTransportTest, Errors) {
    InMemoryTransport t;
    auto store = LocalStore::create(1024, false);
    run(t.serve_local("10.0.0.1:7000", store));
    run(store.insert(1, 0, pattern(100)));

    // Endpoints match exactly: another text for the same peer is unknown.
    EXPECT_EQ(error_of(t.read("node-a:7000", 1)), "unknown data-plane endpoint: node-a:7000");
    // The endpoint is looked up before the range is judged: offset 0 belongs to object 1, yet the
    // error names the endpoint.
    EXPECT_EQ(error_of(t.write_at("10.0.0.1:7001", 0, pattern(4))), "unknown data-plane endpoint: 10.0.0.1:7001");
    EXPECT_EQ(error_of(t.touch("", 1)), "unknown data-plane endpoint: ");
    // Another transport object has its own registry.
    InMemoryTransport other;
    EXPECT_EQ(error_of(other.read("10.0.0.1:7000", 1)), "unknown data-plane endpoint: 10.0.0.1:7000");

    EXPECT_EQ(error_of(t.read("10.0.0.1:7000", 5)), "endpoint 10.0.0.1:7000 does not hold object 5");
    // The store's refusals pass through unchanged.
    EXPECT_EQ(error_of(t.write_at("10.0.0.1:7000", 50, pattern(10))),
              "local arena range [50, 60) overlaps bound object 1 range [0, 100)");
    // 1000 + 25 = 1025, one byte past the arena's 1024.
    EXPECT_EQ(error_of(t.write_at("10.0.0.1:7000", 1000, pattern(25))),
              "local arena write out of bounds: end=1025 capacity=1024");

    // A retiring object is not held.
    ASSERT_TRUE(run(store.retire_matching(1, 0, 100)).has_value());
    // retire_matching alone is enough to hide the object, as finish_retirement has not been called
    // here.
    EXPECT_EQ(error_of(t.read("10.0.0.1:7000", 1)), "endpoint 10.0.0.1:7000 does not hold object 1");
}

TEST(InMemoryTransportTest, ServingAgainReplacesTheStore) {
    InMemoryTransport t;
    auto first = LocalStore::create(1024, false);
    auto second = LocalStore::create(1024, false);
    // Both stores hold id 1 at the same place with different bytes, so the read shows which store
    // answered.
    run(first.insert(1, 0, pattern(8, 1)));
    run(second.insert(1, 0, pattern(8, 2)));
    run(t.serve_local("peer", first));
    run(t.serve_local("peer", second));
    EXPECT_EQ(run(t.read("peer", 1)), pattern(8, 2));
}

TEST(InMemoryTransportTest, StopServingReleasesTheRegisteredStores) {
    InMemoryTransport t;
    InMemoryTransport copy = t;
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> watch = sentinel;
    {
        auto store = LocalStore::create(4096, false);
        // The hook owns a share of the sentinel, so the weak pointer expires only when the store
        // and its hooks are destroyed.
        store.add_touch_hook([sentinel](std::uint64_t) {});  // lives exactly as long as the store
        run(store.insert(1, 0, pattern(8)));
        run(t.serve_local("node-a:7000", store));
    }
    // From here the hook's share is the last one. The local store handle is gone as well, so only
    // the registry keeps the store alive, and the read below still works.
    sentinel.reset();
    EXPECT_EQ(run(copy.read("node-a:7000", 1)), pattern(8));
    // Stopping through the copy empties the shared registry, so the endpoint is unknown to t as
    // well.
    run(copy.stop_serving());
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(error_of(t.read("node-a:7000", 1)), "unknown data-plane endpoint: node-a:7000");
}

TEST(InMemoryTransportTest, TouchRunsHooksForAnyId) {
    InMemoryTransport t;
    auto store = LocalStore::create(1024, false);
    TouchLog first, second;
    store.add_touch_hook(first.hook());
    store.add_touch_hook(second.hook());
    run(t.serve_local("peer", store));
    // A touch does not check that the store holds the id. Each hook hears 77 once.
    run(t.touch("peer", 77));  // not bound
    EXPECT_EQ(first.seen(), std::vector<std::uint64_t>{77});
    EXPECT_EQ(second.seen(), std::vector<std::uint64_t>{77});
}

TEST(InMemoryTransportTest, DefaultOperations) {
    InMemoryTransport t;
    auto store = LocalStore::create(4096, false);
    run(t.serve_local("peer", store));

    // Gather write: sources shorter than the stored size leave a zero tail.
    Bytes a = pattern(10, 1), b = pattern(6, 50);
    // The sources are packed one after another: 10 + 0 + 6 = 16 bytes, then 8 zero bytes up to the
    // stored size of 24. The {0, 0} entry adds nothing, so its null address does no harm.
    run(t.write_gathered_at("peer", 0, {{addr(a.data()), 10}, {0, 0}, {addr(b.data()), 6}}, 24));
    run(store.bind_object(3, 0, 24));
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.resize(24, 0);
    EXPECT_EQ(run(t.read("peer", 3)), expected);

    Bytes dst(24);
    EXPECT_EQ(run(t.read_into("peer", 3, addr(dst.data()), dst.size())), 24u);
    EXPECT_EQ(dst, expected);
    Bytes r1(5), r2(20);
    // The buffers offer 25 bytes for a 24-byte object. The result is the number of bytes copied,
    // so 24, of which the first 5 go to r1.
    EXPECT_EQ(run(t.read_into_scatter("peer", 3, {{addr(r1.data()), 5}, {addr(r2.data()), 20}})), 24u);
    EXPECT_EQ(Bytes(r1.begin(), r1.end()), Bytes(expected.begin(), expected.begin() + 5));
    Bytes range(4);
    // Offset 8 and length 4 take bytes 8 to 11, which cross the seam between the two gathered
    // sources at byte 10.
    EXPECT_EQ(run(t.read_range_into_scatter("peer", 3, 8, 4, {{addr(range.data()), 4}})), 4u);
    EXPECT_EQ(range, Bytes(expected.begin() + 8, expected.begin() + 12));
}

}  // namespace
}  // namespace kestrum::transport::inmemory
