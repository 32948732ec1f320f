// Removal, conditional update, restore and access statistics against a real redis-server.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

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

// A removal at a location deletes the record only while it names that object there: the same
// object rewritten elsewhere (a demotion's record) stays, as does another object's record.
TEST_F(ObjectUpdatesTest, RemoveAtDeletesOnlyTheRecordOfThatObjectAtThatLocation) {
    const auto at = object("k", 8);
    auto moved = at;
    moved.location.tier = model::Tier::SharedFs;
    moved.location.storage_ref = "objects/8";
    struct Row {
        const char* name;
        model::ObjectMetadata stored;
        CommitOutcome outcome;
        bool stays;
    };
    for (const auto& row : {Row{"the same object there", at, CommitOutcome::applied(), false},
                            Row{"the same object moved", moved, CommitOutcome::stale(8), true},
                            Row{"another object", object("k", 9), CommitOutcome::stale(9), true}}) {
        SCOPED_TRACE(row.name);
        redis({"FLUSHALL"});
        run(store->commit_object(row.stored, 60000));
        EXPECT_EQ(run(store->remove_object_at("k", 8, at.location)), row.outcome);
        EXPECT_EQ(integer({"EXISTS", kKey}), row.stays ? 1 : 0);
    }
    // No record at all is applied, as remove_object answers it.
    redis({"FLUSHALL"});
    EXPECT_EQ(run(store->remove_object_at("k", 8, at.location)), CommitOutcome::applied());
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

    // Every removal applied (the script's short answer).
    seed();
    probed = run(store->probe_and_remove_objects("k", {{"v0", 1}, {"v2", 3}}));
    EXPECT_FALSE(probed.found);
    ASSERT_EQ(probed.removed.size(), 2u);
    EXPECT_EQ(*probed.removed[0], CommitOutcome::applied());
    EXPECT_EQ(*probed.removed[1], CommitOutcome::applied());
    EXPECT_EQ(integer({"EXISTS", "kestrum:default:obj:v0"}), 0);

    seed();
    redis({"SET", kKey, "plain"});
    const auto e = failure_of(store->probe_and_remove_objects("k", victims));
    EXPECT_NE(e.message().find("WRONGTYPE"), std::string::npos) << e.message();
    EXPECT_EQ(integer({"EXISTS", "kestrum:default:obj:v0"}), 1);
    EXPECT_EQ(samples("probe_remove_objects"), 4u);
}

