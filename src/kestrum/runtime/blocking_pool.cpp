#include "kestrum/runtime/blocking_pool.hpp"

#include <algorithm>

#include "kestrum/runtime/cpu_pause.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::runtime {

namespace {
// A pause between two looks at the queue; without the processor's hint, the watch (tens of
// µs) yields instead.
inline void relax() {
    if (!cpu_pause()) std::this_thread::yield();
}
}  // namespace

BlockingPool::BlockingPool(Options options) : watch_(options.watch) {
    const auto n = std::max<std::size_t>(1, options.threads);
    workers_.reserve(n);
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
    for (std::size_t i = 0; i < n; ++i) {
        threads_.emplace_back([this, me = workers_[i].get(), name = options.thread_name, hook = options.on_thread_start] {
            if (!name.empty()) set_thread_name(name);
            if (hook) hook();
            run(*me);
        });
    }
}

BlockingPool::~BlockingPool() {
    std::vector<Worker*> sleepers;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
        sleepers.swap(sleeping_);
        for (auto* w : sleepers) {
            w->woken = true;
            ++awake_idle_;
        }
    }
    for (auto* w : sleepers) w->wake.notify_one();
    for (auto& t : threads_) t.join();
}

void BlockingPool::post(std::function<void()> job) {
    Worker* to_wake = nullptr;
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
        queued_.store(jobs_.size(), std::memory_order_release);
        if (jobs_.size() > awake_idle_ && !sleeping_.empty()) {
            to_wake = sleeping_.back();
            sleeping_.pop_back();
            to_wake->woken = true;
            ++awake_idle_;
        }
    }
    // Outside the lock, so the woken thread does not block on it at once.
    if (to_wake) to_wake->wake.notify_one();
}

std::size_t BlockingPool::idle_threads() const {
    std::lock_guard lock(mu_);
    return awake_idle_ + sleeping_.size();
}

void BlockingPool::run(Worker& me) {
    std::unique_lock lock(mu_);
    ++awake_idle_;
    bool may_watch = false;
    for (;;) {
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            queued_.store(jobs_.size(), std::memory_order_relaxed);
            --awake_idle_;
            lock.unlock();
            job();
            // The job's captured state goes before the lock is taken again.
            job = nullptr;
            lock.lock();
            ++awake_idle_;
            may_watch = true;
            continue;
        }
        if (stopping_) break;
        if (may_watch && !watching_ && watch_.count() > 0) {
            // Still counted awake: a job posted meanwhile wakes nobody, this thread takes it.
            watching_ = true;
            may_watch = false;
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + watch_;
            while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) relax();
            lock.lock();
            watching_ = false;
            continue;
        }
        may_watch = false;
        --awake_idle_;
        me.woken = false;
        sleeping_.push_back(&me);
        me.wake.wait(lock, [&] { return me.woken; });
        // The poster (or the destructor) took this thread off the sleepers and counted it awake.
    }
    --awake_idle_;
}

}  // namespace kestrum::runtime
