// Re-publishing the records of held objects: after the Redis server came back empty (in
// batches of records, never one script call per object), after a lapsed liveness marker with
// no failed heartbeat at all (a client's own objects and a cache node's hosted ones, while
// readers removed their records), and past records that cannot be restored on the first try
// (one bad key, an open circuit breaker) until a pass completes; the heartbeat goes on while a
// large pass works through a slow Redis.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "kestrum/client/heartbeat.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/client/lifecycle/maintenance.hpp"
#include "kestrum/client/lifecycle/restore.hpp"
#include "kestrum/client/write/publish.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/json.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::client::testing {
namespace {

constexpr const char* kRestored = "restored local object metadata after Redis recovery";
constexpr const char* kRestoreFailed = "failed to restore local object metadata";
constexpr std::size_t kObjects = 20;
constexpr std::size_t kSize = 4096;

runtime::Task<void> nothing() { co_return; }

// Holds back the heartbeats of one client until released, noting when one waits.
struct HeartbeatHold {
    std::string client_id;
    std::atomic<bool> parked{false};
    runtime::Event release;
};

runtime::Task<void> park_heartbeat(std::shared_ptr<HeartbeatHold> hold, std::string client_id) {
    if (client_id != hold->client_id) co_return;
    hold->parked = true;
    auto released = hold->release.wait();
    co_await std::move(released);
}

class RestoreTest : public ::testing::Test {
protected:
    void TearDown() override {
        lifecycle::set_restore_pass_pause(nullptr);
        set_heartbeat_pause(nullptr);
    }

    bool exists(const std::string& key) const { return server.command({"EXISTS", store->obj_key(key)}).integer == 1; }

    static std::string key_of(std::size_t i) { return "obj-" + std::to_string(i); }

    // Puts kObjects objects through `client` and waits for their records.
    void put_published(const ClientPtr& client) {
        std::vector<PutItem> items;
        for (std::size_t i = 0; i < kObjects; ++i)
            items.push_back(payloads.item(key_of(i), kSize, static_cast<std::uint8_t>(i)));
        for (const auto& ack : put_batch(client, std::move(items))) ASSERT_TRUE(ack.ok()) << ack.error().message();
        ASSERT_TRUE(wait_until([&] { return restored_count() == kObjects; }));
    }

