#include "kestrum/runtime/rwlock.hpp"

#include <future>
#include <list>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace kestrum::runtime {

namespace detail {

using RwHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// Lock state and the FIFO of waiters; one mutex guards it all, so a grant and a cancellation
// of the same waiter can never both complete it.
struct RwState {
    struct Node {
        bool write = false;
        std::optional<RwHandler> handler;            // async waiter
        Executor executor;
        std::shared_ptr<std::promise<void>> blocked;  // blocking waiter
    };

    std::mutex mu;
    std::size_t readers = 0;
    bool writer = false;
    std::list<std::shared_ptr<Node>> waiters;

    static void complete(const std::shared_ptr<Node>& node, boost::system::error_code ec) {
        if (node->blocked) {
            node->blocked->set_value();
            return;
        }
        auto h = std::move(*node->handler);
        node->handler.reset();
        asio::post(node->executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    }

    // Grants the lock to waiters at the front of the queue while they fit. Caller holds mu.
    void grant_locked() {
        while (!waiters.empty()) {
            auto node = waiters.front();
            if (node->write) {
                if (writer || readers > 0) break;
                writer = true;
            } else {
                if (writer) break;
                ++readers;
            }
            waiters.pop_front();
            complete(node, {});
        }
    }

    bool try_take(bool write) {
        std::lock_guard lock(mu);
        if (writer || !waiters.empty()) return false;
        if (write) {
            if (readers > 0) return false;
            writer = true;
        } else {
            ++readers;
        }
        return true;
    }

    void release(bool write) {
        std::lock_guard lock(mu);
        if (write) writer = false;
        else --readers;
        grant_locked();
    }

    // Not a coroutine: keeps the initiation lambda out of any coroutine frame.
    static Task<void> enqueue(std::shared_ptr<RwState> self, bool write) {
        return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
            [self, write](auto handler) {
                // Once the waiter is queued it may be granted and resumed on another thread at
                // once, which frees this lambda and its captures (and clears the cancellation
                // slot). So the cancellation handler is installed before queueing, and after
                // queueing only locals on this stack are touched. It is installed after the
                // handler is wrapped, since the wrapper puts its own handler in the slot.
                auto state = self;
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto node = std::make_shared<Node>();
                node->write = write;
                node->executor = asio::get_associated_executor(handler);
                node->handler.emplace(std::move(handler));
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<RwState>(state),
                                 wnode = std::weak_ptr<Node>(node)](asio::cancellation_type) {
                        auto q = weak.lock();
                        auto nd = wnode.lock();
                        if (!q || !nd) return;
                        std::lock_guard lock(q->mu);
                        for (auto it = q->waiters.begin(); it != q->waiters.end(); ++it) {
                            if (*it == nd) {
                                q->waiters.erase(it);
                                complete(nd, asio::error::operation_aborted);
                                // A cancelled writer at the head may have held back readers.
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

    void wait_blocking(bool write) {
        if (try_take(write)) return;
        auto node = std::make_shared<Node>();
        node->write = write;
        node->blocked = std::make_shared<std::promise<void>>();
        auto granted = node->blocked->get_future();
        {
            std::lock_guard lock(mu);
            waiters.push_back(node);
            grant_locked();
        }
        granted.wait();
    }
};

}  // namespace detail

void AsyncRwLock::Guard::unlock() {
    if (state_) {
        auto s = std::move(state_);
        s->release(write_);
    }
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwState>()) {}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
    if (state_->try_take(false)) co_return Guard(state_, false);
    co_await detail::RwState::enqueue(state_, false);
    co_return Guard(state_, false);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
    if (state_->try_take(true)) co_return Guard(state_, true);
    co_await detail::RwState::enqueue(state_, true);
    co_return Guard(state_, true);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
    if (!state_->try_take(false)) return std::nullopt;
    return Guard(state_, false);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
    if (!state_->try_take(true)) return std::nullopt;
    return Guard(state_, true);
}

AsyncRwLock::ReadGuard AsyncRwLock::read_blocking() {
    state_->wait_blocking(false);
    return Guard(state_, false);
}

AsyncRwLock::WriteGuard AsyncRwLock::write_blocking() {
    state_->wait_blocking(true);
    return Guard(state_, true);
}

}  // namespace kestrum::runtime
