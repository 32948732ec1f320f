#pragma once
// SocketDeadline: the time limit of one connection's current exchange. Rather than racing every
// step against a timer of its own, an exchange shares one timer, which belongs to the connection
// and outlives its exchanges: start() begins an exchange's watch, stop() ends it, and neither
// touches the timer. The timer is started only when an exchange first has to wait for its
// socket, and is left running when the exchange ends; when it fires it either finds the current
// watch's deadline passed, or moves itself on to that deadline, or (no watch) stops. A busy
// connection so pays for one timer wait per time limit, not one per exchange.
//
// The timer runs on the io context; a deadline that passed is acted on through the executor of
// the coroutine using the socket (every task of this runtime runs on its own strand), so the
// socket is never touched while a step uses it: its pending waits are cancelled, the waiting
// step sees operation_aborted and expired() true. A firing meant for a watch that has ended by
// then does nothing. The connection is used by one exchange at a time; start(), arm(), stop()
// and expired() are called by that exchange only.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::transport::tcp {

using Socket = boost::asio::ip::tcp::socket;
using SocketPtr = std::shared_ptr<Socket>;

class SocketDeadline : public std::enable_shared_from_this<SocketDeadline> {
public:
    // `ex`: any executor of the io context the connection runs on.
    explicit SocketDeadline(const runtime::Executor& ex);
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    // Begins the watch of an exchange on `socket` by the coroutine running on `strand`, until `at`.
    void start(runtime::Executor strand, SocketPtr socket, runtime::Deadline at);
    // Makes sure the timer fires by the watch's deadline (none: nothing to do).
    void arm();
    // Whether the deadline passed while the watch was on (the socket's waits were cancelled).
    bool expired() const { return expired_.load(std::memory_order_acquire); }
    // Ends the watch: the socket is no longer touched.
    void stop();

private:
    void wait_locked(runtime::Deadline at);
    void fired(boost::system::error_code ec, std::uint64_t wait);
    void expire(std::uint64_t watch);

    // Guards everything below but expired_; the timer is used only under it, since it fires on
    // any thread of the context while the exchange runs on its strand.
    std::mutex mu_;
    boost::asio::steady_timer timer_;
    std::uint64_t watch_ = 0;      // the current watch; bumped by start() and stop()
    bool watching_ = false;
    runtime::Deadline at_{};
    std::optional<runtime::Executor> strand_;
    SocketPtr socket_;
    std::uint64_t wait_ = 0;       // the timer's current wait; an older one's firing is ignored
    bool waiting_ = false;         // the timer has a wait pending
    runtime::Deadline waiting_until_{};
    std::atomic<bool> expired_{false};
};

}  // namespace kestrum::transport::tcp
