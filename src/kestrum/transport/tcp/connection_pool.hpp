#pragma once
// ConnectionPool: the idle client connections of one TcpTransport, by endpoint, kept for later
// operations (a server serves any number of requests on one connection). A connection belongs
// to one operation at a time: take() hands it out, give_back() returns it once its exchange
// ended cleanly (any failure closes it instead). Idle connections are checked before reuse, so
// one the peer closed while it sat here is closed and skipped, and so is one kept longer than
// half the I/O limit: a server closes a connection that stays silent for the whole limit, and a
// request sent just as it does so would be lost. The pool is bounded: at most
// kIdlePerEndpoint idle connections per endpoint and kIdleTotal in all; a connection returned
// beyond that is closed. close() ends every idle connection and stops keeping any.
//
// A connection is used only from the context its socket was made on, so that its completions
// resume the exchange on the thread that polled it: take() hands out only connections of the
// caller's context, and the bound of kIdlePerEndpoint holds for each context apart.
//
// A plain mutex guards the lists; it is held for bookkeeping only, never across a wait or a
// system call.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/tcp/socket_deadline.hpp"

namespace kestrum::transport::tcp {

// A client connection and the deadline of its exchanges, which stays with it while it is pooled.
struct Connection {
    SocketPtr socket;
    std::shared_ptr<SocketDeadline> deadline;
};

class ConnectionPool {
public:
    static constexpr std::size_t kIdlePerEndpoint = 16;
    static constexpr std::size_t kIdleTotal = 256;

    // Reuses a connection kept at most half of KESTRUM_TRANSPORT_IO_TIMEOUT_MS.
    ConnectionPool();
    // Reuses a connection kept at most `max_idle`.
    explicit ConnectionPool(std::chrono::nanoseconds max_idle);

    // The newest idle connection to `endpoint` made on the context of `caller` (the executor
    // the exchange runs on) that still looks alive, or one with a null socket.
    Connection take(const std::string& endpoint, const runtime::Executor& caller);
    // Keeps `conn` for reuse, or closes it when the pool is full or closed.
    void give_back(const std::string& endpoint, Connection conn);
    // Closes every idle connection; later returns are closed too (idempotent, any thread).
    void close();
    std::size_t idle_count() const;

private:
    struct Idle {
        Connection conn;
        const void* context = nullptr;  // the execution context the socket was made on
        std::chrono::steady_clock::time_point since;
    };

    std::chrono::nanoseconds max_idle_;
    mutable std::mutex mu_;
    bool closed_ = false;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::vector<Idle>> idle_;  // the newest at the back
};

// Closes a socket, ignoring errors.
void close_quietly(Socket& socket);

}  // namespace kestrum::transport::tcp
