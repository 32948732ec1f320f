// The hot cache of shared-filesystem objects: admission after the policy's read count, the
// per-byte frequency duel that decides evictions, copies made from bytes already read, and
// the access records and touches that reads leave behind.
#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <gtest/gtest.h>

#include "kestrum/client/read/access.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/read/hot_cache.hpp"
#include "kestrum/log/log.hpp"
#include "unit/storage/storage_test_util.hpp"
#include "unit/client/read_test_support.hpp"

namespace kestrum::client::testing {
namespace {

constexpr std::uint64_t kWriterArena = 16384;
constexpr std::size_t kObject = 20000;  // larger than the writer's arena: it goes to the shared filesystem

class HotCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock->set_wall_ms(model::now_ms());
        writer_policy->placement = {TierClass::LocalDram, TierClass::SharedFs};
        reader_policy->admit_replicas = true;
        reader_policy->min_replica_reads = 2;
        reader_policy->replica_budget = 64 * 1024;
        run(start(writer));
        run(start(reader));
    }
    void TearDown() override {
        for (const auto& c : {writer, reader}) run(stop(c));
    }

    bool admit(const model::ObjectMetadata& m) { return run(should_admit_shared_fs_cache(reader, m.key, m)); }
    void cache(const model::ObjectMetadata& m, transport::Bytes payload) {
        run(cache_shared_fs_payload(reader, m.key, m, std::make_shared<const transport::Bytes>(std::move(payload))));
    }
    bool cached_copy(const model::ObjectMetadata& m) {
        auto entry = table_entry(reader, m.object_id);
        return entry && entry->state == LocalObjectState::CacheOnly;
    }
    void hot(const std::string& key, int reads) {
        for (int i = 0; i < reads; ++i) record_shared_fs_hot_access(*reader, key);
    }
    std::uint8_t estimate(const std::string& key) {
        auto& sketch = *reader->hot_read_sketch();
        std::lock_guard lock(sketch.mu);
        return sketch.value.estimate(key);
    }
    // A shared-filesystem record of `size` bytes expiring `life_ms` from now.
    model::ObjectMetadata shared_record(std::string key, std::uint64_t object_id, std::uint64_t size,
                                        std::uint64_t life_ms = 600000) {
        auto m = local_record(*writer, std::move(key), object_id, 0, size, clock->wall_ms() + life_ms);
        m.location.tier = model::Tier::SharedFs;
        m.location.storage_ref = root.str() + "/none";
        return m;
    }
    std::string access_field(const std::string& key, const std::string& field) {
        return server.command({"HGET", store->access_key(key), field}).text();
    }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    kestrum::testing::TempDir root{true};
    storage::SharedFsConfig fs{root.str(), storage::SharedFsBackendKind::Posix};
    std::shared_ptr<ScriptedPolicy> writer_policy = std::make_shared<ScriptedPolicy>();
    std::shared_ptr<ScriptedPolicy> reader_policy = std::make_shared<ScriptedPolicy>();
    std::shared_ptr<runtime::ManualTimeSource> clock = std::make_shared<runtime::ManualTimeSource>();
    ClientPtr writer =
        builder_for("writer", open_store(server), nullptr, kWriterArena).shared_fs(fs).placement_policy(writer_policy).try_build();
    ClientPtr reader =
        builder_for("reader", open_store(server)).shared_fs(fs).placement_policy(reader_policy).time_source(clock).try_build();
    Payloads payloads;
};

