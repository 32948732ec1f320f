#include "kestrum/runtime/sync.hpp"

#include <atomic>
#include <limits>

#include "kestrum/runtime/wait_queue.hpp"

namespace kestrum::runtime {

namespace detail {

// The state behind every primitive here: a permit count, an optional cap on stored permits,
// and the FIFO of waiters. One mutex guards it all, so a grant and a cancellation of the
// same waiter can never both complete it.
struct WaitQueue {
    struct Node {
        std::size_t need;
        std::optional<WaitHandler> handler;
        Executor executor;
        // A thread blocked in acquire_blocking rather than a coroutine: completed by storing
        // its outcome here (0 granted, 1 closed) and waking the thread directly.
        bool blocking = false;
        std::atomic<int> outcome{-1};
    };

    mutable std::mutex mu;
    std::size_t permits;
    std::size_t cap;     // largest number of stored permits
    bool latched = false;  // Event: every wait succeeds once set
    bool closed = false;   // every wait fails (unless latched first)
    std::list<std::shared_ptr<Node>> waiters;
    const char* what;      // names the primitive in the Closed error

    WaitQueue(std::size_t p, std::size_t c, const char* name) : permits(p), cap(c), what(name) {}

    static void complete(const std::shared_ptr<Node>& node, boost::system::error_code ec) {
        if (node->blocking) {
            node->outcome.store(ec ? 1 : 0, std::memory_order_release);
            node->outcome.notify_one();
            return;
        }
        post_completion(node->handler, node->executor, ec);
    }

    // Hands permits to waiters at the front of the queue while there are enough. Caller holds mu.
    void grant_locked() {
        while (!waiters.empty()) {
            auto& front = waiters.front();
            if (!latched) {
                if (permits < front->need) break;
                permits -= front->need;
            }
            complete(front, {});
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
        if (closed || !waiters.empty() || permits < n) return false;
        permits -= n;
        return true;
    }

    // Fails every parked waiter with closed_code(); later parks fail at once.
    void close() {
        std::lock_guard lock(mu);
        if (closed || latched) return;
        closed = true;
        permits = 0;
        for (auto& node : waiters) complete(node, closed_code());
        waiters.clear();
    }

    // Blocks the calling thread until `n` permits were taken; false when the primitive was
    // closed. Waiters keep their arrival order with the coroutines queued here.
    static bool wait_blocking(const std::shared_ptr<WaitQueue>& self, std::size_t n) {
        // The node is made only for a thread that parks: most acquisitions find their permits.
        std::shared_ptr<Node> node;
        {
            std::lock_guard lock(self->mu);
            if (self->latched) return true;
            if (self->closed) return false;
            if (self->waiters.empty() && self->permits >= n) {
                self->permits -= n;
                return true;
            }
            node = std::make_shared<Node>();
            node->need = n;
            node->blocking = true;
            self->waiters.push_back(node);
        }
        node->outcome.wait(-1, std::memory_order_acquire);
        return node->outcome.load(std::memory_order_acquire) == 0;
    }

    // Completes when `n` permits were taken (or the latch is set); fails with operation_aborted
    // when cancelled first, with the Closed error when the primitive is closed.
    static Task<void> wait(std::shared_ptr<WaitQueue> self, std::size_t n) {
        if (self->try_take(n)) co_return;
        auto node = std::make_shared<Node>();
        node->need = n;
        std::string what = self->what;
        auto parked = wait_or_closed(std::move(self), std::move(node), std::move(what));
        co_await std::move(parked);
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
    : state_(std::make_shared<detail::WaitQueue>(permits, std::numeric_limits<std::size_t>::max(), "semaphore")) {}

// Not a coroutine: the state handle is copied now, so the Task never reads the semaphore object.
Task<Permit> AsyncSemaphore::acquire(std::size_t n) { return acquire_from(state_, n); }

Task<Permit> AsyncSemaphore::acquire_from(std::shared_ptr<detail::WaitQueue> state, std::size_t n) {
    auto waited = detail::WaitQueue::wait(state, n);
    co_await std::move(waited);
    co_return Permit(std::move(state), n);
}

Permit AsyncSemaphore::acquire_blocking(std::size_t n) {
    if (on_runtime_thread()) {
        fatal("AsyncSemaphore::acquire_blocking called on a runtime thread: the holder may need this thread "
              "to give the permits back; co_await acquire() instead");
    }
    if (!detail::WaitQueue::wait_blocking(state_, n)) throw closed_error(state_->what);
    return Permit(state_, n);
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

void AsyncSemaphore::close() { state_->close(); }

bool AsyncSemaphore::is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
}

Notify::Notify() : state_(std::make_shared<detail::WaitQueue>(0, 1, "notify")) {}

void Notify::notify_one() { state_->add(1); }

Task<void> Notify::notified() { return detail::WaitQueue::wait(state_, 1); }

void Notify::close() { state_->close(); }

Event::Event() : state_(std::make_shared<detail::WaitQueue>(0, 0, "event")) {}

void Event::close() { state_->close(); }

void Event::set() {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->latched = true;
    state_->grant_locked();
}

bool Event::is_set() const {
    std::lock_guard lock(state_->mu);
    return state_->latched;
}

Task<void> Event::wait() { return detail::WaitQueue::wait(state_, 1); }

}  // namespace kestrum::runtime
