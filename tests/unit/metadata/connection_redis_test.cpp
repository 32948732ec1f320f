// The multiplexed Redis connection against a real redis-server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/redis_fixture.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/metadata/redis_connection.hpp"
#include "kestrum/metadata/redis_request.hpp"
#include "kestrum/metadata/redis_script.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::metadata {
namespace {

using kestrum::testing::RedisServer;
using kestrum::testing::RedisServerOptions;
using kestrum::testing::run;
using namespace std::chrono_literals;

runtime::Task<RedisConnection> open_url(std::string url) {
    auto c = co_await RedisConnection::open(parse_redis_url(url));
    co_return c;
}

RedisConnection connect(const std::string& url) { return run(open_url(url)); }

// One client of the concurrency test: a single command, a pipeline or a transaction on its
// own keys; returns whether every reply was its own.
runtime::Task<bool> mixed_client(RedisConnection c, int i) {
    auto key = "k" + std::to_string(i);
    auto val = "v" + std::to_string(i);
    for (int round = 0; round < 5; ++round) {
        switch ((i + round) % 3) {
            case 0: {
                co_await c.command(RedisCommand{"SET", key, val});
                auto got = co_await c.command(RedisCommand{"GET", key});
                if (got.as_string() != val) co_return false;
                break;
            }
            case 1: {
                std::vector<RedisCommand> cmds;
                cmds.push_back(RedisCommand{"SET", key, val});
                cmds.push_back(RedisCommand{"GET", key});
                cmds.push_back(RedisCommand{"STRLEN", key});
                cmds.push_back(RedisCommand{"ECHO", key});
                auto r = co_await c.pipeline(std::move(cmds));
                if (r.size() != 4 || r[1].as_string() != val || r[2].as_integer() != std::int64_t(val.size()) ||
                    r[3].as_string() != key)
                    co_return false;
                break;
            }
            case 2: {
                std::vector<RedisCommand> cmds;
                cmds.push_back(RedisCommand{"SET", key, val});
                cmds.push_back(RedisCommand{"APPEND", key, "x"});
                cmds.push_back(RedisCommand{"GET", key});
                auto r = co_await c.transaction(std::move(cmds));
                if (r.size() != 3 || r[1].as_integer() != std::int64_t(val.size() + 1) || r[2].as_string() != val + "x")
                    co_return false;
                break;
            }
        }
    }
    co_return true;
}

runtime::Task<int> many_clients(RedisConnection c, int n) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ok = std::make_shared<std::atomic<int>>(0);
    auto done = std::make_shared<runtime::AsyncSemaphore>(0);
    for (int i = 0; i < n; ++i) {
        auto task = mixed_client(c, i);
        auto finish = [ok, done](std::exception_ptr ep, bool good) {
            if (!ep && good) ++*ok;
            done->add_permits(1);
        };
        boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(task), std::move(finish));
    }
    auto all = co_await done->acquire(static_cast<std::size_t>(n));
    co_return ok->load();
}

TEST(RedisConnectionTest, TwoHundredConcurrentClientsGetTheirOwnReplies) {
    RedisServer server;
    auto c = connect(server.url());
    EXPECT_EQ(run(many_clients(c, 200)), 200);
    EXPECT_FALSE(c.is_broken());
}

// SET then GET `rounds` times; whether every reply was right and every step resumed on the
// thread the caller started on.
runtime::Task<bool> round_trips_on_one_thread(RedisConnection c, std::string key, int rounds) {
    const auto thread = std::this_thread::get_id();
    bool same = true;
    for (int i = 0; i < rounds; ++i) {
        co_await c.command(RedisCommand{"SET", key, std::to_string(i)});
        same = same && std::this_thread::get_id() == thread;
        auto got = co_await c.command(RedisCommand{"GET", key});
        same = same && std::this_thread::get_id() == thread && got.as_string() == std::to_string(i);
    }
    co_return same;
}

// The connection lives on one context of a runtime of several: a caller on that context has
// its round trips done on its own thread, and a caller on any other context is resumed on its
// own thread, never on the connection's.
TEST(RedisConnectionTest, RoundTripsStayOnTheCallersThread) {
    RedisServer server;
    constexpr std::size_t kContexts = 3;
    runtime::Runtime rt(runtime::RuntimeOptions{kContexts, "redis-pin", {}});
    auto c = rt.block_on(open_url(server.url()));
    auto* home = runtime::runtime_context_of(c.executor());
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(&home->owner(), &rt);
    for (std::size_t i = 0; i < kContexts; ++i) {
        auto ex = rt.context(i).get_executor();
        EXPECT_TRUE(boost::asio::co_spawn(ex, round_trips_on_one_thread(c, "pin" + std::to_string(i), 20),
                                          boost::asio::use_future)
                        .get())
            << "context " << i << (i == home->index() ? " (the connection's own)" : "");
    }
    EXPECT_FALSE(c.is_broken());
}

runtime::Task<std::string> blpop_then_echo(RedisConnection c, bool cancel) {
    // BLPOP blocks the connection on the server for 1 s; the caller stops waiting after 100 ms.
    auto blocked = c.command(RedisCommand{"BLPOP", "empty-list", "1"});
    if (cancel) {
        auto r = co_await runtime::run_for(100ms, std::move(blocked));
        if (r) co_return "not abandoned";
    }
    RedisCommand echo_cmd{"ECHO", "after"};
    auto echo = co_await c.command(std::move(echo_cmd));
    co_return echo.as_string();
}