TEST_F(HotCacheTest, TheSecondReadIsCopiedAndTheThirdIsLocal) {
    auto m = put_published(writer, store, payloads, {"cold"}, kObject, 9)[0];
    ASSERT_EQ(m.location.tier, model::Tier::SharedFs);
    const auto payload = expected_payload(kObject, 9);
    const auto& metrics = *reader->metrics();

    Destination first({kObject});
    EXPECT_EQ(read_object(reader, m, first), (ReadOutcome{kObject, GetOutcome::SharedFs}));
    EXPECT_EQ(first.joined(kObject), payload);
    EXPECT_FALSE(cached_copy(m));

    Destination second({kObject});
    EXPECT_EQ(read_object(reader, m, second), (ReadOutcome{kObject, GetOutcome::SharedFs}));
    EXPECT_EQ(second.joined(kObject), payload);
    ASSERT_TRUE(cached_copy(m));
    auto copy = *table_entry(reader, m.object_id);
    EXPECT_EQ(copy.metadata->location.holder, "reader");
    EXPECT_EQ(copy.metadata->location.tier, model::Tier::Dram);
    EXPECT_FALSE(copy.metadata->location.storage_ref.has_value());
    EXPECT_EQ(copy.metadata->key, "cold");

    Destination third({7, kObject});
    EXPECT_EQ(read_object(reader, m, third), (ReadOutcome{kObject, GetOutcome::Local}));
    EXPECT_EQ(third.joined(kObject), payload);
    Destination part({100});
    EXPECT_EQ(read_object(reader, m, part, std::make_pair(500, 100)), (ReadOutcome{100, GetOutcome::Local}));
    EXPECT_EQ(part.joined(100), std::vector<std::uint8_t>(payload.begin() + 500, payload.begin() + 600));

    // Only the two file reads were reported, in the counters and in Redis.
    EXPECT_EQ(metrics.get_hit_shared_fs_total.get(), 2u);
    EXPECT_EQ(metrics.get_hit_local_total.get(), 2u);
    EXPECT_EQ(metrics.shared_fs_read_total.get(), 2u);
    EXPECT_EQ(metrics.shared_fs_read_bytes_total.get(), 2 * kObject);
    ASSERT_TRUE(wait_until([&] { return access_field("cold", "read_count") == "2"; }));
    EXPECT_EQ(access_field("cold", "bytes_read"), std::to_string(2 * kObject));
}

// Single-object gets from a thread outside the runtime read the file on that thread while the
// read leaves the object out of the hot cache: the read that admits it is left, uncounted, to
// the coroutine path, which takes the copy; the one after reads the copy. Counts, copy and
// access records end as with the coroutine reads above.
TEST_F(HotCacheTest, CallersThreadReadsCountAsTheCoroutineAndLeaveTheAdmittingReadToIt) {
    auto m = put_published(writer, store, payloads, {"cold"}, kObject, 9)[0];
    const auto payload = expected_payload(kObject, 9);
    const auto& metrics = *reader->metrics();
    ASSERT_EQ(lookup(reader, {"cold"}).size(), 1u);  // the record in the reader's cache
    const auto options = model::GetOptions::defaults();
    const auto get_here = [&](const Destination& into) {
        std::vector<ScatterGetItem> items{{"cold", into.regions()}};
        return get_raw_scatter_batch_here(reader, items, options, runtime::RequestDeadline::from_timeout_ms(5000));
    };

    Destination first({kObject});
    const auto served = get_here(first);
    ASSERT_TRUE(served.has_value());
    ASSERT_TRUE(served->at(0).ok()) << served->at(0).error().message();
    EXPECT_EQ(first.joined(kObject), payload);
    EXPECT_FALSE(cached_copy(m));
    EXPECT_EQ(metrics.get_hit_shared_fs_total.get(), 1u);

    Destination second({kObject});
    EXPECT_FALSE(get_here(second).has_value());
    EXPECT_EQ(second.joined(kObject), std::vector<std::uint8_t>(kObject, 0));
    EXPECT_FALSE(cached_copy(m));
    auto blocking =
        get_raw_scatter_batch_blocking(kestrum::testing::test_runtime(), reader, {{"cold", second.regions()}}, options);
    ASSERT_TRUE(blocking.at(0).ok()) << blocking[0].error().message();
    EXPECT_EQ(second.joined(kObject), payload);
    ASSERT_TRUE(cached_copy(m));

    Destination third({kObject});
    EXPECT_FALSE(get_here(third).has_value());
    blocking =
        get_raw_scatter_batch_blocking(kestrum::testing::test_runtime(), reader, {{"cold", third.regions()}}, options);
    ASSERT_TRUE(blocking.at(0).ok()) << blocking[0].error().message();
    EXPECT_EQ(third.joined(kObject), payload);

    EXPECT_EQ(metrics.get_hit_shared_fs_total.get(), 2u);
    EXPECT_EQ(metrics.get_hit_local_total.get(), 1u);
    EXPECT_EQ(metrics.shared_fs_read_total.get(), 2u);
    ASSERT_TRUE(wait_until([&] { return access_field("cold", "read_count") == "2"; }));
}

