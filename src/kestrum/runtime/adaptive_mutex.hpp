#pragma once
// A mutex for critical sections of a few hundred nanoseconds that several threads enter at
// once: a thread that finds it held retries for a few microseconds at most before it sleeps. A plain
// mutex puts the thread to sleep at the first refusal, and the wake-up that follows costs tens
// of microseconds on a virtual machine, far more than the wait it replaced. The retries are
// bounded, so a holder that was preempted costs the waiter that much processor time at most.
// Meets the Lockable requirements (std::lock_guard, std::unique_lock).

#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kestrum::runtime {

class AdaptiveMutex {
public:
    void lock() {
        for (int i = 0; i < kRetries; ++i) {
            if (mu_.try_lock()) return;
            relax();
        }
        mu_.lock();
    }
    bool try_lock() { return mu_.try_lock(); }
    void unlock() { mu_.unlock(); }

private:
    // A few microseconds of pauses at most on current x86 processors.
    static constexpr int kRetries = 100;

    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        _mm_pause();
#endif
    }

    std::mutex mu_;
};

}  // namespace kestrum::runtime
