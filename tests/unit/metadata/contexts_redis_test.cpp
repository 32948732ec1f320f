// The metadata store's connection per runtime context: each context reads its own replies, a
// Sentinel failover moves every context to the new master, and a broken connection of one
// context is replaced without touching the others. Against real redis-server and
// redis-sentinel processes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/redis_fixture.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/observability/metrics.hpp"
#include "ops_test_support.hpp"

namespace kestrum::metadata {
namespace {

using kestrum::testing::RedisSentinelGroup;
using kestrum::testing::RedisServer;
using kestrum::testing::SentinelGroupOptions;
using testing::open_store;
using namespace std::chrono_literals;

constexpr std::size_t kContexts = 3;

// What a run of lookups on one context saw.
struct ContextView {
    bool same_thread = true;  // every step resumed on the thread the caller started on
    bool answered = true;     // every lookup gave the record written before
    RedisConnection conn;     // the store's connection for this context afterwards
};

runtime::Task<ContextView> lookups_here(std::shared_ptr<RedisMetadataStore> store, int rounds) {
    ContextView view;
    const auto thread = std::this_thread::get_id();
    for (int i = 0; i < rounds; ++i) {
        auto one = co_await store->get_object("k");
        view.same_thread = view.same_thread && std::this_thread::get_id() == thread;
        std::vector<std::string> keys{"k", "absent", "k"};
        auto many = co_await store->get_objects(std::move(keys));
        view.same_thread = view.same_thread && std::this_thread::get_id() == thread;
        view.answered = view.answered && one && many.size() == 3 && many[0] && !many[1] && many[2];
    }
    view.conn = store->conn();
    co_return view;
}

runtime::Task<RedisValue> command_here(std::shared_ptr<RedisMetadataStore> store, RedisCommand cmd) {
    auto r = co_await store->run_command("put_segment", std::move(cmd));
    co_return r;
}

template <class T>
T run_on(runtime::Runtime& rt, std::size_t context, runtime::Task<T> task) {
    auto ex = rt.context(context).get_executor();
    return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

// "ip:port" of the client side of a connection, as CLIENT KILL ADDR names it.
std::string local_address(const RedisConnection& c) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(c.native_handle(), reinterpret_cast<sockaddr*>(&addr), &len);
    return "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

std::string port_of(const RedisConnection& c) { return display_address(c.address()); }

class StoreOnContexts : public ::testing::Test {
protected:
    void open(const std::string& url) {
        store = rt.block_on(open_store(url, "test"));
        rt.block_on(store->commit_object(testing::object("k", 7), 60000));
    }
    // A caller's context outside any runtime. The store's reader may still be signalling it
    // after its run() has returned, so it is declared first and destroyed after the store.
    boost::asio::io_context plain;
    runtime::Runtime rt{runtime::RuntimeOptions{kContexts, "redis-ctx", {}}};
    std::shared_ptr<RedisMetadataStore> store;
};

// Every context gets a connection of its own, living on it, and its lookups are answered on
// its own thread: no reply is handed from the thread that read it to another one.
TEST_F(StoreOnContexts, EachContextReadsItsOwnRepliesOnItsOwnConnection) {
    RedisServer server;
    open(server.url());
    const auto handed_before = runtime::off_context_connection_steps();
    std::set<int> descriptors;
    for (std::size_t k = 0; k < kContexts; ++k) {
        auto view = run_on(rt, k, lookups_here(store, 20));
        EXPECT_TRUE(view.same_thread) << "context " << k;
        EXPECT_TRUE(view.answered) << "context " << k;
        ASSERT_TRUE(view.conn.valid()) << "context " << k;
        auto* home = runtime::runtime_context_of(view.conn.executor());
        ASSERT_NE(home, nullptr);
        EXPECT_EQ(&home->owner(), &rt);
        EXPECT_EQ(home->index(), k);
        descriptors.insert(view.conn.native_handle());
    }
    EXPECT_EQ(descriptors.size(), kContexts);
    EXPECT_EQ(runtime::off_context_connection_steps(), handed_before);
    // All contexts at once, many runs each: still nothing handed over.
    std::vector<std::future<ContextView>> all;
    for (std::size_t k = 0; k < kContexts; ++k)
        for (int j = 0; j < 4; ++j)
            all.push_back(boost::asio::co_spawn(rt.context(k).get_executor(), lookups_here(store, 10),
                                                boost::asio::use_future));
    for (auto& f : all) EXPECT_TRUE(f.get().answered);
    EXPECT_EQ(runtime::off_context_connection_steps(), handed_before);
    EXPECT_EQ(store->refresh_generation(), 0u);

    // Callers outside the store's runtime share one more connection: another runtime's
    // blocking caller and a plain io_context both keep working.
    EXPECT_TRUE(kestrum::testing::run(lookups_here(store, 2)).answered);
    auto outside = boost::asio::co_spawn(plain, lookups_here(store, 2), boost::asio::use_future);
    plain.run();
    auto view = outside.get();
    EXPECT_TRUE(view.answered);
    EXPECT_EQ(descriptors.count(view.conn.native_handle()), 0u);
}

// A connection of one context killed by the server: that context's next run refreshes it (one
// generation), the other contexts keep their connections as they were.
TEST_F(StoreOnContexts, ABrokenConnectionIsReplacedForItsContextAlone) {
    RedisServer server;
    open(server.url());
    std::vector<RedisConnection> before;
    for (std::size_t k = 0; k < kContexts; ++k) before.push_back(run_on(rt, k, lookups_here(store, 1)).conn);
    server.command({"CLIENT", "KILL", "ADDR", local_address(before[1])});
    EXPECT_EQ(run_on(rt, 1, command_here(store, RedisCommand{"SET", "a", "1"})).as_string(), "OK");
    EXPECT_EQ(store->refresh_generation(), 1u);
    auto replaced = run_on(rt, 1, testing::conn_of(store));
    EXPECT_TRUE(before[1].is_broken());
    EXPECT_FALSE(replaced.is_broken());
    EXPECT_NE(replaced.native_handle(), before[1].native_handle());
    for (std::size_t k : {std::size_t{0}, std::size_t{2}}) {
        auto now = run_on(rt, k, testing::conn_of(store));
        EXPECT_EQ(now.native_handle(), before[k].native_handle()) << "context " << k;
        EXPECT_FALSE(now.is_broken()) << "context " << k;
        EXPECT_TRUE(run_on(rt, k, lookups_here(store, 1)).answered);
    }
    EXPECT_EQ(store->refresh_generation(), 1u);
}

// After a Sentinel failover met by one context, every context's next run goes to the new
// master: none keeps reading from the old one, now a replica.
TEST_F(StoreOnContexts, AFailoverMovesEveryContextToTheNewMaster) {
    SentinelGroupOptions o;
    o.replicas = 1;
    RedisSentinelGroup group(o);
    open(group.sentinel_url());
    const auto old_master = "127.0.0.1:" + std::to_string(group.server(0).port());
    for (std::size_t k = 0; k < kContexts; ++k) {
        auto view = run_on(rt, k, lookups_here(store, 1));
        EXPECT_EQ(port_of(view.conn), old_master);
    }
    int new_master = group.failover();
    ASSERT_NE(new_master, group.server(0).port());
    const auto new_address = "127.0.0.1:" + std::to_string(new_master);
    // A write from one context meets READONLY (or a dropped connection) and refreshes; it
    // writes the record again (insert-if-absent), as the replication may not have carried it
    // over.
    rt.block_on(store->commit_object(testing::object("k", 7), 60000));
    EXPECT_EQ(store->refresh_generation(), 1u);
    for (std::size_t k = 0; k < kContexts; ++k) {
        auto view = run_on(rt, k, lookups_here(store, 1));
        EXPECT_TRUE(view.answered) << "context " << k;
        EXPECT_EQ(port_of(view.conn), new_address) << "context " << k;
        auto key = "after-" + std::to_string(k);
        EXPECT_EQ(run_on(rt, k, command_here(store, RedisCommand{"SET", key, "1"})).as_string(), "OK");
        EXPECT_EQ(group.server_on_port(new_master)->command({"GET", key}).text(), "1");
    }
    // The other contexts were moved by that one refresh, not by refreshes of their own.
    EXPECT_EQ(store->refresh_generation(), 1u);
}

// ---- commits made from a thread outside the runtime (commit_object_here) ----

// What a commit made on the calling thread came to: "not here" (nothing sent), "stopped" (the
// caller's deadline passed first), the outcome, or the error's text.
std::string commit_here(RedisMetadataStore& store, runtime::Runtime& rt, model::ObjectMetadata m,
                        runtime::Deadline stop_by = runtime::deadline_after(30s)) {
    try {
        auto ran = store.commit_object_here(rt, std::move(m), 60000, stop_by);
        if (!ran) return "not here";
        return ran->value ? ran->value->debug() : "stopped";
    } catch (const Error& e) {
        return e.message() + (e.is_outcome_unknown() ? " (unknown)" : "");
    }
}

bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::uint64_t commit_samples(observability::ProcessMetrics& m) {
    return m.redis_op_latency_us.with_label_values({"commit_object"}).count();
}

// A thread outside the runtime commits over its home context's connection, writing the request
// itself, with commit_object's outcomes (applied, another object's record, a resend of our
// own), each counted under its op. Nothing is sent while the breaker is open, nor while the
// home context has no connection yet (the runtime's run opens it).
TEST_F(StoreOnContexts, ACallersThreadCommitsOverItsHomeContextsConnection) {
    RedisServer server;
    open(server.url());
    auto metrics = observability::ProcessMetrics::create("test");
    store->attach_metrics(metrics);
    const auto home = store->conn_of(rt.home_context());
    ASSERT_TRUE(home.valid());
    std::mutex mu;
    std::set<std::thread::id> writers;
    set_direct_write_pause_for_testing([&] {
        std::lock_guard lock(mu);
        writers.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(commit_here(*store, rt, testing::object("here", 11)), "Applied");
    EXPECT_EQ(commit_here(*store, rt, testing::object("here", 12)), "Stale(11)");
    EXPECT_EQ(commit_here(*store, rt, testing::object("here", 11)), "Stale(11)");
    set_direct_write_pause_for_testing(nullptr);
    EXPECT_EQ(writers, std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(commit_samples(*metrics), 3u);
    EXPECT_EQ(rt.block_on(store->get_object("here"))->object_id, 11u);
    EXPECT_EQ(store->conn_of(rt.home_context()).native_handle(), home.native_handle());

    for (std::uint32_t i = 0; i < CircuitBreaker::kFailureThreshold; ++i) store->breaker().note_failure();
    ASSERT_TRUE(store->breaker().is_open());
    EXPECT_EQ(commit_here(*store, rt, testing::object("while-open", 13)), "not here");
    store->breaker().note_success();
    EXPECT_EQ(server.command({"EXISTS", store->obj_key("while-open")}).integer, 0);

    // Homes are handed out in turn across the process, so a new thread may be given this
    // thread's home context (after earlier tests made threads); of two threads made one after
    // the other, one is given another.
    const runtime::RuntimeContext* const ours = &rt.home_context();
    bool committed_elsewhere = false;
    for (int tries = 0; tries < 2 && !committed_elsewhere; ++tries) {
        std::thread elsewhere([&] {
            if (&rt.home_context() == ours) return;
            committed_elsewhere = true;
            EXPECT_FALSE(store->conn_of(rt.home_context()).valid()) << "this thread's home context has a connection";
            EXPECT_EQ(commit_here(*store, rt, testing::object("no-connection", 14)), "not here");
            EXPECT_EQ(server.command({"EXISTS", store->obj_key("no-connection")}).integer, 0);
            EXPECT_FALSE(rt.block_on(store->get_object("no-connection")));
            EXPECT_EQ(commit_here(*store, rt, testing::object("no-connection", 14)), "Applied");
        });
        elsewhere.join();
    }
    EXPECT_TRUE(committed_elsewhere);
    EXPECT_EQ(commit_samples(*metrics), 4u);
}

// A batch of probes with their removals from a thread outside the runtime: the probes run in
// order, over more than one script call (70 probes: 64, then 6), and each has the outcome the
// single probe script gives it: a record found leaves its victim in place; otherwise each victim
// is removed when it names the expected object (stale when another, applied when missing); a
// key whose record an earlier probe of the batch removed is absent by its turn.
TEST_F(StoreOnContexts, ABatchOfProbesAndRemovalsRunsInOrderFromTheCallersThread) {
    RedisServer server;
    open(server.url());
    auto metrics = observability::ProcessMetrics::create("test");
    store->attach_metrics(metrics);
    std::vector<ProbeRemoval> probes;
    for (std::uint64_t i = 0; i < 70; ++i) {
        const auto victim = "v" + std::to_string(i);
        if (i != 66) rt.block_on(store->commit_object(testing::object(victim, i == 65 ? 999 : i + 1), 60000));
        probes.push_back({"p" + std::to_string(i), {{victim, i + 1}}});
    }
    probes[5].key = "held";
    rt.block_on(store->commit_object(testing::object("held", 5000), 60000));
    probes[67].key = "v3";
    auto ran = store->probe_and_remove_batch_here(rt, probes, runtime::deadline_after(30s));
    ASSERT_TRUE(ran && ran->value);
    const auto& out = *ran->value;
    ASSERT_EQ(out.size(), probes.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(i);
        const auto victim = "v" + std::to_string(i);
        const bool stays = i == 5 || i == 65;
        EXPECT_EQ(rt.block_on(store->get_object(victim)).has_value(), stays);
        if (i == 5) {
            ASSERT_TRUE(out[i].found);
            EXPECT_EQ(out[i].found->object_id, 5000u);
            EXPECT_TRUE(out[i].removed.empty());
            continue;
        }
        EXPECT_FALSE(out[i].found);
        ASSERT_EQ(out[i].removed.size(), 1u);
        ASSERT_TRUE(out[i].removed[0].ok());
        EXPECT_EQ(*out[i].removed[0], i == 65 ? CommitOutcome::stale(999) : CommitOutcome::applied());
    }
    EXPECT_EQ(metrics->redis_op_latency_us.with_label_values({"probe_remove_objects"}).count(), 1u);
}

// The caller's own deadline passing first gives the commit up as a run its caller stopped
// waiting for (nothing recorded, the breaker not told); the attempt's time limit passing first
// fails it as run does (outcome unknown, one failure). A killed connection fails over as in
// run, on the runtime: refreshed once and committed; a flushed script is loaded again.
TEST_F(StoreOnContexts, ACallersThreadCommitKeepsTheRunsDeadlinesAndFailover) {
    RedisServer server;
    open(server.url());
    auto metrics = observability::ProcessMetrics::create("test");
    store->attach_metrics(metrics);

    ASSERT_EQ(server.command({"CLIENT", "PAUSE", "1500", "WRITE"}).text(), "OK");
    EXPECT_EQ(commit_here(*store, rt, testing::object("paused", 21), runtime::deadline_after(200ms)), "stopped");
    EXPECT_EQ(commit_samples(*metrics), 0u);
    EXPECT_EQ(store->breaker().consecutive_failures(), 0u);
    server.command({"CLIENT", "UNPAUSE"});

    ASSERT_EQ(server.command({"CLIENT", "PAUSE", "30000", "WRITE"}).text(), "OK");
    EXPECT_EQ(commit_here(*store, rt, testing::object("limited", 22)),
              fmt::format("redis operation timed out after {} ms (unknown)", store->op_timeout().count()));
    EXPECT_EQ(store->breaker().consecutive_failures(), 1u);
    EXPECT_EQ(commit_samples(*metrics), 1u);
    server.command({"CLIENT", "UNPAUSE"});
    // The late replies were dropped: the same connection answers the next commit.
    EXPECT_EQ(commit_here(*store, rt, testing::object("after-pause", 23)), "Applied");
    EXPECT_EQ(store->breaker().consecutive_failures(), 0u);
    EXPECT_EQ(store->refresh_generation(), 0u);

    const auto home = store->conn_of(rt.home_context());
    server.command({"CLIENT", "KILL", "ADDR", local_address(home)});
    ASSERT_TRUE(eventually([&] { return home.is_broken(); }));
    EXPECT_EQ(commit_here(*store, rt, testing::object("failed-over", 24)), "Applied");
    EXPECT_EQ(store->refresh_generation(), 1u);
    const auto replaced = store->conn_of(rt.home_context());
    EXPECT_FALSE(replaced.is_broken());
    EXPECT_NE(replaced.native_handle(), home.native_handle());

    server.command({"SCRIPT", "FLUSH"});
    EXPECT_EQ(commit_here(*store, rt, testing::object("reloaded", 25)), "Applied");
    for (const auto* key : {"after-pause", "failed-over", "reloaded"}) {
        EXPECT_TRUE(rt.block_on(store->get_object(key))) << key;
    }
}

}  // namespace
}  // namespace kestrum::metadata
