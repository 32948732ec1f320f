// RedisMetadataStore construction and its operation wrapper against real Redis processes.
#include <gtest/gtest.h>

#include <atomic>

#include "fixtures/redis_fixture.hpp"
#include "ops_test_support.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/observability/metrics.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/timeout.hpp"

#include <boost/asio/co_spawn.hpp>

namespace kestrum::metadata {
namespace {

using kestrum::testing::RedisServer;
using kestrum::testing::RedisServerOptions;
using kestrum::testing::run;
using namespace std::chrono_literals;

using testing::failure_of;
using testing::kConnError;
using testing::kRefreshFailed;
using testing::kRefreshOk;
using testing::open_store;
using testing::sleeping_attempt;
using testing::store_for;

std::uint64_t samples(observability::ProcessMetrics& m, std::string_view op) {
    return m.redis_op_latency_us.with_label_values({op}).count();
}

std::size_t index_of(const std::vector<log::Event>& events, std::string_view message) {
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].message == message) return i;
    return events.size();
}

TEST(MetadataStore, ConnectsDirectlyAndRunsCommandsPipelinesTransactionsAndScripts) {
    RedisServer server;
    auto store = store_for(server.url());
    EXPECT_EQ(store->key_namespace(), "test");
    EXPECT_EQ(store->backend_name(), "direct");
    EXPECT_EQ(store->refresh_generation(), 0u);
    EXPECT_EQ(run(store->run_command("put_segment", RedisCommand{"SET", "a", "1"})).as_string(), "OK");
    std::vector<RedisCommand> p;
    p.push_back(RedisCommand{"GET", "a"});
    p.push_back(RedisCommand{"GET", "missing"});
    EXPECT_EQ(run(store->run_pipeline("get_objects", p))[0].as_string(), "1");
    std::vector<RedisCommand> t;
    t.push_back(RedisCommand{"INCR", "a"});
    t.push_back(RedisCommand{"INCR", "a"});
    EXPECT_EQ(run(store->run_transaction("heartbeat_client", t))[1].as_integer(), 3);
    RedisScript script("return redis.call('GET', KEYS[1]) .. ARGV[1]");
    EXPECT_EQ(run(store->run_script("commit_object", script, {"a"}, {"!"})).as_string(), "3!");
}

TEST(MetadataStore, ConstructionErrorsAreImmediateAndShowNoPassword) {
    RedisServerOptions o;
    o.password = "right-pw";
    RedisServer server(o);
    auto port = std::to_string(server.port());
    auto e = failure_of(open_store("redis://:wrong-pw@127.0.0.1:" + port, "test", {}));
    ASSERT_NE(e.cause_as<RedisError>(), nullptr);
    EXPECT_EQ(e.cause_as<RedisError>()->kind(), RedisErrorKind::AuthenticationFailed);
    EXPECT_EQ(e.report().find("wrong-pw"), std::string::npos) << e.report();
    e = failure_of(open_store("rediss://:right-pw@127.0.0.1:" + port, "test", {}));
    EXPECT_NE(e.message().find("TLS is not supported"), std::string::npos);
    EXPECT_EQ(e.report().find("right-pw"), std::string::npos) << e.report();
    e = failure_of(open_store("REDIS+SENTINEL://127.0.0.1:" + port + "/m", "test", {}));
    EXPECT_NE(e.message().find("unsupported scheme"), std::string::npos) << e.message();
    // The right password works.
    auto store = store_for("redis://:right-pw@127.0.0.1:" + port);
    EXPECT_EQ(run(store->run_command("get_client", RedisCommand{"PING"})).as_string(), "PONG");
}

