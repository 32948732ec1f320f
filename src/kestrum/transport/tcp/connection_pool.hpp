#pragma once
// ConnectionPool: idle client connections by endpoint, kept for later exchanges (a server
// serves any number of requests on one connection). Serves the data plane (one pool per
// TcpTransport, any number of endpoints) and the remote-DRAM control RPC (one pool per peer).
// A connection belongs to one exchange at a time: take() hands it out, give_back() returns it
// once its exchange ended cleanly (any failure closes it instead). close() ends every idle
// connection and stops keeping any; so does the destructor.
//
// Bounds, for the whole process: at most `per_endpoint` idle connections to one endpoint and
// `total` in all; a connection returned beyond that is closed.
//
// Staleness: an idle connection is probed before reuse (one the peer closed, or that sent
// anything, is closed and skipped), unless it was returned less than `unprobed` ago or the
// caller takes it with Probe::Skip (it then finds out itself, from the reply); one idle
// longer than `max_idle` is closed rather than reused (a data-plane server closes a connection
// that stays silent for its I/O limit, and a request sent just as it does so would be lost).
// Besides, a sweep closes such connections without waiting for them to be picked: while a
// context has idle connections here, a timer on that context checks them every `sweep_every`.
//
// Contexts: a connection is used and closed only on the context its socket was made on, so
// that its completions resume the exchange on the thread that polled it: take() hands out only
// connections of the caller's context, and each context's sweep checks only its own. Only
// close() and the destructor close idle connections from whatever thread calls them.
//
// Broken peers: every idle connection found closed by its peer (by take(), a sweep or
// count_gone_idle()) is counted once in gone_seen(). A peer that restarted breaks every
// connection to it, so a change of that count tells users that what the peer held may be gone.
//
// A plain mutex guards the lists; it is held for bookkeeping only, never across a wait or a
// blocking system call (count_gone_idle() makes non-blocking peeks under it). The sweep timers share the state by weak handle, so a pool may go while a timer
// is armed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/tcp/socket_deadline.hpp"

namespace kestrum::transport::tcp {

// A client connection and the deadline of its exchanges (null where the user keeps none), which
// stays with it while it is pooled.
struct Connection {
    SocketPtr socket;
    std::shared_ptr<SocketDeadline> deadline;
};

class ConnectionPool {
public:
    static constexpr std::size_t kIdlePerEndpoint = 16;
    static constexpr std::size_t kIdleTotal = 256;

    struct Limits {
        std::size_t per_endpoint = kIdlePerEndpoint;
        std::size_t total = kIdleTotal;
        std::chrono::nanoseconds max_idle = std::chrono::nanoseconds::max();
        std::chrono::nanoseconds unprobed{0};
        std::chrono::nanoseconds sweep_every{std::chrono::seconds(1)};
    };
    // The data plane's limits: the default bounds, and max_idle and sweep_every of half of
    // KESTRUM_TRANSPORT_IO_TIMEOUT_MS (at least 1 ms).
    static Limits data_plane_limits();

    ConnectionPool();
    // The data plane's limits with another max_idle.
    explicit ConnectionPool(std::chrono::nanoseconds max_idle);
    explicit ConnectionPool(Limits limits);
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Whether take() looks at an idle connection before handing it out. A caller whose request
    // may safely be sent again can skip the look (a system call) and, should the peer have
    // closed the connection meanwhile, send the request again on a connection taken with it.
    enum class Probe { Always, Skip };

    // The newest idle connection to `endpoint` made on the context of `caller` (the executor
    // the exchange runs on) that is fit for reuse, or one with a null socket.
    Connection take(const std::string& endpoint, const runtime::Executor& caller, Probe probe = Probe::Always);
    // Keeps `conn` for reuse, or closes it when a bound is reached or the pool is closed.
    void give_back(const std::string& endpoint, Connection conn);
    // Checks now, as the timers do, the idle connections made on the context of `here`, and
    // closes those the peer closed and those idle longer than max_idle; returns how many it
    // closed. Call it on that context.
    std::size_t sweep(const runtime::Executor& here);
    // Looks at every idle connection to `endpoint`, whatever its context, and counts in
    // gone_seen() those the peer has closed; each stays where it is for its own context to close.
    // For a caller about to connect anew: a peer that restarted is seen as such even when the
    // connection it broke belongs to another context.
    void count_gone_idle(const std::string& endpoint);
    // How many idle connections were found closed by their peer, each counted once.
    std::uint64_t gone_seen() const;
    // Closes every idle connection; later returns are closed too (idempotent, any thread).
    void close();
    std::size_t idle_count() const;

    // The lists and bounds, shared with the sweep timers (defined in the source file).
    struct State;

private:
    std::shared_ptr<State> state_;
};

// Closes a socket, ignoring errors.
void close_quietly(Socket& socket);

}  // namespace kestrum::transport::tcp
