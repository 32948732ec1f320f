// Client start: what it registers in Redis, the advertised data-plane endpoint, the one
// maintenance loop, the touch hook, and what destroying a client releases.
#include <gtest/gtest.h>

#include <dirent.h>

#include "unit/client/client_test_support.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/inmemory/inmemory_transport.hpp"

namespace kestrum::client::testing {
namespace {

class StartTest : public ::testing::Test {
protected:
    kestrum::testing::AdminReply redis(const std::vector<std::string>& args) const { return server.command(args); }
    long long pttl(const std::string& key) const { return redis({"PTTL", key}).integer; }
    bool exists(const std::string& key) const { return redis({"EXISTS", key}).integer == 1; }


    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
};

TEST_F(StartTest, RegistersEveryKeyWithItsLifetime) {
    auto client = builder_for("c1", store).try_build();
    run(start(client));
    EXPECT_GT(pttl(store->segment_key({"c1", 0})), 0);
    EXPECT_LE(pttl(store->segment_key({"c1", 0})), 5000);
    EXPECT_GT(pttl(store->client_live_key("c1")), 0);
    EXPECT_LE(pttl(store->client_live_key("c1")), 5000);
    EXPECT_GT(pttl(store->client_key("c1")), 295000);
    EXPECT_LE(pttl(store->client_key("c1")), 305000);
    // A TCP transport has no metadata to publish, and a client without RPC address is no cache node.
    EXPECT_FALSE(exists(store->client_nixl_md_key("c1")));
    EXPECT_EQ(redis({"ZSCORE", store->cache_node_index_key(), "c1"}).type, kestrum::testing::AdminReply::Type::Nil);
    EXPECT_EQ(client->metrics()->remote_dram_capacity_bytes.get(), 0);
    EXPECT_EQ(client->metrics()->local_capacity_bytes.get(), static_cast<std::int64_t>(client->capacity()));

    auto record = redis({"GET", store->client_key("c1")}).text();
    EXPECT_NE(record.find("\"accepts_remote_writes\":false"), std::string::npos) << record;
    EXPECT_NE(record.find("\"data_plane_addr\":\"" + client->data_plane_addr() + "\""), std::string::npos) << record;

    // The loop keeps the registration alive past the marker's lifetime.
    wait_heartbeats(client, 2);
    EXPECT_TRUE(exists(store->client_live_key("c1")));
    run(stop(client));
}

TEST_F(StartTest, DataPlaneAddressIsReplacedOnlyWhenTheTransportResolvesIt) {
    struct Case {
        std::string id;
        std::shared_ptr<transport::Transport> transport;
        std::string configured;
        bool resolved;
    };
    const Case cases[] = {
        {"tcp", std::make_shared<transport::tcp::TcpTransport>(), "127.0.0.1:0", true},
        {"mem", std::make_shared<transport::inmemory::InMemoryTransport>(), "mem-endpoint", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        log::Capture capture;
        auto client = KestrumClientBuilder(c.id, "h", c.configured, store, c.transport, 1 << 20).try_build();
        run(start(client));
        auto lines = capture.with_message("resolved data-plane port");
        if (c.resolved) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].target, "kestrum::client::lifecycle");
            EXPECT_EQ(*lines[0].field("configured"), c.configured);
            EXPECT_EQ(*lines[0].field("resolved"), client->data_plane_addr());
            EXPECT_TRUE(client->data_plane_addr().starts_with("127.0.0.1:"));
            EXPECT_NE(client->data_plane_addr(), c.configured);
        } else {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(client->data_plane_addr(), c.configured);
        }
        EXPECT_EQ(capture.count("starting client daemon"), 1u);
        EXPECT_EQ(capture.count("pre-registered pinned host arena with transport"), 1u);
        run(stop(client));
    }
}

