// Object record reads and commits, and the compare-and-set scripts, against a real redis-server.
#include <gtest/gtest.h>

#include <limits>

#include "kestrum/metadata/cas.hpp"
#include "kestrum/model/json.hpp"
#include "ops_test_support.hpp"

namespace kestrum::metadata::testing {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kBigId = 0x8000000000000007ULL;

using ObjectsTest = StoreOpsTest;

TEST_F(ObjectsTest, CommitWritesTheRecordOnceWithItsTtl) {
    auto m = object("a:b", kBigId);
    EXPECT_EQ(run(store->commit_object(m, 60000)), CommitOutcome::applied());
    auto key = std::string("kestrum:default:obj:a:b");
    EXPECT_EQ(text({"HGET", key, "object_id"}), "9223372036854775815");
    EXPECT_EQ(text({"HGET", key, "version"}), "1");
    EXPECT_EQ(text({"HGET", key, "data"}), model::to_json(m));
    EXPECT_EQ(integer({"HLEN", key}), 3);
    auto pttl = integer({"PTTL", key});
    EXPECT_GT(pttl, 0);
    EXPECT_LE(pttl, 60000);
    // The same id again (a retry whose reply was lost) and another id: both stale, unchanged.
    EXPECT_EQ(run(store->commit_object(m, 60000)), CommitOutcome::stale(kBigId));
    EXPECT_EQ(run(store->commit_object(object("a:b", 9), 60000)), CommitOutcome::stale(kBigId));
    EXPECT_EQ(text({"HGET", key, "data"}), model::to_json(m));
    EXPECT_EQ(samples("commit_object"), 3u);
}

TEST_F(ObjectsTest, ScriptsAgainstARecordWithoutObjectId) {
    auto key = std::string("kestrum:default:obj:k");
    redis({"HSET", key, "data", "x"});
    EXPECT_EQ(run(store->commit_object(object("k", 5), 1000)), CommitOutcome::stale(0));
    EXPECT_EQ(run(store->update_object_if_current(object("k", 5), 5, 1000)), CommitOutcome::stale(0));
    EXPECT_EQ(run(store->restore_object_if_missing(object("k", 5), 1000)), CommitOutcome::stale(0));
    // REMOVE replies MISSING, which remove_object reports as applied; the record stays.
    EXPECT_EQ(run(store->remove_object("k", 5)), CommitOutcome::applied());
    EXPECT_EQ(run(store->remove_object("k", std::nullopt)), CommitOutcome::applied());
    EXPECT_EQ(text({"HGET", key, "data"}), "x");
    EXPECT_EQ(integer({"TTL", key}), -1);
}

TEST_F(ObjectsTest, ScriptsAgainstAnAbsentKeyCreateNothing) {
    EXPECT_EQ(run(store->update_object_if_current(object("k", 5), 5, 1000)), CommitOutcome::stale(0));
    EXPECT_EQ(run(store->remove_object("k", 5)), CommitOutcome::applied());
    EXPECT_EQ(integer({"EXISTS", "kestrum:default:obj:k"}), 0);
}

TEST_F(ObjectsTest, ScriptsCompareIdsAsText) {
    auto key = std::string("kestrum:default:obj:k");
    redis({"HSET", key, "object_id", "7", "version", "1", "data", "{}"});
    const std::string update(UPDATE_OBJECT_SCRIPT);
    const std::string remove(REMOVE_OBJECT_SCRIPT);
    const std::string commit(COMMIT_OBJECT_SCRIPT);
    EXPECT_EQ(text({"EVAL", update, "1", key, "{\"n\":1}", "07", "1000"}), "STALE:7");
    EXPECT_EQ(text({"EVAL", remove, "1", key, "07"}), "STALE:7");
    EXPECT_EQ(text({"EVAL", commit, "1", key, "{}", "7", "1000"}), "STALE:7");
    EXPECT_EQ(text({"HGET", key, "data"}), "{}");
    EXPECT_EQ(text({"EVAL", update, "1", key, "{\"n\":1}", "7", "1000"}), "OK");
    EXPECT_EQ(text({"HGET", key, "data"}), "{\"n\":1}");
    EXPECT_EQ(text({"EVAL", remove, "1", key, "-1"}), "OK");
    EXPECT_EQ(integer({"EXISTS", key}), 0);
    EXPECT_EQ(text({"EVAL", remove, "1", key, "-1"}), "MISSING");
}

TEST_F(ObjectsTest, ZeroTtlAppliesAndRemovesAtOnce) {
    EXPECT_EQ(run(store->commit_object(object("k", 5), 0)), CommitOutcome::applied());
    EXPECT_EQ(integer({"EXISTS", "kestrum:default:obj:k"}), 0);
    EXPECT_EQ(run(store->get_object("k")), std::nullopt);
}

// A TTL beyond what a Lua number holds exactly (or beyond what PEXPIRE accepts) is held at
// 2^53 ms: the record is written with an expiry and the call succeeds.
TEST_F(ObjectsTest, HugeTtlsAreHeldAtTheLargestExactOne) {
    auto pttl_of = [this](const std::string& key) { return static_cast<std::uint64_t>(integer({"PTTL", key})); };
    auto near_max = [](std::uint64_t pttl) {
        return pttl <= kMaxScriptTtlMs && pttl > kMaxScriptTtlMs - 600000;
    };
    EXPECT_EQ(run(store->commit_object(object("a", 1), kU64Max)), CommitOutcome::applied());
    EXPECT_TRUE(near_max(pttl_of("kestrum:default:obj:a"))) << pttl_of("kestrum:default:obj:a");
    EXPECT_EQ(run(store->update_object_if_current(object("a", 1), 1, (std::uint64_t{1} << 62) + 1)),
              CommitOutcome::applied());
    EXPECT_TRUE(near_max(pttl_of("kestrum:default:obj:a")));
    EXPECT_EQ(run(store->restore_object_if_missing(object("b", 2), kU64Max - 1)), CommitOutcome::applied());
    EXPECT_TRUE(near_max(pttl_of("kestrum:default:obj:b")));
    std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items;
    items.emplace_back(object("c", 3), kU64Max);
    items.emplace_back(object("d", 4), kMaxScriptTtlMs + 1);
    auto outcomes = run(store->commit_objects(std::move(items)));
    EXPECT_EQ(outcomes, (std::vector<CommitOutcome>{CommitOutcome::applied(), CommitOutcome::applied()}));
    EXPECT_TRUE(near_max(pttl_of("kestrum:default:obj:c")));
    EXPECT_TRUE(near_max(pttl_of("kestrum:default:obj:d")));
    EXPECT_EQ(store->breaker().consecutive_failures(), 0u);
}

TEST_F(ObjectsTest, ScriptFlushIsAnsweredByOneLoadAndOneRepeat) {
    EXPECT_EQ(run(store->commit_object(object("a", 1), 60000)), CommitOutcome::applied());
    redis({"SCRIPT", "FLUSH"});
    redis({"CONFIG", "RESETSTAT"});
    EXPECT_EQ(run(store->commit_object(object("b", 2), 60000)), CommitOutcome::applied());
    auto stats = text({"INFO", "commandstats"});
    EXPECT_NE(stats.find("cmdstat_script|load:calls=1,"), std::string::npos) << stats;
    EXPECT_NE(stats.find("cmdstat_evalsha:calls=2,"), std::string::npos) << stats;
    // Loaded now: the next call is one EVALSHA.
    redis({"CONFIG", "RESETSTAT"});
    EXPECT_EQ(run(store->remove_object("b", 2)), CommitOutcome::applied());
    EXPECT_EQ(run(store->remove_object("a", 1)), CommitOutcome::applied());
    stats = text({"INFO", "commandstats"});
    EXPECT_NE(stats.find("cmdstat_script|load:calls=1,"), std::string::npos) << stats;
    EXPECT_NE(stats.find("cmdstat_evalsha:calls=3,"), std::string::npos) << stats;
    EXPECT_EQ(samples("commit_object"), 2u);
}

// commit_objects runs the script by digest; after a SCRIPT FLUSH the whole batch is answered
// NOSCRIPT, and one load with one repeat of every item commits it exactly once.
TEST_F(ObjectsTest, CommitObjectsRunsByDigestAndReloadsAfterScriptFlush) {
    using Items = std::vector<std::pair<model::ObjectMetadata, std::uint64_t>>;
    auto batch = [](std::vector<std::pair<std::string, std::uint64_t>> keys_ids) {
        Items items;
        for (auto& [key, id] : keys_ids) items.emplace_back(object(key, id), 60000);
        return items;
    };
    EXPECT_EQ(run(store->commit_objects(batch({{"a", 1}, {"b", 2}}))),
              (std::vector<CommitOutcome>{CommitOutcome::applied(), CommitOutcome::applied()}));
    struct Round {
        Items items;
        std::vector<CommitOutcome> outcomes;
    };
    std::vector<Round> rounds;
    rounds.push_back({batch({{"c", 3}, {"a", 9}, {"d", 4}}),
                      {CommitOutcome::applied(), CommitOutcome::stale(1), CommitOutcome::applied()}});
    rounds.push_back({batch({{"e", 5}}), {CommitOutcome::applied()}});
    for (auto& round : rounds) {
        const auto n = round.items.size();
        redis({"SCRIPT", "FLUSH"});
        redis({"CONFIG", "RESETSTAT"});
        EXPECT_EQ(run(store->commit_objects(std::move(round.items))), round.outcomes);
        auto stats = text({"INFO", "commandstats"});
        EXPECT_NE(stats.find("cmdstat_script|load:calls=1,"), std::string::npos) << stats;
        EXPECT_NE(stats.find(fmt::format("cmdstat_evalsha:calls={},", 2 * n)), std::string::npos) << stats;
        EXPECT_EQ(stats.find("cmdstat_eval:"), std::string::npos) << stats;
    }
    for (auto [key, id] : std::vector<std::pair<std::string, std::uint64_t>>{{"a", 1}, {"c", 3}, {"d", 4}, {"e", 5}})
        EXPECT_EQ(text({"HGET", "kestrum:default:obj:" + key, "object_id"}), std::to_string(id)) << key;
    // Loaded now: the next batch is one EVALSHA per item and nothing else.
    redis({"CONFIG", "RESETSTAT"});
    EXPECT_EQ(run(store->commit_objects(batch({{"f", 6}, {"g", 7}}))),
              (std::vector<CommitOutcome>{CommitOutcome::applied(), CommitOutcome::applied()}));
    auto stats = text({"INFO", "commandstats"});
    EXPECT_NE(stats.find("cmdstat_evalsha:calls=2,"), std::string::npos) << stats;
    EXPECT_EQ(stats.find("cmdstat_script"), std::string::npos) << stats;
    EXPECT_EQ(samples("commit_objects"), 4u);
    EXPECT_EQ(store->breaker().consecutive_failures(), 0u);
}

TEST_F(ObjectsTest, GetObjectsKeepsOrderAndAnswersMissingEntriesWithNone) {
    auto a = object("a", 1);
    auto c = object("c", 3);
    run(store->commit_object(a, 60000));
    run(store->commit_object(c, 60000));
    redis({"HSET", "kestrum:default:obj:nodata", "object_id", "9"});
    auto found = run(store->get_objects({"a", "b", "c", "nodata", "a"}));
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[0], a);
    EXPECT_EQ(found[1], std::nullopt);
    EXPECT_EQ(found[2], c);
    EXPECT_EQ(found[3], std::nullopt);
    EXPECT_EQ(found[4], a);
    EXPECT_EQ(run(store->get_object("c")), c);
    EXPECT_EQ(run(store->get_object("b")), std::nullopt);
    EXPECT_EQ(samples("get_objects"), 3u);
    EXPECT_EQ(samples("get_object"), 0u);
}

