// Local object bookkeeping: tracking and releasing objects keeps the table, the segment's
// `used`, the gauges and the arena consistent, including releases deferred behind readers.
#include <gtest/gtest.h>

#include "client_test_support.hpp"
#include <filesystem>

#include "kestrum/log/log.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::client::testing {
namespace {

constexpr std::uint64_t kSize = 4096;

class BookkeepingTest : public ::testing::Test {
protected:
    // The table count, `used`, the two local gauges and the arena gauge agree.
    void expect_state(std::uint64_t objects, std::uint64_t used) {
        const auto& m = *client->metrics();
        EXPECT_EQ(run(local_objects::LocalObjectTable::snapshot(client->local_table())).size(), objects);
        EXPECT_EQ(m.local_objects_current.get(), static_cast<std::int64_t>(objects));
        EXPECT_EQ(segment_used(client), used);
        EXPECT_EQ(m.local_bytes_current.get(), static_cast<std::int64_t>(used));
        // Free space is derived from what the arena has allocated now, not from `used`. The two
        // part while a reader keeps a released range alive, so this check holds only once that
        // range is freed and the gauge refreshed.
        EXPECT_EQ(m.local_free_bytes.get(),
                  static_cast<std::int64_t>(client->capacity() - client->local_dram()->allocated_now()));
    }
    bool record_exists(const std::string& key) const {
        // EXISTS answers 1 for a present key and 0 for a missing one. This asks the server
        // directly, so neither the client's table nor its metadata cache can influence the answer.
        return server.command({"EXISTS", store->obj_key(key)}).integer == 1;
    }

