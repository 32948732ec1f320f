#pragma once
// TaskHandle: a spawned task that can be aborted and awaited. abort() delivers a terminal
// cancellation to whatever the task is waiting on; join() waits until the task has ended,
// however it ended. Dropping the handle leaves the task running.

#include <atomic>
#include <exception>
#include <memory>

#include <boost/asio/cancellation_signal.hpp>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"

namespace kestrum::runtime {

class TaskHandle {
public:
    TaskHandle() = default;
    // Starts `task` where fresh_strand(ex) says: the next context of a runtime, or a fresh
    // strand of another io_context.
    static TaskHandle spawn(Executor ex, Task<void> task);
    static TaskHandle spawn(Runtime& rt, Task<void> task) { return spawn(rt.executor(), std::move(task)); }
    // Starts `task` on `ex` itself: for the task serving a connection, which must run on the
    // context its socket was made on.
    static TaskHandle spawn_on(Executor ex, Task<void> task);

    bool valid() const { return state_ != nullptr; }
    // Requests cancellation (any thread; idempotent).
    void abort() const;
    // Waits until the task has ended (completed, failed or aborted).
    Task<void> join() const;
    bool finished() const;
    // Whether it ended with an exception (an abort counts as one).
    bool failed() const;
    std::exception_ptr failure() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Waits until the task has ended even when the waiter is cancelled meanwhile, then rethrows
// what cut the first wait short, if anything did. For a task that uses the waiter's memory, or
// whose half-done work nobody else would finish: it must not outlive the call that started it.
Task<void> join_even_if_cancelled(TaskHandle handle);

// Aborts its task when destroyed: for background loops owned by an object.
class AbortOnDrop {
public:
    AbortOnDrop() = default;
    explicit AbortOnDrop(TaskHandle h) : handle_(std::move(h)) {}
    AbortOnDrop(AbortOnDrop&&) = default;
    AbortOnDrop& operator=(AbortOnDrop&& o) {
        if (this != &o) {
            handle_.abort();
            handle_ = std::move(o.handle_);
            o.handle_ = TaskHandle();
        }
        return *this;
    }
    ~AbortOnDrop() { if (handle_.valid()) handle_.abort(); }
    const TaskHandle& handle() const { return handle_; }

private:
    TaskHandle handle_;
};

}  // namespace kestrum::runtime