TEST(MetadataStore, KilledConnectionRefreshesOnce) {
    RedisServer server;
    auto store = store_for(server.url());
    run(store->run_command("put_segment", RedisCommand{"SET", "a", "1"}));
    log::Capture cap;
    auto killed = server.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    ASSERT_GE(killed.integer, 1);
    EXPECT_EQ(run(store->run_command("get_client", RedisCommand{"GET", "a"})).as_string(), "1");
    EXPECT_EQ(store->refresh_generation(), 1u);
    auto events = cap.events();
    auto warn = index_of(events, kConnError);
    auto info = index_of(events, kRefreshOk);
    ASSERT_LT(warn, events.size());
    ASSERT_LT(info, events.size());
    EXPECT_LT(warn, info);
    EXPECT_EQ(events[warn].level, log::Level::warn);
    EXPECT_EQ(events[warn].target, "kestrum::metadata");
    EXPECT_EQ(*events[warn].field("op"), "get_client");
    EXPECT_EQ(*events[warn].field("backend"), "direct");
    EXPECT_NE(events[warn].field("err"), nullptr);
    EXPECT_EQ(events[info].level, log::Level::info);
    EXPECT_EQ(*events[info].field("generation"), "1");
    EXPECT_EQ(cap.count(kConnError), 1u);
    EXPECT_EQ(store->breaker().consecutive_failures(), 0u);
}

TEST(MetadataStore, PausedServerTimesOutWithoutRefresh) {
    RedisServer server;
    auto store = store_for(server.url());
    log::Capture cap;
    ASSERT_EQ(server.command({"CLIENT", "PAUSE", "30000", "WRITE"}).text(), "OK");
    auto e = failure_of(store->run_command("put_segment", RedisCommand{"SET", "p", "1"}));
    EXPECT_EQ(e.message(), fmt::format("redis operation timed out after {} ms", store->op_timeout().count()));
    EXPECT_EQ(e.cause_as<RedisError>(), nullptr);
    EXPECT_EQ(store->refresh_generation(), 0u);
    EXPECT_EQ(cap.events().size(), 0u);
    EXPECT_EQ(store->breaker().consecutive_failures(), 1u);
    server.command({"CLIENT", "UNPAUSE"});
    // The next run is served (on a new connection when the abandoned SET was still unanswered
    // at the time limit); no refresh, and the abandoned reply is never taken for another's.
    EXPECT_EQ(run(store->run_command("get_client", RedisCommand{"ECHO", "next"})).as_string(), "next");
    EXPECT_EQ(store->breaker().consecutive_failures(), 0u);
}

// A Redis kept busy by another client's scripts reads a connection a piece per script, so a
// large pipeline runs out of time although Redis answers every command. What the pipeline left
// in Redis must not hold up the runs after it: they go out on a new connection and are answered
// within their limit while Redis stays as slow. Before, they queued behind the abandoned
// pipeline on the same connection and ran out of time one after another (and three such
// failures open the breaker).
TEST(MetadataStore, ARunAfterOneThatRanOutOfTimeDoesNotWaitBehindIt) {
    RedisServer server;
    auto store = store_for(server.url());
    std::vector<RedisCommand> big;
    for (int i = 0; i < 4000; ++i) big.push_back(RedisCommand{"SET", fmt::format("big{}", i), std::string(1000, 'x')});
    kestrum::testing::SlowRedis slow(server, 250ms);
    auto e = failure_of(store->run_pipeline("commit_objects", big));
    EXPECT_EQ(e.message(), fmt::format("redis operation timed out after {} ms", store->op_timeout().count()));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(run(store->run_command("get_client", RedisCommand{"ECHO", "next"})).as_string(), "next");
    }
    EXPECT_EQ(store->breaker().consecutive_failures(), 0u);
    EXPECT_EQ(store->refresh_generation(), 0u);
}

