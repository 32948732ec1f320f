// Object record reads and commits, and the compare-and-set scripts, against a real redis-server.
#include <gtest/gtest.h>

#include <limits>
#include <tuple>

#include "kestrum/log/log.hpp"
#include "kestrum/metadata/cas.hpp"
#include "kestrum/metadata/redis_error.hpp"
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

using Items = std::vector<std::pair<model::ObjectMetadata, std::uint64_t>>;

// `n` records "<prefix><i>" with object ids `first_id + i`, each with a TTL of a minute.
Items records(std::size_t n, const std::string& prefix, std::uint64_t first_id) {
    Items items;
    for (std::size_t i = 0; i < n; ++i) items.emplace_back(object(prefix + std::to_string(i), first_id + i), 60000);
    return items;
}

// commit_objects sends one call of the batch script per kCommitsPerScriptCall records, all in
// one pipeline, each record judged as the single commit judges it, in order: a later record
// sees what an earlier one of the same call or of an earlier call inserted. An error reply of
// one record (a key of another type) fails the whole call with the first one, after every
// other record was committed; a script flushed from Redis is loaded once and every call
// repeated.
TEST_F(ObjectsTest, CommitObjectsBatches) {
    constexpr auto kCall = kCommitsPerScriptCall;
    const auto applied = CommitOutcome::applied();
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup;  // Redis commands run first
        Items items;
        bool flush_scripts = false;                   // the script unknown to Redis, else loaded
        std::vector<CommitOutcome> outcomes;          // when it succeeds
        std::string error;                            // a part of the message, when it fails
        std::size_t failing = 0;                      // the record that fails, when it fails
    };
    std::vector<Case> cases;
    {
        Case c;
        c.name = "fresh, repeated, taken and id-less keys in one call";
        c.setup = {{"HSET", "kestrum:default:obj:taken", "object_id", "77", "version", "1", "data", "{}"},
                   {"HSET", "kestrum:default:obj:nodata", "data", "x"}};
        for (auto [key, id, ttl] : std::vector<std::tuple<const char*, std::uint64_t, std::uint64_t>>{
                 {"x", kBigId, 60000}, {"x", 11, 60000}, {"taken", 12, 60000}, {"nodata", 14, 60000},
                 {"y", 13, 30000}})
            c.items.emplace_back(object(key, id), ttl);
        c.outcomes = {applied, CommitOutcome::stale(kBigId), CommitOutcome::stale(77), CommitOutcome::stale(0),
                      applied};
        cases.push_back(std::move(c));
    }
    {
        // No key exists when the call starts: the repeat must still find the record written
        // by its first occurrence.
        Case c;
        c.name = "a key repeated within a call of new keys";
        for (auto [key, id] : std::vector<std::pair<const char*, std::uint64_t>>{{"n", 21}, {"m", 22}, {"n", 23}})
            c.items.emplace_back(object(key, id), 60000);
        c.outcomes = {applied, applied, CommitOutcome::stale(21)};
        cases.push_back(std::move(c));
    }
    {
        Case c;
        c.name = "a key of another type between two new records";
        c.setup = {{"SET", "kestrum:default:obj:s", "plain"}};
        c.items = records(1, "a", 1);
        c.items.emplace_back(object("s", 2), 60000);
        c.items.emplace_back(object("b", 3), 60000);
        c.error = "WRONGTYPE";
        c.failing = 1;
        cases.push_back(std::move(c));
    }
    {
        // Two calls and a bit: the same key on both sides of each call boundary, the script
        // flushed from Redis before the batch.
        Case c;
        c.name = "repeated keys across call boundaries, script flushed";
        c.items = records(2 * kCall + 2, "k", 1000);
        c.items[kCall] = {object("k" + std::to_string(kCall - 1), 5000), 60000};
        c.items[2 * kCall] = {object("k" + std::to_string(2 * kCall - 1), 6000), 60000};
        c.flush_scripts = true;
        c.outcomes.assign(c.items.size(), applied);
        c.outcomes[kCall] = CommitOutcome::stale(1000 + kCall - 1);
        c.outcomes[2 * kCall] = CommitOutcome::stale(1000 + 2 * kCall - 1);
        cases.push_back(std::move(c));
    }
    {
        Case c;
        c.name = "a key of another type in the last call";
        c.setup = {{"SET", "kestrum:default:obj:k" + std::to_string(kCall + 3), "plain"}};
        c.items = records(kCall + 5, "k", 1);
        c.error = "WRONGTYPE";
        c.failing = kCall + 3;
        cases.push_back(std::move(c));
    }
    std::uint64_t runs = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        redis({"FLUSHALL"});
        for (const auto& cmd : c.setup) redis(cmd);
        redis({"SCRIPT", "FLUSH"});
        if (!c.flush_scripts) redis({"SCRIPT", "LOAD", std::string(COMMIT_BATCH_SCRIPT)});
        redis({"CONFIG", "RESETSTAT"});
        const auto items = c.items;
        std::vector<CommitOutcome> outcomes;
        if (c.error.empty()) {
            outcomes = run(store->commit_objects(std::move(c.items)));
            EXPECT_EQ(outcomes, c.outcomes);
            EXPECT_EQ(store->breaker().consecutive_failures(), 0u);
        } else {
            auto e = failure_of(store->commit_objects(std::move(c.items)));
            EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
            EXPECT_GT(store->breaker().consecutive_failures(), 0u);
        }
        EXPECT_EQ(samples("commit_objects"), ++runs);
        const auto calls = (items.size() + kCall - 1) / kCall;
        auto stats = text({"INFO", "commandstats"});
        EXPECT_NE(stats.find(fmt::format("cmdstat_evalsha:calls={},", c.flush_scripts ? 2 * calls : calls)),
                  std::string::npos)
            << stats;
        EXPECT_EQ(stats.find("cmdstat_script|load:") != std::string::npos, c.flush_scripts) << stats;
        EXPECT_EQ(stats.find("cmdstat_eval:"), std::string::npos) << stats;
        // Every record committed here is whole: its fields, its version and its TTL; with an
        // error, every record but the failing one is.
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& [m, ttl] = items[i];
            const bool committed = c.error.empty() ? outcomes[i].is_applied() : i != c.failing;
            if (!committed) continue;
            const auto key = "kestrum:default:obj:" + m.key;
            EXPECT_EQ(text({"HGET", key, "object_id"}), std::to_string(m.object_id)) << i;
            EXPECT_EQ(text({"HGET", key, "version"}), "1") << i;
            EXPECT_EQ(text({"HGET", key, "data"}), model::to_json(m)) << i;
            EXPECT_EQ(integer({"HLEN", key}), 3) << i;
            const auto pttl = integer({"PTTL", key});
            EXPECT_GT(pttl, 0) << i;
            EXPECT_LE(pttl, static_cast<long long>(ttl)) << i;
        }
    }
}

// A record refused by a server that became a replica fails the batch with READONLY, inside the
// script's reply as in a pipeline: a failover error, so the store refreshes once and tries
// again before it gives up.
TEST_F(ObjectsTest, CommitObjectsOnADemotedServerFailsOver) {
    RedisServer master;
    log::Capture cap;
    redis({"REPLICAOF", "127.0.0.1", std::to_string(master.port())});
    auto e = failure_of(store->commit_objects(records(3, "r", 1)));
    ASSERT_NE(e.cause_as<RedisError>(), nullptr) << e.message();
    EXPECT_EQ(e.cause_as<RedisError>()->kind(), RedisErrorKind::ReadOnly);
    EXPECT_EQ(store->refresh_generation(), 1u);
    EXPECT_EQ(cap.count(kConnError), 1u);
    redis({"REPLICAOF", "NO", "ONE"});
    EXPECT_EQ(run(store->commit_objects(records(3, "r", 1))),
              std::vector<CommitOutcome>(3, CommitOutcome::applied()));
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
