#pragma once
// ConnectionPool: the idle client connections of one TcpTransport, by endpoint, kept for later
// operations (a server serves any number of requests on one connection). A connection belongs
// to one operation at a time: take() hands it out, give_back() returns it once its exchange
// ended cleanly (any failure closes it instead). Idle connections are checked before reuse, so
// one the peer closed while it sat here is closed and skipped. The pool is bounded: at most
// kIdlePerEndpoint idle connections per endpoint and kIdleTotal in all; a connection returned
// beyond that is closed. close() ends every idle connection and stops keeping any.
//
// A plain mutex guards the lists; it is held for bookkeeping only, never across a wait or a
// system call.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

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

    // The newest idle connection to `endpoint` that still looks alive, or one with a null socket.
    Connection take(const std::string& endpoint);
    // Keeps `conn` for reuse, or closes it when the pool is full or closed.
    void give_back(const std::string& endpoint, Connection conn);
    // Closes every idle connection; later returns are closed too (idempotent, any thread).
    void close();
    std::size_t idle_count() const;

private:
    mutable std::mutex mu_;
    bool closed_ = false;
    std::size_t total_ = 0;
    std::unordered_map<std::string, std::vector<Connection>> idle_;  // the newest at the back
};

// Closes a socket, ignoring errors.
void close_quietly(Socket& socket);

}  // namespace kestrum::transport::tcp
