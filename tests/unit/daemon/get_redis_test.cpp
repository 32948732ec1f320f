// The daemon's single-object get against a real redis-server, with a writer and a reader
// client over TCP on 127.0.0.1: the caches in front of Redis, local, remote and shared-fs
// hits, the length and fingerprint checks on a peer's bytes, and the one retry after a failed
// read.
#include "daemon/get.hpp"

#include <gtest/gtest.h>

#include "daemon/put_batch.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/json.hpp"
#include "unit/client/read_test_support.hpp"
#include "unit/storage/storage_test_util.hpp"

namespace kestrum::daemon {
namespace {

using client::ClientPtr;
using namespace client::testing;

// The get's bytes, or its error's message prefixed with "error: ".
runtime::Task<std::string> get_text_task(ClientPtr c, std::string key, model::GetOptions options) {
    auto op = client::result_of(get(std::move(c), std::move(key), options));
    auto bytes = co_await std::move(op);
    if (!bytes) co_return "error: " + bytes.error().message();
    co_return std::string(bytes->begin(), bytes->end());
}

model::GetOptions options(std::uint64_t timeout_ms = 30000) { return model::GetOptions{true, true, true, timeout_ms}; }

class GetTest : public ::testing::Test {
protected:
    void SetUp() override {
        run(client::start(writer));
        run(client::start(reader));
    }
    void TearDown() override {
        if (writer) run(client::stop(writer));
        run(client::stop(reader));
    }

    std::string get_text(const std::string& key, model::GetOptions o = options()) {
        return run(get_text_task(reader, key, o));
    }
    // Stores `payload` under `key` with `from` (the writer by default) for `ttl_ms` and waits
    // for its record in Redis.
    model::ObjectMetadata put_remote(const std::string& key, const std::string& payload, std::uint64_t ttl_ms = 600000,
                                     ClientPtr from = nullptr) {
        auto acks = run(put_batch(from ? from : writer, {BytePutItem{key, Bytes(payload.begin(), payload.end()),
                                                                     model::PutConfig{ttl_ms, model::Tier::Dram, true}}}));
        if (!acks[0]) throw acks[0].error();
        std::optional<model::ObjectMetadata> record;
        EXPECT_TRUE(wait_until([&] { return (record = record_of(store, key)).has_value(); }));
        return *record;
    }
    // Replaces the key's record in Redis, keeping its time to live.
    void rewrite_record(const model::ObjectMetadata& record) {
        ASSERT_EQ(server.command({"HSET", store->obj_key(record.key), "data", model::to_json(record)}).integer, 0);
    }

