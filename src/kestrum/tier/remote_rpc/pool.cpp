#include "kestrum/tier/remote_rpc/pool.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"

namespace kestrum::tier::remote_rpc {

namespace asio = boost::asio;

namespace {

void close_quietly(Socket& s) {
    boost::system::error_code ignored;
    s.close(ignored);
}

// One non-blocking read of at most one byte. An idle connection has nothing to say: only
// "would block" means it is alive; an end of stream, a stray byte or an error mean it is not.
bool idle_connection_alive(Socket& s) {
    std::uint8_t byte = 0;
    const auto n = ::recv(s.native_handle(), &byte, 1, MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The execution context a socket was made on, or an exchange runs on.
const void* context_of(const runtime::Executor& ex) { return &asio::query(ex, asio::execution::context); }

}  // namespace

PooledRemoteDramConn::~PooledRemoteDramConn() {
    if (!stream_) return;
    if (pool_ && !idle_connection_alive(*stream_)) pool_->note_broken();
    close_quietly(*stream_);
}

runtime::Task<void> PooledRemoteDramConn::recycle(PooledRemoteDramConn conn) {
    if (!conn.stream_ || !conn.pool_) co_return;
    auto stream = std::move(conn.stream_);
    conn.stream_ = nullptr;
    co_await RemoteDramRpcPool::recycle(conn.pool_, std::move(stream));
    // `conn` ends here and gives its permit back after the stream is in the pool.
}

RemoteDramRpcPool::Limits RemoteDramRpcPool::default_limits() {
    return Limits{std::chrono::milliseconds(env::KESTRUM_WRITE_TIMEOUT_MS.get()),
                  std::chrono::milliseconds(env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get()), kFreshIdle};
}

RemoteDramRpcPool::RemoteDramRpcPool(std::string addr, std::size_t size, Limits limits)
    : addr_(std::move(addr)),
      size_(std::max<std::size_t>(size, 1)),
      limits_(limits),
      permits_(std::make_shared<runtime::AsyncSemaphore>(size_)) {}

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
    if (!permit) {
        throw Error(fmt::format("remote-dram RPC pool for {} exhausted after {} ms", pool->addr_,
                                pool->limits_.permit_wait.count()));
    }

    SocketPtr reused;
    {
        const void* here = context_of(co_await asio::this_coro::executor);
        auto guard = co_await pool->idle_mu_.lock();
        const auto now = std::chrono::steady_clock::now();
        auto& idle = pool->idle_;
        for (auto it = idle.rbegin(); it != idle.rend();) {
            if (context_of(it->stream->get_executor()) != here) {
                ++it;
                continue;
            }
            auto entry = std::move(*it);
            it = std::make_reverse_iterator(idle.erase(std::next(it).base()));
            SocketPtr s = std::move(entry.stream);
            if (now - entry.since < pool->limits_.fresh || idle_connection_alive(*s)) {
                reused = std::move(s);
                break;
            }
            pool->note_broken();
            close_quietly(*s);
        }
        // About to connect anew: the idle connections of other contexts are probed too, so that
        // a peer that restarted is seen as such whichever context's connection it broke.
        if (!reused) {
            std::erase_if(idle, [&](Idle& i) {
                if (idle_connection_alive(*i.stream)) return false;
                pool->note_broken();
                close_quietly(*i.stream);
                return true;
            });
        }
    }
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
        if (!e.is_cancelled()) pool->note_broken();
        throw Error(fmt::format("connect to remote-dram peer {}: {}", pool->addr_, e.message()));
    }
    if (!connected) {
        pool->note_broken();
        throw Error(fmt::format("connect to remote-dram peer {} timed out after {} ms", pool->addr_,
                                pool->limits_.connect.count()));
    }
    boost::system::error_code ec;
    socket->set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) {
        close_quietly(*socket);
        throw Error(fmt::format("configure remote-dram peer {} TCP_NODELAY: {}", pool->addr_, ec.message()));
    }
    co_return socket;
}

runtime::Task<void> RemoteDramRpcPool::recycle(std::shared_ptr<RemoteDramRpcPool> pool, SocketPtr stream) {
    const void* context = context_of(stream->get_executor());
    auto guard = co_await pool->idle_mu_.lock();
    const auto same = std::count_if(pool->idle_.begin(), pool->idle_.end(),
                                    [&](const Idle& i) { return context_of(i.stream->get_executor()) == context; });
    if (static_cast<std::size_t>(same) < pool->size_) {
        pool->idle_.push_back(Idle{std::move(stream), std::chrono::steady_clock::now()});
    } else {
        close_quietly(*stream);
    }
}

void RemoteDramRpcPool::close() { permits_->close(); }

}  // namespace kestrum::tier::remote_rpc
