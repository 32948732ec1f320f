// Removal, conditional update, restore and access statistics against a real redis-server.
#include <gtest/gtest.h>

#include <limits>

#include "kestrum/metadata/cas.hpp"
#include "kestrum/model/json.hpp"
#include "ops_test_support.hpp"

namespace kestrum::metadata::testing {
namespace {

using ObjectUpdatesTest = StoreOpsTest;

const std::string kKey = "kestrum:default:obj:k";

TEST_F(ObjectUpdatesTest, RemoveDeletesOnlyTheExpectedRecord) {
    run(store->commit_object(object("k", 8), 60000));
    EXPECT_EQ(run(store->remove_object("k", 7)), CommitOutcome::stale(8));
    EXPECT_EQ(integer({"EXISTS", kKey}), 1);
    EXPECT_EQ(run(store->remove_object("k", 8)), CommitOutcome::applied());
    EXPECT_EQ(integer({"EXISTS", kKey}), 0);
    // A second run (as after a lost reply) finds nothing and is applied too.
    EXPECT_EQ(run(store->remove_object("k", 8)), CommitOutcome::applied());
    // No expected id deletes whatever record there is.
    run(store->commit_object(object("k", 9), 60000));
    EXPECT_EQ(run(store->remove_object("k", std::nullopt)), CommitOutcome::applied());
    EXPECT_EQ(integer({"EXISTS", kKey}), 0);
    EXPECT_EQ(samples("remove_object"), 4u);
}

// The probe and the removals in one script: a record under the probed key leaves every other
// record in place; without one, each record is removed as remove_objects removes it (applied,
// stale for another object, applied for a missing one), and an error for one record (not a
// hash) is that record's outcome alone. An error on the probed key fails the call.
TEST_F(ObjectUpdatesTest, ProbeAndRemoveRemovesOnlyWhenTheProbedKeyHasNoRecord) {
    const std::vector<std::pair<std::string, std::uint64_t>> victims{{"v0", 1}, {"v1", 2}, {"v2", 3}, {"v3", 4}};
    auto seed = [&] {
        redis({"FLUSHALL"});
        run(store->commit_object(object("v0", 1), 60000));
        run(store->commit_object(object("v1", 20), 60000));
        redis({"SET", "kestrum:default:obj:v3", "plain"});
    };
    seed();
    run(store->commit_object(object("k", 8), 60000));
    auto probed = run(store->probe_and_remove_objects("k", victims));
    ASSERT_TRUE(probed.found);
    EXPECT_EQ(*probed.found, object("k", 8));
    EXPECT_TRUE(probed.removed.empty());
    EXPECT_EQ(integer({"EXISTS", "kestrum:default:obj:v0"}), 1);

    seed();
    probed = run(store->probe_and_remove_objects("k", victims));
    EXPECT_FALSE(probed.found);
    ASSERT_EQ(probed.removed.size(), 4u);
    EXPECT_EQ(*probed.removed[0], CommitOutcome::applied());
    EXPECT_EQ(*probed.removed[1], CommitOutcome::stale(20));
    EXPECT_EQ(*probed.removed[2], CommitOutcome::applied());
    ASSERT_FALSE(probed.removed[3].ok());
    EXPECT_NE(probed.removed[3].error().message().find("WRONGTYPE"), std::string::npos);
    EXPECT_EQ(integer({"EXISTS", "kestrum:default:obj:v0"}), 0);
    EXPECT_EQ(integer({"EXISTS", "kestrum:default:obj:v1"}), 1);
    EXPECT_EQ(text({"GET", "kestrum:default:obj:v3"}), "plain");

    seed();
    redis({"SET", kKey, "plain"});
    const auto e = failure_of(store->probe_and_remove_objects("k", victims));
    EXPECT_NE(e.message().find("WRONGTYPE"), std::string::npos) << e.message();
    EXPECT_EQ(integer({"EXISTS", "kestrum:default:obj:v0"}), 1);
    EXPECT_EQ(samples("probe_remove_objects"), 3u);
}

TEST_F(ObjectUpdatesTest, ExpectedIdZeroIsSentAsZero) {
    redis({"HSET", kKey, "object_id", "5", "version", "1", "data", "{}"});
    EXPECT_EQ(run(store->remove_object("k", 0)), CommitOutcome::stale(5));
    EXPECT_EQ(integer({"EXISTS", kKey}), 1);
    redis({"HSET", kKey, "object_id", "0"});
    EXPECT_EQ(run(store->remove_object("k", 0)), CommitOutcome::applied());
    EXPECT_EQ(integer({"EXISTS", kKey}), 0);
}

TEST_F(ObjectUpdatesTest, UpdateOverwritesOnlyTheCurrentRecord) {
    run(store->commit_object(object("k", 8), 60000));
    auto newer = object("k", 99);  // the JSON names another id than the expected one
    newer.location.tier = model::Tier::SharedFs;
    newer.location.storage_ref = "/shared/k";
    EXPECT_EQ(run(store->update_object_if_current(newer, 7, 90000)), CommitOutcome::stale(8));
    EXPECT_EQ(run(store->get_object("k"))->object_id, 8u);
    EXPECT_EQ(run(store->update_object_if_current(newer, 8, 90000)), CommitOutcome::applied());
    EXPECT_EQ(text({"HGET", kKey, "object_id"}), "8");
    EXPECT_EQ(text({"HGET", kKey, "version"}), "1");
    EXPECT_EQ(text({"HGET", kKey, "data"}), model::to_json(newer));
    auto pttl = integer({"PTTL", kKey});
    EXPECT_GT(pttl, 60000);
    EXPECT_LE(pttl, 90000);
    // Repeated with the same values (as after a lost reply): applied again.
    EXPECT_EQ(run(store->update_object_if_current(newer, 8, 90000)), CommitOutcome::applied());
    EXPECT_EQ(samples("update_object_if_current"), 3u);
}

TEST_F(ObjectUpdatesTest, RestoreInsertsOnlyWhenMissing) {
    auto m = object("k", 8);
    EXPECT_EQ(run(store->restore_object_if_missing(m, 30000)), CommitOutcome::applied());
    EXPECT_EQ(run(store->get_object("k")), m);
    EXPECT_LE(integer({"PTTL", kKey}), 30000);
    EXPECT_EQ(run(store->restore_object_if_missing(m, 30000)), CommitOutcome::stale(8));
    EXPECT_EQ(run(store->restore_object_if_missing(object("k", 9), 30000)), CommitOutcome::stale(8));
    EXPECT_EQ(samples("restore_object_if_missing"), 3u);
    EXPECT_EQ(samples("commit_object"), 0u);
}

TEST_F(ObjectUpdatesTest, ScriptErrorsAreTheCallsErrors) {
    redis({"SET", kKey, "plain"});
    std::vector<Error> errors;
    errors.push_back(failure_of(store->remove_object("k", 1)));
    errors.push_back(failure_of(store->update_object_if_current(object("k", 1), 1, 1000)));
    errors.push_back(failure_of(store->restore_object_if_missing(object("k", 1), 1000)));
    for (const auto& e : errors) {
        EXPECT_NE(e.message().find("WRONGTYPE"), std::string::npos) << e.message();
        EXPECT_NE(e.cause_as<RedisError>(), nullptr);
    }
}

TEST_F(ObjectUpdatesTest, AccessStatisticsAddUpAndOutliveTheRecord) {
    auto stats = std::string("kestrum:default:obj_access:k");
    run(store->commit_object(object("k", 8), 1));
    run(store->record_shared_fs_access("k", 4096, 1700000000000));
    EXPECT_EQ(text({"HGET", stats, "read_count"}), "1");
    EXPECT_EQ(text({"HGET", stats, "bytes_read"}), "4096");
    EXPECT_EQ(text({"HGET", stats, "last_access_ms"}), "1700000000000");
    // An earlier time still overwrites; counts add up.
    run(store->record_shared_fs_access("k", 100, 1600000000000));
    EXPECT_EQ(text({"HGET", stats, "read_count"}), "2");
    EXPECT_EQ(text({"HGET", stats, "bytes_read"}), "4196");
    EXPECT_EQ(text({"HGET", stats, "last_access_ms"}), "1600000000000");
    EXPECT_EQ(integer({"TTL", stats}), -1);
    EXPECT_EQ(samples("record_shared_fs_access"), 2u);
    run(store->remove_object_access("k"));
    EXPECT_EQ(integer({"EXISTS", stats}), 0);
    run(store->remove_object_access("never-recorded"));
    EXPECT_EQ(samples("remove_object_access"), 2u);
}

// Numbers beyond the signed 64-bit range are held at its largest value, never wrapped into
// negative ones.
TEST_F(ObjectUpdatesTest, AccessNumbersSaturateInsteadOfWrapping) {
    auto stats = std::string("kestrum:default:obj_access:big");
    const auto huge = std::numeric_limits<std::uint64_t>::max();
    run(store->record_shared_fs_access("big", huge, huge));
    EXPECT_EQ(text({"HGET", stats, "bytes_read"}), "9223372036854775807");
    EXPECT_EQ(text({"HGET", stats, "last_access_ms"}), "9223372036854775807");
    // Redis refuses to overflow the counter: the transaction's error fails the call.
    auto e = failure_of(store->record_shared_fs_access("big", 1, 5));
    EXPECT_NE(e.message().find("overflow"), std::string::npos) << e.message();
}

TEST_F(ObjectUpdatesTest, AccessStatisticsOnAWrongTypeKeyFail) {
    redis({"SET", "kestrum:default:obj_access:s", "plain"});
    auto e = failure_of(store->record_shared_fs_access("s", 1, 5));
    EXPECT_NE(e.message().find("WRONGTYPE"), std::string::npos) << e.message();
    EXPECT_EQ(store->breaker().consecutive_failures(), 1u);
}

}  // namespace
}  // namespace kestrum::metadata::testing
