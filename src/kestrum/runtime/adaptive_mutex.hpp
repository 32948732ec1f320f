#pragma once
// A mutex for critical sections of a few hundred nanoseconds that several threads enter at
// once: a thread that finds it held tries again a hundred times, with a processor pause between
// tries, before it sleeps. A plain mutex puts the thread to sleep at the first refusal, and the
// wake-up that follows costs tens of microseconds on a virtual machine, far more than the wait
// it replaced. The tries are counted, so a holder that was preempted costs a waiter those
// hundred tries of processor time at most.
// Meets the Lockable requirements (std::lock_guard, std::unique_lock).

#include <mutex>

#include "kestrum/runtime/cpu_pause.hpp"

namespace kestrum::runtime {

class AdaptiveMutex {
public:
    void lock() {
        for (int i = 0; i < kRetries; ++i) {
            if (mu_.try_lock()) return;
            cpu_pause();
        }
        mu_.lock();
    }
    bool try_lock() { return mu_.try_lock(); }
    void unlock() { mu_.unlock(); }

private:
    // How long a pause takes differs between processors (from some ten to over a hundred cycles).
    static constexpr int kRetries = 100;

    std::mutex mu_;
};

}  // namespace kestrum::runtime
