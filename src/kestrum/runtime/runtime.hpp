#pragma once
// The async runtime: N io_contexts, each run by exactly one thread, a process-wide blocking
// pool for work that must not run on a runtime thread (file I/O, fsync, dlopen'd platform
// calls), and the ways to start coroutines on it. A context with one thread runs its handlers
// one at a time, so a task needs no strand: the per-operation cancellation of a task
// (deadlines, aborts) never races its own completions. A socket lives on the context it was
// made on, and a coroutine that uses it from that context resumes on the thread that polled
// it, with no hand-off between threads. New tasks go to the contexts in turn; a thread that
// waits with block_on keeps one home context for all its calls.
//
// A process made by fork() gets a copy of every Runtime but none of its threads, and the copy's
// descriptors (epoll set, timers, sockets) are shared with the parent's. So a runtime belongs to
// the process that made it: in a forked child, block_on on it fails at once, destroying it
// leaves everything of it untouched, and the child makes a runtime of its own (the blocking pool
// starts afresh there by itself).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <type_traits>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrum/runtime/blocking_pool.hpp"

namespace kestrum::runtime {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

struct RuntimeOptions {
    // Worker threads; 0 means one per processor.
    std::size_t threads = 0;
    // Thread name (Linux keeps at most 15 bytes).
    std::string thread_name = "kestrum-rt";
    // Runs first on every worker thread, with the thread's index (name threads, bind a device).
    std::function<void(std::size_t)> on_thread_start;
};

class Runtime;

// One context of a Runtime: an io_context (concurrency hint 1) that knows its runtime.
class RuntimeContext : public asio::io_context {
public:
    RuntimeContext(Runtime& owner, std::size_t index);
    ~RuntimeContext();
    Runtime& owner() const { return owner_; }
    std::size_t index() const { return index_; }
    // Destroys the handlers still queued here (the first step of destroying the context).
    void drop_pending() { shutdown(); }

private:
    Runtime& owner_;
    std::size_t index_;
};

// Owns the contexts and their worker threads. Destroying it stops the contexts and joins.
class Runtime {
public:
    explicit Runtime(RuntimeOptions options = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first context (signal sets and other process-wide watchers live there).
    asio::io_context& io() { return *contexts_.front(); }
    // The next context's executor, in turn: where a new task or connection goes.
    Executor executor() { return next_context().get_executor(); }
    // The same (kept for callers that start a task: a one-thread context needs no strand).
    Executor new_strand() { return executor(); }
    std::size_t thread_count() const { return contexts_.size(); }
    std::size_t context_count() const { return contexts_.size(); }
    RuntimeContext& context(std::size_t i) { return *contexts_.at(i); }
    RuntimeContext& next_context() { return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]; }

    // Starts a detached task on the next context; an exception it ends with is logged.
    void spawn(Task<void> task, std::string name = "task");

    // Runs a task on the calling thread's home context and waits for it from a thread that is
    // not a runtime thread (on a runtime thread it is a fatal error): one hand-off in, one out.
    template <class T>
    T block_on(Task<T> task) {
        refuse_block_on_runtime_thread();
        refuse_if_forked_away();
        auto fut = asio::co_spawn(home_context().get_executor(), std::move(task), asio::use_future);
        return fut.get();
    }

    // Where the calling thread's block_on calls run: a context picked in turn at the thread's
    // first call, then always the same one. A caller's next call then wakes the worker that
    // ended its last one, whose thread and caches are still warm (waking a worker idle for
    // longer costs tens of microseconds more on a VM); callers on different threads still
    // spread over the contexts.
    RuntimeContext& home_context();

    // Stops the context and joins the workers (idempotent). Called on a runtime thread it is
    // a fatal error. Destroying the runtime then waits for the joined blocking jobs still
    // running for its coroutines and drops the awaiters of the others: no blocking job ever
    // completes into a destroyed context.
    void shutdown();

    // Whether this process is a fork() child (or a later descendant) of the process that made
    // the runtime: then none of its threads runs here and nothing given to it ever runs.
    bool forked_away() const;
    // The process that made it.
    pid_t owner_pid() const { return owner_pid_; }

private:
    static void refuse_block_on_runtime_thread();
    // Throws an Error saying the runtime belongs to the parent process when forked_away().
    void refuse_if_forked_away() const;
    // In a forked child: keeps the parent's contexts, work guards and thread handles for the
    // rest of the process's life without running a destructor of theirs.
    void abandon_parents_parts();

