// Cache-node mode and discovery: a cache node registers its control RPC, writers that use
// remote DRAM find it and keep one backend per unchanged peer across refreshes, and what a
// client destroyed in cache-node mode leaves behind.
#include <gtest/gtest.h>

#include "unit/client/client_test_support.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/json.hpp"
#include "kestrum/tier/remote_dram.hpp"

namespace kestrum::client::testing {
namespace {

// Runs clients against a Redis server owned by the fixture and checks which peers a writer holds
// in its remote-DRAM map. A peer gets there through Redis: its client record, its live key and its
// entry in the cache-node index, written either by a started node or by the test itself. The
// writer's periodic refresh turns these into backends, so the tests poll for a change and then
// compare backend pointers to tell a kept backend from a rebuilt one. The last tests cover a start
// that fails and the teardown of a node.
std::shared_ptr<tier::PlacementPolicy> remote_dram_policy() {
    return std::make_shared<tier::DefaultPlacementPolicy>(
        tier::DefaultPlacementPolicy::with_remote_dram(tier::DefaultPlacementPolicy(1 << 20, 2, false, 0.2)));
}

class CacheNodeTest : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, so the real address is known only from
    // cache_node_rpc_addr() once start has finished. The caller stops the node.
    ClientPtr start_node(std::string id) {
        auto node = builder_for(id, open_store(server))
                        .cache_node_rpc_addr("127.0.0.1:0")
                        .placement_policy(remote_dram_policy())
                        .try_build();
        run(start(node));
        return node;
    }

