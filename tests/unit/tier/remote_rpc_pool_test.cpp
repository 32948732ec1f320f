// The control-RPC connection pool against a real loopback peer: reuse, size 0, exhaustion,
// a dead idle connection replaced silently or swept, an unreachable peer, a closed pool, and
// the idle bound across contexts.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/tier/remote_rpc/pool.hpp"
#include "loopback.hpp"

namespace kestrum::tier::remote_rpc {
namespace {

using namespace tier::testing;
// Runs `task` on context `ctx` of the test runtime. The pool reuses a connection only on the
// context it was made on, so the counts of the tests below are those of one context.
template <class T>
T run_on(std::size_t ctx, runtime::Task<T> task) {
    auto ex = kestrum::testing::test_runtime().context(ctx).get_executor();
    return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

template <class T>
T run(runtime::Task<T> task) {
    return run_on(0, std::move(task));
}
using namespace std::chrono_literals;

// A peer on its own thread: accepts connections and answers each byte with the same byte,
// until told to drop every connection it holds. Each connection's thread is joined before the
// peer's io_context goes, since the thread holds a socket of that context.
class EchoPeer {
public:
    EchoPeer() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this] {
            for (;;) {
                auto s = std::make_shared<Socket>(io_);
                boost::system::error_code ec;
                acceptor_.accept(*s, ec);
                if (ec) return;
                accepted_++;
                std::lock_guard lk(mu_);
                conns_.push_back(s);
                workers_.emplace_back([s] {
                    std::uint8_t b = 0;
                    boost::system::error_code e;
                    while (asio::read(*s, asio::buffer(&b, 1), e) == 1 && !e) asio::write(*s, asio::buffer(&b, 1), e);
                });
            }
        });
    }
    ~EchoPeer() {
        // Wakes the blocked accept; the acceptor closes once its thread is gone.
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        drop_all();
        // The accept thread is gone, so nothing adds workers any more.
        for (auto& w : workers_) w.join();
    }
    std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    int accepted() const { return accepted_.load(); }
    void drop_all() {
        std::lock_guard lk(mu_);
        for (auto& s : conns_) {
            boost::system::error_code ec;
            s->shutdown(Socket::shutdown_both, ec);
        }
        conns_.clear();
    }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::vector<std::shared_ptr<Socket>> conns_;  // guarded by mu_
    std::vector<std::thread> workers_;             // guarded by mu_ while the accept thread runs
};

using Pool = std::shared_ptr<RemoteDramRpcPool>;

// Idle connections are kept far longer than any test runs.
Pool make_pool(const std::string& addr, std::size_t size) {
    return RemoteDramRpcPool::create(addr, size, RemoteDramRpcPool::Limits{200ms, 2000ms, 0ms, 3600s});
}

// One exchange on a pooled connection; recycled afterwards when `recycle` is set. Returns the
// connection's local port, which tells connections apart.
runtime::Task<int> exchange(Pool pool, bool recycle) {
    auto conn = co_await RemoteDramRpcPool::acquire(pool);
    Bytes ping(1, 42);
    co_await write_all_with_timeout(conn.stream(), "ping", std::move(ping));
    std::array<std::uint8_t, 1> echo{};
    co_await read_exact_with_timeout(conn.stream(), "pong", asio::buffer(echo));
    EXPECT_EQ(echo[0], 42);
    const int port = conn.stream()->local_endpoint().port();
    if (recycle) co_await PooledRemoteDramConn::recycle(std::move(conn));
    co_return port;
}

// A connection held by the test body (co_spawn needs a default-constructible result).
std::optional<PooledRemoteDramConn> hold(Pool pool) {
    auto attempt = [](Pool p) -> runtime::Task<std::optional<PooledRemoteDramConn>> {
        co_return co_await RemoteDramRpcPool::acquire(p);
    };
    return run(attempt(std::move(pool)));
}

std::string acquire_error(Pool pool) {
    auto attempt = [](Pool p) -> runtime::Task<void> { co_await RemoteDramRpcPool::acquire(p); };
    try {
        run(attempt(pool));
    } catch (const Error& e) {
        return e.message();
    }
    return "<no error>";
}