TEST(RedisConnectionTest, AnAbandonedRequestLeavesTheConnectionUsable) {
    RedisServer server;
    auto c = connect(server.url());
    EXPECT_EQ(run(blpop_then_echo(c, true)), "after");
    // And again: the nil reply of the abandoned BLPOP did not shift later replies.
    auto again = run(c.command(RedisCommand{"ECHO", "again"}));
    EXPECT_EQ(again.as_string(), "again");
}

// Waits for a reply that never comes (BLPOP with no time limit), holding `held` and the
// connection in its frame.
runtime::Task<void> wait_for_ever(RedisConnection c, std::shared_ptr<int> held) {
    co_await c.command(RedisCommand{"BLPOP", "never-pushed", "0"});
    (void)held;
}

std::int64_t blocked_clients(RedisConnection& probe) {
    auto info = run(probe.command(RedisCommand{"INFO", "clients"})).as_string();
    auto at = info.find("blocked_clients:");
    return at == std::string::npos ? -1 : std::stoll(info.substr(at + 16));
}

// A coroutine waiting for its reply holds the connection, and the connection holds the
// coroutine's handler: once the runtime stops, nothing would ever end either. The runtime's
// end closes the connection, so the waiter is completed or dropped and both are freed.
TEST(RedisConnectionTest, ARequestStillWaitingWhenItsRuntimeEndsIsFreedWithItsConnection) {
    RedisServer server;
    auto probe = connect(server.url());
    std::weak_ptr<int> watched;
    {
        runtime::RuntimeOptions two_threads;
        two_threads.threads = 2;
        runtime::Runtime rt(std::move(two_threads));
        auto c = rt.block_on(open_url(server.url()));
        auto held = std::make_shared<int>(0);
        watched = held;
        boost::asio::co_spawn(rt.executor(), wait_for_ever(std::move(c), std::move(held)), boost::asio::detached);
        // Parked: the server has the BLPOP, and only the waiting coroutine holds the connection.
        for (int i = 0; i < 2000 && blocked_clients(probe) != 1; ++i) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(blocked_clients(probe), 1);
        ASSERT_FALSE(watched.expired());
    }
    EXPECT_TRUE(watched.expired());
    // And the server saw the connection go.
    for (int i = 0; i < 2000 && blocked_clients(probe) != 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(blocked_clients(probe), 0);
}

// Sends a BLPOP that blocks for one second under `deadline`, then an ECHO with no deadline;
// returns what happened to each ("deadline" or the reply).
runtime::Task<std::vector<std::string>> blocked_under_deadline(RedisConnection c, runtime::Deadline deadline) {
    std::vector<std::string> out;
    try {
        auto r = co_await c.send(RedisRequest(RedisCommand{"BLPOP", "empty-list", "1"}), deadline);
        out.push_back(r.front().debug());
    } catch (const RedisDeadlinePassed&) {
        out.push_back("deadline");
    }
    auto echo = co_await c.send(RedisRequest(RedisCommand{"ECHO", "after"}));
    out.push_back(echo.front().as_string());
    co_return out;
}

// The connection's own timer ends a request at its deadline; the abandoned group's late reply is
// dropped, and every later group still gets its own reply.
TEST(RedisConnectionTest, ADeadlineGivesUpTheRequestAndLaterRequestsGetTheirOwnReplies) {
    RedisServer server;
    auto c = connect(server.url());
    struct Case {
        const char* name;
        std::chrono::milliseconds deadline_in;
        std::vector<std::string> outcome;
    };
    const std::vector<Case> cases = {
        {"already passed", -1000ms, {"deadline", "after"}},
        {"passes while blocked", 100ms, {"deadline", "after"}},
        {"later than the reply", 60000ms, {"nil", "after"}},
    };
    for (const auto& k : cases) {
        auto outcome = run(blocked_under_deadline(c, runtime::Clock::now() + k.deadline_in));
        EXPECT_EQ(outcome, k.outcome) << k.name;
    }
    // Replies of the abandoned BLPOPs arrived meanwhile and went nowhere.
    EXPECT_EQ(run(c.command(RedisCommand{"ECHO", "last"})).as_string(), "last");
    EXPECT_FALSE(c.is_broken());
}

runtime::Task<std::string> pending_then_fail(RedisConnection c, RedisServer* server) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto blocked = c.command(RedisCommand{"BLPOP", "empty-list", "30"});
    auto result = std::make_shared<std::string>();
    auto done = std::make_shared<runtime::Event>();
    auto finish = [result, done](std::exception_ptr ep, RedisValue) {
        try {
            if (ep) std::rethrow_exception(ep);
            *result = "no error";
        } catch (const RedisError& e) {
            *result = std::string(kind_name(e.kind()));
        }
        done->set();
    };
    boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(blocked), std::move(finish));
    co_await runtime::sleep_for(200ms);
    server->kill();
    co_await done->wait();
    co_return *result;
}

TEST(RedisConnectionTest, AnIoErrorFailsEverythingPendingAndLaterRequests) {
    RedisServer server;
    auto c = connect(server.url());
    EXPECT_EQ(run(pending_then_fail(c, &server)), "Io");
    EXPECT_TRUE(c.is_broken());
    try {
        run(c.command(RedisCommand{"PING"}));
        FAIL();
    } catch (const RedisError& e) {
        EXPECT_EQ(e.kind(), RedisErrorKind::Io);
    }
}