    RedisServer server;
    // Members are built in declaration order and destroyed in reverse: the store needs a running
    // server, and the client is built on the store.
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    ClientPtr client = builder_for("c1", store).try_build();
};

// The returned reference is the reader: as long as the caller keeps the optional filled, the
// object's range stays allocated.
runtime::Task<std::optional<transport::LeasedObjectRef>> lease(ClientPtr c, std::uint64_t id) {
    co_return co_await c->local_dram()->store().leased_object_ref(id);
}

TEST_F(BookkeepingTest, ReleasesKeepCountersUsedAndGaugesConsistent) {
    auto a = place_local(client, "a");
    auto b = place_local(client, "b");
    place_local(client, "k", kSize, LocalObjectState::CacheOnly);
    // The same key again, but place_local draws a new object id each time, so the table holds two
    // entries for "k". With a and b that makes 4 objects and 16384 bytes.
    place_local(client, "k", kSize, LocalObjectState::CacheOnly);
    expect_state(4, 4 * kSize);

    run(release_local_object(client, a.object_id, a.location.offset, a.location.size));
    expect_state(3, 3 * kSize);
    EXPECT_FALSE(table_entry(client, a.object_id).has_value());

    // A reader holds b: the range is freed only when it leaves, but the release counts now.
    auto reader = run(lease(client, b.object_id));
    ASSERT_TRUE(reader.has_value());
    // Taken while the lease is held and before the release, so that the comparisons below show
    // what the release alone changed.
    const auto allocated = client->local_dram()->allocated_now();
    run(release_local_object(client, b.object_id, b.location.offset, b.location.size));
    // The logical count falls at once from 12288 to 8192 bytes, while the allocation below stays
    // where it was.
    EXPECT_EQ(segment_used(client), 2 * kSize);
    EXPECT_EQ(client->metrics()->local_bytes_current.get(), static_cast<std::int64_t>(2 * kSize));
    EXPECT_EQ(client->local_dram()->allocated_now(), allocated);
    // Dropping the last reference lets the deferred free go ahead. It may finish a little later,
    // hence the polling instead of a direct check.
    reader.reset();
    EXPECT_TRUE(wait_until([&] { return client->local_dram()->allocated_now() == allocated - kSize; }));
    // expect_state compares the free-bytes gauge with the live allocation, so the gauge is brought
    // up to date after the late free.
    client->refresh_local_arena_metrics();
    expect_state(2, 2 * kSize);

    // Releasing it again finds nothing bound: nothing is counted twice.
    run(release_local_object(client, b.object_id, b.location.offset, b.location.size));
    expect_state(2, 2 * kSize);

    // Capturing starts only here, so log lines of the earlier releases are not counted against the
    // key that has no copies.
    log::Capture capture;
    run(release_cache_only_for_key(client, "none"));
    EXPECT_TRUE(capture.events().empty());
    // One call by key releases both cache-only copies, taking the table from 2 entries and 8192
    // bytes to nothing.
    run(release_cache_only_for_key(client, "k"));
    expect_state(0, 0);
}

TEST_F(BookkeepingTest, HostedReleaseForgetsTheSlotAndSetsTheCacheNodeGauges) {
    auto hosted = place_local(client, "h", kSize, LocalObjectState::Hosted);
    run(release_local_object(client, hosted.object_id, hosted.location.offset, hosted.location.size));
    expect_state(0, 0);
    // builder_for gives the arena 1 << 20 bytes, so the gauge must read 1048576 after the release.
    // A gauge left at zero would fail here.
    EXPECT_EQ(client->metrics()->remote_dram_capacity_bytes.get(), static_cast<std::int64_t>(client->capacity()));
}

TEST_F(BookkeepingTest, OwnedObjectOfARemovedKeyIsGivenUp) {
    auto mine = place_local(client, "mine");
    auto foreign = mine;
    // Object id, offset and size still match the tracked object. Only the holder differs, so it
    // alone must keep the release from touching the local copy.
    foreign.location.holder = "other";
    run(release_owned_object(client, foreign));
    expect_state(1, kSize);

    run(release_owned_object(client, mine));
    expect_state(0, 0);
}

// Goes through the tier backend alone: the object is neither tracked in the local table nor
// published to Redis. The returned slot supplies the segment id and file path that the test copies
// into its records.
runtime::Task<tier::Slot> write_shared_fs_object(ClientPtr c, std::uint64_t object_id) {
    auto backend = c->tiers().shared_fs();
    tier::ReserveRequest request{"cold", object_id, kSize, 1};
    auto reserve = backend->reserve(std::move(request));
    auto slot = co_await std::move(reserve);
    auto write = backend->write_bytes(object_id, *slot, transport::Bytes(kSize, 1));
    co_await std::move(write);
    co_return *slot;
}

TEST_F(BookkeepingTest, OwnedSharedFsObjectFileIsDeleted) {
    kestrum::testing::TempDir root(true);
    // The directory is declared before the client, so it outlives it. This client has its own id
    // but shares the fixture's store.
    auto fs_client = builder_for("fs", store)
                         .shared_fs(storage::SharedFsConfig{root.str(), storage::SharedFsBackendKind::Posix})
                         .try_build();
    const auto object_id = fs_client->next_object_id();
    auto slot = run(write_shared_fs_object(fs_client, object_id));
    ASSERT_TRUE(slot.storage_ref && std::filesystem::exists(*slot.storage_ref));

    struct Case {
        std::optional<std::string> storage_ref;
        std::string logged_path;
    };
    // The first record names the file and the second has no storage reference. The second runs
    // when the file is already gone, and must still be counted once and logged, with an empty
    // path.
    const Case cases[] = {{slot.storage_ref, *slot.storage_ref}, {std::nullopt, ""}};
    for (const auto& c : cases) {
        log::Capture capture;
        auto m = local_record(*fs_client, "cold", object_id, 0, kSize, model::now_ms() + 60000);
        // local_record describes a DRAM location, so segment, tier and storage reference are
        // replaced here. The holder stays "fs", which keeps the object owned by this client.
        m.location.segment_id = slot.segment_id;
        m.location.tier = model::Tier::SharedFs;
        m.location.storage_ref = c.storage_ref;
        // The counter runs on across both cases, so each one checks its own increase.
        const auto removed_before = fs_client->metrics()->shared_fs_remove_total.get();
        run(release_owned_object(fs_client, m));
        EXPECT_EQ(fs_client->metrics()->shared_fs_remove_total.get(), removed_before + 1);
        auto lines = capture.with_message("removed shared-fs object");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(*lines[0].field("path"), c.logged_path);
    }
    EXPECT_FALSE(std::filesystem::exists(*slot.storage_ref));
}

TEST_F(BookkeepingTest, MissingLocalObjectIsInvalidatedAndItsRecordRemovedWhileItNamesIt) {
    auto gone = place_local(client, "gone");
    publish(store, gone);
    auto replaced = place_local(client, "replaced");
    auto newer = replaced;
    // With another id, the record in Redis names a different object from the one in the client's
    // table.
    newer.object_id = replaced.object_id + 1000;
    publish(store, newer);

    // The detached Redis clean-up needs a runtime to run on, so run the repairs there.
    run(invalidate_missing_local_object(client, "gone", gone.object_id));
    run(invalidate_missing_local_object(client, "replaced", replaced.object_id));
    // The table entries are gone as soon as the calls return; only the removal of the Redis
    // records goes on in the background and has to be waited for.
    expect_state(0, 0);
    EXPECT_TRUE(wait_until([&] { return !record_exists("gone"); }));
    // The newer object under "replaced" is left alone.
    auto witness = place_local(client, "witness");
    publish(store, witness);
    run(invalidate_missing_local_object(client, "witness", witness.object_id));
    EXPECT_TRUE(wait_until([&] { return !record_exists("witness"); }));
    EXPECT_TRUE(record_exists("replaced"));
}

TEST_F(BookkeepingTest, CachedRecordIsDroppedOnlyForItsOwnObjectId) {
    // The guard keeps the cache's mutex until the coroutine ends, so the insertion happens under
    // the lock.
    auto fill = [](ClientPtr c, model::ObjectMetadata m) -> runtime::Task<void> {
        auto guard = co_await c->metadata_cache()->mu.lock();
        c->metadata_cache()->value.objects.insert(m.key, m);
    };
    auto cached = [](ClientPtr c) -> runtime::Task<bool> {
        auto guard = co_await c->metadata_cache()->mu.lock();
        co_return c->metadata_cache()->value.objects.get("k").has_value();
    };
    model::ObjectMetadata m;
    m.key = "k";
    m.object_id = 7;
    run(fill(client, m));
    // The cached record has id 7, so a request naming id 8 must leave it, although the key
    // matches.
    run(remove_cached_object_if_current(client, "k", 8));
    EXPECT_TRUE(run(cached(client)));
    run(remove_cached_object_if_current(client, "k", 7));
    EXPECT_FALSE(run(cached(client)));
}

TEST_F(BookkeepingTest, StaleHotCacheCopyIsDiscardedOnlyUnderItsOwnKey) {
    auto copy = place_local(client, "k", kSize, LocalObjectState::CacheOnly);
    // The object id is right but the key is not: a matching id alone must not discard the copy.
    run(discard_missing_cache_only_object(client, "other", copy.object_id));
    expect_state(1, kSize);
    run(discard_missing_cache_only_object(client, "k", copy.object_id));
    expect_state(0, 0);
}

}  // namespace
}  // namespace kestrum::client::testing
