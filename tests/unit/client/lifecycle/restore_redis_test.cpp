// Re-publishing local object metadata: after the Redis server came back empty, after a
// lapsed liveness marker with no failed heartbeat at all, and past records that cannot be
// restored on the first try (one bad key, an open circuit breaker) until a pass completes.
#include <gtest/gtest.h>

#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/client/lifecycle/restore.hpp"
#include "kestrum/log/log.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::client::testing {
namespace {

constexpr const char* kRestored = "restored local object metadata after Redis recovery";
constexpr const char* kRestoreFailed = "failed to restore local object metadata";
constexpr std::size_t kObjects = 20;
constexpr std::size_t kSize = 4096;

runtime::Task<void> nothing() { co_return; }

class RestoreTest : public ::testing::Test {
protected:
    void TearDown() override { lifecycle::set_restore_pass_pause(nullptr); }

    bool exists(const std::string& key) const { return server.command({"EXISTS", store->obj_key(key)}).integer == 1; }

    static std::string key_of(std::size_t i) { return "obj-" + std::to_string(i); }

    // Puts kObjects objects through `client`, waits for their records, then deletes every
    // record as a Redis that lost its data would.
    void put_published_then_lose_records(const ClientPtr& client) {
        std::vector<PutItem> items;
        for (std::size_t i = 0; i < kObjects; ++i)
            items.push_back(payloads.item(key_of(i), kSize, static_cast<std::uint8_t>(i)));
        for (const auto& ack : put_batch(client, std::move(items))) ASSERT_TRUE(ack.ok()) << ack.error().message();
        ASSERT_TRUE(wait_until([&] {
            for (std::size_t i = 0; i < kObjects; ++i)
                if (!exists(key_of(i))) return false;
            return true;
        }));
        for (std::size_t i = 0; i < kObjects; ++i) server.command({"DEL", store->obj_key(key_of(i))});
    }

    // How many of the objects have a record (a hash) under their key.
    std::size_t restored_count() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < kObjects; ++i) n += server.command({"TYPE", store->obj_key(key_of(i))}).text() == "hash";
        return n;
    }

    // Reads object i through `reader` (another client) and compares it with what was put.
    void expect_reads_back(const ClientPtr& reader, std::size_t i) {
        SCOPED_TRACE(key_of(i));
        std::vector<std::uint8_t> out(kSize, 0);
        auto results = run(get_raw_scatter_batch(
            reader, {{key_of(i), {{reinterpret_cast<std::uint64_t>(out.data()), kSize}}}}, model::GetOptions::defaults()));
        ASSERT_TRUE(results.at(0).ok()) << results.at(0).error().message();
        EXPECT_EQ(*results.at(0), kSize);
        EXPECT_TRUE(out == payloads.buffers.at(i));
    }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    Payloads payloads;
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

// One record that cannot be restored (its key holds a value that is not a record) leaves the
// others restored by the same pass, and the loop runs the pass again on every tick until one
// completes; then it stops asking.
TEST_F(RestoreTest, AFailedRecordNeitherEndsThePassNorTheRetries) {
    log::Capture capture;
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    auto client = builder_for("c1", store).time_source(clock).try_build();
    run(start(client));
    auto reader = builder_for("reader", open_store(server)).try_build();
    run(start(reader));
    put_published_then_lose_records(client);
    const std::size_t bad = 7;
    server.command({"SET", store->obj_key(key_of(bad)), "not a record"});

    clock->advance_ms(5001);
    ASSERT_TRUE(wait_until([&] { return restored_count() == kObjects - 1; }));
    // The pass is run again, tick after tick, while the key stays bad.
    ASSERT_TRUE(wait_until([&] { return capture.count(kRestoreFailed) >= 3; }));
    auto warning = capture.with_message(kRestoreFailed).front();
    EXPECT_EQ(warning.level, log::Level::warn);
    EXPECT_EQ(*warning.field("client_id"), "c1");
    EXPECT_EQ(*warning.field("failed"), "1");
    EXPECT_EQ(*warning.field("key"), key_of(bad));
    EXPECT_NE(warning.field("err")->find("WRONGTYPE"), std::string::npos) << *warning.field("err");
    for (std::size_t i = 0; i < kObjects; ++i) {
        if (i != bad) expect_reads_back(reader, i);
    }

    // Once the key is free the next pass puts the record back and completes: no more passes.
    server.command({"DEL", store->obj_key(key_of(bad))});
    ASSERT_TRUE(wait_until([&] { return exists(key_of(bad)); }));
    const auto warnings = capture.count(kRestoreFailed);
    wait_heartbeats(client, 2);
    EXPECT_EQ(capture.count(kRestoreFailed), warnings);
    expect_reads_back(reader, bad);
    run(stop(reader));
    run(stop(client));
}

// A record that start's own restore could not put back is left to the loop, which runs the
// pass again after its first good heartbeat.
TEST_F(RestoreTest, ARecordStartCouldNotRestoreIsRestoredByTheLoop) {
    log::Capture capture;
    auto client = builder_for("c1", store).try_build();
    place_local(client, "obj");
    server.command({"SET", store->obj_key("obj"), "not a record"});
    run(start(client));
    EXPECT_EQ(capture.count(kRestoreFailed), 1u);
    server.command({"DEL", store->obj_key("obj")});
    EXPECT_TRUE(wait_until([&] { return server.command({"TYPE", store->obj_key("obj")}).text() == "hash"; }));
    run(stop(client));
}

// A pass that meets an open circuit breaker restores nothing; the breaker closes before the
// next heartbeat, which then succeeds, and the next pass puts every record back.
TEST_F(RestoreTest, APassUnderAnOpenBreakerIsRunAgainOnceRedisAnswers) {
    log::Capture capture;
    auto client = builder_for("c1", store).try_build();
    run(start(client));
    auto reader = builder_for("reader", open_store(server)).try_build();
    run(start(reader));
    put_published_then_lose_records(client);

    std::atomic<int> starts{0};
    std::atomic<int> ends{0};
    lifecycle::set_restore_pass_pause([&](bool starting) {
        if (starting && starts++ == 0) {
            for (std::uint32_t i = 0; i < metadata::CircuitBreaker::kFailureThreshold; ++i)
                store->breaker().note_failure();
        }
        if (!starting && ends++ == 0) store->breaker().note_success();
        return nothing();
    });
    client->restore_requested()->store(true);  // as a failed publication asks
    ASSERT_TRUE(wait_until([&] { return capture.count(kRestoreFailed) > 0; }));
    auto warning = capture.with_message(kRestoreFailed).front();
    EXPECT_EQ(*warning.field("failed"), std::to_string(kObjects));
    EXPECT_EQ(*warning.field("err"), metadata::kBreakerOpenMessage);

    ASSERT_TRUE(wait_until([&] { return restored_count() == kObjects; }));
    EXPECT_GE(starts.load(), 2);
    EXPECT_EQ(capture.count("heartbeat failed"), 0u);
    for (std::size_t i = 0; i < kObjects; ++i) expect_reads_back(reader, i);
    run(stop(reader));
    run(stop(client));
}

}  // namespace
}  // namespace kestrum::client::testing