// What the requests issued under a hold came to: each one's reply (its ECHO) or its error.
struct HeldRequests {
    std::vector<std::string> outcomes;
    std::shared_ptr<runtime::AsyncSemaphore> done = std::make_shared<runtime::AsyncSemaphore>(0);
};

// Issues `n` transactions (INCR "held", ECHO i) on `c` from tasks of their own, each its own
// group, and lets them reach the connection.
runtime::Task<void> issue_held(RedisConnection c, std::shared_ptr<HeldRequests> out, int n) {
    auto ex = co_await boost::asio::this_coro::executor;
    out->outcomes.assign(static_cast<std::size_t>(n), "");
    for (int i = 0; i < n; ++i) {
        std::vector<RedisCommand> cmds;
        cmds.push_back(RedisCommand{"INCR", "held"});
        cmds.push_back(RedisCommand{"ECHO", std::to_string(i)});
        auto finish = [out, i](std::exception_ptr ep, std::vector<RedisValue> replies) {
            auto& outcome = out->outcomes[static_cast<std::size_t>(i)];
            try {
                if (ep) std::rethrow_exception(ep);
                outcome = replies.at(1).as_string();
            } catch (const RedisError& e) {
                outcome = std::string(kind_name(e.kind())) + (e.outcome_unknown() ? " unknown" : "");
            }
            out->done->add_permits(1);
        };
        boost::asio::co_spawn(ex, c.transaction(std::move(cmds)), std::move(finish));
    }
    co_await runtime::sleep_for(50ms);
}

std::string held_count(const RedisServer& server) { return server.command({"GET", "held"}).text(); }

// Requests issued while holds are on are not written; when the last hold ends they all leave
// (in one write) and each gets its own reply.
runtime::Task<std::vector<std::string>> hold_then_release(RedisConnection c, const RedisServer* server, int n,
                                                          std::vector<std::string>* counts) {
    auto outer = c.hold_writes();
    auto inner = c.hold_writes();
    auto out = std::make_shared<HeldRequests>();
    co_await issue_held(c, out, n);
    counts->push_back(held_count(*server));
    inner.release();
    co_await runtime::sleep_for(50ms);
    counts->push_back(held_count(*server));
    outer.release();
    auto all = co_await out->done->acquire(static_cast<std::size_t>(n));
    counts->push_back(held_count(*server));
    co_return out->outcomes;
}

// Takes a hold, issues `n` requests, then waits far longer than its caller lets it: the hold
// dies with the cancelled frame, which lets the requests go.
runtime::Task<void> hold_until_cancelled(RedisConnection c, std::shared_ptr<HeldRequests> out, int n) {
    auto hold = c.hold_writes();
    co_await issue_held(c, out, n);
    co_await runtime::sleep_for(std::chrono::minutes(10));
}

runtime::Task<std::vector<std::string>> cancelled_holder(RedisConnection c, int n) {
    auto out = std::make_shared<HeldRequests>();
    auto held = co_await runtime::run_for(500ms, hold_until_cancelled(c, out, n));
    if (held) co_return std::vector<std::string>{"not cancelled"};
    auto all = co_await out->done->acquire(static_cast<std::size_t>(n));
    co_return out->outcomes;
}

// Holds, issues `n` requests, has the server cut the connection and waits until it is broken,
// then releases: the requests failed as never sent, and nothing is written.
runtime::Task<std::vector<std::string>> cut_while_held(RedisConnection c, const RedisServer* server, int n) {
    auto hold = c.hold_writes();
    auto out = std::make_shared<HeldRequests>();
    co_await issue_held(c, out, n);
    server->command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    auto all = co_await out->done->acquire(static_cast<std::size_t>(n));
    hold.release();
    co_return out->outcomes;
}

TEST(RedisConnectionTest, HeldWritesLeaveWhenTheLastHoldEnds) {
    RedisServer server;
    constexpr int kRequests = 20;
    std::vector<std::string> each_own;
    for (int i = 0; i < kRequests; ++i) each_own.push_back(std::to_string(i));
    {
        SCOPED_TRACE("released");
        auto c = connect(server.url());
        std::vector<std::string> counts;
        EXPECT_EQ(run(hold_then_release(c, &server, kRequests, &counts)), each_own);
        EXPECT_EQ(counts, (std::vector<std::string>{"", "", std::to_string(kRequests)}));
        EXPECT_EQ(run(c.command(RedisCommand{"ECHO", "after"})).as_string(), "after");
    }
    {
        SCOPED_TRACE("holder cancelled");
        auto c = connect(server.url());
        EXPECT_EQ(run(cancelled_holder(c, kRequests)), each_own);
        EXPECT_EQ(held_count(server), std::to_string(2 * kRequests));
    }
    {
        SCOPED_TRACE("connection cut while held");
        auto c = connect(server.url());
        EXPECT_EQ(run(cut_while_held(c, &server, kRequests)), std::vector<std::string>(kRequests, "Io"));
        EXPECT_TRUE(c.is_broken());
        EXPECT_EQ(held_count(server), std::to_string(2 * kRequests));
        // A hold on a broken connection, or on no connection at all, does nothing.
        c.hold_writes().release();
        RedisConnection().hold_writes().release();
    }
}

// ---- send_blocking: a thread outside the runtime waits for its own replies ----

