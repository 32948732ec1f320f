// Segments, heartbeat, client lookups and the cache-node index against a real redis-server.
#include <gtest/gtest.h>

#include <limits>

#include "kestrum/log/log.hpp"
#include "kestrum/metadata/ops/registry.hpp"
#include "kestrum/model/json.hpp"
#include "ops_test_support.hpp"

namespace kestrum::metadata::testing {
namespace {

using RegistryTest = StoreOpsTest;

constexpr const char* kSkipMessage = "skipping unparseable client metadata in list_cache_node_clients";
const std::string kIndex = "kestrum:default:cache_nodes";

model::ClientMetadata client(std::string id, bool cache_node, std::uint64_t last_seen_ms = now_ms()) {
    model::ClientMetadata c;
    c.client_id = id;
    c.hostname = "host-" + id;
    c.data_plane_addr = "127.0.0.1:7000";
    c.free_dram = 1 << 20;
    c.total_dram = 1 << 21;
    c.last_seen_ms = last_seen_ms;
    c.accepts_remote_writes = cache_node;
    if (cache_node) c.remote_rpc_addr = "127.0.0.1:9000";
    return c;
}

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::string> ids(const std::vector<model::ClientMetadata>& clients) {
    std::vector<std::string> out;
    for (const auto& c : clients) out.push_back(c.client_id);
    return out;
}

TEST_F(RegistryTest, SegmentRecordIsWrittenWithItsTtlAndRemoved) {
    model::SegmentMetadata seg;
    seg.segment_id = model::SegmentId{"c1", 0};
    seg.client_id = "c1";
    seg.capacity = 1 << 20;
    seg.last_heartbeat_ms = 1234;
    run(store->put_segment(seg, 5000));
    auto key = std::string("kestrum:default:segment:c1#0");
    EXPECT_EQ(text({"GET", key}), model::to_json(seg));
    auto pttl = integer({"PTTL", key});
    EXPECT_GT(pttl, 0);
    EXPECT_LE(pttl, 5000);
    run(store->remove_segment(seg.segment_id));
    EXPECT_EQ(integer({"EXISTS", key}), 0);
    run(store->remove_segment(model::SegmentId{"never", 3}));
    EXPECT_EQ(samples("put_segment"), 1u);
    EXPECT_EQ(samples("remove_segment"), 2u);
}

TEST_F(RegistryTest, HeartbeatWritesEveryKeyWithItsTtl) {
    auto c = client("c1", true);
    // The answer: whether the marker still existed when the heartbeat renewed it.
    EXPECT_FALSE(run(store->heartbeat_client(c, bytes(std::string("md\0\xff", 4)), 5000)));
    EXPECT_EQ(text({"GET", "kestrum:default:client:c1"}), model::to_json(c));
    EXPECT_EQ(text({"GET", "kestrum:default:client:c1:live"}), "1");
    EXPECT_EQ(text({"GET", "kestrum:default:client:c1:nixl_md"}), std::string("md\0\xff", 4));
    auto record_pttl = integer({"PTTL", "kestrum:default:client:c1"});
    auto live_pttl = integer({"PTTL", "kestrum:default:client:c1:live"});
    auto md_pttl = integer({"PTTL", "kestrum:default:client:c1:nixl_md"});
    EXPECT_GT(record_pttl, 295000);
    EXPECT_LE(record_pttl, 305000);
    EXPECT_GT(live_pttl, 0);
    EXPECT_LE(live_pttl, 5000);
    EXPECT_GT(md_pttl, 295000);
    EXPECT_LE(md_pttl, 305000);
    EXPECT_EQ(text({"ZSCORE", kIndex, "c1"}), std::to_string(c.last_seen_ms));
    EXPECT_EQ(integer({"TTL", kIndex}), -1);
    EXPECT_EQ(samples("heartbeat_client"), 1u);

    // Without transport metadata the key goes; a record that stops qualifying leaves the index.
    auto plain = client("c1", false);
    run(store->heartbeat_client(plain, std::nullopt, 5000));
    EXPECT_EQ(integer({"EXISTS", "kestrum:default:client:c1:nixl_md"}), 0);
    EXPECT_EQ(redis({"ZSCORE", kIndex, "c1"}).type, kestrum::testing::AdminReply::Type::Nil);
    // Accepting remote writes without an RPC address does not qualify either.
    auto no_addr = client("c1", true);
    no_addr.remote_rpc_addr.reset();
    run(store->heartbeat_client(no_addr, std::nullopt, 5000));
    EXPECT_EQ(integer({"ZCARD", kIndex}), 0);
    // And qualifying again brings it back.
    EXPECT_TRUE(run(store->heartbeat_client(c, std::nullopt, 5000)));
    EXPECT_EQ(integer({"ZCARD", kIndex}), 1);
    // A marker that lapsed is reported, and written again.
    redis({"DEL", "kestrum:default:client:c1:live"});
    EXPECT_FALSE(run(store->heartbeat_client(c, std::nullopt, 5000)));
    EXPECT_TRUE(run(store->heartbeat_client(c, std::nullopt, 5000)));
    EXPECT_EQ(text({"GET", "kestrum:default:client:c1:live"}), "1");
}

TEST_F(RegistryTest, HeartbeatPrunesStaleIndexEntries) {
    auto now = now_ms();
    redis({"ZADD", kIndex, "0", "zero", "1", "one", std::to_string(now - 60000), "old",
           std::to_string(now + 60000), "future"});
    run(store->heartbeat_client(client("plain", false), std::nullopt, 5000));
    auto members = redis({"ZRANGE", kIndex, "0", "-1"});
    ASSERT_EQ(members.elements.size(), 1u);
    EXPECT_EQ(members.elements[0].text(), "future");
    // A live TTL beyond the clock gives the cutoff 0: only score 0 goes.
    redis({"ZADD", kIndex, "0", "zero", "1", "one"});
    run(store->heartbeat_client(client("plain", false), std::nullopt, now + 1000000));
    EXPECT_EQ(redis({"ZSCORE", kIndex, "zero"}).type, kestrum::testing::AdminReply::Type::Nil);
    EXPECT_EQ(text({"ZSCORE", kIndex, "one"}), "1");
}

// last_seen_ms beyond the signed range is written as the largest signed score, not wrapped
// into a negative one (which every prune would remove at once).
TEST_F(RegistryTest, HugeLastSeenScoreSaturates) {
    auto c = client("c1", true, std::numeric_limits<std::uint64_t>::max());
    run(store->heartbeat_client(c, std::nullopt, 5000));
    EXPECT_EQ(text({"ZSCORE", kIndex, "c1"}), "9.2233720368547758e+18");
}

TEST_F(RegistryTest, RemoveClientDeletesEverythingInOneGo) {
    run(store->heartbeat_client(client("c1", true), bytes("md"), 5000));
    run(store->heartbeat_client(client("c2", true), bytes("md"), 5000));
    run(store->remove_client("c1"));
    for (auto key : {"kestrum:default:client:c1", "kestrum:default:client:c1:live", "kestrum:default:client:c1:nixl_md"})
        EXPECT_EQ(integer({"EXISTS", key}), 0) << key;
    EXPECT_EQ(integer({"ZCARD", kIndex}), 1);
    EXPECT_EQ(integer({"EXISTS", "kestrum:default:client:c2"}), 1);
    run(store->remove_client("never"));
    EXPECT_EQ(samples("remove_client"), 2u);
}

TEST_F(RegistryTest, GetClientOutcomes) {
    EXPECT_EQ(run(store->get_client("never")), std::nullopt);

    auto with_md = client("a", true);
    run(store->heartbeat_client(with_md, bytes("peer-md"), 5000));
    auto found = run(store->get_client("a"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, with_md);
    EXPECT_EQ(found->second, bytes("peer-md"));

    auto without_md = client("b", false);
    run(store->heartbeat_client(without_md, std::nullopt, 5000));
    found = run(store->get_client("b"));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, without_md);
    EXPECT_EQ(found->second, std::nullopt);

    // The marker lapsed; the record still has about 300 s: not live.
    redis({"DEL", "kestrum:default:client:a:live"});
    EXPECT_EQ(run(store->get_client("a")), std::nullopt);
    // Without a marker, a record close to its end but seen recently counts as live.
    redis({"PEXPIRE", "kestrum:default:client:a", "8000"});
    EXPECT_TRUE(run(store->get_client("a")).has_value());

    redis({"SET", "kestrum:default:client:bad", "{\"client_id\":1}", "PX", "60000"});
    redis({"SET", "kestrum:default:client:bad:live", "1", "PX", "60000"});
    auto e = failure_of(store->get_client("bad"));
    EXPECT_NE(e.message().find("at line 1 column"), std::string::npos) << e.message();
    EXPECT_EQ(store->breaker().consecutive_failures(), 0u);
    EXPECT_EQ(samples("get_client"), 6u);
}

TEST_F(RegistryTest, ListingOnAnEmptyIndexIsOneCommand) {
    EXPECT_TRUE(run(store->list_cache_node_clients()).empty());
    EXPECT_EQ(samples("list_cache_node_clients_index"), 1u);
    EXPECT_EQ(samples("list_cache_node_clients_mget"), 0u);
}

TEST_F(RegistryTest, ListingKeepsLiveCacheNodesInIndexOrder) {
    // A long marker TTL keeps a slow machine from pruning or lapsing anything mid-test.
    constexpr std::uint64_t kLongLive = 60000;
    auto now = now_ms();
    // Heartbeats in another order than their last-seen times.
    run(store->heartbeat_client(client("late", true, now), std::nullopt, kLongLive));
    run(store->heartbeat_client(client("early", true, now - 2000), std::nullopt, kLongLive));
    run(store->heartbeat_client(client("middle", true, now - 1000), bytes("md"), kLongLive));
    // Lapsed: its record is gone (the index entry stays until a prune reaches it).
    run(store->heartbeat_client(client("gone", true, now - 500), std::nullopt, kLongLive));
    redis({"DEL", "kestrum:default:client:gone", "kestrum:default:client:gone:live"});
    // Not live: no marker and a long remaining record TTL.
    run(store->heartbeat_client(client("stale", true, now - 400), std::nullopt, kLongLive));
    redis({"DEL", "kestrum:default:client:stale:live"});
    // Live but no RPC address: in the index by hand only.
    auto no_addr = client("noaddr", true, now - 300);
    no_addr.remote_rpc_addr.reset();
    run(store->heartbeat_client(no_addr, std::nullopt, kLongLive));
    redis({"ZADD", kIndex, std::to_string(now - 300), "noaddr"});
    // Malformed record: skipped with one DEBUG event.
    redis({"ZADD", kIndex, std::to_string(now - 200), "bad"});
    redis({"SET", "kestrum:default:client:bad", "not json", "PX", "60000"});
    redis({"SET", "kestrum:default:client:bad:live", "1", "PX", "60000"});

    log::Capture cap;
    auto listed = run(store->list_cache_node_clients());
    EXPECT_EQ(ids(listed), (std::vector<std::string>{"early", "middle", "late"}));
    EXPECT_EQ(listed[0], client("early", true, now - 2000));
    auto skipped = cap.with_message(kSkipMessage);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].level, log::Level::debug);
    EXPECT_EQ(skipped[0].target, "kestrum::metadata");
    ASSERT_NE(skipped[0].field("err"), nullptr);
    EXPECT_NE(skipped[0].field("err")->find("at line 1 column"), std::string::npos);
    EXPECT_EQ(samples("list_cache_node_clients_index"), 1u);
    EXPECT_EQ(samples("list_cache_node_clients_mget"), 2u);
    // The listing removes nothing from the index.
    EXPECT_EQ(integer({"ZCARD", kIndex}), 7);
}

TEST_F(RegistryTest, ListingFailsWholeOnARedisError) {
    redis({"SET", kIndex, "plain"});
    auto e = failure_of(store->list_cache_node_clients());
    EXPECT_NE(e.message().find("WRONGTYPE"), std::string::npos) << e.message();
}

}  // namespace
}  // namespace kestrum::metadata::testing
