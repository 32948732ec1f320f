#pragma once
// RedisConnection: one multiplexed connection to a Redis server for the async runtime.
//
// Requests are encoded once (RedisRequest) and their bytes written as they are; hiredis 0.14
// serves only as the reply parser (a redisReader). The socket is an Asio stream socket (TCP or
// Unix). Every caller's command group (one command, a plain pipeline, or MULTI ... EXEC) is
// written to the socket contiguously and its replies are matched in order.
//
// The connection lives on the context of the runtime that opened it (on a plain io_context:
// a strand of it), where its reader and its asynchronous writes run. The hot path keeps a
// request on the caller's thread: when no write is in flight (and no WriteHold holds writes
// back) the caller writes its bytes itself (non-blocking, without holding the connection's
// lock over the system call, so the reader is never kept waiting by a send), and only what the
// socket does not take at once goes to an asynchronous write on the connection's context. The
// reader resumes the caller of the last group it completes directly on its own thread when the
// caller runs on the connection's context (the others are posted), so a request from there
// costs no hop between threads, and one from another context one hop back (the metadata store
// therefore keeps one connection per context); a thread outside the runtime that waits with
// send_blocking is woken directly, with no executor in between. A request may carry a
// deadline; the connection enforces all of them with one timer of its own instead of a timer
// per request (send_blocking's caller watches its own).
//
// A caller that stops waiting (deadline, cancellation) abandons its group: the group's
// replies are still read and then discarded, so later groups keep getting their own replies.
// An I/O error or a protocol error fails every group still waiting and marks the connection
// broken; each later request fails at once with an Io error (a broken connection is never
// repaired: the metadata store replaces it). The error of a group whose bytes had already been
// handed to the socket is marked outcome-unknown (RedisError::outcome_unknown): the server may
// have run it. A group that never left the client fails without the mark.
//
// Copies of a RedisConnection are cheap handles on the same socket. The socket closes when
// the last handle is dropped.
//
// Safety: opening a connection (connect and handshake) is bounded by kConnectTimeout, and TCP
// sockets carry keepalive probes and TCP_USER_TIMEOUT, so that a peer that vanished without a
// reset becomes an I/O error within seconds instead of stalling until the kernel gives up.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "kestrum/metadata/redis_error.hpp"
#include "kestrum/metadata/redis_request.hpp"
#include "kestrum/metadata/redis_url.hpp"
#include "kestrum/metadata/redis_value.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::metadata {

namespace detail {
struct ConnectionOwner;
struct ConnectionAccess;
struct ConnectionCore;
}

// Limits of every Redis socket.
inline constexpr std::chrono::milliseconds kConnectTimeout{5000};     // connect + handshake
inline constexpr std::chrono::seconds kKeepaliveIdle{5};              // TCP_KEEPIDLE
inline constexpr std::chrono::seconds kKeepaliveInterval{1};          // TCP_KEEPINTVL
inline constexpr int kKeepaliveCount = 3;                             // TCP_KEEPCNT
inline constexpr std::chrono::milliseconds kTcpUserTimeout{5000};     // TCP_USER_TIMEOUT

// The addresses a host name stands for, by a blocking lookup. It runs on the blocking pool, not
// on a runtime thread, and the connect limit does not wait for it: a lookup that stalls leaves
// its pool thread busy until the resolver gives up, while the opening fails in time.
using HostLookup = std::function<std::vector<boost::asio::ip::tcp::endpoint>(std::string host, std::uint16_t port)>;

// The system resolver (getaddrinfo). Throws RedisError (Io) when the name does not resolve.
std::vector<boost::asio::ip::tcp::endpoint> system_host_lookup(std::string host, std::uint16_t port);

// How RedisConnection::open reaches the server; production uses the defaults, tests shorten the
// limit or inject a lookup.
struct OpenOptions {
    std::chrono::milliseconds limit = kConnectTimeout;  // name lookup + connect + handshake
    HostLookup lookup = system_host_lookup;             // used for names, not for IP literals
};

// Thrown by RedisConnection::send with a deadline when the deadline passed before the last
// reply arrived. The group may still run on the server: its outcome is unknown.
class RedisDeadlinePassed : public std::exception {
public:
    const char* what() const noexcept override { return "redis request passed its deadline"; }
};

// Keeps a connection's requests from being written one by one while it lives: a request
// issued meanwhile is queued (its waiter waits as usual, its deadline still counts), and when
// the last hold on the connection ends, everything queued leaves in one gathered write. So a
// caller that issues several requests together (each its own group, its replies matched as
// always) sends them as one write and has their replies come back together. A hold ends when
// it is released or destroyed, whichever comes first; on a broken connection it does nothing.
// It must not be kept across a wait for the replies of the requests it holds back.
class WriteHold {
public:
    WriteHold() = default;
    WriteHold(WriteHold&& other) noexcept = default;
    WriteHold& operator=(WriteHold&& other) noexcept;
    WriteHold(const WriteHold&) = delete;
    WriteHold& operator=(const WriteHold&) = delete;
    ~WriteHold() { release(); }

    // Ends the hold (once; later calls do nothing).
    void release();

private:
    friend class RedisConnection;
    explicit WriteHold(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::ConnectionCore> core_;
};

// Test seams, each a function run on a connection's thread at one point (empty: nothing):
// a caller writing its bytes itself, once it has claimed the socket and released the
// connection's lock and just before its system call (or, over its own socket, just before its
// first write); and the thread that finished the group of
// a caller blocked in send_blocking, after the lock is released and just before it wakes it.
void set_direct_write_pause_for_testing(std::function<void()> pause);
void set_blocked_wake_pause_for_testing(std::function<void()> pause);

class RedisConnection {
public:
    RedisConnection() = default;