// The batch probe from a thread outside the runtime, every outcome in one table: a call whose
// probes all find no record and remove every victim (answered in short), a probed record that
// leaves its victims alone beside probes whose victims are removed, missing, stale or not a
// hash, more probes than one call takes with the script unknown to Redis, and a probed key of
// another type, which fails the exchange.
TEST_F(ObjectUpdatesTest, BatchProbeAnswersEveryOutcomeInItsOwnProbe) {
    using Records = std::vector<std::pair<std::string, std::uint64_t>>;
    const auto applied = CommitOutcome::applied();
    const auto obj = [](const std::string& key) { return "kestrum:default:obj:" + key; };
    // One probe's expected outcome: the record found, or one outcome per victim ("" applied,
    // else a part of the error's message, or "stale:<id>").
    struct Expected {
        std::optional<std::uint64_t> found;
        std::vector<std::string> removed;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup;
        std::vector<ProbeRemoval> probes;
        bool flush_scripts = false;
        std::vector<Expected> expected;  // when it succeeds
        std::string error;               // a part of the message, when it fails
        std::vector<std::string> kept;   // victims' keys whose records must remain
    };
    const auto record = [&](const std::string& key, std::uint64_t id) {
        run(store->commit_object(object(key, id), 60000));
    };
    std::vector<Case> cases;
    cases.push_back({"every probe new, every victim removed",
                     {},
                     {{"p0", Records{{"v0", 1}}}, {"p1", Records{{"v1", 2}, {"v2", 3}}}, {"p2", Records{}}},
                     false,
                     {{std::nullopt, {""}}, {std::nullopt, {"", ""}}, {std::nullopt, {}}},
                     "",
                     {}});
    cases.push_back({"found, missing, stale and wrong-type victims beside removed ones",
                     {{"SET", obj("v3"), "plain"}, {"HSET", obj("v4"), "object_id", "40"}, {"DEL", obj("gone")}},
                     {{"p0", Records{{"v0", 1}}},
                      {"taken", Records{{"v1", 2}}},
                      {"p2", Records{{"v2", 3}, {"gone", 9}, {"v4", 4}, {"v3", 5}, {"v5", 6}}}},
                     false,
                     {{std::nullopt, {""}}, {77, {}}, {std::nullopt, {"", "", "stale:40", "WRONGTYPE", ""}}},
                     "",
                     {"v1", "v3", "v4"}});
    {
        Case c{"more probes than one call takes, script flushed",
               {{"HSET", obj("v70"), "object_id", "40"}},
               {},
               true,
               {},
               "",
               {"v70"}};
        for (int p = 0; p < 70; ++p) {
            c.probes.push_back({"p" + std::to_string(p), Records{{"v" + std::to_string(p), 100u + p}}});
            c.expected.push_back({std::nullopt, {""}});
        }
        // One victim stale in the second call, after a call answered in short.
        c.probes[68].records = Records{{"v70", 170}};
        c.expected[68].removed = {"stale:40"};
        cases.push_back(std::move(c));
    }
    cases.push_back({"a probed key of another type",
                     {{"SET", obj("p1"), "plain"}},
                     {{"p0", Records{{"v0", 1}}}, {"p1", Records{{"v1", 2}}}},
                     false,
                     {},
                     "WRONGTYPE",
                     {"v1"}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        redis({"FLUSHALL"});
        for (const auto& p : c.probes) {
            for (const auto& [victim, id] : p.records) record(victim, id);
        }
        record("taken", 77);
        for (const auto& cmd : c.setup) redis(cmd);
        redis({"SCRIPT", "FLUSH"});
        if (!c.flush_scripts) redis({"SCRIPT", "LOAD", std::string(PROBE_REMOVE_BATCH_SCRIPT)});
        redis({"CONFIG", "RESETSTAT"});
        const auto stop_by = runtime::deadline_after(std::chrono::seconds(10));
        auto& rt = kestrum::testing::test_runtime();
        if (!c.error.empty()) {
            try {
                store->probe_and_remove_batch_here(rt, c.probes, stop_by);
                ADD_FAILURE() << "the exchange did not fail";
            } catch (const Error& e) {
                EXPECT_NE(e.message().find(c.error), std::string::npos) << e.message();
            }
        } else {
            auto ran = store->probe_and_remove_batch_here(rt, c.probes, stop_by);
            ASSERT_TRUE(ran && ran->value);
            const auto& out = *ran->value;
            ASSERT_EQ(out.size(), c.expected.size());
            for (std::size_t p = 0; p < out.size(); ++p) {
                SCOPED_TRACE(p);
                const auto& want = c.expected[p];
                if (want.found) {
                    ASSERT_TRUE(out[p].found);
                    EXPECT_EQ(*out[p].found, object(c.probes[p].key, *want.found));
                    EXPECT_TRUE(out[p].removed.empty());
                    continue;
                }
                EXPECT_FALSE(out[p].found);
                ASSERT_EQ(out[p].removed.size(), want.removed.size());
                for (std::size_t i = 0; i < want.removed.size(); ++i) {
                    const auto& got = out[p].removed[i];
                    const auto& w = want.removed[i];
                    if (w.empty()) {
                        ASSERT_TRUE(got.ok()) << i;
                        EXPECT_EQ(*got, applied) << i;
                        EXPECT_EQ(integer({"EXISTS", obj(c.probes[p].records[i].first)}), 0) << i;
                    } else if (w.starts_with("stale:")) {
                        ASSERT_TRUE(got.ok()) << i;
                        EXPECT_EQ(*got, CommitOutcome::stale(std::stoull(w.substr(6)))) << i;
                    } else {
                        ASSERT_FALSE(got.ok()) << i;
                        EXPECT_NE(got.error().message().find(w), std::string::npos) << got.error().message();
                    }
                }
            }
            // A batch of several probes sends a quarter of them (at most 8) in a call of its own
            // first, then the rest in calls of up to 64.
            const auto n = c.probes.size();
            const auto head = n < 2 ? 0 : std::clamp<std::size_t>(n / 4, 1, 8);
            const auto calls = (head > 0 ? 1 : 0) + (n - head + 63) / 64;
            const auto stats = text({"INFO", "commandstats"});
            EXPECT_NE(stats.find(fmt::format("cmdstat_evalsha:calls={},", c.flush_scripts ? 2 * calls : calls)),
                      std::string::npos)
                << stats;
        }
        for (const auto& key : c.kept) EXPECT_EQ(integer({"EXISTS", obj(key)}), 1) << key;
    }
}

// The batch probe hands each call's outcomes over on the caller's thread as its reply comes in:
// the first quarter of the probes (at most 8) in a call sent apart, then the rest, which Redis
// has received (and runs) by the time the first outcomes are handed over. So it goes with the
// script unknown to Redis (the outcomes held until it is loaded, then handed over in order).
// A call of the rest that fails (a probed key of another type) fails the exchange after the
// first outcomes were handed over, and their removals stay made.
TEST_F(ObjectUpdatesTest, BatchProbeHandsEachCallsOutcomesOverAsItsReplyComesIn) {
    using Records = std::vector<std::pair<std::string, std::uint64_t>>;
    const auto obj = [](const std::string& key) { return "kestrum:default:obj:" + key; };
    struct Case {
        const char* name;
        bool flush_scripts = false;
        std::size_t wrong_type_probe = 0;  // a probe whose key holds a string, when not 0
    };
    const Case cases[] = {{"every call answered", false, 0},
                          {"script unknown to Redis", true, 0},
                          {"a call of the rest fails", false, 20}};
    constexpr std::size_t kProbes = 32;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redis({"FLUSHALL"});
        std::vector<ProbeRemoval> probes;
        for (std::size_t p = 0; p < kProbes; ++p) {
            probes.push_back({"p" + std::to_string(p), Records{{"v" + std::to_string(p), 100 + p}}});
            run(store->commit_object(object("v" + std::to_string(p), 100 + p), 60000));
        }
        if (c.wrong_type_probe != 0) redis({"SET", obj(probes[c.wrong_type_probe].key), "plain"});
        if (c.flush_scripts) redis({"SCRIPT", "FLUSH"});
        std::vector<std::pair<std::size_t, std::size_t>> handed;  // (first probe, outcomes)
        bool rest_ran_meanwhile = false;
        const auto answered = [&](std::size_t first, std::vector<ProbedRemoval> outcomes) {
            EXPECT_FALSE(runtime::on_runtime_thread());
            for (const auto& o : outcomes) {
                EXPECT_FALSE(o.found);
                EXPECT_EQ(o.removed.size(), 1u);
            }
            if (handed.empty()) {
                // The rest is in Redis while the first outcomes are worked on: the last victim it
                // reaches goes without any further read of the caller's.
                const auto last = "v" + std::to_string(c.wrong_type_probe != 0 ? c.wrong_type_probe - 1 : kProbes - 1);
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (!(rest_ran_meanwhile = integer({"EXISTS", obj(last)}) == 0) &&
                       std::chrono::steady_clock::now() < until) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            handed.emplace_back(first, outcomes.size());
        };
        const auto stop_by = runtime::deadline_after(std::chrono::seconds(10));
        auto& rt = kestrum::testing::test_runtime();
        if (c.wrong_type_probe != 0) {
            try {
                store->probe_and_remove_batch_here(rt, probes, stop_by, answered);
                ADD_FAILURE() << "the exchange did not fail";
            } catch (const Error& e) {
                EXPECT_NE(e.message().find("WRONGTYPE"), std::string::npos) << e.message();
            }
        } else {
            auto ran = store->probe_and_remove_batch_here(rt, probes, stop_by, answered);
            ASSERT_TRUE(ran && ran->value);
            EXPECT_EQ(*ran->value, kProbes);
        }
        const std::vector<std::pair<std::size_t, std::size_t>> first_only{{0, 8}};
        const std::vector<std::pair<std::size_t, std::size_t>> both{{0, 8}, {8, kProbes - 8}};
        EXPECT_EQ(handed, c.wrong_type_probe != 0 ? first_only : both);
        EXPECT_TRUE(rest_ran_meanwhile);
        for (std::size_t p = 0; p < 8; ++p) EXPECT_EQ(integer({"EXISTS", obj(probes[p].records[0].first)}), 0) << p;
    }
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
