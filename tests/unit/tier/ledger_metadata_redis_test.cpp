// The ledger's metadata operations through the Redis adapter, against a real redis-server:
// compare-and-set on the victim's object id for both the move and the removal.

#include <gtest/gtest.h>

#include "fixtures/redis_fixture.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/tier/cache_node/ledger_metadata.hpp"

namespace kestrum::tier::cache_node {
namespace {

using kestrum::testing::run;
using metadata::CommitOutcome;

// The URL comes in by value so that the coroutine's frame owns it while the connect is suspended.
// The connected store is then moved to the heap, because the test and the adapter both need to
// share it.
runtime::Task<std::shared_ptr<metadata::RedisMetadataStore>> open_store(std::string url) {
    auto store = co_await metadata::RedisMetadataStore::connect_from_url(std::move(url), "default");
    co_return std::make_shared<metadata::RedisMetadataStore>(std::move(store));
}

runtime::Task<CommitOutcome> commit(std::shared_ptr<metadata::RedisMetadataStore> s, model::ObjectMetadata m) {
    co_return co_await s->commit_object(std::move(m), 60000);
}

// Two calls with the same id give equal records, since no clock or counter is read. The test
// relies on this when it compares a stored record with a fresh record(kId).
model::ObjectMetadata record(std::uint64_t id) {
    model::ObjectMetadata m;
    m.object_id = id;
    m.key = "victim";
    m.size = 4096;
    m.layout = model::SliceLayout::for_size(4096);
    m.creator_client = "writer";
    m.location = model::ObjectLocation{"node-a", {"node-a", 0}, model::Tier::Dram, 8192, 4096, std::nullopt};
    m.created_at_ms = 1000;
    m.expire_at_ms = 4102444800000ULL;
    m.version = 4;
    return m;
}

TEST(LedgerMetadataRedis, MovesAndRemovesOnlyTheVictimsRecord) {
    kestrum::testing::RedisServer server;
    auto store = run(open_store(server.url()));
    std::shared_ptr<LedgerMetadataStore> adapter = std::make_shared<RedisLedgerMetadataStore>(store);
    // The top bit is set, so this id does not fit a signed 64-bit integer, and a double would
    // round it. A lossy conversion on the way to Redis and back would break the equality checks
    // below.
    constexpr std::uint64_t kId = 0x8000000000000005ULL;
    ASSERT_TRUE(run(commit(store, record(kId))).is_applied());

    // The three lambdas capture nothing and take the adapter as a parameter. Parameters are copied
    // into the coroutine frame, while captures would stay in the closure object.
    auto get = [](std::shared_ptr<LedgerMetadataStore> a) -> runtime::Task<std::optional<model::ObjectMetadata>> {
        co_return co_await a->get_object("victim");
    };
    auto update = [](std::shared_ptr<LedgerMetadataStore> a, model::ObjectMetadata m,
                     std::uint64_t expected) -> runtime::Task<CommitOutcome> {
        co_return co_await a->update_object_if_current(std::move(m), expected, 90000);
    };
    auto remove = [](std::shared_ptr<LedgerMetadataStore> a, std::uint64_t expected) -> runtime::Task<CommitOutcome> {
        co_return co_await a->remove_object("victim", expected);
    };

    EXPECT_EQ(run(get(adapter)), record(kId));
    auto moved = record(kId);
    moved.location = model::ObjectLocation{"node-a", {"node-a", 4294967295u}, model::Tier::SharedFs, 0, 4096,
                                           std::string("/shared/objects/victim")};
    // A wrong expected id yields a stale outcome that carries the id actually stored. The read
    // after it shows that the record was left as it was.
    EXPECT_EQ(run(update(adapter, moved, kId + 1)), CommitOutcome::stale(kId));
    EXPECT_EQ(run(get(adapter)), record(kId));
    EXPECT_TRUE(run(update(adapter, moved, kId)).is_applied());
    EXPECT_EQ(run(get(adapter)), moved);

    // Removal follows the same compare rule, so the record survives until the id matches.
    EXPECT_EQ(run(remove(adapter, kId + 1)), CommitOutcome::stale(kId));
    EXPECT_TRUE(run(remove(adapter, kId)).is_applied());
    EXPECT_EQ(run(get(adapter)), std::nullopt);
}

}  // namespace
}  // namespace kestrum::tier::cache_node