    // The same, then deletes every record as a Redis that lost its data would.
    void put_published_then_lose_records(const ClientPtr& client) {
        put_published(client);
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

// Many held objects, enough for several rounds of a pass.
constexpr std::size_t kMany = 3000;
constexpr std::uint64_t kManyArena = 16 << 20;

// A script that keeps Redis busy for ARGV[1] microseconds: run back to back from another
// connection, every other client's command waits up to that long, as behind a long command.
constexpr const char* kBusyScript = R"lua(local t = redis.call('TIME')
local stop = tonumber(t[1]) * 1000000 + tonumber(t[2]) + tonumber(ARGV[1])
repeat
  t = redis.call('TIME')
until tonumber(t[1]) * 1000000 + tonumber(t[2]) >= stop
return 1
)lua";

// The EVALSHA calls Redis has served since it started, from its own command statistics.
std::uint64_t evalsha_calls(const RedisServer& server) {
    const auto info = server.command({"INFO", "commandstats"}).text();
    const std::string field = "cmdstat_evalsha:calls=";
    const auto at = info.find(field);
    return at == std::string::npos ? 0 : std::stoull(info.substr(at + field.size()));
}

std::string many_key(std::size_t i) { return "many-" + std::to_string(i); }

// An object released after the pass took its snapshot gets no record back: its own removal
// of the record may already have run.
runtime::Task<void> release_entry(ClientPtr client, std::uint64_t object_id) {
    co_await local_objects::LocalObjectTable::remove(client->local_table(), object_id);
}

TEST_F(RestoreTest, RedisRestartedEmptyGetsBackOnlyTheUnexpiredRecordsWeHold) {
    log::Capture capture;
    auto client = builder_for("c1", store).try_build();
    run(start(client));
    auto published = place_local(client, "published");
    publish(store, published);
    auto pending = place_local(client, "pending", 4096, LocalObjectState::Pending);
    place_local(client, "expired", 4096, LocalObjectState::Published, model::now_ms() - 1);
    place_local(client, "hosted", 4096, LocalObjectState::Hosted);
    place_local(client, "cache-only", 4096, LocalObjectState::CacheOnly);
    auto released = place_local(client, "released");
    std::atomic<int> starts{0};
    lifecycle::set_restore_pass_pause([&](bool starting) {
        if (starting && starts++ == 0) return release_entry(client, released.object_id);
        return nothing();
    });

    server.stop();
    server.start();
    // The pass writes its summary after its last object.
    ASSERT_TRUE(wait_until([&] { return capture.count(kRestored) > 0; }));
    auto summary = capture.with_message(kRestored).front();
    EXPECT_EQ(*summary.field("client_id"), "c1");
    EXPECT_EQ(*summary.field("restored"), "3");
    EXPECT_TRUE(exists("published"));
    EXPECT_TRUE(exists("pending"));
    EXPECT_FALSE(exists("expired"));
    EXPECT_TRUE(exists("hosted"));  // the record a cache node confirmed for a peer's object
    EXPECT_FALSE(exists("cache-only"));
    EXPECT_FALSE(exists("released"));
    EXPECT_EQ(table_entry(client, pending.object_id)->state, LocalObjectState::Published);

    // A re-published record lives its object's remaining life plus the grace.
    auto pttl = server.command({"PTTL", store->obj_key("published")}).integer;
    EXPECT_GT(pttl, 600000 - 60000);
    EXPECT_LE(pttl, 600000 + 30000);
    run(stop(client));
}

// A Redis that comes back empty while the client holds many objects: the pass after the
// reconnection puts every record back, byte for byte the record the object was put with, in
// far fewer script calls than objects.
TEST_F(RestoreTest, RecordsOfManyObjectsComeBackInBatches) {
    auto client = builder_for("c1", store, nullptr, kManyArena).try_build();
    run(start(client));
    std::vector<model::ObjectMetadata> placed;
    for (std::size_t i = 0; i < kMany; ++i) placed.push_back(place_local(client, many_key(i)));

    server.stop();
    server.start();
    const auto records = [&] {
        return server.command({"KEYS", store->obj_key("many-*")}).elements.size();
    };
    ASSERT_TRUE(wait_until([&] { return records() == kMany; })) << records();
    const auto calls = evalsha_calls(server);
    EXPECT_LE(calls, kMany / 16) << "one script call per few objects";
    for (const auto i : {std::size_t{0}, kMany / 2, kMany - 1}) {
        SCOPED_TRACE(many_key(i));
        EXPECT_EQ(server.command({"HGET", store->obj_key(many_key(i)), "data"}).text(), model::to_json(placed[i]));
        EXPECT_EQ(table_entry(client, placed[i].object_id)->state, LocalObjectState::Published);
    }
    run(stop(client));
}

// While a pass over many objects works through a Redis kept busy by another connection (every
// command waits up to 100 ms), the heartbeat still renews the liveness marker every second: it
// never lapses, so no reader takes the busy holder for a dead one. Every record is back after.
TEST_F(RestoreTest, TheHeartbeatKeepsTheMarkerAliveWhileAPassWorksThroughASlowRedis) {
    auto client = builder_for("c1", store, nullptr, kManyArena).try_build();
    run(start(client));
    for (std::size_t i = 0; i < kMany; ++i) place_local(client, many_key(i));

    std::atomic<bool> slow{true};
    std::thread busy([&] {
        while (slow.load()) server.command({"EVAL", kBusyScript, "0", "100000"});
    });
    client->restore_requested()->store(true);  // as when records may have been lost
    // Longer than the marker's lifetime: a heartbeat held back by the pass would let it lapse.
    std::size_t lapses = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * kLiveTtlMs);
    while (std::chrono::steady_clock::now() < until) {
        if (server.command({"EXISTS", store->client_live_key("c1")}).integer != 1) ++lapses;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    slow = false;
    busy.join();
    EXPECT_EQ(lapses, 0u);
    EXPECT_TRUE(wait_until([&] { return server.command({"KEYS", store->obj_key("many-*")}).elements.size() == kMany; }));
    run(stop(client));
}

// A publication round that fails as a whole has its own objects re-published once Redis
// answers, and only them: held objects whose records are missing for no reason a pass over
// everything would answer (here deleted by hand) are left alone.
TEST_F(RestoreTest, AFailedPublicationRoundRestoresOnlyItsOwnObjects) {
    auto client = builder_for("c1", store).try_build();
    run(start(client));
    for (std::size_t i = 0; i < kObjects; ++i) place_local(client, key_of(i));
    auto record = place_local(client, "retry", kSize, LocalObjectState::Pending);
    StagedPut staged{record, 0, 630000, record.size};
    auto ctx = PublicationContext::of(*client);
    RedisServer down;
    ctx.metadata = open_store(down);
    down.stop();
    run(publish_staged_metadata(ctx, {staged}));

    ASSERT_TRUE(wait_until([&] { return exists("retry"); }));
    EXPECT_EQ(record_of(store, "retry")->object_id, record.object_id);
    EXPECT_TRUE(wait_until([&] { return published_entry(client, record.object_id); }));
    wait_heartbeats(client, 2);
    EXPECT_EQ(restored_count(), 0u);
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

// A holder whose heartbeats stop until its liveness marker has lapsed: a reader that fails on
// it removes the records of its objects, and another writer puts one of the keys again. The
// holder's next heartbeat finds its marker gone and puts back every record but the one another
// writer owns now; a record removed by a reader just after that pass comes back one pass later.
// The same for a client's own objects and for the objects a cache node hosts for a writer.
class LapsedMarkerTest : public RestoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LapsedMarkerTest, TheNextHeartbeatPutsEveryHeldRecordBack) {
    const bool cache_node = GetParam();
    // The holder's clock moves only when the test says, so no gap between heartbeats is seen.
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    ClientPtr holder, writer;
    if (cache_node) {
        holder = builder_for("node", open_store(server))
                     .cache_node_rpc_addr("127.0.0.1:0")
                     .placement_policy(std::make_shared<ScriptedPolicy>())
                     .time_source(clock)
                     .try_build();
        run(start(holder));
        auto remote_only = std::make_shared<ScriptedPolicy>();
        remote_only->placement = {TierClass::RemoteDram};
        remote_only->bypass = {};
        writer = builder_for("writer", open_store(server)).placement_policy(remote_only).try_build();
        run(start(writer));
        ASSERT_NE(writer->tiers().remote_dram_peer("node"), nullptr);
    } else {
        holder = builder_for("c1", open_store(server)).time_source(clock).try_build();
        run(start(holder));
        writer = holder;
    }
    const auto holder_id = holder->client_id();
    put_published(writer);
    for (std::size_t i = 0; i < kObjects; ++i) ASSERT_EQ(record_of(store, key_of(i))->location.holder, holder_id);

