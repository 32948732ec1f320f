// Client stop: it removes every key of the client and only the records that still name the
// client's own local DRAM objects, repeats harmlessly, and succeeds with Redis down.
#include <gtest/gtest.h>

#include <algorithm>

#include "client_test_support.hpp"
#include "kestrum/client/lifecycle.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::client::testing {
namespace {

// Tests find log lines by these exact texts, so they must stay equal to what stop logs.
constexpr const char* kCleaned = "cleaned local DRAM metadata on stop";
constexpr const char* kRegistrationWarn = "failed to remove client registration on stop";
constexpr const char* kCleanupWarn = "failed to clean local DRAM metadata on stop";
constexpr const char* kSegmentWarn = "failed to remove segment registration on stop";

class StopTest : public ::testing::Test {
protected:
    // Every key on the server, sorted because KEYS promises no order; two snapshots can then be
    // compared with ==.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& e : server.command({"KEYS", "*"}).elements) out.push_back(e.str);
        std::sort(out.begin(), out.end());
        return out;
    }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
};

TEST_F(StopTest, RemovesEveryKeyOfTheClientAndOnlyItsOwnRecords) {
    // A second client on the same server, kept running until the end, shows that stopping c1
    // leaves another client's records alone.
    auto other = builder_for("other", open_store(server)).try_build();
    run(start(other));
    auto client = builder_for("c1", store).try_build();
    run(start(client));

    auto ours = place_local(client, "ours");
    publish(store, ours);
    auto cached = place_local(client, "ours-cached");
    publish(store, cached);
    {
        // Puts the record into the client's metadata cache under the cache's lock, so that the
        // test can later see stop evict it. The client and record are passed as parameters because
        // a coroutine keeps those in its own frame, whereas captures would live only as long as
        // the lambda object.
        auto fill = [](ClientPtr c, model::ObjectMetadata m) -> runtime::Task<void> {
            auto guard = co_await c->metadata_cache()->mu.lock();
            c->metadata_cache()->value.objects.insert(m.key, m);
        };
        run(fill(client, cached));
    }
    // The same key overwritten by another client's object, a pending object never published,
    // and a cache-only copy of a shared-filesystem object.
    auto lost = place_local(client, "lost");
    // Both clients now hold a local object under "lost", but only this one is published, so the
    // record in Redis names the other client's object and must survive.
    auto theirs = place_local(other, "lost");
    publish(store, theirs);
    place_local(client, "pending", 4096, LocalObjectState::Pending);
    auto copy = place_local(client, "cold", 4096, LocalObjectState::CacheOnly);
    auto cold = copy;
    // The record keeps the object id of c1's local copy but names another holder and tier, so a
    // matching id alone must not be enough to delete it.
    cold.location.holder = "other";
    cold.location.tier = model::Tier::SharedFs;
    cold.location.storage_ref = "/shared/cold";
    publish(store, cold);

    log::Capture capture;
    run(stop(client));
    const std::vector<std::string> after_first = keys();
    for (const auto& key : after_first) EXPECT_EQ(key.find("c1"), std::string::npos) << key;
    EXPECT_FALSE(std::count(after_first.begin(), after_first.end(), store->obj_key("ours")));
    EXPECT_FALSE(std::count(after_first.begin(), after_first.end(), store->obj_key("ours-cached")));
    EXPECT_TRUE(std::count(after_first.begin(), after_first.end(), store->obj_key("lost")));
    EXPECT_TRUE(std::count(after_first.begin(), after_first.end(), store->obj_key("cold")));
    // The index is one sorted set shared by cache nodes, so the scan of key names above cannot
    // show a leftover member; a nil score proves that c1 is gone from it.
    EXPECT_EQ(server.command({"ZSCORE", store->cache_node_index_key(), "c1"}).type,
              kestrum::testing::AdminReply::Type::Nil);
    auto cleaned = capture.with_message(kCleaned);
    ASSERT_EQ(cleaned.size(), 1u);
    // Of the five local objects only "ours" and "ours-cached" count: "lost" and "cold" have
    // records that name something else, and "pending" has no record.
    EXPECT_EQ(*cleaned[0].field("deleted"), "2");
    // Deleting a record also drops the client's cached metadata, or a later lookup could still
    // find the removed object.
    EXPECT_FALSE(run([](ClientPtr c) -> runtime::Task<bool> {
        auto guard = co_await c->metadata_cache()->mu.lock();
        co_return c->metadata_cache()->value.objects.get("ours-cached").has_value();
    }(client)));
    // The local state stays: the table still lists every object.
    EXPECT_TRUE(table_entry(client, ours.object_id).has_value());
    EXPECT_TRUE(table_entry(client, lost.object_id).has_value());

    // A second stop repeats the Redis steps and finds nothing of ours.
    capture.clear();
    run(stop(client));
    cleaned = capture.with_message(kCleaned);
    ASSERT_EQ(cleaned.size(), 1u);
    // The table still lists the objects, so they are looked up again, but no record names them any
    // more and the count is 0.
    EXPECT_EQ(*cleaned[0].field("deleted"), "0");
    EXPECT_EQ(keys(), after_first);
    EXPECT_EQ(capture.count(kRegistrationWarn) + capture.count(kCleanupWarn) + capture.count(kSegmentWarn), 0u);
    run(stop(other));
}

TEST_F(StopTest, RedisDownStillSucceedsWithWarnings) {
    struct Case {
        bool objects;
        std::vector<const char*> warnings;
        // How many summary lines the clean-up writes: none when it fails, one when it completes,
        // even with nothing deleted.
        std::size_t cleaned_lines;
    };
    const Case cases[] = {
        {true, {kRegistrationWarn, kCleanupWarn, kSegmentWarn}, 0},
        // With nothing to look up the clean-up never reaches Redis.
        {false, {kRegistrationWarn, kSegmentWarn}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.objects);
        // The previous case left the server stopped, and the client needs it running to start and
        // publish.
        if (!server.running()) server.start();
        auto case_store = open_store(server);
        auto client = builder_for("c1", case_store).try_build();
        run(start(client));
        if (c.objects) publish(case_store, place_local(client, "obj"));
        // Redis goes away only after the client has started and published, so the failures come
        // from stop itself.
        server.stop();

        log::Capture capture;
        EXPECT_NO_THROW(run(stop(client)));
        // Goes through all three warnings, not just the expected ones, so a clean-up warning in
        // the case without objects fails the test too.
        for (const char* warning : {kRegistrationWarn, kCleanupWarn, kSegmentWarn}) {
            const bool expected = std::count(c.warnings.begin(), c.warnings.end(), warning) > 0;
            auto lines = capture.with_message(warning);
            // Must be an ASSERT: the checks below read lines[0], which does not exist if the
            // warning is absent.
            ASSERT_EQ(lines.size(), expected ? 1u : 0u) << warning;
            if (expected) {
                EXPECT_EQ(lines[0].level, log::Level::warn);
                EXPECT_EQ(*lines[0].field("client_id"), "c1");
                EXPECT_NE(lines[0].field("err"), nullptr);
            }
        }
        EXPECT_EQ(capture.count(kCleaned), c.cleaned_lines);
    }
}

}  // namespace
}  // namespace kestrum::client::testing