    // Connects to the server (resolving a host name), sets the socket options, then runs the
    // handshake: AUTH (user name and password, or the password alone) and SELECT for a
    // database other than 0. Throws RedisError: Io when the server cannot be reached or the
    // whole opening takes longer than kConnectTimeout, AuthenticationFailed when the server
    // refuses the credentials, the server's error for a refused SELECT, InvalidClientConfig
    // for RESP3.
    static runtime::Task<RedisConnection> open(ConnectionSettings settings);
    // The same with another limit or name lookup; the limit covers the lookup as well.
    static runtime::Task<RedisConnection> open(ConnectionSettings settings, OpenOptions options);

    // One command. An error reply is thrown as RedisError.
    runtime::Task<RedisValue> command(RedisCommand cmd) const;
    // A plain pipeline (no transaction): all commands written together, replies in order.
    // An error reply to any command fails the whole exchange with the first such error
    // (in command order); the other commands were still executed.
    runtime::Task<std::vector<RedisValue>> pipeline(std::vector<RedisCommand> cmds) const;
    // MULTI, the commands, EXEC, written together. Returns the replies of the commands (the
    // elements of EXEC's reply). An error while queuing, an aborted EXEC or an error reply
    // inside EXEC's reply fails the exchange with the first error.
    runtime::Task<std::vector<RedisValue>> transaction(std::vector<RedisCommand> cmds) const;
    // The commands written together, every reply returned as it came (error replies
    // included, nothing thrown for them).
    runtime::Task<std::vector<RedisValue>> exchange(std::vector<RedisCommand> cmds) const;
    // The encoded group written as it is, every reply returned as it came (as exchange).
    runtime::Task<std::vector<RedisValue>> send(RedisRequest request) const;
    // The same, given up when `deadline` passes first (RedisDeadlinePassed); the group's replies
    // are then read and dropped.
    runtime::Task<std::vector<RedisValue>> send(RedisRequest request, runtime::Deadline deadline) const;
    // send() with a deadline for a thread that is not a runtime thread (on one it is a fatal
    // error: the reader that answers may need that thread). The calling thread writes the bytes
    // itself when no write is in flight, as send does, then sleeps until the reader hands it the
    // replies directly, not through an executor: the exchange wakes the caller once and the
    // connection's context only to read the replies. The caller watches the deadline itself:
    // when it passes first the group is given up (RedisDeadlinePassed), its replies read and
    // dropped, unless the replies were taken meanwhile. Throws what send throws.
    std::vector<RedisValue> send_blocking(RedisRequest request, runtime::Deadline deadline) const;
    // send_blocking over a socket of the calling thread's own to the same server, opened (with
    // the same handshake) at the thread's first request and kept until the connection breaks or
    // goes, an exchange fails or a deadline passes: the thread writes the request and reads the
    // replies itself, so it is woken once, by the kernel, and the connection's context takes no
    // part. When that socket cannot be opened the request goes through send_blocking. A
    // request's replies are this thread's alone, so nothing is ordered with other callers'
    // requests or held back by a WriteHold. Throws what send_blocking throws (an Io error is
    // outcome-unknown once a byte of the request was written).
    std::vector<RedisValue> send_from_thread(RedisRequest request, runtime::Deadline deadline) const;
    // send_from_thread of several groups (`stages`) in turn, whose replies go to `sink` (the
    // reply's index across the groups, the reply), in order, on the calling thread: each later
    // group is written as soon as the replies of the one before are all read and before those go
    // to the sink, so the server runs it while the caller works on the earlier replies. (The
    // server answers a group it read at once only when it has run all of it: a group sent apart
    // is what lets the first replies come back early.) What the sink throws ends the exchange
    // (the socket goes, the later replies unread). Over send_blocking (no socket of the thread's
    // own) each group is sent once the one before is answered and its replies handed over.
    using ReplySink = std::function<void(std::size_t index, RedisValue reply)>;
    void send_from_thread(std::vector<RedisRequest> stages, runtime::Deadline deadline, const ReplySink& sink) const;

    // Holds this connection's writes back until the hold ends (see WriteHold). An invalid
    // handle gives a hold that does nothing.
    WriteHold hold_writes() const;

    // Whether this handle refers to a connection at all.
    bool valid() const { return owner_ != nullptr; }
    // Whether the connection failed or was closed; its requests then fail at once.
    bool is_broken() const;
    // Whether work given up on this connection (its deadline passed, or its caller stopped
    // waiting) is still unanswered: the server works through it, in order, before anything
    // sent later on this connection.
    bool behind_given_up_work() const;
    // Whether both handles refer to the same connection.
    bool same_as(const RedisConnection& other) const { return owner_ == other.owner_; }
    // The server's address (no credentials).
    const RedisAddress& address() const;
    // The socket's descriptor, for diagnostics and tests (-1 when closed).
    int native_handle() const;
    // The executor of the context the connection lives on: a caller running there has its
    // request written and its reply read on its own thread, with no hand-off.
    runtime::Executor executor() const;

private:
    friend struct detail::ConnectionAccess;
    explicit RedisConnection(std::shared_ptr<detail::ConnectionOwner> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<detail::ConnectionOwner> owner_;
};

}  // namespace kestrum::metadata
