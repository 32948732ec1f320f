// Which failures of a Redis operation leave its outcome unknown (the command was sent and its
// answer never came) and which surely applied nothing, against real redis-server processes.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/redis_fixture.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/metadata/store.hpp"
#include "ops_test_support.hpp"

namespace kestrum::metadata {
namespace {

using kestrum::testing::RedisServer;
using kestrum::testing::run;
using namespace std::chrono_literals;
using testing::failure_of;
using testing::store_for;

// Polls a condition of the servers' state (bounded: a condition that never holds fails the test).
void wait_until(const std::function<bool()>& holds) {
    auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!holds()) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "condition never held";
        std::this_thread::sleep_for(5ms);
    }
}

// Whether the server holds one client blocked in BLPOP: the command has been sent and read.
bool one_client_blocked(const RedisServer& server) {
    return server.command({"INFO", "clients"}).text().find("blocked_clients:1\r") != std::string::npos;
}

// Blocks in BLPOP on its first call; later calls read a hash field of a text key (WRONGTYPE).
runtime::Task<RedisValue> blocked_then_wrong_type(RedisConnection c, std::shared_ptr<std::atomic<int>> calls) {
    RedisCommand cmd = ++*calls == 1 ? RedisCommand{"BLPOP", "never-filled", "0"} : RedisCommand{"HGET", "text", "f"};
    auto r = co_await c.command(std::move(cmd));
    co_return r;
}

// Starts a run whose first attempt blocks in BLPOP, waits until the server holds it, then lets
// `interrupt` break the connection; returns the run's error.
Error interrupted_run(RedisServer& server, const std::shared_ptr<RedisMetadataStore>& store,
                      const std::function<void()>& interrupt) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto attempt = [calls](RedisConnection c) { return blocked_then_wrong_type(std::move(c), calls); };
    auto work = store->run("put_segment", std::move(attempt));
    auto done = boost::asio::co_spawn(kestrum::testing::test_runtime().new_strand(), std::move(work),
                                      boost::asio::use_future);
    wait_until([&] { return one_client_blocked(server); });
    interrupt();
    try {
        done.get();
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "the run did not fail";
    return Error("no error");
}

TEST(OutcomeUnknown, OnlyFailuresAfterSendingLeaveTheOutcomeUnknown) {
    struct Case {
        const char* name;
        std::function<Error()> failure;
        bool outcome_unknown;
        const char* message;  // the start of the outermost message, when it is certain
    };
    const Case cases[] = {
        {"refused connect",
         [] { return failure_of(testing::open_store("redis://127.0.0.1:" + std::to_string(kestrum::testing::free_tcp_port()), "test")); },
         false, "redis connection to 127.0.0.1:"},
        {"error reply",
         [] {
             RedisServer server;
             auto store = store_for(server.url());
             server.command({"SET", "text", "x"});
             return failure_of(store->run_command("get_objects", RedisCommand{"HGET", "text", "f"}));
         },
         false, "WRONGTYPE"},
        {"connection closed before sending, refresh refused",
         [] {
             RedisServer server;
             auto store = store_for(server.url());
             server.stop();
             wait_until([&] { return run(testing::conn_of(store)).is_broken(); });
             return failure_of(store->run_command("put_segment", RedisCommand{"SET", "k", "v"}));
         },
         false, "redis connection refresh failed"},
        {"server stopped after the command was sent: timed out",
         [] {
             RedisServer server;
             auto store = store_for(server.url());
             ::kill(server.pid(), SIGSTOP);
             auto e = failure_of(store->run_command("put_segment", RedisCommand{"SET", "k", "v"}));
             ::kill(server.pid(), SIGCONT);
             return e;
         },
         true, "redis operation timed out after"},
        {"server gone after the command was sent, refresh refused",
         [] {
             RedisServer server;
             auto store = store_for(server.url());
             return interrupted_run(server, store, [&] { server.kill(); });
         },
         // The refresh is usually refused; the point is the mark, whatever ends the run.
         true, nullptr},
        {"connection killed after the command was sent, repeat answered with an error",
         [] {
             RedisServer server;
             auto store = store_for(server.url());
             server.command({"SET", "text", "x"});
             return interrupted_run(server, store,
                                    [&] { server.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}); });
         },
         true, "WRONGTYPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = c.failure();
        if (c.message) {
            EXPECT_EQ(e.message().rfind(c.message, 0), 0u) << e.report();
        }
        EXPECT_EQ(e.is_outcome_unknown(), c.outcome_unknown) << e.report();
        // Context layers and to_error keep the mark.
        auto wrapped = e.context("outer").context("outermost");
        EXPECT_EQ(wrapped.is_outcome_unknown(), c.outcome_unknown);
        EXPECT_EQ(kestrum::to_error(std::make_exception_ptr(wrapped)).is_outcome_unknown(), c.outcome_unknown);
    }
}

// A request waiting in BLPOP when the server dies, and one sent on the broken connection.
runtime::Task<std::pair<bool, bool>> pending_and_later(RedisConnection c, RedisServer* server) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto blocked = c.command(RedisCommand{"BLPOP", "never-filled", "0"});
    auto pending = boost::asio::co_spawn(ex, std::move(blocked), boost::asio::use_future);
    auto wait_and_kill = [server] {
        wait_until([server] { return one_client_blocked(*server); });
        server->kill();
    };
    co_await runtime::spawn_blocking(std::move(wait_and_kill));
    std::pair<bool, bool> unknown{false, false};
    auto collect = [f = pending.share()] {
        try {
            f.get();
        } catch (const RedisError& e) {
            return e.outcome_unknown();
        }
        return false;
    };
    unknown.first = co_await runtime::spawn_blocking(std::move(collect));
    try {
        co_await c.command(RedisCommand{"PING"});
    } catch (const RedisError& e) {
        unknown.second = e.outcome_unknown();
    }
    co_return unknown;
}

TEST(OutcomeUnknown, TheConnectionMarksOnlyRequestsItHadSent) {
    RedisServer server;
    auto c = run(RedisConnection::open(parse_redis_url(server.url())));
    auto [pending, later] = run(pending_and_later(c, &server));
    EXPECT_TRUE(pending);
    EXPECT_FALSE(later);
    EXPECT_TRUE(to_error(RedisError::io("x").with_outcome_unknown()).is_outcome_unknown());
    EXPECT_FALSE(to_error(RedisError::io("x")).is_outcome_unknown());
}

}  // namespace
}  // namespace kestrum::metadata
