#pragma once
// ConnectionWatch: the SDK connections that one listener has handed to the gRPC server, watched
// from outside gRPC so that a local client cannot pin descriptors and memory without limit.
// Owns a duplicate of each connection's descriptor, an epoll set over them and one thread.
//
// - At most `max_connections` are open at once: admit() refuses a connection beyond that (the
//   caller closes it at once) and warns, at most once per ten seconds per listener.
// - A connection on which no call has arrived within `first_request_timeout` of its accept is cut:
//   shut down both ways through the duplicate, so gRPC sees it closed and closes its own end.
//   A connection that has carried a call is cut by the watch only for an overdue answer
//   (cut_unless_released) or by cut_all().
//
// A call names its connection by a ConnectionId that connection_of() gives when the call
// arrives: the descriptor and the serial of the connection admitted on it. Every note about a
// connection (its call, an answer it holds) carries that id, so a note that comes late, once the
// descriptor names a newer connection, never touches the newer one. call_arrived() takes the
// watch's lock only for a connection's first call: a table by descriptor says, without the lock,
// which connection is now on a descriptor and whether it has called.
//
// gRPC names a connection that it was handed by descriptor "fd:N" (N being that descriptor), so
// a call's peer tells which connection it came on. A connection counts as closed once its socket
// has been shut down both ways (gRPC does that before it closes a connection's descriptor) or
// has failed: the duplicate then reports a hang-up, and the watch closes the duplicate.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace kestrum::daemon {

// The bounds of one listener. Left at their defaults they bound nothing; the daemon's come from
// its settings.
struct ConnectionLimits {
    std::size_t max_connections = std::numeric_limits<std::size_t>::max();
    std::chrono::milliseconds first_request_timeout{0};  // 0: none
    // How long an answer may take to be sent: a connection still holding one after that is cut
    // (SdkServer). 0: none.
    std::chrono::milliseconds answer_send_timeout{0};
    // Calls under way at once on one connection (gRPC's concurrent streams). 0: gRPC's own.
    std::size_t max_calls_per_connection = 0;
};

// The limits from KESTRUM_SDK_MAX_CONNECTIONS, KESTRUM_SDK_FIRST_REQUEST_TIMEOUT_MS,
// KESTRUM_SDK_ANSWER_SEND_TIMEOUT_MS and KESTRUM_SDK_MAX_CALLS_PER_CONNECTION.
ConnectionLimits connection_limits_from_settings();

// One connection of a watch, as a call names it: its descriptor (low 32 bits) and its serial
// (high 32 bits). kNoConnection for a peer the watch does not name.
using ConnectionId = std::uint64_t;
inline constexpr ConnectionId kNoConnection = ~ConnectionId{0};

class ConnectionWatch {
public:
    // `listener` names the listener in log lines ("uds" or "tcp"). Throws Error when the epoll
    // set or its thread cannot be made.
    ConnectionWatch(ConnectionLimits limits, std::string_view listener);
    // Stops the thread and closes every duplicate (the connections themselves stay with gRPC).
    ~ConnectionWatch();
    ConnectionWatch(const ConnectionWatch&) = delete;
    ConnectionWatch& operator=(const ConnectionWatch&) = delete;

    // Takes note of the accepted connection `fd` before it goes to gRPC. False when the listener
    // is at its bound (or the duplicate cannot be made): the caller closes `fd` without handing
    // it over.
    bool admit(int fd);

    // The connection now on the descriptor of the peer gRPC names `peer`, as a call arriving on
    // it names it (kNoConnection for a peer not named "fd:N"). Lock-free; any thread. gRPC keeps
    // a connection's descriptor open while any call of it lives, so a call that asks while it
    // is being handled gets its own connection.
    ConnectionId connection_of(std::string_view peer);

    // A call arrived on `connection`. Nothing when that connection is gone, also when its
    // descriptor names a newer one by now. Cheap; any thread.
    void call_arrived(ConnectionId connection);

    // Cuts `connection` once `grace` has passed, unless `held` has expired by then or the
    // connection has closed. For an answer that holds memory: gRPC lets go of bytes it has
    // handed to a connection's socket write only once they are sent or the connection closes,
    // and a client that stopped reading takes none. Cheap; any thread.
    void cut_unless_released(ConnectionId connection, std::weak_ptr<const void> held, std::chrono::milliseconds grace);

    // The connections open now.
    std::size_t open();

    // Waits until no connection is open, for at most `limit`. True when none is. Blocks: not for
    // a runtime thread.
    bool wait_until_none_open(std::chrono::milliseconds limit);

    // Cuts every connection still open.
    void cut_all();

private:
    using Clock = std::chrono::steady_clock;
    struct Connection {
        int duplicate = -1;
        std::uint32_t serial = 0;
        bool called = false;
        bool cut = false;  // shut down by the watch; its hang-up comes next
    };
    struct Deadline {
        Clock::time_point at;
        int fd;
        std::uint32_t serial;
    };
    struct Overdue {
        Clock::time_point at;
        int fd;
        std::uint32_t serial;
        std::weak_ptr<const void> held;
    };

    void run();
    void forget_locked(int fd);
    void wake();
    // Cuts the connections whose time has come; returns how long to wait for the next one.
    std::chrono::milliseconds cut_due_locked(Clock::time_point now);

    const ConnectionLimits limits_;
    const std::string listener_;
    int epoll_ = -1;
    int wake_ = -1;  // eventfd: a new deadline, or the stop

    std::mutex mu_;
    std::condition_variable none_open_;
    std::unordered_map<int, Connection> open_;  // by the descriptor gRPC holds
    std::deque<Deadline> deadlines_;            // in accept order, so in deadline order
    std::deque<Overdue> overdue_;               // in time order
    // By descriptor, below on_fd_size_: the serial of the connection now on it, shifted left by
    // one, with the low bit set once it has carried a call. Written only under mu_: by admit()
    // before the connection goes to gRPC, and with its Connection's `called`; read without the
    // lock by connection_of() and call_arrived(). A descriptor above the table is looked up in
    // open_ under the lock instead.
    std::unique_ptr<std::atomic<std::uint64_t>[]> on_fd_;
    std::size_t on_fd_size_ = 0;
    std::uint32_t next_serial_ = 0;
    bool stopping_ = false;
    Clock::time_point last_warning_{};
    std::size_t refused_since_warning_ = 0;

    std::thread thread_;
};

}  // namespace kestrum::daemon