TEST_F(ObjectsTest, MalformedRecordFailsTheCallButNotTheBreaker) {
    run(store->commit_object(object("a", 1), 60000));
    redis({"HSET", "kestrum:default:obj:bad", "object_id", "2", "data", "{\"object_id\":2}"});
    auto e = failure_of(store->get_objects({"a", "bad"}));
    EXPECT_NE(e.message().find("missing field"), std::string::npos) << e.message();
    ASSERT_NE(e.cause_as<model::JsonError>(), nullptr);
    EXPECT_EQ(store->breaker().consecutive_failures(), 0u);
    EXPECT_EQ(samples("get_objects"), 1u);
}

TEST_F(ObjectsTest, WrongTypeRecordFailsTheCallAndCountsForTheBreaker) {
    redis({"SET", "kestrum:default:obj:s", "plain"});
    auto e = failure_of(store->get_objects({"s"}));
    EXPECT_EQ(e.message().rfind("WRONGTYPE", 0), 0u) << e.message();
    ASSERT_NE(e.cause_as<RedisError>(), nullptr);
    EXPECT_EQ(store->breaker().consecutive_failures(), 1u);
    e = failure_of(store->commit_object(object("s", 1), 1000));
    EXPECT_NE(e.message().find("WRONGTYPE"), std::string::npos) << e.message();
    EXPECT_EQ(store->breaker().consecutive_failures(), 2u);
    // A successful run resets the count.
    run(store->get_objects({"a"}));
    EXPECT_EQ(store->breaker().consecutive_failures(), 0u);
}