// A TCP data plane whose transport metadata is fixed by the test: some bytes, none, or an error.
class MdTransport final : public transport::Transport {
public:
    explicit MdTransport(std::optional<std::string> md) : md_(std::move(md)) {}
    runtime::Task<std::string> serve_local(std::string bind_addr, transport::LocalStore store) override {
        return inner_.serve_local(std::move(bind_addr), std::move(store));
    }
    runtime::Task<void> stop_serving() override { return inner_.stop_serving(); }
    runtime::Task<transport::Bytes> read(std::string endpoint, std::uint64_t object_id) override {
        return inner_.read(std::move(endpoint), object_id);
    }
    runtime::Task<void> touch(std::string endpoint, std::uint64_t object_id) override {
        return inner_.touch(std::move(endpoint), object_id);
    }
    runtime::Task<std::optional<transport::Bytes>> local_md() override {
        // A failure of a kind other than the project's own, while the test asks for one.
        if (foreign_failures > 0) {
            --foreign_failures;
            throw std::runtime_error("foreign failure");
        }
        return md_of(md_);
    }

    std::atomic<int> foreign_failures{0};

private:
    static runtime::Task<std::optional<transport::Bytes>> md_of(std::optional<std::string> md) {
        if (!md) throw Error("no agent");
        co_return transport::Bytes(md->begin(), md->end());
    }
    transport::tcp::TcpTransport inner_;
    std::optional<std::string> md_;
};

TEST_F(StartTest, TransportMetadataIsPublishedOrItsFailureLogged) {
    struct Case {
        std::string id;
        std::optional<std::string> md;
    };
    const Case cases[] = {{"with-md", "agent-md"}, {"failing-md", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        log::Capture capture;
        auto client = builder_for(c.id, open_store(server), std::make_shared<MdTransport>(c.md)).try_build();
        run(start(client));
        const auto key = store->client_nixl_md_key(c.id);
        auto warnings = capture.with_message("local_md unavailable; falling back to TCP fetch_descriptor");
        if (c.md) {
            EXPECT_TRUE(warnings.empty());
            EXPECT_EQ(redis({"GET", key}).text(), *c.md);
            EXPECT_GT(pttl(key), 295000);
            EXPECT_LE(pttl(key), 305000);
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(*warnings[0].field("err"), "no agent");
            EXPECT_FALSE(exists(key));
            // The loop's own failures count as no metadata and are not logged again.
            wait_heartbeats(client, 2);
            EXPECT_EQ(capture.with_message("local_md unavailable; falling back to TCP fetch_descriptor").size(), 1u);
        }
        run(stop(client));
    }
}

// Whatever a tick throws ends that tick only: the loop logs it and heartbeats on. Here the
// transport's metadata call throws an exception that is not the project's error type.
TEST_F(StartTest, AMaintenanceTickThatThrowsIsLoggedAndTheLoopGoesOn) {
    log::Capture capture;
    auto transport = std::make_shared<MdTransport>("agent-md");
    auto client = builder_for("c1", open_store(server), transport).try_build();
    run(start(client));
    transport->foreign_failures = 2;
    ASSERT_TRUE(wait_until([&] { return transport->foreign_failures.load() == 0; }));
    wait_heartbeats(client, 2);
    auto lines = capture.with_message("maintenance tick failed");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::Level::warn);
    EXPECT_EQ(lines[0].target, "kestrum::client::lifecycle");
    EXPECT_EQ(*lines[0].field("client_id"), "c1");
    EXPECT_EQ(*lines[0].field("err"), "foreign failure");
    run(stop(client));
}

TEST_F(StartTest, FirstHeartbeatFailureFailsStartAndLeavesNoLoop) {
    auto client = builder_for("c1", store).try_build();
    server.stop();
    EXPECT_THROW(run(start(client)), Error);
    server.start();
    // The data-plane server of the failed start still runs; no loop re-registers the client.
    auto witness = builder_for("witness", open_store(server)).try_build();
    run(start(witness));
    wait_heartbeats(witness, 3);
    EXPECT_FALSE(exists(store->client_key("c1")));
    run(stop(witness));
}

