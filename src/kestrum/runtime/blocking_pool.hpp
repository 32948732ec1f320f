#pragma once
// The pool of threads that runs blocking work (file I/O, fsync, dlopen'd platform calls) off the
// runtime's threads. Jobs wait in one queue. A job posted while every thread sleeps wakes the
// thread that went to sleep last: its caches are warm, and on a VM the thread that slept longest
// is the dearest to wake. A thread that has just finished a job first watches the queue for a
// short while before it sleeps, so a caller that posts one job after another (one object at a
// time) wakes no thread at all for the next one; one thread at a time watches, so an idle pool
// burns at most one processor for that short while after its last job.
//
// Owns its threads. The process-wide pool is never destroyed (jobs may still run while statics
// are torn down); destroying another pool runs its queued jobs first and joins its threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::runtime {

class BlockingPool {
public:
    struct Options {
        std::size_t threads = 1;
        // Thread name (empty: left as it is).
        std::string thread_name;
        // Runs first on every thread of the pool.
        std::function<void()> on_thread_start;
        // How long a thread that finished a job watches the queue before it sleeps (0: never).
        std::chrono::nanoseconds watch = std::chrono::microseconds(50);
    };

    explicit BlockingPool(Options options);
    // Lets the threads finish the queued jobs, then joins them.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues `job`; a thread of the pool runs it. A job must not throw.
    void post(std::function<void()> job);

    std::size_t threads() const { return workers_.size(); }
    // Threads not running a job: asleep, watching the queue, or woken and not started yet.
    std::size_t idle_threads() const;

private:
    struct Worker {
        std::condition_variable wake;
        bool woken = false;  // guarded by mu_: set by the poster that took it off the sleepers
    };
    void run(Worker& me);

    mutable std::mutex mu_;
    std::deque<std::function<void()>> jobs_;
    // Asleep, the one that went to sleep last at the back.
    std::vector<Worker*> sleeping_;
    // Awake without a job (watching the queue, or woken and not yet at it): each looks at the
    // queue before it sleeps, so a job needs no wake-up while the queue holds no more jobs than
    // there are such threads.
    std::size_t awake_idle_ = 0;
    bool watching_ = false;  // one thread watches the queue at a time
    bool stopping_ = false;
    // The queue's length, read without the lock by the watching thread.
    std::atomic<std::size_t> queued_{0};
    std::chrono::nanoseconds watch_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<std::thread> threads_;
};

}  // namespace kestrum::runtime