    // A started writer that places objects on the shared filesystem at `root`, and a started
    // reader of it (on `reader_clock` when one is given).
    std::pair<ClientPtr, ClientPtr> start_cold_clients(const kestrum::testing::TempDir& root,
                                                       std::shared_ptr<runtime::TimeSource> reader_clock = nullptr) {
        auto policy = std::make_shared<ScriptedPolicy>();
        policy->placement = {TierClass::SharedFs};
        const storage::SharedFsConfig fs{root.str(), storage::SharedFsBackendKind::Posix};
        auto cold_writer =
            builder_for("cold-writer", open_store(server)).shared_fs(fs).placement_policy(policy).try_build();
        auto reader_builder = builder_for("cold-reader", open_store(server)).shared_fs(fs);
        if (reader_clock) reader_builder.time_source(std::move(reader_clock));
        auto cold_reader = reader_builder.try_build();
        run(client::start(cold_writer));
        run(client::start(cold_reader));
        return {cold_writer, cold_reader};
    }
    // Puts 5000 bytes of 'c' under "cold" through `cold_writer`.
    void put_cold(const ClientPtr& cold_writer) {
        auto acks = run(put_batch(cold_writer, {BytePutItem{"cold", Bytes(5000, 'c'),
                                                            model::PutConfig{600000, model::Tier::Dram, true}}}));
        ASSERT_TRUE(acks[0].ok()) << acks[0].error().message();
    }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    std::shared_ptr<runtime::ManualTimeSource> clock = std::make_shared<runtime::ManualTimeSource>();
    ClientPtr writer = builder_for("writer", open_store(server)).try_build();
    ClientPtr reader = builder_for("reader", open_store(server)).time_source(clock).try_build();
};

TEST_F(GetTest, AMissIsRememberedForHalfASecondWithoutRedis) {
    log::Capture capture;
    const auto hgets = command_calls(server, "hget");
    EXPECT_EQ(get_text("never"), "error: cache miss: never");
    EXPECT_EQ(command_calls(server, "hget"), hgets + 1);
    EXPECT_EQ(get_text("never"), "error: cache miss: never");
    EXPECT_EQ(command_calls(server, "hget"), hgets + 1);
    clock->advance_ms(500);
    EXPECT_EQ(get_text("never"), "error: cache miss: never");
    EXPECT_EQ(command_calls(server, "hget"), hgets + 2);

    EXPECT_EQ(reader->metrics()->get_total.get(), 3u);
    EXPECT_EQ(reader->metrics()->get_miss_total.get(), 3u);
    EXPECT_EQ(reader->metrics()->get_latency_us.with_label_values({"miss"}).count(), 3u);
    const auto misses = capture.with_message("get miss");
    ASSERT_EQ(misses.size(), 3u);
    EXPECT_EQ(misses[0].level, log::Level::debug);
    EXPECT_EQ(*misses[0].field("err"), "cache miss: never");
    // A lookup is never retried.
    EXPECT_EQ(capture.count("read failed, invalidating cache"), 0u);
}

TEST_F(GetTest, LocalAndRemoteHitsCountUnderTheirTier) {
    run(put_batch(reader, {BytePutItem{"mine", Bytes{'a', 'b', 'c'}, model::PutConfig{600000, model::Tier::Dram, true}}}));
    put_remote("theirs", "remote bytes");
    log::Capture capture;
    EXPECT_EQ(get_text("mine"), "abc");
    EXPECT_EQ(get_text("theirs"), "remote bytes");

    const auto& m = *reader->metrics();
    EXPECT_EQ(m.get_hit_local_total.get(), 1u);
    EXPECT_EQ(m.get_hit_remote_total.get(), 1u);
    EXPECT_EQ(m.get_bytes_total.with_label_values({"remote"}).get(), 12u);
    EXPECT_EQ(m.transport_read_latency_us.count(), 1u);
    const auto lines = capture.with_message("get");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, log::Level::info);
    EXPECT_EQ(*lines[0].field("outcome"), "local");
    EXPECT_EQ(*lines[0].field("segments"), "1");
    EXPECT_EQ(*lines[0].field("bytes"), "3");
    EXPECT_EQ(*lines[1].field("outcome"), "remote");
    EXPECT_EQ(capture.count("remote hit"), 1u);
    EXPECT_EQ(*capture.with_message("remote hit")[0].field("holder"), "writer");
}

TEST_F(GetTest, AnEmptyObjectIsAHitWithNoThroughput) {
    put_remote("empty", "");
    log::Capture capture;
    EXPECT_EQ(get_text("empty"), "");
    const auto lines = capture.with_message("get");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("bytes"), "0");
    EXPECT_EQ(*lines[0].field("throughput_mib_s"), "0");
    EXPECT_EQ(reader->metrics()->get_hit_remote_total.get(), 1u);
}

TEST_F(GetTest, PeerBytesThatDoNotMatchTheirFingerprintDropTheRecord) {
    auto record = put_remote("k", std::string(100, 'x'));
    ASSERT_EQ(record.fingerprint.size(), 48u);
    record.fingerprint.assign(48, 'y');  // the holder's slot now "holds another object"
    rewrite_record(record);
    log::Capture capture;
    EXPECT_EQ(get_text("k"), "error: cache miss: k");
    EXPECT_EQ(reader->metrics()->get_fingerprint_mismatch_total.get(), 1u);
    EXPECT_EQ(capture.count("read fingerprint mismatch: removed stale metadata and serving as miss for recompute"), 1u);
    const auto retry = capture.with_message("read failed, invalidating cache");
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(*retry[0].field("err"), "fingerprint mismatch for k: holder slot reuse detected");
    EXPECT_FALSE(record_of(store, "k"));
}