// Whether `condition` held within 30 s.
bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// What a blocking send came to: the replies' texts, "deadline", or the error's kind (and
// "unknown" when the server may have run it).
// `own`: over the thread's own socket (send_from_thread).
std::string blocking_outcome(const RedisConnection& c, RedisRequest request, runtime::Deadline deadline,
                             bool own = false) {
    try {
        std::string out;
        auto replies = own ? c.send_from_thread(std::move(request), deadline)
                           : c.send_blocking(std::move(request), deadline);
        for (const auto& r : replies) out += (out.empty() ? "" : ",") + r.debug();
        return out;
    } catch (const RedisDeadlinePassed&) {
        return "deadline";
    } catch (const RedisError& e) {
        return std::string(kind_name(e.kind())) + (e.outcome_unknown() ? " unknown" : "");
    }
}

RedisRequest echo(const std::string& text) { return RedisRequest(RedisCommand{"ECHO", text}); }

// Callers' threads sending blocking requests while two hundred coroutines use the same
// connection: every request, blocking or not, gets its own replies, and an error reply comes
// back as a value, as send gives it.
// The same over the threads' own sockets (send_from_thread).
TEST(RedisConnectionTest, BlockingSendersAndCoroutinesShareTheConnection) {
    RedisServer server;
    auto c = connect(server.url());
    for (const bool own_socket : {false, true}) {
        SCOPED_TRACE(own_socket ? "own sockets" : "shared connection");
        constexpr int kThreads = 4;
        constexpr int kRounds = 100;
        std::atomic<int> own{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                const auto key = "blocking-" + std::to_string(t);
                for (int i = 0; i < kRounds; ++i) {
                    std::vector<RedisCommand> cmds;
                    cmds.push_back(RedisCommand{"SET", key, std::to_string(i)});
                    cmds.push_back(RedisCommand{"GET", key});
                    cmds.push_back(RedisCommand{"HGET", key, "f"});
                    auto replies = own_socket ? c.send_from_thread(RedisRequest(cmds), runtime::deadline_after(30s))
                                              : c.send_blocking(RedisRequest(cmds), runtime::deadline_after(30s));
                    if (replies.size() == 3 && replies[1].as_string() == std::to_string(i) && replies[2].is_error())
                        ++own;
                }
            });
        }
        EXPECT_EQ(run(many_clients(c, 200)), 200);
        for (auto& th : threads) th.join();
        EXPECT_EQ(own.load(), kThreads * kRounds);
        EXPECT_FALSE(c.is_broken());
    }
}

// A thread's own socket: it takes the connection's password and database (a value it sets is
// seen in that database over the shared connection, not in database 0), answers while the
// shared connection's writes are held back, and is dropped and opened again after a deadline
// passes or it is killed (the killed exchange's outcome unknown), while the shared connection
// stays whole. Once the shared connection broke, the thread's requests fail at once.
TEST(RedisConnectionTest, AThreadSendsOverASocketOfItsOwn) {
    kestrum::testing::RedisServerOptions options;
    options.password = "s3cret";
    RedisServer server(options);
    const auto kill_clients = [&] { server.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}); };
    auto c = connect("redis://:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/3");
    const auto own = [&](RedisRequest request, runtime::Deadline deadline) {
        return blocking_outcome(c, std::move(request), deadline, true);
    };
    {
        auto hold = c.hold_writes();
        std::vector<RedisCommand> cmds;
        cmds.push_back(RedisCommand{"SET", "own-key", "v"});
        cmds.push_back(RedisCommand{"HGET", "own-key", "f"});
        EXPECT_EQ(own(RedisRequest(cmds), runtime::deadline_after(30s)).substr(0, 14), "+OK,-WRONGTYPE");
    }
    EXPECT_EQ(run(c.command(RedisCommand{"GET", "own-key"})).as_string(), "v");
    EXPECT_EQ(server.command({"GET", "own-key"}).type, kestrum::testing::AdminReply::Type::Nil);

    const auto own_id = [&] {
        return c.send_from_thread(RedisRequest(RedisCommand{"CLIENT", "ID"}), runtime::deadline_after(30s))
            .front()
            .as_integer();
    };
    const auto first_id = own_id();
    EXPECT_EQ(own_id(), first_id) << "the socket is kept between requests";
    EXPECT_EQ(own(RedisRequest(RedisCommand{"BLPOP", "empty-list", "1"}), runtime::deadline_after(100ms)), "deadline");
    EXPECT_NE(own_id(), first_id) << "a socket whose reply may still come is not used again";
    {
        std::atomic<std::int64_t> caller_id{0};
        std::string outcome, again;
        std::thread caller([&] {
            caller_id = own_id();
            outcome = own(RedisRequest(RedisCommand{"BLPOP", "empty-list", "30"}), runtime::deadline_after(60s));
            again = own(echo("again"), runtime::deadline_after(30s));
        });
        ASSERT_TRUE(eventually([&] { return server.command({"INFO", "clients"}).text().find("blocked_clients:1") != std::string::npos; }));
        server.command({"CLIENT", "KILL", "ID", std::to_string(caller_id.load())});
        caller.join();
        EXPECT_EQ(outcome, "Io unknown");
        EXPECT_EQ(again, "\"again\"");
        EXPECT_FALSE(c.is_broken());
    }
    // Broken: the thread's request fails at once, with nothing sent.
    kill_clients();
    ASSERT_TRUE(eventually([&] { return c.is_broken(); }));
    EXPECT_EQ(own(echo("broken"), runtime::deadline_after(30s)), "Io");
}

