#include "kestrum/transport/tcp/socket_deadline.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

namespace kestrum::transport::tcp {

namespace {
// The io context's own executor: the timer belongs to the connection, not to one exchange's strand.
runtime::Executor context_executor(const runtime::Executor& ex) {
    using IoExecutor = boost::asio::io_context::executor_type;
    if (const auto* strand = ex.target<boost::asio::strand<IoExecutor>>()) return strand->get_inner_executor();
    return ex;
}
}  // namespace

SocketDeadline::SocketDeadline(const runtime::Executor& ex) : timer_(context_executor(ex)) {}

void SocketDeadline::start(runtime::Executor strand, SocketPtr socket, runtime::Deadline at) {
    std::lock_guard lock(mu_);
    ++watch_;
    watching_ = true;
    at_ = at;
    strand_ = std::move(strand);
    socket_ = std::move(socket);
    expired_.store(false, std::memory_order_release);
}

void SocketDeadline::arm() {
    std::lock_guard lock(mu_);
    if (!watching_ || at_ == runtime::Deadline::max()) return;
    // A wait already pending fires by then and moves on to this deadline.
    if (waiting_ && waiting_until_ <= at_) return;
    wait_locked(at_);
}

void SocketDeadline::stop() {
    std::lock_guard lock(mu_);
    ++watch_;
    watching_ = false;
    socket_.reset();
    strand_.reset();
}

void SocketDeadline::wait_locked(runtime::Deadline at) {
    const auto wait = ++wait_;  // a pending wait, if any, is cancelled and its firing ignored
    waiting_ = true;
    waiting_until_ = at;
    timer_.expires_at(at);
    timer_.async_wait([weak = weak_from_this(), wait](boost::system::error_code ec) {
        if (auto self = weak.lock()) self->fired(ec, wait);
    });
}

void SocketDeadline::fired(boost::system::error_code ec, std::uint64_t wait) {
    std::unique_lock lock(mu_);
    if (wait != wait_) return;  // replaced by a later wait
    waiting_ = false;
    if (ec || !watching_) return;
    if (runtime::Clock::now() < at_) {
        wait_locked(at_);  // an earlier exchange's wait: move on to the current deadline
        return;
    }
    const auto watch = watch_;
    auto strand = *strand_;
    lock.unlock();
    boost::asio::dispatch(strand, [weak = weak_from_this(), watch] {
        if (auto self = weak.lock()) self->expire(watch);
    });
}

void SocketDeadline::expire(std::uint64_t watch) {
    SocketPtr socket;
    {
        std::lock_guard lock(mu_);
        if (watch != watch_ || !watching_) return;
        expired_.store(true, std::memory_order_release);
        socket = socket_;
    }
    boost::system::error_code ignored;
    if (socket) socket->cancel(ignored);
}

}  // namespace kestrum::transport::tcp