TEST_F(HotCacheTest, AFileRangeIsReadWholeAndAdmittedAfterTheRead) {
    auto m = put_published(writer, store, payloads, {"ranged"}, kObject, 3)[0];
    const auto payload = expected_payload(kObject, 3);
    for (int i = 0; i < 2; ++i) {
        Destination part({50, 50});
        EXPECT_EQ(read_object(reader, m, part, std::make_pair(19900, 100)), (ReadOutcome{100, GetOutcome::SharedFs}));
        EXPECT_EQ(part.joined(100), std::vector<std::uint8_t>(payload.begin() + 19900, payload.end()));
    }
    // The range bytes are reported; the copy holds the whole object.
    EXPECT_EQ(reader->metrics()->shared_fs_read_bytes_total.get(), 200u);
    ASSERT_TRUE(cached_copy(m));
    Destination whole({kObject});
    EXPECT_EQ(read_object(reader, m, whole), (ReadOutcome{kObject, GetOutcome::Local}));
    EXPECT_EQ(whole.joined(kObject), payload);
}

TEST_F(HotCacheTest, AdmissionCountsReadsOfOneObject) {
    auto m = shared_record("k", 1, 100, 1000);
    EXPECT_FALSE(admit(m));
    EXPECT_TRUE(admit(m));
    EXPECT_TRUE(admit(m));

    // Another object under the key starts again at one read.
    auto renewed = shared_record("k", 2, 100, 1000);
    EXPECT_FALSE(admit(renewed));
    EXPECT_TRUE(admit(renewed));

    // The remembered expiry has passed: the same object id starts again too.
    clock->advance_ms(1000);
    auto extended = shared_record("k", 2, 100, 1000);
    EXPECT_FALSE(admit(extended));
    EXPECT_TRUE(admit(extended));

    struct Case {
        const char* what;
        bool policy_admits;
        std::uint64_t budget;
        std::uint64_t size;
        std::uint64_t life_ms;
        bool admitted;
        bool sketch_fed;
    };
    const Case cases[] = {
        {"exactly the budget", true, 100, 100, 1000, true, true},
        {"one byte over the budget", true, 100, 101, 1000, false, true},
        {"budget 0", true, 0, 1, 1000, false, true},
        {"expired", true, 100, 100, 0, false, true},
        {"policy refuses replicas", false, 100, 100, 1000, false, false},
    };
    reader_policy->min_replica_reads = 1;
    std::uint64_t id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reader_policy->admit_replicas = c.policy_admits;
        reader_policy->replica_budget = c.budget;
        const std::string key = std::string("case-") + c.what;
        EXPECT_EQ(admit(shared_record(key, ++id, c.size, c.life_ms)), c.admitted);
        EXPECT_EQ(estimate(key) > 0, c.sketch_fed);
    }
}

TEST_F(HotCacheTest, TheDuelComparesEstimatesPerByte) {
    hot("three", 3);
    hot("one", 1);
    hot("one-b", 1);
    const auto now = clock->wall_ms();
    auto victim = [&](std::string key, std::uint64_t size, std::uint64_t expire_at_ms) {
        local_objects::LocalObjectEntry e;
        e.key = key;
        e.metadata = local_record(*reader, std::move(key), 1, 0, size, expire_at_ms);
        e.size = size;
        return e;
    };
    struct Case {
        const char* candidate;
        std::uint64_t candidate_size;
        local_objects::LocalObjectEntry victim;
        bool wins;
    };
    const Case cases[] = {
        {"three", 200, victim("one", 100, now + 1000), true},    // 3 × 100 > 1 × 200
        {"one", 100, victim("one-b", 100, now + 1000), false},   // equal: the victim stays
        {"cold", 100, victim("cold-b", 100, now + 1000), false},  // both 0
        {"cold", 100, victim("three", 100, now), true},           // expires this millisecond
        {"one", 100, victim("one-b", 200, now + 1000), true},     // same estimate, victim twice as big
        {"one", 300, victim("three", 100, now + 1000), false},    // 1 × 100 < 3 × 300
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.victim.key);
        EXPECT_EQ(shared_fs_hot_candidate_beats_victim(*reader, c.candidate, c.candidate_size, c.victim), c.wins);
    }
}