// A process forked from one whose thread has its own socket never uses that socket (the
// parent's, whose replies the parent reads): the child's thread opens a socket of its own,
// and the parent's stays in use.
TEST(RedisConnectionTest, AForkedChildNeverSendsOverItsParentsThreadSocket) {
    RedisServer server;
    auto c = connect(server.url());
    const auto own_id = [&] {
        return c.send_from_thread(RedisRequest(RedisCommand{"CLIENT", "ID"}), runtime::deadline_after(30s))
            .front()
            .as_integer();
    };
    const auto parent_id = own_id();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int code = 3;
        try {
            const auto child_id = own_id();
            code = child_id != parent_id && child_id > 0 ? 0 : 1;
        } catch (...) {
            code = 2;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the parent's socket was used; 2: the child's request failed";
    EXPECT_EQ(own_id(), parent_id);
}

// The caller's own deadline ends a blocking request (the connection's timer takes no part);
// the abandoned group's late reply is dropped, and later requests get their own replies.
TEST(RedisConnectionTest, ABlockingSendGivesUpAtItsDeadlineAndLaterRequestsGetTheirOwnReplies) {
    RedisServer server;
    auto c = connect(server.url());
    struct Case {
        const char* name;
        std::function<runtime::Deadline()> deadline;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"already passed", [] { return runtime::Clock::now() - 1s; }, "deadline"},
        // Before the clock's epoch: the wait is given no negative time to sleep until.
        {"the earliest deadline", [] { return runtime::Deadline::min(); }, "deadline"},
        {"passes while blocked", [] { return runtime::Clock::now() + 100ms; }, "deadline"},
        {"later than the reply", [] { return runtime::Clock::now() + 60s; }, "nil"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(blocking_outcome(c, RedisRequest(RedisCommand{"BLPOP", "empty-list", "1"}), k.deadline()),
                  k.outcome);
        EXPECT_EQ(blocking_outcome(c, echo("after"), runtime::Deadline::max()), "\"after\"");
    }
    EXPECT_EQ(run(c.command(RedisCommand{"ECHO", "last"})).as_string(), "last");
    EXPECT_FALSE(c.is_broken());
}

// The reader finishes a blocked caller's group and is held before it wakes the caller, whose
// deadline passes meanwhile: the caller takes the replies that arrived (not the deadline), and
// the reader wakes it after it has gone without harm. Then a broken connection fails a blocked
// caller whose request was sent, with its outcome unknown.
TEST(RedisConnectionTest, ABlockedCallerTakesRepliesFinishedAsItsDeadlinePassesAndFailsWithItsConnection) {
    RedisServer server;
    auto c = connect(server.url());
    {
        std::promise<void> returned;
        auto caller_gone = returned.get_future().share();
        std::atomic<bool> held{false};
        set_blocked_wake_pause_for_testing([&, caller_gone] {
            held = true;
            caller_gone.wait_for(30s);
        });
        const auto outcome = blocking_outcome(c, echo("raced"), runtime::deadline_after(300ms));
        returned.set_value();
        EXPECT_TRUE(held.load());
        EXPECT_EQ(outcome, "\"raced\"");
        set_blocked_wake_pause_for_testing(nullptr);
        EXPECT_EQ(blocking_outcome(c, echo("next"), runtime::deadline_after(30s)), "\"next\"");
    }
    {
        std::string outcome;
        std::thread caller([&] {
            outcome = blocking_outcome(c, RedisRequest(RedisCommand{"BLPOP", "empty-list", "30"}),
                                       runtime::deadline_after(60s));
        });
        ASSERT_TRUE(eventually([&] { return server.command({"INFO", "clients"}).text().find("blocked_clients:1") != std::string::npos; }));
        server.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
        caller.join();
        EXPECT_EQ(outcome, "Io unknown");
        EXPECT_TRUE(c.is_broken());
        EXPECT_EQ(blocking_outcome(c, echo("broken"), runtime::deadline_after(30s)), "Io");
    }
}

// Holds the direct write of whichever thread `held` names at its system call (after it claimed
// the socket and let go of the connection's lock) until `release` is set.
struct HeldWrite {
    HeldWrite() {
        set_direct_write_pause_for_testing([this] {
            {
                std::lock_guard lock(mu);
                if (std::this_thread::get_id() != held) return;
            }
            at_write = true;
            while (!release) std::this_thread::sleep_for(1ms);
        });
    }
    ~HeldWrite() { set_direct_write_pause_for_testing(nullptr); }
    // Starts `body` on a thread whose direct write is held.
    std::thread start(std::function<void()> body) {
        std::lock_guard lock(mu);
        std::thread t(std::move(body));
        held = t.get_id();
        return t;
    }

    std::mutex mu;
    std::thread::id held;
    std::atomic<bool> at_write{false}, release{false};
};

// A caller writing its bytes itself makes the system call without the connection's lock. Held
// there: a request issued meanwhile waits behind it and leaves after it, each getting its own
// reply; a connection that fails meanwhile keeps its socket open until the call is done, then
// closes it; and bytes whose request has gone meanwhile (a blocking caller gave it up, then the
// failure dropped the queue) are still there for the call to write.
TEST(RedisConnectionTest, ACallersDirectWriteHoldsTheSocketButNotTheLock) {
    RedisServer server;
    const auto kill_clients = [&] { server.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}); };
    {
        SCOPED_TRACE("a request meanwhile");
        auto c = connect(server.url());
        // Written before the held write; its reply (nil, after a second) comes while it is held.
        auto earlier = boost::asio::co_spawn(kestrum::testing::test_runtime().executor(),
                                             c.send(RedisRequest(RedisCommand{"BLPOP", "empty-list", "1"}),
                                                    runtime::deadline_after(60s)),
                                             boost::asio::use_future);
        ASSERT_TRUE(eventually([&] { return server.command({"INFO", "clients"}).text().find("blocked_clients:1") != std::string::npos; }));
        HeldWrite held;
        std::string held_outcome;
        auto writer = held.start([&] { held_outcome = blocking_outcome(c, echo("held"), runtime::deadline_after(60s)); });
        ASSERT_TRUE(eventually([&] { return held.at_write.load(); }));
        auto behind = boost::asio::co_spawn(kestrum::testing::test_runtime().executor(),
                                            c.send(echo("behind"), runtime::deadline_after(60s)),
                                            boost::asio::use_future);
        // The reader does not wait for the held write: the earlier request gets its reply.
        EXPECT_TRUE(earlier.get().front().is_nil());
        EXPECT_EQ(behind.wait_for(0s), std::future_status::timeout) << "a request overtook the held write";
        held.release = true;
        writer.join();
        EXPECT_EQ(held_outcome, "\"held\"");
        EXPECT_EQ(behind.get().front().as_string(), "behind");
        EXPECT_EQ(run(c.command(RedisCommand{"ECHO", "after"})).as_string(), "after");
    }
    {
        SCOPED_TRACE("the connection fails meanwhile");
        auto c = connect(server.url());
        HeldWrite held;
        std::string held_outcome;
        auto writer = held.start([&] { held_outcome = blocking_outcome(c, echo("held"), runtime::deadline_after(60s)); });
        ASSERT_TRUE(eventually([&] { return held.at_write.load(); }));
        auto behind = boost::asio::co_spawn(kestrum::testing::test_runtime().executor(),
                                            c.send(echo("behind"), runtime::deadline_after(60s)),
                                            boost::asio::use_future);
        const int fd = c.native_handle();
        kill_clients();
        ASSERT_TRUE(eventually([&] { return c.is_broken(); }));
        try {
            behind.get();
            ADD_FAILURE() << "the request behind got a reply";
        } catch (const RedisError& e) {
            EXPECT_EQ(e.kind(), RedisErrorKind::Io);
            EXPECT_FALSE(e.outcome_unknown()) << "it was never written";
        }
        EXPECT_EQ(c.native_handle(), fd) << "the socket was closed under the held write";
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
        held.release = true;
        writer.join();
        EXPECT_EQ(held_outcome, "Io unknown");
        EXPECT_TRUE(eventually([&] { return c.native_handle() == -1; }));
    }
    {
        SCOPED_TRACE("the request's own holder has gone");
        auto c = connect(server.url());
        auto hold = c.hold_writes();
        // Queued under the hold, then given up by its caller: the queue alone holds its bytes.
        EXPECT_EQ(blocking_outcome(c, echo("given-up"), runtime::Clock::now() - 1s), "deadline");
        HeldWrite held;
        auto releaser = held.start([&] { hold.release(); });
        ASSERT_TRUE(eventually([&] { return held.at_write.load(); }));
        kill_clients();
        ASSERT_TRUE(eventually([&] { return c.is_broken(); }));
        held.release = true;
        releaser.join();
        EXPECT_TRUE(eventually([&] { return c.native_handle() == -1; }));
    }
}