TEST_F(ObjectsTest, EmptyBatchesNeverReachTheWrapper) {
    open_breaker();
    EXPECT_TRUE(run(store->get_objects({})).empty());
    EXPECT_TRUE(run(store->commit_objects({})).empty());
    EXPECT_EQ(samples("get_objects"), 0u);
    EXPECT_EQ(samples("commit_objects"), 0u);
    auto e = failure_of(store->get_objects({"a"}));
    EXPECT_EQ(e.message(), "redis circuit breaker is open after repeated failures");
}

TEST_F(ObjectsTest, CommitObjectsInOnePipeline) {
    run(store->commit_object(object("taken", 77), 60000));
    std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items;
    items.emplace_back(object("x", 10), 60000);
    items.emplace_back(object("x", 11), 60000);
    items.emplace_back(object("taken", 12), 60000);
    items.emplace_back(object("y", 13), 30000);
    auto outcomes = run(store->commit_objects(std::move(items)));
    EXPECT_EQ(outcomes, (std::vector<CommitOutcome>{CommitOutcome::applied(), CommitOutcome::stale(10),
                                                    CommitOutcome::stale(77), CommitOutcome::applied()}));
    EXPECT_EQ(run(store->get_object("x"))->object_id, 10u);
    EXPECT_LE(integer({"PTTL", "kestrum:default:obj:y"}), 30000);
    EXPECT_EQ(samples("commit_objects"), 1u);
}

