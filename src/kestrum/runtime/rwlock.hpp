#pragma once
// AsyncRwLock: a read-write lock for state held across co_await. Readers share it, a writer
// has it alone. Waiters are served in arrival order, so a waiting writer holds back readers
// that come after it (no writer starvation). Waits honour per-operation cancellation; guards
// release from any thread. A blocking form of each acquisition serves threads outside the
// runtime (the blocking pool, a caller's own thread), in arrival order with the coroutines; on
// a runtime thread it is a fatal error, since the holder may need that thread. close() fails
// current and later acquisitions (async and blocking) with the Closed error. A waiter holds
// the shared state, never the lock object, so the owner may destroy the lock while waiters
// are queued or being granted.

#include <cstddef>
#include <memory>
#include <optional>

#include "kestrum/runtime/runtime.hpp"

namespace kestrum::runtime {

namespace detail {
struct RwState;
}

class AsyncRwLock {
public:
    // Holds the lock in shared (reader) or exclusive (writer) mode until destroyed.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& o) noexcept : state_(std::move(o.state_)), write_(o.write_) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                state_ = std::move(o.state_);
                write_ = o.write_;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }

        bool owns_lock() const { return state_ != nullptr; }
        bool exclusive() const { return state_ != nullptr && write_; }
        // Releases now (idempotent; any thread).
        void unlock();

    private:
        friend class AsyncRwLock;
        Guard(std::shared_ptr<detail::RwState> s, bool write) : state_(std::move(s)), write_(write) {}
        std::shared_ptr<detail::RwState> state_;
        bool write_ = false;
    };
    using ReadGuard = Guard;
    using WriteGuard = Guard;

    AsyncRwLock();

    Task<ReadGuard> read();
    Task<WriteGuard> write();
    // write() and write_blocking() under the names std::shared_mutex and AsyncMutex give the
    // exclusive hold, so state that moves from an AsyncMutex keeps its writers' code.
    Task<WriteGuard> lock() { return write(); }
    WriteGuard lock_blocking() { return write_blocking(); }
    // How many acquisitions wait.
    std::size_t waiters() const;
    std::optional<ReadGuard> try_read();
    std::optional<WriteGuard> try_write();
    // Block the calling thread until the lock is granted: for threads outside the runtime
    // only (fatal on a runtime thread). Throw the Closed error when the lock is closed.
    ReadGuard read_blocking();
    WriteGuard write_blocking();
    // Fails every current and later acquisition with the Closed error (idempotent); guards
    // already held stay valid.
    void close();

private:
    static Task<Guard> acquire(std::shared_ptr<detail::RwState> state, bool write);
    std::shared_ptr<detail::RwState> state_;
};

}  // namespace kestrum::runtime