TEST(RemoteDramRpcPool, ReusesARecycledConnectionAndClosesADroppedOne) {
    EchoPeer peer;
    auto pool = make_pool(peer.addr(), 4);
    const int first = run(exchange(pool, true));
    EXPECT_EQ(run(exchange(pool, true)), first);
    EXPECT_EQ(peer.accepted(), 1);
    // Dropped without recycle: the next exchange needs a new connection.
    run(exchange(pool, false));
    run(exchange(pool, false));
    EXPECT_EQ(peer.accepted(), 2);
}

TEST(RemoteDramRpcPool, SizeZeroIsOneConnectionAtATimeAndExhaustionNamesThePeer) {
    EchoPeer peer;
    auto pool = make_pool(peer.addr(), 0);
    EXPECT_EQ(pool->size(), 1u);

    auto held = hold(pool);
    EXPECT_EQ(acquire_error(pool), "remote-dram RPC pool for " + peer.addr() + " exhausted after 200 ms");
    run(PooledRemoteDramConn::recycle(std::move(*held)));

    // With the permit back, the waiting side gets the same connection.
    run(exchange(pool, true));
    EXPECT_EQ(peer.accepted(), 1);
}

TEST(RemoteDramRpcPool, ADeadIdleConnectionIsReplacedWithoutAnError) {
    EchoPeer peer;
    auto pool = make_pool(peer.addr(), 2);
    run(exchange(pool, true));  // the peer has accepted and holds the connection
    auto conn = hold(pool);
    const int fd = conn->stream()->native_handle();
    run(PooledRemoteDramConn::recycle(std::move(*conn)));

    peer.drop_all();
    // Wait (bounded) until the peer's close has reached the idle connection.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);

    run(exchange(pool, true));
    EXPECT_EQ(peer.accepted(), 2);
}

// Within the fresh window an idle connection is handed out unprobed: one the peer closed
// meanwhile comes back as it is (the probe above would have replaced it).
TEST(RemoteDramRpcPool, AConnectionRecycledWithinTheFreshWindowIsNotProbed) {
    EchoPeer peer;
    auto pool = RemoteDramRpcPool::create(peer.addr(), 2, RemoteDramRpcPool::Limits{200ms, 2000ms, 3600s});
    const int port = run(exchange(pool, true));
    auto conn = hold(pool);
    const int fd = conn->stream()->native_handle();
    run(PooledRemoteDramConn::recycle(std::move(*conn)));

    peer.drop_all();
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);

    auto again = hold(pool);
    EXPECT_EQ(again->stream()->local_endpoint().port(), port);
    EXPECT_EQ(peer.accepted(), 1);
}

TEST(RemoteDramRpcPool, AnUnreachablePeerFailsAndGivesThePermitBack) {
    const std::string addr = "127.0.0.1:" + std::to_string(kestrum::testing::free_tcp_port());
    auto pool = make_pool(addr, 1);
    const std::string refused = "connect to remote-dram peer " + addr + ": Connection refused";
    EXPECT_EQ(acquire_error(pool), refused);
    // Not "exhausted": the failed attempt released its permit.
    EXPECT_EQ(acquire_error(pool), refused);
}

TEST(RemoteDramRpcPool, AClosedPoolRefusesEveryAcquireWithItsClosedText) {
    EchoPeer peer;
    // A permit wait far longer than any test run: only the closing can end the wait below.
    auto pool = RemoteDramRpcPool::create(peer.addr(), 1, RemoteDramRpcPool::Limits{600s, 2000ms});
    auto held = hold(pool);
    pool->close();
    const std::string closed = "remote-dram RPC pool for " + peer.addr() + " is closed";
    auto attempt = [](Pool p) -> runtime::Task<void> { co_await RemoteDramRpcPool::acquire(p); };
    try {
        run(attempt(pool));
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), closed);
        EXPECT_TRUE(e.is_closed());
    }
    // The connection handed out before still goes back, and a free permit does not reopen the pool.
    run(PooledRemoteDramConn::recycle(std::move(*held)));
    EXPECT_EQ(acquire_error(pool), closed);
}