TEST(RedisConnectionTest, ErrorRepliesOfPipelinesAndTransactions) {
    RedisServer server;
    auto c = connect(server.url());
    run(c.command(RedisCommand{"SET", "s", "text"}));
    std::vector<RedisCommand> p;
    p.push_back(RedisCommand{"SET", "a", "1"});
    p.push_back(RedisCommand{"HGET", "s", "f"});
    p.push_back(RedisCommand{"SET", "b", "2"});
    try {
        run(c.pipeline(p));
        FAIL();
    } catch (const RedisError& e) {
        EXPECT_EQ(e.code(), "WRONGTYPE");
    }
    // The other commands of the pipeline were still executed.
    EXPECT_EQ(run(c.command(RedisCommand{"GET", "b"})).as_string(), "2");
    try {
        run(c.transaction(p));
        FAIL();
    } catch (const RedisError& e) {
        EXPECT_EQ(e.code(), "WRONGTYPE");
    }
    std::vector<RedisCommand> bad;
    bad.push_back(RedisCommand{"SET", "c", "1"});
    bad.push_back(RedisCommand{"NOSUCHCOMMAND"});
    EXPECT_THROW(run(c.transaction(bad)), RedisError);
    EXPECT_TRUE(run(c.command(RedisCommand{"GET", "c"})).is_nil());  // EXECABORT: nothing ran
    EXPECT_EQ(run(c.command(RedisCommand{"PING"})).as_string(), "PONG");
}

