#include "kestrum/runtime/sync.hpp"

#include <limits>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace kestrum::runtime {

namespace detail {

using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

// The state behind every primitive here: a permit count, an optional cap on stored permits,
// and the FIFO of waiters. One mutex guards it all, so a grant and a cancellation of the
// same waiter can never both complete it.
struct WaitQueue {
    struct Node {
        std::size_t need;
        std::optional<Handler> handler;
        Executor executor;
    };

    mutable std::mutex mu;
    std::size_t permits;
    std::size_t cap;     // largest number of stored permits
    bool latched = false;  // Event: every wait succeeds once set
    std::list<std::shared_ptr<Node>> waiters;

    WaitQueue(std::size_t p, std::size_t c) : permits(p), cap(c) {}

    static void fire(std::shared_ptr<Node>& node, boost::system::error_code ec) {
        auto h = std::move(*node->handler);
        node->handler.reset();
        asio::post(node->executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    }

    // Hands permits to waiters at the front of the queue while there are enough. Caller holds mu.
    void grant_locked() {
        while (!waiters.empty()) {
            auto& front = waiters.front();
            if (!latched) {
                if (permits < front->need) break;
                permits -= front->need;
            }
            fire(front, {});
            waiters.pop_front();
        }
    }

    void add(std::size_t n) {
        std::lock_guard lock(mu);
        if (permits > std::numeric_limits<std::size_t>::max() - n) permits = std::numeric_limits<std::size_t>::max();
        else permits += n;
        grant_locked();
        if (permits > cap) permits = cap;
    }

    bool try_take(std::size_t n) {
        std::lock_guard lock(mu);
        if (latched) return true;
        if (!waiters.empty() || permits < n) return false;
        permits -= n;
        return true;
    }

    // Completes when `n` permits were taken (or the latch is set); fails with operation_aborted
    // when cancelled first.
    static Task<void> wait(std::shared_ptr<WaitQueue> self, std::size_t n) {
        if (self->try_take(n)) co_return;
        co_await enqueue(std::move(self), n);
    }

    // Not a coroutine: keeps the initiation lambda out of any coroutine frame (g++ 12 mishandles
    // temporaries inside co_await expressions).
    static Task<void> enqueue(std::shared_ptr<WaitQueue> self, std::size_t n) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
            [self, n](auto handler) {
                // Once the waiter is queued it may be granted and resumed on another thread at
                // once, which frees this lambda and its captures (and clears the cancellation
                // slot). So the cancellation handler is installed before queueing, and after
                // queueing only locals on this stack are touched. It is installed after the
                // handler is wrapped, since the wrapper puts its own handler in the slot.
                auto state = self;
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto node = std::make_shared<Node>();
                node->need = n;
                node->executor = asio::get_associated_executor(handler);
                node->handler.emplace(std::move(handler));
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<WaitQueue>(state),
                                 wnode = std::weak_ptr<Node>(node)](asio::cancellation_type) {
                        auto q = weak.lock();
                        auto nd = wnode.lock();
                        if (!q || !nd) return;
                        std::lock_guard lock(q->mu);
                        for (auto it = q->waiters.begin(); it != q->waiters.end(); ++it) {
                            if (*it == nd) {
                                fire(nd, asio::error::operation_aborted);
                                q->waiters.erase(it);
                                // A cancelled head may have been blocking smaller requests.
                                q->grant_locked();
                                return;
                            }
                        }
                    });
                }
                std::lock_guard lock(state->mu);
                state->waiters.push_back(node);
                state->grant_locked();
            },
            asio::use_awaitable);
    }
};

}  // namespace detail

void Permit::release() {
    if (state_ && count_ > 0) {
        auto n = count_;
        count_ = 0;
        state_->add(n);
    }
    state_.reset();
}

void Permit::forget() {
    count_ = 0;
    state_.reset();
}

void Permit::merge(Permit&& other) {
    if (!state_) state_ = other.state_;
    count_ += other.count_;
    other.count_ = 0;
    other.state_.reset();
}

AsyncSemaphore::AsyncSemaphore(std::size_t permits)
    : state_(std::make_shared<detail::WaitQueue>(permits, std::numeric_limits<std::size_t>::max())) {}

Task<Permit> AsyncSemaphore::acquire(std::size_t n) {
    co_await detail::WaitQueue::wait(state_, n);
    co_return Permit(state_, n);
}

std::optional<Permit> AsyncSemaphore::try_acquire(std::size_t n) {
    if (!state_->try_take(n)) return std::nullopt;
    return Permit(state_, n);
}

void AsyncSemaphore::add_permits(std::size_t n) { state_->add(n); }

std::size_t AsyncSemaphore::available() const {
    std::lock_guard lock(state_->mu);
    return state_->permits;
}

std::size_t AsyncSemaphore::waiters() const {
    std::lock_guard lock(state_->mu);
    return state_->waiters.size();
}

Notify::Notify() : state_(std::make_shared<detail::WaitQueue>(0, 1)) {}

void Notify::notify_one() { state_->add(1); }

Task<void> Notify::notified() { return detail::WaitQueue::wait(state_, 1); }

Event::Event() : state_(std::make_shared<detail::WaitQueue>(0, 0)) {}

void Event::set() {
    std::lock_guard lock(state_->mu);
    state_->latched = true;
    state_->grant_locked();
}

bool Event::is_set() const {
    std::lock_guard lock(state_->mu);
    return state_->latched;
}

Task<void> Event::wait() { return detail::WaitQueue::wait(state_, 1); }

}  // namespace kestrum::runtime