    auto hold = std::make_shared<HeartbeatHold>();
    hold->client_id = holder_id;
    set_heartbeat_pause([hold](std::string id) { return park_heartbeat(hold, std::move(id)); });
    ASSERT_TRUE(wait_until([&] { return hold->parked.load(); }));
    // Its marker lapses (at once here, where its lifetime would take it within 5 s).
    server.command({"DEL", store->client_live_key(holder_id)});

    // A reader fails on the holder, finds no live registration and removes the records.
    auto other = builder_for("other", open_store(server)).try_build();
    run(start(other));
    for (std::size_t i = 0; i < kObjects; ++i) {
        std::vector<std::uint8_t> out(kSize, 0);
        auto results = run(get_raw_scatter_batch(
            other, {{key_of(i), {{reinterpret_cast<std::uint64_t>(out.data()), kSize}}}}, model::GetOptions::defaults()));
        EXPECT_FALSE(results.at(0).ok()) << key_of(i);
    }
    ASSERT_TRUE(wait_until([&] { return restored_count() == 0; }));
    // Another writer puts key 0 again meanwhile.
    auto re_put = payloads.item(key_of(0), kSize, 200);
    const auto re_put_bytes = payloads.buffers.back();
    ASSERT_TRUE(put_batch(other, {re_put}).at(0).ok());
    ASSERT_TRUE(wait_until([&] { return exists(key_of(0)); }));