TEST_F(StartTest, SecondStartRunsNoSecondLoop) {
    // A TCP data plane cannot bind its endpoint twice, so the second start fails there; the
    // in-process transport serves again and the second start runs to its end.
    struct Case {
        std::string id;
        std::shared_ptr<transport::Transport> transport;
        std::string addr;
        bool second_start_fails;
    };
    const Case cases[] = {
        {"tcp", std::make_shared<transport::tcp::TcpTransport>(), "127.0.0.1:0", true},
        {"mem", std::make_shared<transport::inmemory::InMemoryTransport>(), "mem-endpoint", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto client = KestrumClientBuilder(c.id, "h", c.addr, store, c.transport, 1 << 20).try_build();
        run(start(client));
        if (c.second_start_fails) {
            EXPECT_THROW(run(start(client)), Error);
        } else {
            EXPECT_NO_THROW(run(start(client)));
        }
        run(stop(client));
        ASSERT_FALSE(exists(store->segment_key({c.id, 0})));
        // Had the second start spawned a loop of its own, stop would have left it running and
        // it would write the segment record again within a tick.
        auto witness = builder_for("witness", open_store(server)).try_build();
        run(start(witness));
        wait_heartbeats(witness, 3);
        EXPECT_FALSE(exists(store->segment_key({c.id, 0})));
        EXPECT_FALSE(exists(store->client_live_key(c.id)));
        run(stop(witness));
    }
}

runtime::Task<std::optional<std::uint64_t>> head_of_lru(std::shared_ptr<local_objects::LocalObjectTable> table) {
    auto popped = co_await local_objects::LocalObjectTable::pop_lru(table);
    if (!popped) co_return std::nullopt;
    co_await local_objects::LocalObjectTable::reattach_lru_tail(table, popped->first);
    co_return popped->first;
}

runtime::Task<void> touch_remote(std::shared_ptr<transport::Transport> t, std::string endpoint, std::uint64_t id) {
    co_await t->touch(std::move(endpoint), id);
}

TEST_F(StartTest, PeerTouchMovesTheObjectToTheTailOfTheRecencyList) {
    auto client = builder_for("c1", store).try_build();
    run(start(client));
    auto a = place_local(client, "a");
    auto b = place_local(client, "b");
    auto c = place_local(client, "c");
    ASSERT_EQ(run(head_of_lru(client->local_table())), a.object_id);  // a moves to the tail: b, c, a

    auto peer = std::make_shared<transport::tcp::TcpTransport>();
    run(touch_remote(peer, client->data_plane_addr(), b.object_id));
    EXPECT_TRUE(wait_until([&] { return run(head_of_lru(client->local_table())) == c.object_id; }));
    run(stop(client));
}

std::size_t open_fds() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

TEST_F(StartTest, DestroyingClientsReleasesServersAndArenas) {
    // The transports outlive the clients, as a front end's might: only the client's end may
    // stop their servers.
    std::vector<std::shared_ptr<transport::Transport>> transports;
    std::vector<std::weak_ptr<tier::LocalDramBackend>> arenas;
    std::vector<std::string> endpoints;
    const auto fds_before = open_fds();
    for (int i = 0; i < 4; ++i) {
        transports.push_back(std::make_shared<transport::tcp::TcpTransport>());
        auto client = builder_for("c" + std::to_string(i), store, transports.back()).try_build();
        run(start(client));
        // Every other client is dropped while its maintenance loop still runs.
        if (i % 2 == 0) run(stop(client));
        endpoints.push_back(client->data_plane_addr());
        arenas.push_back(client->local_dram());
        // stop alone leaves the data plane serving.
        EXPECT_TRUE(accepts_connections(endpoints.back()));
    }
    EXPECT_TRUE(wait_until([&] {
        for (const auto& a : arenas)
            if (!a.expired()) return false;
        return true;
    }));
    for (const auto& e : endpoints) EXPECT_TRUE(wait_until([&] { return !accepts_connections(e); })) << e;
    EXPECT_TRUE(wait_until([&] { return open_fds() <= fds_before; })) << open_fds() << " > " << fds_before;
}

}  // namespace
}  // namespace kestrum::client::testing
