#pragma once
// RemoteDramRpcPool: the control-RPC connections of one client to one cache-node peer. A
// counting semaphore of `size` permits bounds the exchanges in flight with the peer; idle
// connections are kept (newest first, never more than `size` for the whole process, none unused
// for longer than Limits::max_idle) and probed before reuse, so a connection the peer closed
// while idle is replaced without the caller seeing an error. A connection that finished an
// exchange only a moment ago (Limits::fresh) is reused without the probe: a peer that closes it
// in that moment costs the next exchange an I/O error. A sweep on each context closes the idle
// connections the peer closed, and those unused too long, without waiting for them to be picked
// (transport::tcp::ConnectionPool keeps the idle connections).
// A connection is used only from the context its socket was made on (its completions then
// resume the exchange on the thread that polled it): acquire() reuses only idle connections of
// the caller's context.
// PooledRemoteDramConn is one connection handed out for the length of one exchange: it owns
// the stream and the permit, and closes the stream unless it is recycled.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/tier/remote_rpc/stream.hpp"
#include "kestrum/transport/tcp/connection_pool.hpp"

namespace kestrum::tier::remote_rpc {

class RemoteDramRpcPool;

class PooledRemoteDramConn {
public:
    PooledRemoteDramConn(PooledRemoteDramConn&&) noexcept = default;
    PooledRemoteDramConn& operator=(PooledRemoteDramConn&&) noexcept = default;
    // Closes the stream (when it was not recycled), then gives the permit back.
    ~PooledRemoteDramConn();

    // The connection's stream, shared with the steps that use it.
    const SocketPtr& stream() const { return stream_; }
    // Hands the stream back to the pool for reuse, then releases the permit. Only after an
    // exchange whose reply the caller accepted; after any failure just drop the connection.
    static runtime::Task<void> recycle(PooledRemoteDramConn conn);

private:
    friend class RemoteDramRpcPool;
    PooledRemoteDramConn(SocketPtr stream, runtime::Permit permit, std::shared_ptr<RemoteDramRpcPool> pool)
        : stream_(std::move(stream)), permit_(std::move(permit)), pool_(std::move(pool)) {}

    SocketPtr stream_;  // null once recycled
    runtime::Permit permit_;  // released after the destructor has closed the stream
    std::shared_ptr<RemoteDramRpcPool> pool_;
};

class RemoteDramRpcPool {
public:
    static constexpr std::chrono::milliseconds kFreshIdle{5};
    static constexpr std::chrono::milliseconds kMaxIdle{5000};
    struct Limits {
        std::chrono::milliseconds permit_wait;  // KESTRUM_WRITE_TIMEOUT_MS
        std::chrono::milliseconds connect;      // KESTRUM_TRANSPORT_IO_TIMEOUT_MS
        // An idle connection recycled less than this long ago is reused unprobed (0: always
        // probe). The default limits use kFreshIdle.
        std::chrono::milliseconds fresh{0};
        // An idle connection unused for longer is closed, so that the connections kept follow
        // the recent load rather than its highest peak. The idle connections are swept every
        // `connect`.
        std::chrono::milliseconds max_idle{kMaxIdle};
    };
    static Limits default_limits();

    // An empty pool for the peer's control-RPC address (host:port); a size of 0 becomes 1.
    static std::shared_ptr<RemoteDramRpcPool> create(std::string addr, std::size_t size);
    static std::shared_ptr<RemoteDramRpcPool> create(std::string addr, std::size_t size, Limits limits);

    const std::string& addr() const { return addr_; }
    std::size_t size() const { return size_; }

    // A live connection with its permit: the newest idle one of the caller's context that
    // passes the probe, else a new one. Fails with "remote-dram RPC pool for {addr} exhausted after {ms} ms", or a connect
    // error (the permit is then given back); "remote-dram RPC pool for {addr} is closed" (with
    // the Closed cause) once the pool is closed, for waiting and later calls alike.
    static runtime::Task<PooledRemoteDramConn> acquire(std::shared_ptr<RemoteDramRpcPool> pool);
    // Opens one connection with TCP_NODELAY: "connect to remote-dram peer {addr} timed out
    // after {ms} ms", "connect to remote-dram peer {addr}: {error}",
    // "configure remote-dram peer {addr} TCP_NODELAY: {error}".
    static runtime::Task<SocketPtr> connect_new(std::shared_ptr<RemoteDramRpcPool> pool);
    // Keeps the stream when fewer than `size` connections are idle, else closes it.
    static runtime::Task<void> recycle(std::shared_ptr<RemoteDramRpcPool> pool, SocketPtr stream);
    // Closes the permits: every waiting and later acquire fails with the closed text, so a stop
    // path never waits on a busy peer. Closes the idle connections; those already handed out
    // stay usable and are closed when they come back (idempotent).
    void close();
    std::size_t idle_count() const { return idle_.idle_count(); }
    // How many times a connection to the peer was seen broken: an idle one found closed by the
    // peer, a connect that failed, a connection dropped after an exchange with the peer's end
    // closed. A peer that restarted breaks every connection, so a change of this count tells
    // its users that what the peer held before may be gone.
    std::uint64_t broken_seen() const {
        return broken_seen_.load(std::memory_order_acquire) + idle_.gone_seen();
    }
    void note_broken() { broken_seen_.fetch_add(1, std::memory_order_acq_rel); }

    RemoteDramRpcPool(std::string addr, std::size_t size, Limits limits);

private:
    std::string addr_;
    std::size_t size_;
    Limits limits_;
    std::shared_ptr<runtime::AsyncSemaphore> permits_;
    transport::tcp::ConnectionPool idle_;  // under the one key addr_
    std::atomic<std::uint64_t> broken_seen_{0};
};

}  // namespace kestrum::tier::remote_rpc