// Each context makes and reuses its own connections: an idle connection is never handed to an
// exchange running on another context, and every exchange runs on its socket's own thread.
TEST(RemoteDramRpcPool, ConnectionsAreReusedOnlyOnTheContextTheyWereMadeOn) {
    EchoPeer peer;
    auto pool = make_pool(peer.addr(), 4);
    const auto off_before = runtime::off_context_connection_steps();
    int port[2][2] = {};
    for (int round = 0; round < 2; ++round) {
        for (std::size_t ctx = 0; ctx < 2; ++ctx) port[ctx][round] = run_on(ctx, exchange(pool, true));
    }
    EXPECT_EQ(port[0][1], port[0][0]);
    EXPECT_EQ(port[1][1], port[1][0]);
    EXPECT_NE(port[0][0], port[1][0]);
    EXPECT_EQ(peer.accepted(), 2);
    EXPECT_EQ(runtime::off_context_connection_steps(), off_before);
}

TEST(RemoteDramRpcPool, RecycleKeepsAtMostThePoolSize) {
    EchoPeer peer;
    auto pool = make_pool(peer.addr(), 1);
    run(exchange(pool, true));
    // A second stream handed back to a full idle list is closed, not kept.
    auto [extra, far] = loopback_pair();
    run(RemoteDramRpcPool::recycle(pool, std::move(extra)));
    std::uint8_t b = 0;
    boost::system::error_code ec;
    asio::read(far, asio::buffer(&b, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    run(exchange(pool, true));
    EXPECT_EQ(peer.accepted(), 1);
}

// The idle bound is the pool size for the whole process: a connection made on another context
// and returned to a full idle list is closed, and the one kept still serves its own context.
TEST(RemoteDramRpcPool, TheIdleBoundHoldsAcrossContexts) {
    EchoPeer peer;
    auto pool = make_pool(peer.addr(), 1);
    const int kept = run_on(0, exchange(pool, true));
    run_on(1, exchange(pool, true));  // context 1 has none idle: a new connection, closed on its return
    EXPECT_EQ(peer.accepted(), 2);
    EXPECT_EQ(pool->idle_count(), 1u);
    EXPECT_EQ(run_on(0, exchange(pool, true)), kept);
    EXPECT_EQ(peer.accepted(), 2);
}

// An idle connection the peer closed, or unused for longer than the pool keeps them, is closed
// by the pool's sweep without an acquire picking it: its descriptor goes.
TEST(RemoteDramRpcPool, IdleConnectionsThatCannotServeAreSweptWithoutBeingPicked) {
    // Whether descriptor `fd` is still the socket `ino` (a closed number may be reused).
    auto still_open = [](int fd, ino_t ino) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && st.st_ino == ino;
    };
    for (const bool peer_closes : {true, false}) {
        SCOPED_TRACE(peer_closes ? "closed by the peer" : "unused too long");
        EchoPeer peer;
        // The sweep runs every `connect` limit.
        const auto max_idle = peer_closes ? std::chrono::milliseconds(3600s) : 1ms;
        auto pool = RemoteDramRpcPool::create(peer.addr(), 2, RemoteDramRpcPool::Limits{200ms, 100ms, 0ms, max_idle});
        run(exchange(pool, true));  // the peer has accepted and holds the connection
        auto conn = hold(pool);
        const int fd = conn->stream()->native_handle();
        run(PooledRemoteDramConn::recycle(std::move(*conn)));
        struct stat st {};
        ASSERT_EQ(::fstat(fd, &st), 0);

        if (peer_closes) {
            peer.drop_all();
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            ASSERT_EQ(::poll(&p, 1, 10000), 1);
        }
        // The sweep takes the connection off the idle list before it closes it: wait for both.
        const auto until = std::chrono::steady_clock::now() + 30s;
        while ((pool->idle_count() != 0 || still_open(fd, st.st_ino)) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(pool->idle_count(), 0u);
        EXPECT_FALSE(still_open(fd, st.st_ino));
    }
}

}  // namespace
}  // namespace kestrum::tier::remote_rpc