    // Declared before `store`, whose initializer connects to it; members are built in this order
    // and destroyed in reverse.
    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
};

TEST_F(CacheNodeTest, NodeAppearsInTheWritersPeerMapAndKeepsItsBackend) {
    // Capturing begins before the node starts, because the bind messages are logged during start.
    log::Capture capture;
    auto node = start_node("node");
    auto bound = capture.with_message("cache-node remote-dram RPC bound");
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(*bound[0].field("bind"), "127.0.0.1:0");
    EXPECT_EQ(*bound[0].field("resolved"), node->cache_node_rpc_addr());
    EXPECT_NE(node->cache_node_rpc_addr(), "127.0.0.1:0");
    EXPECT_EQ(capture.count("serving remote-dram RPC"), 1u);
    EXPECT_EQ(node->metrics()->remote_dram_capacity_bytes.get(), static_cast<std::int64_t>(node->capacity()));
    // ZSCORE replies with a string only for a member of the index; an absent node would give a nil
    // reply.
    EXPECT_EQ(server.command({"ZSCORE", store->cache_node_index_key(), "node"}).type,
              kestrum::testing::AdminReply::Type::String);
    auto record = server.command({"GET", store->client_key("node")}).text();
    EXPECT_NE(record.find("\"accepts_remote_writes\":true"), std::string::npos) << record;

    // Discovery runs at start, so the peer is there when start returns.
    auto writer = builder_for("writer", open_store(server)).placement_policy(remote_dram_policy()).try_build();
    auto plain = builder_for("plain", open_store(server)).try_build();
    run(start(writer));
    run(start(plain));
    auto backend = writer->tiers().remote_dram_peer("node");
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ(backend->rpc_addr(), node->cache_node_rpc_addr());
    EXPECT_EQ(backend->data_plane_addr(), node->data_plane_addr());
    EXPECT_EQ(backend->capacity(), node->capacity());

    wait_heartbeats(writer, 3);
    // Pointer equality is the point here: a backend rebuilt with the same addresses and capacity
    // would pass the field checks above but fail this one.
    EXPECT_EQ(writer->tiers().remote_dram_peer("node"), backend);
    // A node never lists itself; a client whose policy has no remote DRAM discovers nothing.
    EXPECT_EQ(node->tiers().remote_dram_peer("node"), nullptr);
    EXPECT_TRUE(plain->tiers().remote_dram_peers().empty());
    for (const auto& c : {writer, plain, node}) run(stop(c));
}

TEST_F(CacheNodeTest, ChangedPeerDescriptionsReplaceTheBackend) {
    auto writer = builder_for("writer", open_store(server)).placement_policy(remote_dram_policy()).try_build();
    run(start(writer));

    // A peer registered by hand, scored in the future so that no heartbeat trims it.
    model::ClientMetadata ghost{"ghost", "h", "127.0.0.1:2", 500, model::now_ms() + 600000, std::nullopt, true,
                                "127.0.0.1:1", 1000};
    // The index entry goes in last, so on the first write a refresh cannot list the ghost before
    // its record and live key exist.
    auto write_ghost = [&](const model::ClientMetadata& r) {
        server.command({"SET", store->client_key("ghost"), model::to_json(r)});
        server.command({"SET", store->client_live_key("ghost"), "1"});
        server.command({"ZADD", store->cache_node_index_key(), std::to_string(r.last_seen_ms), "ghost"});
    };
    auto peer = [&] { return writer->tiers().remote_dram_peer("ghost"); };

    write_ghost(ghost);
    ASSERT_TRUE(wait_until([&] { return peer() != nullptr; }));
    auto current = peer();
    EXPECT_EQ(current->capacity(), 1000u);
    EXPECT_EQ(current->advertised_free(), 500u);

    enum class Expect { Same, New, Gone };
    struct Case {
        const char* what;
        std::function<void(model::ClientMetadata&)> change;
        Expect expect;
        std::uint64_t capacity;
        std::uint64_t free;
    };
    // The rows build on each other, so their order matters: once the third row sets total 0 and
    // free 700, the address rows after it still expect 700 for both. In the second row, 5000 free
    // bytes are capped at the capacity of 1000.
    const Case cases[] = {
        {"free bytes only", [](auto& r) { r.free_dram = 300; }, Expect::Same, 1000, 300},
        {"free bytes above the capacity", [](auto& r) { r.free_dram = 5000; }, Expect::Same, 1000, 1000},
        {"no total: the free bytes are the capacity",
         [](auto& r) {
             // With a total of 0 the capacity is taken from the free bytes, so it moves from 1000
             // to 700 and the backend is replaced, whereas a change of free bytes alone keeps it.
             r.total_dram = 0;
             r.free_dram = 700;
         },
         Expect::New, 700, 700},
        {"arena address", [](auto& r) { r.arena_ptr = 4096; }, Expect::New, 700, 700},
        {"rpc address", [](auto& r) { r.remote_rpc_addr = "127.0.0.1:3"; }, Expect::New, 700, 700},
        {"data-plane address", [](auto& r) { r.data_plane_addr = "127.0.0.1:4"; }, Expect::New, 700, 700},
        {"no rpc address", [](auto& r) { r.remote_rpc_addr.reset(); }, Expect::Gone, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.change(ghost);
        write_ghost(ghost);
        const auto before = current;
        switch (c.expect) {
            case Expect::Same:
                // The new free count proves that a refresh has seen the record; without this wait
                // the pointer check could pass before anything was read.
                ASSERT_TRUE(wait_until([&] { return peer() && peer()->advertised_free() == c.free; }));
                EXPECT_EQ(peer(), before);
                break;
            case Expect::New:
                ASSERT_TRUE(wait_until([&] { return peer() && peer() != before; }));
                EXPECT_EQ(peer()->capacity(), c.capacity);
                EXPECT_EQ(peer()->advertised_free(), c.free);
                break;
            case Expect::Gone:
                EXPECT_TRUE(wait_until([&] { return peer() == nullptr; }));
                break;
        }
        current = peer();
    }

    // Published transport metadata is part of the description too.
    ghost.remote_rpc_addr = "127.0.0.1:1";
    write_ghost(ghost);
    ASSERT_TRUE(wait_until([&] { return peer() != nullptr; }));
    current = peer();
    EXPECT_FALSE(current->transport_md().has_value());
    // Only this separate key changes and the client record stays as it was, so the refresh has to
    // notice the metadata by itself.
    server.command({"SET", store->client_nixl_md_key("ghost"), "md"});
    ASSERT_TRUE(wait_until([&] { return peer() && peer() != current; }));
    EXPECT_EQ(peer()->transport_md(), (transport::Bytes{'m', 'd'}));

    // With Redis gone the heartbeat fails, the refresh still runs and its failed listing
    // leaves the map as it was.
    current = peer();
    log::Capture capture;
    server.stop();
    ASSERT_TRUE(wait_until([&] { return capture.count("cache-node discovery failed") > 0; }));
    // Checked without a wait, which relies on the heartbeat's failure being logged before that of
    // the discovery.
    EXPECT_GT(capture.count("heartbeat failed"), 0u);
    EXPECT_EQ(peer(), current);
    run(stop(writer));
}

TEST_F(CacheNodeTest, RpcAddressThatCannotBindFailsStartAfterTheDataPlaneRuns) {
    boost::asio::io_context io;
    // Stays open for the whole test, so the port is still taken when the client tries to bind it.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();
    auto client = builder_for("node", store).cache_node_rpc_addr("127.0.0.1:" + std::to_string(port)).try_build();
    EXPECT_THROW(run(start(client)), Error);
    EXPECT_TRUE(accepts_connections(client->data_plane_addr()));
    // The failed start must leave no client record, or writers could discover a node without a
    // control RPC.
    EXPECT_EQ(server.command({"EXISTS", store->client_key("node")}).integer, 0);
}

TEST_F(CacheNodeTest, DestroyedNodeStopsItsControlRpcAndFreesItsArena) {
    auto node = start_node("node");
    run(stop(node));
    const auto rpc = *node->cache_node_rpc_addr();
    EXPECT_TRUE(accepts_connections(rpc));  // stop leaves the servers running
    // A weak pointer watches the arena without keeping it alive; a shared one would stop it from
    // ever expiring.
    std::weak_ptr<tier::LocalDramBackend> arena = node->local_dram();
    node.reset();
    // Polled, as teardown may finish after reset() returns.
    EXPECT_TRUE(wait_until([&] { return arena.expired(); }));
    EXPECT_TRUE(wait_until([&] { return !accepts_connections(rpc); }));
}

}  // namespace
}  // namespace kestrum::client::testing