// Every reply shape, nested as a script can nest it, comes back as the server sent it, both
// through the connection's reader and through a thread's own socket: strings byte for byte (a
// NUL and a string longer than one read included), status and error texts, integers, nils
// inside arrays, empty arrays.
TEST(RedisConnectionTest, EveryReplyShapeComesBackAsSent) {
    RedisServer server;
    auto c = connect(server.url());
    const std::string big(100'000, 'b');
    run(c.command(RedisCommand{"SET", "big", big}));
    run(c.command(RedisCommand{"SET", "zero", std::string("a\0b", 3)}));
    RedisCommand nested{"EVAL",
                        "return {1, 'two', {redis.status_reply('OK'), {}, {-3}}, redis.error_reply('ERR inner'), "
                        "false, redis.call('GET', 'zero')}",
                        "0"};
    const auto expected = RedisValue::array(
        {RedisValue::integer(1), RedisValue::string("two"),
         RedisValue::array({RedisValue::status("OK"), RedisValue::array({}), RedisValue::array({RedisValue::integer(-3)})}),
         RedisValue::error("ERR inner"), RedisValue::nil(), RedisValue::string(std::string("a\0b", 3))});
    std::vector<RedisCommand> cmds;
    cmds.push_back(nested);
    cmds.push_back(RedisCommand{"GET", "big"});
    cmds.push_back(RedisCommand{"GET", "absent"});
    cmds.push_back(RedisCommand{"PING"});
    cmds.push_back(RedisCommand{"NOSUCHCOMMAND"});
    const auto check = [&](const std::vector<RedisValue>& replies) {
        ASSERT_EQ(replies.size(), 5u);
        EXPECT_EQ(replies[0], expected) << replies[0].debug();
        EXPECT_EQ(replies[1], RedisValue::string(big));
        EXPECT_TRUE(replies[2].is_nil());
        EXPECT_EQ(replies[3], RedisValue::status("PONG"));
        EXPECT_TRUE(replies[4].is_error());
    };
    check(run(c.send(RedisRequest(cmds))));
    std::vector<RedisValue> from_thread;
    std::thread outside([&] { from_thread = c.send_from_thread(RedisRequest(cmds), runtime::deadline_after(30s)); });
    outside.join();
    check(from_thread);
}

// The reader hands the parser what it reads a kilobyte at a time: replies of every length
// (so their ends fall at every place of a piece), many to one read and one over many reads,
// come back whole and in order, to one group and to groups sent together.
TEST(RedisConnectionTest, RepliesEndingAnywhereInWhatIsReadComeBackWhole) {
    RedisServer server;
    auto c = connect(server.url());
    constexpr std::size_t kValues = 1100;
    const auto value = [](std::size_t i) {
        std::string v(i, 'a');
        for (std::size_t j = 0; j < i; ++j) v[j] = static_cast<char>('a' + (i + j) % 26);
        return v;
    };
    std::vector<RedisCommand> sets;
    std::vector<RedisCommand> gets;
    for (std::size_t i = 0; i < kValues; ++i) {
        sets.push_back(RedisCommand{"SET", "v" + std::to_string(i), value(i)});
        gets.push_back(RedisCommand{"GET", "v" + std::to_string(i)});
    }
    gets.push_back(RedisCommand{"GET", "absent"});
    run(c.pipeline(sets));
    const auto check = [&](const std::vector<RedisValue>& replies) {
        ASSERT_EQ(replies.size(), kValues + 1);
        for (std::size_t i = 0; i < kValues; ++i) ASSERT_EQ(replies[i], RedisValue::string(value(i))) << i;
        EXPECT_TRUE(replies[kValues].is_nil());
    };
    // A deadline, so that a reply cut wrong fails the test rather than leaving it waiting.
    const auto deadline = runtime::deadline_after(60s);
    check(run(c.send(RedisRequest(gets), deadline)));
    // The same commands as one group each, many of them in flight at once.
    std::vector<std::future<std::vector<RedisValue>>> each;
    const auto ex = kestrum::testing::test_runtime().executor();
    for (const auto& g : gets) {
        each.push_back(boost::asio::co_spawn(ex, c.send(RedisRequest(g), deadline), boost::asio::use_future));
    }
    std::vector<RedisValue> replies;
    for (auto& f : each) {
        auto one = f.get();
        ASSERT_EQ(one.size(), 1u);
        replies.push_back(std::move(one.front()));
    }
    check(replies);
}

TEST(RedisConnectionTest, ScriptsLoadOnNoscriptAndRunByText) {
    RedisServer server;
    auto c = connect(server.url());
    RedisScript script("return ARGV[1] .. redis.call('GET', KEYS[1])");
    EXPECT_EQ(script.sha1().size(), 40u);
    run(c.command(RedisCommand{"SET", "sk", "-tail"}));
    auto r = run(invoke_script(c, script, {"sk"}, {"head"}));
    EXPECT_EQ(r.as_string(), "head-tail");
    auto exists = run(c.command(RedisCommand{"SCRIPT", "EXISTS", script.sha1()}));
    EXPECT_EQ(exists.as_integer_list(), std::vector<std::int64_t>{1});
    std::vector<RedisCommand> p;
    p.push_back(script.eval_command({"sk"}, {"a"}));
    p.push_back(script.eval_command({"sk"}, {"b"}));
    auto replies = run(c.pipeline(p));
    EXPECT_EQ(replies[1].as_string(), "b-tail");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(RedisConnectionTest, UnixSocketAndDatabaseSelection) {
    RedisServerOptions o;
    o.unix_socket = true;
    RedisServer server(o);
    auto c = connect("redis+unix://" + server.unix_socket_path() + "?db=3");
    run(c.command(RedisCommand{"SET", "u", "1"}));
    EXPECT_EQ(server.command({"SELECT", "3"}).text(), "OK");
    // The key landed in database 3, not 0.
    EXPECT_EQ(server.command({"EXISTS", "u"}).integer, 0);
    EXPECT_TRUE(std::holds_alternative<UnixAddress>(c.address()));
}

TEST(RedisConnectionTest, PasswordsAndAclUsers) {
    RedisServerOptions o;
    o.password = "top-secret";
    o.config_lines = {"user alice on >alice-pw ~* &* +@all"};
    RedisServer server(o);
    auto url = "redis://:top-secret@127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(run(connect(url).command(RedisCommand{"PING"})).as_string(), "PONG");
    auto acl = "redis://alice:alice-pw@127.0.0.1:" + std::to_string(server.port()) + "/2";
    auto who = run(connect(acl).command(RedisCommand{"ACL", "WHOAMI"}));
    EXPECT_EQ(who.as_string(), "alice");

    for (const char* bad : {"redis://:wrong-pw@127.0.0.1:", "redis://alice:wrong-pw@127.0.0.1:"}) {
        try {
            connect(bad + std::to_string(server.port()));
            FAIL();
        } catch (const RedisError& e) {
            EXPECT_EQ(e.kind(), RedisErrorKind::AuthenticationFailed);
            EXPECT_EQ(std::string(e.what()).find("wrong-pw"), std::string::npos) << e.what();
        }
    }
    // No credentials: the server refuses the first command.
    auto anon = connect(server.url());
    try {
        run(anon.command(RedisCommand{"GET", "x"}));
        FAIL();
    } catch (const RedisError& e) {
        EXPECT_EQ(e.code(), "NOAUTH");
    }
}

TEST(RedisConnectionTest, RefusedConnectionIsAnIoError) {
    int port = kestrum::testing::free_tcp_port();
    try {
        connect("redis://127.0.0.1:" + std::to_string(port));
        FAIL();
    } catch (const RedisError& e) {
        EXPECT_EQ(e.kind(), RedisErrorKind::Io);
        EXPECT_TRUE(e.os_error() == std::errc::connection_refused) << e.os_error();
        EXPECT_TRUE(is_failover_error(e));
    }
}

int int_option(int fd, int level, int name) {
    int v = 0;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
}

TEST(RedisConnectionTest, TcpSocketsDetectADeadPeer) {
    RedisServer server;
    auto c = connect(server.url());
    int fd = c.native_handle();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE), kKeepaliveIdle.count());
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL), kKeepaliveInterval.count());
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_KEEPCNT), kKeepaliveCount);
    EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), kTcpUserTimeout.count());
}