TEST_F(GetTest, PeerBytesOfAnotherLengthAreAReadError) {
    const auto record = put_remote("k", std::string(100, 'x'));
    // The read goes into a buffer of the record's size: a shorter object is a short answer; a
    // longer one does not fit, which fails the read at the holder (marked, as a batch get does).
    struct Case {
        std::uint64_t recorded;
        std::string first_error;
        std::string final_error;
    };
    const std::string shorter = "peer writer returned 100 bytes for k, expected 110";
    const std::vector<Case> cases = {
        {110, shorter, shorter},
        {90, fmt::format("object {} is 100 bytes, total dst capacity is 90", record.object_id),
         "holder writer is temporarily marked unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded);
        auto changed = record.clone();
        changed.size = c.recorded;
        changed.fingerprint.clear();
        rewrite_record(changed);
        clock->advance_ms(5000);  // past the cached record of the round before
        log::Capture capture;
        EXPECT_EQ(get_text("k"), "error: " + c.final_error);
        const auto retry = capture.with_message("read failed, invalidating cache");
        ASSERT_EQ(retry.size(), 1u);
        EXPECT_EQ(*retry[0].field("err"), c.first_error);
    }
    EXPECT_EQ(reader->metrics()->get_hit_remote_total.get(), 0u);
}

TEST_F(GetTest, APeerThatIsDownGetsOneRetryWithinTheDeadline) {
    put_remote("k", "bytes");
    const auto endpoint = writer->data_plane_addr();
    writer.reset();  // gone without withdrawing its registration
    ASSERT_TRUE(wait_until([&] { return !accepts_connections(endpoint); }));
    log::Capture capture;
    EXPECT_EQ(get_text("k"), "error: holder writer is temporarily marked unavailable");
    const auto retry = capture.with_message("read failed, invalidating cache");
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(*retry[0].field("key"), "k");
    EXPECT_NE(*retry[0].field("err"), "holder writer is temporarily marked unavailable");
    EXPECT_EQ(reader->metrics()->transport_read_latency_us.count(), 1u);
    EXPECT_EQ(reader->metrics()->get_miss_total.get(), 1u);
}

TEST_F(GetTest, OptionsThatForbidTheTierFailAfterTheRetry) {
    put_remote("k", "bytes");
    auto no_remote = options();
    no_remote.allow_remote = false;
    log::Capture capture;
    EXPECT_EQ(get_text("k", no_remote), "error: no reachable location for k");
    EXPECT_EQ(capture.count("read failed, invalidating cache"), 1u);
}

TEST_F(GetTest, SharedFsObjectsAreReadFromTheirFile) {
    kestrum::testing::TempDir root{true};
    auto [cold_writer, cold_reader] = start_cold_clients(root);
    ASSERT_NO_FATAL_FAILURE(put_cold(cold_writer));

    log::Capture capture;
    EXPECT_EQ(run(get_text_task(cold_reader, "cold", options())), std::string(5000, 'c'));
    EXPECT_EQ(cold_reader->metrics()->get_hit_shared_fs_total.get(), 1u);
    const auto hit = capture.with_message("shared-fs hit");
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].field("path")->rfind(root.str(), 0), 0u);
    EXPECT_EQ(*capture.with_message("get")[0].field("outcome"), "shared_fs");
    // Read often enough, the object is copied into the reader's arena and served from there.
    bool served_from_copy = false;
    for (int i = 0; i < 4 && !served_from_copy; ++i) {
        capture.clear();
        EXPECT_EQ(run(get_text_task(cold_reader, "cold", options())), std::string(5000, 'c'));
        served_from_copy = capture.count("local shared-fs cache hit") == 1;
    }
    ASSERT_TRUE(served_from_copy);
    EXPECT_EQ(capture.count("shared-fs hit"), 0u);
    EXPECT_EQ(*capture.with_message("get")[0].field("outcome"), "local");
    // Not allowed to use the cold tier, the same get skips the copy too.
    auto no_cold = options();
    no_cold.allow_cold_tier = false;
    EXPECT_EQ(run(get_text_task(cold_reader, "cold", no_cold)), "error: no reachable location for cold");
    // A client without the tier cannot read it.
    EXPECT_EQ(get_text("cold"), "error: shared-fs is not configured on this client");
    run(client::stop(cold_writer));
    run(client::stop(cold_reader));
}