TEST_F(HotCacheTest, CopiesMakeRoomOnlyByEvictingLosers) {
    reader_policy->replica_budget = 250;
    const auto a = shared_record("a", 11, 100);
    const auto b = shared_record("b", 12, 100);
    cache(a, transport::Bytes(100, 1));
    cache(b, transport::Bytes(100, 2));
    ASSERT_TRUE(cached_copy(a) && cached_copy(b));
    const auto used = segment_used(reader);

    // Over the budget: the first copy (least recent) loses to a hotter candidate.
    hot("a", 1);
    hot("b", 5);
    hot("c", 3);
    const auto c = shared_record("c", 13, 100);
    cache(c, transport::Bytes(100, 3));
    EXPECT_FALSE(cached_copy(a));
    EXPECT_TRUE(cached_copy(b));
    EXPECT_TRUE(cached_copy(c));
    EXPECT_EQ(segment_used(reader), used);

    // A cold candidate beats nobody: nothing is evicted and nothing cached.
    const auto d = shared_record("d", 14, 100);
    cache(d, transport::Bytes(100, 4));
    EXPECT_FALSE(cached_copy(d));
    EXPECT_TRUE(cached_copy(b) && cached_copy(c));

    log::Capture capture;
    const auto e = shared_record("e", 15, 100);
    reader_policy->replica_budget = 1000;
    cache(e, transport::Bytes(99, 5));
    EXPECT_EQ(capture.count("skipping shared-fs cache admission: size mismatch"), 1u);
    EXPECT_FALSE(cached_copy(e));
    const auto empty = shared_record("empty", 16, 0);
    cache(empty, transport::Bytes());
    EXPECT_FALSE(cached_copy(empty));
    // A copy that exists is not made again.
    cache(c, transport::Bytes(100, 3));
    EXPECT_EQ(capture.count("failed to insert shared-fs cache payload"), 0u);
    EXPECT_EQ(capture.count("cached shared-fs object locally"), 0u);
}

// The read that would copy the object into the hot cache finds its file recycled and filled
// with another object's bytes during the read (the read job's pause seam): the read fails as a
// removed file does and nothing is cached, for the whole object and for a range of it.
TEST_F(HotCacheTest, BytesOfARecycledFileAreNeverReturnedOrCached) {
    struct Case {
        const char* key;
        std::vector<std::uint64_t> regions;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    };
    const std::vector<Case> cases = {
        {"whole", {kObject}, std::nullopt},
        {"split", {7, kObject}, std::nullopt},
        {"range", {100}, std::make_pair(500, 100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto m = put_published(writer, store, payloads, {c.key}, kObject, 11)[0];
        ASSERT_EQ(m.location.tier, model::Tier::SharedFs);
        Destination first(c.regions);
        ASSERT_NO_THROW(read_object(reader, m, first, c.range));
        ASSERT_TRUE(admit(m));  // the next read would be copied into the hot cache

        const std::filesystem::path path(*m.location.storage_ref);
        storage::test::PauseFirstReadOf pause(path, [&] {
            storage::test::recycle_and_refill(path, storage::test::pattern(kObject, 12));
        });
        Destination second(c.regions);
        EXPECT_EQ(read_error(reader, m, second, c.range), "No such file or directory (os error 2)");
        EXPECT_TRUE(pause.ran());
        EXPECT_FALSE(cached_copy(m));
        EXPECT_FALSE(table_entry(reader, m.object_id).has_value());
        // The object stays uncached: a later read finds its file gone.
        Destination third(c.regions);
        EXPECT_EQ(read_error(reader, m, third, c.range), "No such file or directory (os error 2)");
        EXPECT_FALSE(cached_copy(m));
    }
}

TEST_F(HotCacheTest, FollowUpFailuresNeverReachTheRead) {
    auto m = put_published(writer, store, payloads, {"cold"}, kObject, 9)[0];
    log::Capture capture;
    server.stop();
    Destination dst({kObject});
    EXPECT_EQ(read_object(reader, m, dst), (ReadOutcome{kObject, GetOutcome::SharedFs}));
    EXPECT_EQ(reader->metrics()->shared_fs_read_total.get(), 1u);
    ASSERT_TRUE(wait_until([&] { return capture.count("failed to record shared-fs access") == 1; }));

    // A touch of a holder that is gone only logs.
    const auto endpoint = "127.0.0.1:" + std::to_string(kestrum::testing::free_tcp_port());
    touch_remote_object(*reader, "ghost", endpoint, 5);
    ASSERT_TRUE(wait_until([&] { return capture.count("remote touch failed") == 1; }));
    auto touched = capture.with_message("remote touch failed")[0];
    EXPECT_EQ(*touched.field("endpoint"), endpoint);
    EXPECT_EQ(*touched.field("object_id"), "5");

    const auto misses = reader->metrics()->get_latency_us.with_label_values({"miss"}).count();
    observe_get_miss_us(*reader, 42);
    EXPECT_EQ(reader->metrics()->get_miss_total.get(), 1u);
    EXPECT_EQ(reader->metrics()->get_latency_us.with_label_values({"miss"}).count(), misses + 1);
}

}  // namespace
}  // namespace kestrum::client::testing
