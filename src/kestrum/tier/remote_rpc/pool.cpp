/*
 * Lends connections to one peer against a fixed number of permits and takes them back for reuse.
 * An acquire gets its permit first, then an idle connection made on its own executor, and connects
 * anew only when there is none. Stream and permit then travel together in one object, whose end
 * closes the stream unless recycling moved it into `idle_`. Idle connections, connects and drops
 * each feed the count of breaks that users of the pool watch.
 */
#include "kestrum/tier/remote_rpc/pool.hpp"

#include <algorithm>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"

namespace kestrum::tier::remote_rpc {

namespace asio = boost::asio;

namespace {

// Both caps are `size` because the pool keeps its connections under a single key. The sweep
// interval follows the connect limit but is at least 1 ms, so a connect limit of 0 does not give
// an interval of zero.
transport::tcp::ConnectionPool::Limits idle_limits(std::size_t size, const RemoteDramRpcPool::Limits& limits) {
    transport::tcp::ConnectionPool::Limits idle;
    idle.per_endpoint = size;
    idle.total = size;
    idle.unprobed = limits.fresh;
    idle.max_idle = limits.max_idle;
    idle.sweep_every = std::max<std::chrono::nanoseconds>(limits.connect, std::chrono::milliseconds(1));
    return idle;
}

}  // namespace

// A recycled or moved-from object has no stream and does nothing here. The probe has to come
// before the close, since it asks whether the peer's end is still open; a drop with a live peer is
// not counted as a break.
PooledRemoteDramConn::~PooledRemoteDramConn() {
    if (!stream_) return;
    if (pool_ && !transport::tcp::idle_connection_alive(*stream_)) pool_->note_broken();
    transport::tcp::close_quietly(*stream_);
}

runtime::Task<void> PooledRemoteDramConn::recycle(PooledRemoteDramConn conn) {
    if (!conn.stream_ || !conn.pool_) co_return;
    auto stream = std::move(conn.stream_);
    // With no stream left, the destructor of `conn` returns early instead of closing the
    // connection just handed to the pool.
    conn.stream_ = nullptr;
    co_await RemoteDramRpcPool::recycle(conn.pool_, std::move(stream));
    // `conn` ends here and gives its permit back after the stream is in the pool.
}

// The settings are read at each call, so a pool keeps the values from its creation. `max_idle` is
// not listed and stays at its default of `kMaxIdle`.
RemoteDramRpcPool::Limits RemoteDramRpcPool::default_limits() {
    return Limits{std::chrono::milliseconds(env::KESTRUM_WRITE_TIMEOUT_MS.get()),
                  std::chrono::milliseconds(env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get()), kFreshIdle};
}

// `permits_` and `idle_` are built from the clamped `size_`, which must stay declared before them.
// With a size of 0 taken as it is, no permit would exist and each acquire would time out.
RemoteDramRpcPool::RemoteDramRpcPool(std::string addr, std::size_t size, Limits limits)
    : addr_(std::move(addr)),
      size_(std::max<std::size_t>(size, 1)),
      limits_(limits),
      permits_(std::make_shared<runtime::AsyncSemaphore>(size_)),
      idle_(idle_limits(size_, limits)) {}

std::shared_ptr<RemoteDramRpcPool> RemoteDramRpcPool::create(std::string addr, std::size_t size) {
    return create(std::move(addr), size, default_limits());
}

std::shared_ptr<RemoteDramRpcPool> RemoteDramRpcPool::create(std::string addr, std::size_t size, Limits limits) {
    return std::make_shared<RemoteDramRpcPool>(std::move(addr), size, limits);
}

runtime::Task<PooledRemoteDramConn> RemoteDramRpcPool::acquire(std::shared_ptr<RemoteDramRpcPool> pool) {
    auto wait = pool->permits_->acquire(1);
    std::optional<runtime::Permit> permit;
    std::optional<Error> closed;
    try {
        permit = co_await runtime::run_for(pool->limits_.permit_wait, std::move(wait));
    } catch (const Error& e) {
        // A closed semaphore gets the pool's own text; anything else (a cancellation) passes.
        if (!e.is_closed()) throw;
        closed = e;
    }
    if (closed) throw std::move(*closed).context(fmt::format("remote-dram RPC pool for {} is closed", pool->addr_));
    // An empty permit without an error means the wait ran out.
    if (!permit) {
        throw Error(fmt::format("remote-dram RPC pool for {} exhausted after {} ms", pool->addr_,
                                pool->limits_.permit_wait.count()));
    }

    const auto here = co_await asio::this_coro::executor;
    auto reused = pool->idle_.take(pool->addr_, here).socket;
    // About to connect anew: the idle connections of other contexts are looked at too, so that a
    // peer that restarted is seen as such whichever context's connection it broke.
    if (!reused) pool->idle_.count_gone_idle(pool->addr_);
    if (reused) {
        runtime::note_connection_step(reused->get_executor());
        co_return PooledRemoteDramConn(std::move(reused), std::move(*permit), pool);
    }

    // A failed connect drops `permit` on the way out, before the error reaches the caller.
    auto fresh = co_await connect_new(pool);
    co_return PooledRemoteDramConn(std::move(fresh), std::move(*permit), pool);
}

runtime::Task<SocketPtr> RemoteDramRpcPool::connect_new(std::shared_ptr<RemoteDramRpcPool> pool) {
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<Socket>(ex);
    auto attempt = transport::tcp::connect_any(socket, pool->addr_);
    bool connected = false;
    try {
        connected = co_await runtime::run_for(pool->limits_.connect, std::move(attempt));
    } catch (const Error& e) {
        // A cancelled attempt says nothing about the peer, so it is not counted as a break.
        if (!e.is_cancelled()) pool->note_broken();
        throw Error(fmt::format("connect to remote-dram peer {}: {}", pool->addr_, e.message()));
    }
    if (!connected) {
        pool->note_broken();
        throw Error(fmt::format("connect to remote-dram peer {} timed out after {} ms", pool->addr_,
                                pool->limits_.connect.count()));
    }
    boost::system::error_code ec;
    // Without this option, Nagle's algorithm could hold a small request back until earlier data is
    // acknowledged.
    socket->set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) {
        transport::tcp::close_quietly(*socket);
        throw Error(fmt::format("configure remote-dram peer {} TCP_NODELAY: {}", pool->addr_, ec.message()));
    }
    co_return socket;
}

runtime::Task<void> RemoteDramRpcPool::recycle(std::shared_ptr<RemoteDramRpcPool> pool, SocketPtr stream) {
    pool->idle_.give_back(pool->addr_, transport::tcp::Connection{std::move(stream), nullptr});
    co_return;
}

void RemoteDramRpcPool::close() {
    // Permits close first, so no further acquire gets past its wait while the idle connections are
    // being closed.
    permits_->close();
    idle_.close();
}

}  // namespace kestrum::tier::remote_rpc