TEST_F(ObjectsTest, CommitObjectsFailsWholeOnAnErrorReplyAfterRunningTheOthers) {
    redis({"SET", "kestrum:default:obj:s", "plain"});
    std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items;
    items.emplace_back(object("s", 1), 60000);
    items.emplace_back(object("t", 2), 60000);
    auto e = failure_of(store->commit_objects(std::move(items)));
    EXPECT_NE(e.message().find("WRONGTYPE"), std::string::npos) << e.message();
    EXPECT_EQ(text({"HGET", "kestrum:default:obj:t", "object_id"}), "2");
    EXPECT_EQ(store->breaker().consecutive_failures(), 1u);
}

// A connection killed between calls: the wrapper refreshes and repeats the attempt, whose
// commands were not sent yet; a repeat of an already executed pipeline finds its own ids.
TEST_F(ObjectsTest, RepeatedPipelineFindsItsOwnRecords) {
    std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items;
    items.emplace_back(object("p", 21), 60000);
    items.emplace_back(object("q", 22), 60000);
    auto first = run(store->commit_objects(items));
    EXPECT_EQ(first, (std::vector<CommitOutcome>{CommitOutcome::applied(), CommitOutcome::applied()}));
    redis({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    auto again = run(store->commit_objects(items));
    EXPECT_EQ(again, (std::vector<CommitOutcome>{CommitOutcome::stale(21), CommitOutcome::stale(22)}));
    EXPECT_EQ(store->refresh_generation(), 1u);
}

}  // namespace
}  // namespace kestrum::metadata::testing
