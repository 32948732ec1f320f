#pragma once
// SocketDeadline: the one time limit of a data-plane exchange. Rather than racing every step
// against a timer of its own, an exchange shares one timer, started only when the exchange
// first has to wait for its socket; when the deadline passes, the timer cancels the socket's
// pending waits, and the waiting step sees operation_aborted and expired() true.
//
// The timer runs on the executor it was made with, which must be the strand of the coroutine
// that uses the socket (every task of this runtime runs on its own strand), so the timer never
// touches the socket while a step does. stop() ends the watch before the socket is handed to
// anyone else; a firing already queued by then does nothing.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::transport::tcp {

using Socket = boost::asio::ip::tcp::socket;
using SocketPtr = std::shared_ptr<Socket>;

class SocketDeadline : public std::enable_shared_from_this<SocketDeadline> {
public:
    SocketDeadline(runtime::Executor strand, runtime::Deadline at) : timer_(std::move(strand)), at_(at) {}
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    // The socket whose waits the deadline cancels (replaced when an exchange moves to a new one).
    void watch(SocketPtr socket) { socket_ = std::move(socket); }
    // Starts the timer unless it runs already, the watch ended, or there is no deadline.
    void arm();
    // Whether the deadline passed while the watch was on (the socket's waits were cancelled).
    bool expired() const { return expired_; }
    // Ends the watch: the socket is no longer touched.
    void stop();

private:
    boost::asio::steady_timer timer_;
    runtime::Deadline at_;
    SocketPtr socket_;
    bool armed_ = false;
    bool stopped_ = false;
    bool expired_ = false;
};

}  // namespace kestrum::transport::tcp
