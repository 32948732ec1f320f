// The metadata store's connection per runtime context: each context reads its own replies, a
// Sentinel failover moves every context to the new master, and a broken connection of one
// context is replaced without touching the others. Against real redis-server and
// redis-sentinel processes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/redis_fixture.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/metadata/store.hpp"
#include "ops_test_support.hpp"

namespace kestrum::metadata {
namespace {

using kestrum::testing::RedisSentinelGroup;
using kestrum::testing::RedisServer;
using kestrum::testing::SentinelGroupOptions;
using testing::open_store;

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

}  // namespace
}  // namespace kestrum::metadata
