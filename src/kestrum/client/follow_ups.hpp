#pragma once
// FollowUpTasks: the short background tasks a client starts after a request has answered
// (a holder touch, a shared-filesystem access record, the removal of a record whose holder or
// local object is gone, a peer's touch of one of our objects). They are bounded and belong to
// the client: at most a fixed number run at once, a task with the same coalescing key as one
// still running is not started again, and closing the set (the client's destruction) refuses
// new ones and aborts those still running. So a slow Redis or a dead peer cannot pile up
// tasks without limit, and none outlives the client that started it.
//
// A set may also be drained (refuse new tasks, give the running ones a bounded time to end,
// abort the rest) and later reopened: the client's stop does that with its publications.
//
// Each task holds its own handles to what it uses, never the client. Thread-safe; spawn never
// waits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

class FollowUpTasks {
public:
    // How many follow-ups of one client may run at once; more are dropped.
    static constexpr std::size_t kDefaultLimit = 256;

    // Where a task starts: on the next context of the runtime (a follow-up of its own), or on
    // the context of the executor given to spawn (work that carries on the caller's, started
    // without waking another thread).
    enum class Placement { NextContext, CallerContext };

    explicit FollowUpTasks(std::size_t limit = kDefaultLimit, Placement placement = Placement::NextContext);
    ~FollowUpTasks();
    FollowUpTasks(const FollowUpTasks&) = delete;
    FollowUpTasks& operator=(const FollowUpTasks&) = delete;

    // Starts `task` where the set's placement says, from `ex`. Not started (false, the task is dropped and a
    // DEBUG line names `kind`) when the set is closed or full, or when `coalesce_key` is not
    // empty and a task with that key still runs (false, nothing logged: that task does the
    // same work).
    bool spawn(runtime::Executor ex, std::string kind, std::string coalesce_key, runtime::Task<void> task);
    // The same, starting the task on the context of `ex` whatever the set's placement (work
    // that goes on with what the caller did there, on the connections it left in the pool).
    bool spawn_here(runtime::Executor ex, std::string kind, std::string coalesce_key, runtime::Task<void> task);

    // Refuses every later spawn and aborts the running tasks (idempotent).
    void close();
    // Refuses later spawns until reopen(), waits up to `bound` for the running tasks to end,
    // then aborts those still running and waits for them to end (a task honours its abort at
    // its next wait). Answers how many still ran when the bound passed and were aborted. Not a
    // coroutine: the returned task holds
    // the set's state, never the set.
    runtime::Task<std::size_t> drain(std::chrono::milliseconds bound) const;
    // Accepts spawns again after a drain; a closed set stays closed.
    void reopen();
    // How many tasks run now.
    std::size_t running() const;

    struct State;

private:
    bool spawn_placed(runtime::Executor ex, std::string kind, std::string coalesce_key, runtime::Task<void> task,
                      Placement placement);

    std::shared_ptr<State> state_;
    Placement placement_;
};

}  // namespace kestrum::client