TEST(RedisConnectionTest, OpeningIsBoundedWhenTheServerNeverAnswers) {
    // A server stopped with SIGSTOP accepts connections (the kernel does) but never answers
    // the handshake.
    RedisServerOptions o;
    o.password = "pw";
    RedisServer server(o);
    ::kill(server.pid(), SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    try {
        connect("redis://:pw@127.0.0.1:" + std::to_string(server.port()));
        ADD_FAILURE() << "opened";
    } catch (const RedisError& e) {
        EXPECT_EQ(e.kind(), RedisErrorKind::Io);
        EXPECT_NE(std::string(e.what()).find("did not open within"), std::string::npos) << e.what();
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, kConnectTimeout - 100ms);
    ::kill(server.pid(), SIGCONT);
}

// A name lookup that answers only when the test lets it (after the opening has given up), and
// says when it has returned, so that no pool job outlives the test.
struct HeldLookup {
    std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
    std::shared_ptr<std::promise<void>> returned = std::make_shared<std::promise<void>>();

    HostLookup lookup() const {
        auto gate = release->get_future().share();
        auto done = returned;
        return [gate, done](std::string, std::uint16_t) {
            gate.wait();
            done->set_value();
            return std::vector<boost::asio::ip::tcp::endpoint>{};
        };
    }
};

runtime::Task<RedisConnection> open_with(std::string url, OpenOptions options) {
    auto c = co_await RedisConnection::open(parse_redis_url(url), std::move(options));
    co_return c;
}

TEST(RedisConnectionTest, AStalledNameLookupFailsWithinTheConnectLimit) {
    HeldLookup held;
    OpenOptions options;
    options.limit = 200ms;
    options.lookup = held.lookup();
    try {
        run(open_with("redis://stalled.test:6379", options));
        ADD_FAILURE() << "opened";
    } catch (const RedisError& e) {
        EXPECT_EQ(e.kind(), RedisErrorKind::Io);
        EXPECT_EQ(std::string(e.what()), "redis connection to stalled.test:6379 did not open within 200 ms");
        EXPECT_TRUE(e.os_error() == std::errc::timed_out);
    }
    // The lookup is still waiting: the opening did not wait for it.
    auto returned = held.returned->get_future();
    EXPECT_EQ(returned.wait_for(0s), std::future_status::timeout);
    held.release->set_value();
    returned.wait();
}

TEST(RedisConnectionTest, HostNamesGoThroughTheLookupAndLiteralsDoNot) {
    RedisServer server;
    auto names = std::make_shared<std::vector<std::string>>();
    auto names_mu = std::make_shared<std::mutex>();
    auto port = static_cast<std::uint16_t>(server.port());
    OpenOptions options;
    options.lookup = [names, names_mu, port](std::string host, std::uint16_t) {
        std::lock_guard lock(*names_mu);
        names->push_back(host);
        // The name stands for a closed port first, then for the server: every address is tried.
        return std::vector<boost::asio::ip::tcp::endpoint>{
            {boost::asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(kestrum::testing::free_tcp_port())},
            {boost::asio::ip::make_address("127.0.0.1"), port}};
    };
    auto c = run(open_with("redis://redis.test:" + std::to_string(port), options));
    EXPECT_EQ(run(c.command(RedisCommand{"PING"})).as_string(), "PONG");
    run(open_with(server.url(), options));
    std::lock_guard lock(*names_mu);
    EXPECT_EQ(*names, std::vector<std::string>{"redis.test"});
}

}  // namespace
}  // namespace kestrum::metadata