TEST(MetadataStore, ReadonlyReplyTriggersOneRefresh) {
    RedisServer master;
    RedisServer server;
    auto store = store_for(server.url());
    log::Capture cap;
    server.command({"REPLICAOF", "127.0.0.1", std::to_string(master.port())});
    auto e = failure_of(store->run_command("put_segment", RedisCommand{"SET", "r", "1"}));
    ASSERT_NE(e.cause_as<RedisError>(), nullptr) << e.message();
    EXPECT_EQ(e.cause_as<RedisError>()->kind(), RedisErrorKind::ReadOnly);
    EXPECT_EQ(store->refresh_generation(), 1u);  // one refresh, no second one
    EXPECT_EQ(cap.count(kConnError), 1u);
    EXPECT_EQ(cap.count(kRefreshOk), 1u);
    server.command({"REPLICAOF", "NO", "ONE"});
    EXPECT_EQ(run(store->run_command("put_segment", RedisCommand{"SET", "r", "1"})).as_string(), "OK");
}

TEST(MetadataStore, StoppedServerFailsTheRefresh) {
    RedisServer server;
    auto store = store_for(server.url());
    log::Capture cap;
    server.stop();
    auto e = failure_of(store->run_command("get_client", RedisCommand{"GET", "a"}));
    EXPECT_EQ(e.message(), "redis connection refresh failed");
    ASSERT_EQ(e.chain().size(), 2u);
    EXPECT_NE(e.chain()[1].find("refused"), std::string::npos) << e.chain()[1];
    ASSERT_NE(e.cause_as<RedisError>(), nullptr);
    EXPECT_EQ(store->refresh_generation(), 0u);
    auto failed = cap.with_message(kRefreshFailed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::warn);
    EXPECT_EQ(*failed[0].field("refresh_err"), e.chain()[1]);
    EXPECT_EQ(cap.count(kRefreshOk), 0u);
    // The server comes back: the next run refreshes and succeeds.
    server.start();
    EXPECT_EQ(run(store->run_command("get_client", RedisCommand{"PING"})).as_string(), "PONG");
    EXPECT_EQ(store->refresh_generation(), 1u);
}

runtime::Task<RedisValue> counted_ping(RedisConnection c, std::shared_ptr<std::atomic<int>> calls) {
    ++*calls;
    RedisCommand ping{"PING"};
    auto r = co_await c.command(std::move(ping));
    co_return r;
}

TEST(MetadataStore, BreakerOpensAfterThreeFailuresAndLapses) {
    RedisServer server;
    auto now = std::make_shared<std::atomic<std::uint64_t>>(5'000'000);
    StoreOptions options;
    options.clock = [now] { return now->load(); };
    auto store = store_for(server.url(), options);
    auto metrics = observability::ProcessMetrics::create("test");
    store->attach_metrics(metrics);
    server.command({"SET", "str", "x"});
    for (int i = 0; i < 3; ++i) {
        auto e = failure_of(store->run_command("get_objects", RedisCommand{"HGET", "str", "f"}));
        EXPECT_EQ(e.cause_as<RedisError>()->code(), "WRONGTYPE");  // not a failover error: no refresh
    }
    EXPECT_EQ(store->refresh_generation(), 0u);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto attempt = [calls](RedisConnection c) { return counted_ping(std::move(c), calls); };
    auto e = failure_of(store->run("get_client", attempt));
    EXPECT_EQ(e.message(), "redis circuit breaker is open after repeated failures");
    EXPECT_EQ(calls->load(), 0);
    EXPECT_EQ(samples(*metrics, "get_client"), 1u);  // a refused run is still timed
    *now += 999;
    EXPECT_THROW(run(store->run("get_client", attempt)), Error);
    *now += 1;
    EXPECT_EQ(run(store->run("get_client", attempt)).as_string(), "PONG");
    EXPECT_EQ(calls->load(), 1);
    EXPECT_FALSE(store->breaker().is_open());
    EXPECT_EQ(store->breaker().consecutive_failures(), 0u);
    EXPECT_EQ(samples(*metrics, "get_objects"), 3u);
}

