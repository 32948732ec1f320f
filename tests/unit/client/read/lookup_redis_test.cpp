// Batch metadata lookup: a reader finds a writer's records through its caches, its local object
// table and one Redis request per batch; answers fill the caches for their lifetimes; a store
// failure fails only the keys that needed Redis; expired objects are absent.
#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <gtest/gtest.h>

#include "kestrum/cache/local_metadata_cache.hpp"
#include "unit/client/read_test_support.hpp"

namespace kestrum::client::testing {
namespace {

runtime::Task<std::optional<model::ObjectMetadata>> cached_object(ClientPtr c, std::string key) {
    auto& cache = *c->metadata_cache();
    auto guard = co_await cache.mu.lock();
    co_return cache.value.objects.get(key);
}

class LookupTest : public WriterReaderTest {
protected:
    // Every result is found with `key`, or absent.
    static void expect_found(const LookupResult& r, const std::string& key) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->key, key);
    }
    static void expect_absent(const LookupResult& r) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_FALSE(r->has_value());
    }
};

TEST_F(LookupTest, OneRedisRequestPerBatchThenTheCachesAnswerForTheirLifetimes) {
    const auto records = put_published(writer, store, payloads, {"k1", "k2"}, 1000, 1);

    const auto ops = store_ops(reader, "get_objects");
    const auto hgets = command_calls(server, "hget");
    auto first = lookup(reader, {"k1", "nothing", "k2", "k1"});
    ASSERT_EQ(first.size(), 4u);
    expect_found(first[0], "k1");
    expect_absent(first[1]);
    expect_found(first[2], "k2");
    expect_found(first[3], "k1");
    EXPECT_EQ((*first[0])->object_id, records[0].object_id);
    EXPECT_EQ(**first[3], **first[0]);
    // One request carrying every open key, the duplicate included.
    EXPECT_EQ(store_ops(reader, "get_objects"), ops + 1);
    EXPECT_EQ(command_calls(server, "hget"), hgets + 4);

    // Cached answers: no Redis request at all.
    auto again = lookup(reader, {"k1", "nothing", "k2"});
    expect_found(again[0], "k1");
    expect_absent(again[1]);
    expect_found(again[2], "k2");
    EXPECT_EQ(store_ops(reader, "get_objects"), ops + 1);

    // Past the negative cache's 500 ms only the absent key goes to Redis again.
    clock->advance_ms(500);
    const auto hgets_before = command_calls(server, "hget");
    again = lookup(reader, {"k1", "nothing", "k2"});
    expect_absent(again[1]);
    EXPECT_EQ(store_ops(reader, "get_objects"), ops + 2);
    EXPECT_EQ(command_calls(server, "hget"), hgets_before + 1);

    // Past the positive cache's 5 s the found keys do too.
    clock->advance_ms(4500);
    again = lookup(reader, {"k1", "k2"});
    expect_found(again[0], "k1");
    expect_found(again[1], "k2");
    EXPECT_EQ(store_ops(reader, "get_objects"), ops + 3);
    EXPECT_EQ(command_calls(server, "hget"), hgets_before + 3);

    // Nothing to look up: no request.
    EXPECT_TRUE(lookup(reader, {}).empty());
    EXPECT_EQ(store_ops(reader, "get_objects"), ops + 3);
}

TEST_F(LookupTest, AnUnpublishedLocalObjectIsFoundAndCachedWithoutRedis) {
    auto pending = place_local(reader, "mine", 4096, LocalObjectState::Pending);
    const auto ops = store_ops(reader, "get_objects");
    auto found = lookup(reader, {"mine"});
    expect_found(found[0], "mine");
    EXPECT_EQ((*found[0])->object_id, pending.object_id);
    EXPECT_EQ(store_ops(reader, "get_objects"), ops);

    auto cached = run(cached_object(reader, "mine"));
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->object_id, pending.object_id);
}

TEST_F(LookupTest, ExpiredObjectsAreAbsentFromRedisAndFromTheCache) {
    const auto now = clock->wall_ms();
    auto dead = local_record(*writer, "dead", 77, 0, 100, now);  // expires this very millisecond
    publish(store, dead);
    auto live = local_record(*writer, "live", 78, 0, 100, now + 2000);
    publish(store, live);

    auto first = lookup(reader, {"dead", "live"});
    expect_absent(first[0]);
    expect_found(first[1], "live");
    // The expired record entered the negative cache, not the positive one.
    const auto ops = store_ops(reader, "get_objects");
    expect_absent(lookup(reader, {"dead"})[0]);
    EXPECT_EQ(store_ops(reader, "get_objects"), ops);

    // A cached copy that has since expired is not served: the key is asked again, and Redis
    // answers with the object now under it.
    clock->advance_ms(2000);  // "live" is still cached, but its object has expired
    auto renewed = local_record(*writer, "live", 79, 0, 100, now + 600000);
    server.command({"DEL", store->obj_key("live")});
    publish(store, renewed);
    auto second = lookup(reader, {"live"});
    expect_found(second[0], "live");
    EXPECT_EQ((*second[0])->object_id, 79u);
    EXPECT_EQ(store_ops(reader, "get_objects"), ops + 1);
}

TEST_F(LookupTest, AStoreFailureFailsOnlyTheKeysThatNeededRedis) {
    put_published(writer, store, payloads, {"cached"}, 100, 3);
    lookup(reader, {"cached", "known-absent"});
    place_local(reader, "local", 4096, LocalObjectState::Pending);

    server.stop();
    auto mixed = lookup(reader, {"cached", "known-absent", "local", "open-1", "open-2"});
    expect_found(mixed[0], "cached");
    expect_absent(mixed[1]);
    expect_found(mixed[2], "local");
    for (std::size_t i : {3u, 4u}) {
        ASSERT_FALSE(mixed[i].ok());
        EXPECT_EQ(mixed[i].error().message().rfind("metadata lookup failed: ", 0), 0u) << mixed[i].error().message();
    }
    // Nothing was cached for the failed keys: they go to Redis again.
    const auto ops = store_ops(reader, "get_objects");
    EXPECT_FALSE(lookup(reader, {"open-1"})[0].ok());
    EXPECT_GT(store_ops(reader, "get_objects"), ops);
}

}  // namespace
}  // namespace kestrum::client::testing
