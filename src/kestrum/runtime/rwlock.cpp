/*
 * Counts the holders of a read-write lock and parks acquisitions that do not fit. An acquisition
 * first calls try_take; if that fails it queues a Node, and grant_locked later updates the counts
 * on the waiter's behalf before completing it. A woken waiter therefore already holds the lock and
 * only wraps it in a Guard, whose unlock gives back the same mode through release and so lets the
 * next waiters in.
 */
#include "kestrum/runtime/rwlock.hpp"

#include <future>
#include <list>
#include <mutex>

#include "kestrum/runtime/wait_queue.hpp"

namespace kestrum::runtime {

namespace detail {

// Lock state and the FIFO of waiters; one mutex guards it all, so a grant and a cancellation
// of the same waiter can never both complete it.
struct RwState {
    struct Node {
        bool write = false;
        std::optional<WaitHandler> handler;            // async waiter
        Executor executor;
        std::shared_ptr<std::promise<void>> blocked;  // blocking waiter
    };

    std::mutex mu;
    // Holders at this moment: while writer is true readers is 0, since both ways of taking the
    // lock check one before changing the other.
    std::size_t readers = 0;
    bool writer = false;
    bool closed = false;
    std::list<std::shared_ptr<Node>> waiters;

    static void complete(const std::shared_ptr<Node>& node, boost::system::error_code ec) {
        if (node->blocked) {
            // A blocking waiter is never cancelled; it fails only when the lock is closed.
            if (ec) node->blocked->set_exception(std::make_exception_ptr(closed_error("read-write lock")));
            else node->blocked->set_value();
            return;
        }
        post_completion(node->handler, node->executor, ec);
    }

    // Grants the lock to waiters at the front of the queue while they fit. Caller holds mu.
    void grant_locked() {
        // With R, R, W, R queued when a writer releases, both leading readers are granted (readers
        // = 2), W stops the loop, and the last R stays behind it.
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
        // A non-empty queue refuses even a reader that would fit beside the current ones;
        // otherwise a stream of new readers could overtake a waiting writer forever.
        if (closed || writer || !waiters.empty()) return false;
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

    void close() {
        std::lock_guard lock(mu);
        if (closed) return;
        closed = true;
        // readers and writer stay as they are, because guards still held will call release later
        // and must find their own hold counted.
        for (auto& node : waiters) complete(node, closed_code());
        waiters.clear();
    }

    static Task<void> enqueue(std::shared_ptr<RwState> self, bool write) {
        auto node = std::make_shared<Node>();
        node->write = write;
        return wait_or_closed(std::move(self), std::move(node), "read-write lock");
    }

    void wait_blocking(bool write) {
        if (on_runtime_thread()) {
            fatal("AsyncRwLock blocking acquisition called on a runtime thread: the holder may need this thread "
                  "to release the lock; co_await read() or write() instead");
        }
        if (try_take(write)) return;
        auto node = std::make_shared<Node>();
        node->write = write;
        node->blocked = std::make_shared<std::promise<void>>();
        auto granted = node->blocked->get_future();
        {
            std::lock_guard lock(mu);
            if (closed) throw closed_error("read-write lock");
            waiters.push_back(node);
            // The lock may have been released between the failed try_take and this push, with no
            // later release to wake this node, so the queue is served once more here.
            grant_locked();
        }
        // Waits with mu released, since the holder needs mu to release the lock. Rethrows the
        // Closed error if close() failed the node.
        granted.get();
    }
};

}  // namespace detail

void AsyncRwLock::Guard::unlock() {
    if (state_) {
        // Emptying state_ first makes a second unlock do nothing, and the local handle keeps the
        // mutex alive until release has returned, even if this guard was the last owner.
        auto s = std::move(state_);
        s->release(write_);
    }
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwState>()) {}

// Not coroutines: the state handle is copied now, so the Task never reads the lock object.
Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() { return acquire(state_, false); }

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() { return acquire(state_, true); }

Task<AsyncRwLock::Guard> AsyncRwLock::acquire(std::shared_ptr<detail::RwState> state, bool write) {
    if (state->try_take(write)) co_return Guard(std::move(state), write);
    // Passes a copy of the handle, because the Guard built after the wait needs state too.
    auto waited = detail::RwState::enqueue(state, write);
    co_await std::move(waited);
    co_return Guard(std::move(state), write);
}

void AsyncRwLock::close() { state_->close(); }

std::size_t AsyncRwLock::waiters() const {
    std::lock_guard lock(state_->mu);
    return state_->waiters.size();
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
    // An empty result can mean held, queued for or closed; try_take does not tell them apart.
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