TEST(MetadataStore, MetricsSlotKeepsTheFirstAttachment) {
    RedisServer server;
    auto store = store_for(server.url());
    run(store->run_command("get_objects", RedisCommand{"PING"}));  // nothing attached: nothing recorded
    auto first = observability::ProcessMetrics::create("test");
    auto second = observability::ProcessMetrics::create("test");
    store->attach_metrics(first);
    store->attach_metrics(second);
    run(store->run_command("list_cache_node_clients_mget", RedisCommand{"PING"}));
    run(store->run_command("some_new_op", RedisCommand{"PING"}));
    EXPECT_EQ(samples(*first, "list_cache_node_clients_mget"), 1u);
    EXPECT_EQ(samples(*first, "some_new_op"), 1u);
    EXPECT_EQ(samples(*first, "get_objects"), 0u);
    EXPECT_EQ(samples(*second, "list_cache_node_clients_mget"), 0u);
}

// Fails its first call with an I/O error once both runs have made their first call, so that
// the two runs fail over at the same time; later calls PING.
runtime::Task<RedisValue> fail_together(RedisConnection c, std::shared_ptr<std::atomic<int>> calls,
                                        std::shared_ptr<runtime::AsyncSemaphore> both) {
    if (++*calls <= 2) {
        both->add_permits(1);
        auto all = co_await both->acquire(2);
        all.forget();
        both->add_permits(2);
        throw RedisError::io("simulated reset", std::make_error_code(std::errc::connection_reset));
    }
    RedisCommand ping{"PING"};
    auto r = co_await c.command(std::move(ping));
    co_return r;
}

runtime::Task<int> two_failovers(std::shared_ptr<RedisMetadataStore> store) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto both = std::make_shared<runtime::AsyncSemaphore>(0);
    auto ok = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<runtime::AsyncSemaphore>(0);
    for (int i = 0; i < 2; ++i) {
        auto attempt = [calls, both](RedisConnection c) { return fail_together(std::move(c), calls, both); };
        auto work = store->run("get_objects", std::move(attempt));
        auto finish = [ok, done](std::exception_ptr ep, RedisValue v) {
            if (!ep && v.as_string() == "PONG") ++*ok;
            done->add_permits(1);
        };
        boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(work), std::move(finish));
    }
    auto finished = co_await done->acquire(2);
    co_return ok->load();
}

TEST(MetadataStore, SimultaneousFailoversEachRefresh) {
    RedisServer server;
    auto store = store_for(server.url());
    EXPECT_EQ(run(two_failovers(store)), 2);
    EXPECT_EQ(store->refresh_generation(), 2u);
}

runtime::Task<bool> abandon_run(std::shared_ptr<RedisMetadataStore> store) {
    auto attempt = [](RedisConnection c) { return sleeping_attempt(std::move(c), 60s); };
    auto work = store->run("get_objects", attempt);
    auto r = co_await runtime::run_for(200ms, std::move(work));
    co_return r.has_value();
}

TEST(MetadataStore, AnAbandonedRunRecordsNothing) {
    RedisServer server;
    auto store = store_for(server.url());
    auto metrics = observability::ProcessMetrics::create("test");
    store->attach_metrics(metrics);
    EXPECT_FALSE(run(abandon_run(store)));
    EXPECT_EQ(samples(*metrics, "get_objects"), 0u);
    EXPECT_EQ(store->breaker().consecutive_failures(), 0u);
}

// Operations started from a store and awaited after the last handle on it has gone.
runtime::Task<std::string> await_after_the_store_is_gone(std::shared_ptr<RedisMetadataStore> store) {
    auto write = store->run_command("put_segment", RedisCommand{"SET", "gone", "1"});
    auto read = store->get_object("never-written");
    auto count = store->run_script("get_objects", RedisScript("return redis.call('GET', KEYS[1])"), {"gone"}, {});
    store.reset();
    co_await std::move(write);
    auto missing = co_await std::move(read);
    auto value = co_await std::move(count);
    co_return (missing ? "found" : "none") + std::string("/") + value.as_string();
}

TEST(MetadataStore, OperationsOutliveTheStoreHandleTheyWereStartedFrom) {
    RedisServer server;
    EXPECT_EQ(run(await_after_the_store_is_gone(store_for(server.url()))), "none/1");
}

}  // namespace
}  // namespace kestrum::metadata
