#pragma once
// Async synchronisation primitives for state held across co_await: a counting semaphore with
// movable RAII permits (releasable from any thread), a mutex built on it, Notify (a wake-up
// that is kept when nobody waits yet) and Event (a latch that wakes every waiter). Every wait
// honours per-operation cancellation, so it can sit under a deadline or an abort. Each can be
// closed by a stop path: current and later waiters fail with the Closed error
// (Error::is_closed()), so nothing waits for an owner that is gone. A waiter never touches the
// primitive object itself after it resumes, nor after the call that made its Task: it holds
// the shared state, so the owner may destroy the primitive while waiters are queued or being
// granted.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "kestrum/runtime/runtime.hpp"

namespace kestrum::runtime {

namespace detail {
struct WaitQueue;
}

class AsyncSemaphore;

// A number of permits taken from a semaphore; gives them back when destroyed.
class Permit {
public:
    Permit() = default;
    Permit(Permit&& o) noexcept : state_(std::move(o.state_)), count_(o.count_) { o.count_ = 0; }
    Permit& operator=(Permit&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
            count_ = o.count_;
            o.count_ = 0;
        }
        return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    std::size_t count() const { return count_; }
    bool valid() const { return count_ > 0; }
    // Gives the permits back now (idempotent; any thread).
    void release();
    // Drops the permits without giving them back (the semaphore shrinks).
    void forget();
    // Moves `other`'s permits into this one (both from the same semaphore).
    void merge(Permit&& other);

private:
    friend class AsyncSemaphore;
    Permit(std::shared_ptr<detail::WaitQueue> s, std::size_t n) : state_(std::move(s)), count_(n) {}
    std::shared_ptr<detail::WaitQueue> state_;
    std::size_t count_ = 0;
};

// Counting semaphore; waiters are served in arrival order.
class AsyncSemaphore {
public:
    explicit AsyncSemaphore(std::size_t permits);

    Task<Permit> acquire(std::size_t n = 1);
    // The same for a thread that is not a runtime thread (on one it is a fatal error: a holder
    // that needs that thread to run could never give the permits back). Blocks the thread in
    // arrival order with the coroutines; throws the Closed error when the semaphore is closed.
    Permit acquire_blocking(std::size_t n = 1);
    // Empty when the permits are not free at once, or the semaphore is closed.
    std::optional<Permit> try_acquire(std::size_t n = 1);
    void add_permits(std::size_t n);
    std::size_t available() const;
    std::size_t waiters() const;
    // Fails every current and later acquire with the Closed error (idempotent). Permits already
    // handed out stay valid and may still be released.
    void close();
    bool is_closed() const;

private:
    static Task<Permit> acquire_from(std::shared_ptr<detail::WaitQueue> state, std::size_t n);
    std::shared_ptr<detail::WaitQueue> state_;
};

// Mutual exclusion across co_await. The guard unlocks when destroyed.
class AsyncMutex {
public:
    using Guard = Permit;
    AsyncMutex() : sem_(1) {}
    Task<Guard> lock() { return sem_.acquire(1); }
    std::optional<Guard> try_lock() { return sem_.try_acquire(1); }
    // lock() for a thread outside the runtime, which blocks until the holder is done (holders
    // here keep the lock only for bookkeeping that never waits).
    Guard lock_blocking() { return sem_.acquire_blocking(1); }
    // How many lock() calls wait for the holder.
    std::size_t waiters() const { return sem_.waiters(); }
    // Fails every current and later lock() with the Closed error; the current holder keeps its guard.
    void close() { sem_.close(); }

private:
    AsyncSemaphore sem_;
};

// A single wake-up: notify_one wakes one waiter, or is kept (at most one) for the next wait.
class Notify {
public:
    Notify();
    void notify_one();
    Task<void> notified();
    // Fails every current and later wait with the Closed error (a kept wake-up is dropped).
    void close();

private:
    std::shared_ptr<detail::WaitQueue> state_;
};

// A latch: once set, every current and future wait completes at once.
class Event {
public:
    Event();
    // Does nothing once the event is closed.
    void set();
    bool is_set() const;
    Task<void> wait();
    // Closes an event that was never set: every current and later wait fails with the Closed
    // error. An event already set stays set (what it signalled has happened).
    void close();

private:
    std::shared_ptr<detail::WaitQueue> state_;
};

}  // namespace kestrum::runtime