    // A reader's removal that lands just after the first pass (it found no marker before the
    // heartbeat) takes key 1's record again.
    std::atomic<int> passes{0};
    lifecycle::set_restore_pass_pause([&](bool starting) {
        if (!starting && passes++ == 0) server.command({"DEL", store->obj_key(key_of(1))});
        return nothing();
    });
    hold->release.set();
    ASSERT_TRUE(wait_until([&] { return passes.load() >= 1; }));
    ASSERT_TRUE(wait_until([&] { return restored_count() == kObjects - 1; }));
    EXPECT_FALSE(exists(key_of(1)));
    EXPECT_EQ(record_of(store, key_of(0))->location.holder, "other");
    // Once such removals must have landed, one more pass puts it back.
    clock->advance_ms(2 * static_cast<std::uint64_t>(store->op_timeout().count()));
    ASSERT_TRUE(wait_until([&] { return exists(key_of(1)); }));
    for (std::size_t i = 1; i < kObjects; ++i) EXPECT_EQ(record_of(store, key_of(i))->location.holder, holder_id);
    EXPECT_EQ(record_of(store, key_of(0))->location.holder, "other");

    // Every object reads back exact through a client that has cached nothing.
    auto reader = builder_for("reader", open_store(server)).try_build();
    run(start(reader));
    for (std::size_t i = 1; i < kObjects; ++i) expect_reads_back(reader, i);
    std::vector<std::uint8_t> out(kSize, 0);
    auto results = run(get_raw_scatter_batch(
        reader, {{key_of(0), {{reinterpret_cast<std::uint64_t>(out.data()), kSize}}}}, model::GetOptions::defaults()));
    ASSERT_TRUE(results.at(0).ok()) << results.at(0).error().message();
    EXPECT_TRUE(out == re_put_bytes);
    for (const auto& c : {reader, other, writer}) run(stop(c));
    if (cache_node) run(stop(holder));
}

INSTANTIATE_TEST_SUITE_P(Holders, LapsedMarkerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "CacheNodeHostedObjects" : "ClientOwnObjects"; });

// The same without any pause, round after round: the holder's marker lapses at any point of
// its heartbeats while a reader fails on it and removes records and another writer puts keys
// again. Once the rounds end, every key has a record again, naming an object that was put,
// and reads back exactly that object's bytes.
TEST_F(RestoreTest, LapsesWhileReadersRemoveAndWritersReputLoseNothing) {
    auto holder = builder_for("c1", open_store(server)).try_build();
    run(start(holder));
    auto other = builder_for("other", open_store(server)).try_build();
    run(start(other));
    // The bytes of every object put, by object id.
    std::map<std::uint64_t, std::vector<std::uint8_t>> bytes_of;
    auto put_noting = [&](const ClientPtr& writer, std::size_t i, std::uint8_t fill) {
        auto acks = put_batch(writer, {payloads.item(key_of(i), kSize, fill)});
        if (acks.at(0).ok()) bytes_of[acks.at(0)->object_id] = payloads.buffers.back();
    };
    for (std::size_t i = 0; i < kObjects; ++i) put_noting(holder, i, static_cast<std::uint8_t>(i));
    ASSERT_EQ(bytes_of.size(), kObjects);
    ASSERT_TRUE(wait_until([&] { return restored_count() == kObjects; }));

    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
        server.command({"DEL", store->client_live_key("c1")});
        for (std::size_t i = 0; i < kObjects; ++i) {
            std::vector<std::uint8_t> out(kSize, 0);
            run(get_raw_scatter_batch(other, {{key_of(i), {{reinterpret_cast<std::uint64_t>(out.data()), kSize}}}},
                                      model::GetOptions::defaults()));
        }
        put_noting(other, static_cast<std::size_t>(round * 3) % kObjects, static_cast<std::uint8_t>(100 + round));
        wait_heartbeats(holder, 1);
    }

    ASSERT_TRUE(wait_until([&] { return restored_count() == kObjects; }));
    auto reader = builder_for("reader", open_store(server)).try_build();
    run(start(reader));
    for (std::size_t i = 0; i < kObjects; ++i) {
        SCOPED_TRACE(key_of(i));
        auto record = record_of(store, key_of(i));
        ASSERT_TRUE(record.has_value());
        ASSERT_TRUE(bytes_of.contains(record->object_id)) << record->object_id;
        std::vector<std::uint8_t> out(kSize, 0);
        auto results = run(get_raw_scatter_batch(
            reader, {{key_of(i), {{reinterpret_cast<std::uint64_t>(out.data()), kSize}}}}, model::GetOptions::defaults()));
        ASSERT_TRUE(results.at(0).ok()) << results.at(0).error().message();
        EXPECT_TRUE(out == bytes_of.at(record->object_id));
    }
    for (const auto& c : {reader, other, holder}) run(stop(c));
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
