#include "kestrum/transport/tcp/socket_deadline.hpp"

namespace kestrum::transport::tcp {

void SocketDeadline::arm() {
    if (armed_ || stopped_ || at_ == runtime::Deadline::max()) return;
    armed_ = true;
    timer_.expires_at(at_);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->stopped_) return;
        self->expired_ = true;
        if (self->socket_) {
            boost::system::error_code ignored;
            self->socket_->cancel(ignored);
        }
    });
}

void SocketDeadline::stop() {
    if (stopped_) return;
    stopped_ = true;
    socket_.reset();
    if (armed_) timer_.cancel();
}

}  // namespace kestrum::transport::tcp
