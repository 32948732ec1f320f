// Re-publishing local object metadata: after the Redis server came back empty, and after a
// lapsed liveness marker with no failed heartbeat at all.
#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include "kestrum/client/lifecycle.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::client::testing {
namespace {

constexpr const char* kRestored = "restored local object metadata after Redis recovery";

class RestoreTest : public ::testing::Test {
protected:
    bool exists(const std::string& key) const { return server.command({"EXISTS", store->obj_key(key)}).integer == 1; }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
};

TEST_F(RestoreTest, RedisRestartedEmptyGetsOnlyOurUnexpiredOwnObjectsBack) {
    log::Capture capture;
    auto client = builder_for("c1", store).try_build();
    run(start(client));
    auto published = place_local(client, "published");
    publish(store, published);
    auto pending = place_local(client, "pending", 4096, LocalObjectState::Pending);
    place_local(client, "expired", 4096, LocalObjectState::Published, model::now_ms() - 1);
    place_local(client, "hosted", 4096, LocalObjectState::Hosted);
    place_local(client, "cache-only", 4096, LocalObjectState::CacheOnly);

    server.stop();
    server.start();
    // The pass writes its summary after its last object.
    ASSERT_TRUE(wait_until([&] { return capture.count(kRestored) > 0; }));
    auto summary = capture.with_message(kRestored).front();
    EXPECT_EQ(*summary.field("client_id"), "c1");
    EXPECT_EQ(*summary.field("restored"), "2");
    EXPECT_TRUE(exists("published"));
    EXPECT_TRUE(exists("pending"));
    EXPECT_FALSE(exists("expired"));
    EXPECT_FALSE(exists("hosted"));
    EXPECT_FALSE(exists("cache-only"));
    EXPECT_EQ(table_entry(client, pending.object_id)->state, LocalObjectState::Published);

    // A re-published record lives its object's remaining life plus the grace.
    auto pttl = server.command({"PTTL", store->obj_key("published")}).integer;
    EXPECT_GT(pttl, 600000 - 60000);
    EXPECT_LE(pttl, 600000 + 30000);
    run(stop(client));
}

TEST_F(RestoreTest, LapsedLivenessMarkerRestoresWithoutAFailedHeartbeat) {
    log::Capture capture;
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    auto client = builder_for("c1", store).time_source(clock).try_build();
    run(start(client));
    auto record = place_local(client, "obj");
    publish(store, record);

    // A reader that judged us dead deletes the record; ticks close together restore nothing.
    server.command({"DEL", store->obj_key("obj")});
    wait_heartbeats(client, 2);
    EXPECT_FALSE(exists("obj"));

    // The next successful heartbeat comes more than the marker's lifetime after the previous.
    clock->advance_ms(5001);
    EXPECT_TRUE(wait_until([&] { return exists("obj"); }));
    EXPECT_EQ(capture.count("heartbeat failed"), 0u);
    EXPECT_EQ(store->refresh_generation(), 0u);
    run(stop(client));
}

}  // namespace
}  // namespace kestrum::client::testing