    std::vector<std::unique_ptr<RuntimeContext>> contexts_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> next_{0};
    pid_t owner_pid_;
    std::uint64_t forks_at_start_;
};

// Where a new task started from `ex` runs. For an executor of a Runtime's context: the next
// context of that runtime, in turn, so that the tasks of a fan-out spread over the threads.
// For any other io_context: a new top-level strand on it (a strand made from a coroutine's own
// executor, itself a strand, would nest inside it and run every task it starts one at a time
// with the caller; this unwraps it first).
Executor fresh_strand(const Executor& ex);

// Where a task that carries on the caller's own work runs: `ex` itself when it is a Runtime
// context's executor (one thread runs it, so the task needs no strand and starting it wakes
// no other thread), otherwise fresh_strand(ex).
Executor caller_strand(const Executor& ex);

// The Runtime context behind `ex` (a context executor or a strand on one), or null.
RuntimeContext* runtime_context_of(const Executor& ex);

// Where work that a callback without an executor starts should run, given `ex`, the executor of
// its owner: the context of the calling thread when that thread is a worker of the same Runtime
// as `ex` (starting it there wakes no other thread), otherwise fresh_strand(ex).
Executor this_thread_or_fresh(const Executor& ex);

// Whether the calling thread is the one running the context behind `ex` (true for executors
// this cannot tell about: not an io_context's).
bool runs_here(const Executor& ex);

// Connection code calls this at each step of an exchange with the executor of the
// connection's socket: a step taken on a thread that does not run the socket's context is
// counted. Tests read the count: it stays 0 while every connection is used only from its own
// context.
void note_connection_step(const Executor& socket_executor);
std::uint64_t off_context_connection_steps();

// Whether the calling thread is a worker of some Runtime.
bool on_runtime_thread();

// Names the calling thread (truncated to 15 bytes).
void set_thread_name(const std::string& name);

// The process-wide pool for blocking work.
BlockingPool& blocking_pool();
// Names the blocking pool's threads and runs `on_thread_start` first on each of them (a front end
// that owns every thread of its process binds a device there). Only a call made before the pool's
// first use takes effect; returns whether this one did.
bool configure_blocking_pool(std::string thread_name, std::function<void()> on_thread_start);
// How many threads it has.
std::size_t blocking_pool_threads();

namespace detail {
// Posts a job to the blocking pool and completes `on_done` with its outcome through the
// awaiter's executor. The job always runs to its end, even when the awaiter stops waiting.
struct BlockingCall {
    std::function<void()> job;            // runs on the pool; stores its own result
    std::exception_ptr failure;           // set when the job threw
    virtual ~BlockingCall() = default;
};

// With `joined`, a cancelled awaiter stays suspended until the job has ended and only then
// fails with operation_aborted.
Task<void> await_blocking(std::shared_ptr<BlockingCall> call, bool joined);

// Test seam: `pause` runs on the pool thread of every blocking call whose job has ended, after
// its completion was taken out of the awaiter's tracker and before it is posted to the
// awaiter's context. An empty function removes it.
void set_completion_post_pause_for_testing(std::function<void()> pause);

template <class R>
struct BlockingCallOf : BlockingCall {
    std::optional<R> result;
};
template <>
struct BlockingCallOf<void> : BlockingCall {};
}  // namespace detail

namespace detail {
template <class R>
Task<R> finish_blocking(std::shared_ptr<BlockingCallOf<R>> call, bool joined) {
    co_await await_blocking(call, joined);
    if (call->failure) std::rethrow_exception(call->failure);
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*call->result);
    }
}

template <class F>
Task<std::invoke_result_t<F&>> start_blocking_call(F f, bool joined) {
    using R = std::invoke_result_t<F&>;
    auto call = std::make_shared<BlockingCallOf<R>>();
    auto* raw = call.get();
    if constexpr (std::is_void_v<R>) {
        call->job = [f = std::move(f)]() mutable { f(); };
    } else {
        call->job = [f = std::move(f), raw]() mutable { raw->result.emplace(f()); };
    }
    return finish_blocking<R>(std::move(call), joined);
}
}  // namespace detail

// Runs `f` on the blocking pool and awaits its result, for jobs whose effects are their own.
// The job owns `f` and whatever it captured; it keeps running if the awaiter is cancelled (the
// awaiter then fails at once with an operation-aborted error). An exception thrown by `f` is
// rethrown to the awaiter. Not a coroutine itself: `f` moves straight into the job's state.
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(F f) {
    return detail::start_blocking_call(std::move(f), false);
}

// The form for jobs that write into memory they do not own (caller or device buffers) or that
// publish something (rename a file into place). A cancelled awaiter stays suspended until the
// job has ended, then fails with operation_aborted, so nothing touches the caller's memory after
// the call returned. Such jobs must be bounded.
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking_joined(F f) {
    return detail::start_blocking_call(std::move(f), true);
}

}  // namespace kestrum::runtime
