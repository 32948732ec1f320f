#pragma once
// Values kept behind a lock, in the three forms the client uses: an async mutex for state that
// is held across waits, a blocking mutex for short updates, and a blocking read-write lock for
// values that are only copied out or replaced whole.

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "kestrum/runtime/rwlock.hpp"
#include "kestrum/runtime/sync.hpp"

namespace kestrum::client {

// A value guarded by an async mutex. Lock `mu`, use `value`, drop the guard; never keep a
// reference into `value` past the guard.
template <class T>
struct AsyncLocked {
    template <class... Args>
    explicit AsyncLocked(Args&&... args) : value(std::forward<Args>(args)...) {}

    runtime::AsyncMutex mu;
    T value;
};

// A value guarded by an async read-write lock: `mu.lock()` (or write()) for any change,
// `mu.read()` for readers that change nothing, so they share it.
template <class T>
struct AsyncRwLocked {
    template <class... Args>
    explicit AsyncRwLocked(Args&&... args) : value(std::forward<Args>(args)...) {}

    runtime::AsyncRwLock mu;
    T value;
};

// A value guarded by a blocking mutex, for updates that never wait.
template <class T>
struct BlockingLocked {
    template <class... Args>
    explicit BlockingLocked(Args&&... args) : value(std::forward<Args>(args)...) {}

    std::mutex mu;
    T value;
};

// A value read by copy and written by replacement; the lock is held for nothing else.
template <class T>
class RwLocked {
public:
    explicit RwLocked(T value) : value_(std::move(value)) {}

    T get() const {
        std::shared_lock lock(mu_);
        return value_;
    }
    void set(T value) {
        std::unique_lock lock(mu_);
        value_ = std::move(value);
    }

private:
    mutable std::shared_mutex mu_;
    T value_;
};

}  // namespace kestrum::client