// The reader's cached record outlives its object (the positive cache keeps records for 5 s
// whatever their expiry), and the key is then stored again by another client: the next get
// drops the dead copy and answers with the object Redis holds now, without a failed first read.
TEST_F(GetTest, ACachedRecordPastItsExpiryGivesWayToTheObjectStoredSince) {
    clock->set_wall_ms(model::now_ms());
    const auto old = put_remote("k", "old bytes", 1000);
    EXPECT_EQ(get_text("k"), "old bytes");
    clock->set_wall_ms(old.expire_at_ms);  // past the object's expiry, not the cache entry's age

    ASSERT_EQ(server.command({"DEL", store->obj_key("k")}).integer, 1);
    auto other = builder_for("other", open_store(server)).try_build();
    run(client::start(other));
    put_remote("k", "new bytes", 600000, other);
    log::Capture capture;
    EXPECT_EQ(get_text("k"), "new bytes");
    EXPECT_EQ(capture.count("read failed, invalidating cache"), 0u);
    run(client::stop(other));
}

// A shared-filesystem object read often enough has a copy in the reader's arena; once the
// object has expired (by the reader's clock) while its record is still cached, the get is a
// miss and never serves the copy of the dead object.
TEST_F(GetTest, AnExpiredSharedFsObjectIsNotServedFromItsCachedCopy) {
    kestrum::testing::TempDir root{true};
    clock->set_wall_ms(model::now_ms());
    auto [cold_writer, cold_reader] = start_cold_clients(root, clock);
    ASSERT_NO_FATAL_FAILURE(put_cold(cold_writer));
    const auto record = record_of(store, "cold");
    ASSERT_TRUE(record);
    log::Capture capture;
    bool served_from_copy = false;
    for (int i = 0; i < 5 && !served_from_copy; ++i) {
        EXPECT_EQ(run(get_text_task(cold_reader, "cold", options())), std::string(5000, 'c'));
        served_from_copy = capture.count("local shared-fs cache hit") == 1;
    }
    ASSERT_TRUE(served_from_copy);

    clock->set_wall_ms(record->expire_at_ms);
    capture.clear();
    EXPECT_EQ(run(get_text_task(cold_reader, "cold", options())), "error: cache miss: cold");
    EXPECT_EQ(capture.count("local shared-fs cache hit"), 0u);
    EXPECT_EQ(capture.count("read failed, invalidating cache"), 0u);
    run(client::stop(cold_writer));
    run(client::stop(cold_reader));
}

// The object's file is recycled and filled with another object's bytes while the get's read
// job has it open (the read job's pause seam): the get is a miss with the removed-file failure,
// after its one retry, and never returns or caches the other object's bytes.
TEST_F(GetTest, ASharedFsFileRecycledDuringTheReadIsAMiss) {
    kestrum::testing::TempDir root{true};
    auto [cold_writer, cold_reader] = start_cold_clients(root);
    ASSERT_NO_FATAL_FAILURE(put_cold(cold_writer));
    auto record = record_of(store, "cold");
    ASSERT_TRUE(record && record->location.storage_ref);
    const std::filesystem::path path(*record->location.storage_ref);

    log::Capture capture;
    {
        storage::test::PauseFirstReadOf pause(
            path, [&] { storage::test::recycle_and_refill(path, std::vector<std::uint8_t>(5000, 'x')); });
        EXPECT_EQ(run(get_text_task(cold_reader, "cold", options())), "error: No such file or directory (os error 2)");
        EXPECT_TRUE(pause.ran());
    }
    EXPECT_EQ(capture.count("read failed, invalidating cache"), 1u);
    EXPECT_EQ(cold_reader->metrics()->get_miss_total.get(), 1u);
    EXPECT_EQ(cold_reader->metrics()->get_hit_shared_fs_total.get(), 0u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(run(get_text_task(cold_reader, "cold", options())), "error: No such file or directory (os error 2)");
    }
    EXPECT_EQ(capture.count("local shared-fs cache hit"), 0u);
    EXPECT_EQ(capture.count("cached shared-fs object locally"), 0u);
    run(client::stop(cold_writer));
    run(client::stop(cold_reader));
}

}  // namespace
}  // namespace kestrum::daemon
