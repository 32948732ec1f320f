#include "kestrum/client/follow_ups.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::client {

namespace {
constexpr std::string_view kTarget = "kestrum::client::get";
}  // namespace

struct FollowUpTasks::State {
    explicit State(std::size_t limit) : limit(limit) {}

    std::mutex mu;
    std::size_t limit;
    bool closed = false;
    bool draining = false;  // refusing spawns until reopen()
    bool aborting = false;  // a drain's bound has passed: a task still being started is aborted
    std::uint64_t next_id = 0;
    // Every running task under its id; the handle is filled in right after the spawn (a task
    // that ends before that only leaves its id behind, which the spawn then drops).
    std::unordered_map<std::uint64_t, runtime::TaskHandle> running;
    std::unordered_set<std::string> keys;

    void finished(std::uint64_t id, const std::string& key) {
        std::lock_guard lock(mu);
        running.erase(id);
        if (!key.empty()) keys.erase(key);
    }
};

namespace {

// Runs one follow-up and takes it off the running set however it ends. Its own failures are
// the task's to log; anything that escapes is dropped here.
runtime::Task<void> run_follow_up(std::shared_ptr<FollowUpTasks::State> state, std::uint64_t id, std::string key,
                                  runtime::Task<void> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
    state->finished(id, key);
}

// The handles of the running tasks; `starting` tells whether some task has not got its handle
// yet (its spawn is between its two locked steps on another thread).
std::vector<runtime::TaskHandle> running_handles(FollowUpTasks::State& state, bool& starting) {
    std::vector<runtime::TaskHandle> handles;
    std::lock_guard lock(state.mu);
    starting = false;
    for (auto& [id, handle] : state.running) {
        if (handle.valid()) {
            handles.push_back(handle);
        } else {
            starting = true;
        }
    }
    return handles;
}

runtime::Task<std::size_t> drain_state(std::shared_ptr<FollowUpTasks::State> state, std::chrono::milliseconds bound) {
    {
        std::lock_guard lock(state->mu);
        state->draining = true;
    }
    const auto deadline = runtime::deadline_after(bound);
    std::optional<std::size_t> aborted;
    for (;;) {
        bool starting = false;
        auto handles = running_handles(*state, starting);
        if (handles.empty() && !starting) co_return aborted.value_or(0);
        if (!aborted && runtime::Clock::now() >= deadline) {
            {
                std::lock_guard lock(state->mu);
                state->aborting = true;
            }
            aborted = handles.size() + (starting ? 1 : 0);
        }
        if (aborted) {
            for (const auto& handle : handles) handle.abort();  // idempotent
        }
        if (handles.empty()) {
            // Only a spawn between its two steps: its handle comes within moments.
            co_await runtime::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (aborted) {
            co_await handles.front().join();
        } else {
            co_await runtime::run_until(deadline, handles.front().join());
        }
    }
}

}  // namespace

FollowUpTasks::FollowUpTasks(std::size_t limit, Placement placement)
    : state_(std::make_shared<State>(limit)), placement_(placement) {}

FollowUpTasks::~FollowUpTasks() { close(); }

bool FollowUpTasks::spawn(runtime::Executor ex, std::string kind, std::string coalesce_key, runtime::Task<void> task) {
    return spawn_placed(std::move(ex), std::move(kind), std::move(coalesce_key), std::move(task), placement_);
}

bool FollowUpTasks::spawn_here(runtime::Executor ex, std::string kind, std::string coalesce_key,
                               runtime::Task<void> task) {
    return spawn_placed(std::move(ex), std::move(kind), std::move(coalesce_key), std::move(task),
                        Placement::CallerContext);
}

bool FollowUpTasks::spawn_placed(runtime::Executor ex, std::string kind, std::string coalesce_key,
                                 runtime::Task<void> task, Placement placement) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mu);
        if (!coalesce_key.empty() && state_->keys.contains(coalesce_key)) return false;
        if (state_->closed || state_->draining || state_->running.size() >= state_->limit) {
            const bool closed = state_->closed || state_->draining;
            const auto running = state_->running.size();
            // Logging under the lock is fine: the facade never calls back into this set.
            KESTRUM_LOG_DEBUG(kTarget, "background follow-up not started", log::field("kind", kind),
                              log::field("closed", closed), log::field("running", running));
            return false;
        }
        id = state_->next_id++;
        state_->running.emplace(id, runtime::TaskHandle());
        if (!coalesce_key.empty()) state_->keys.insert(coalesce_key);
    }
    auto follow_up = run_follow_up(state_, id, std::move(coalesce_key), std::move(task));
    auto handle = placement == Placement::CallerContext
                      ? runtime::TaskHandle::spawn_on(runtime::caller_strand(ex), std::move(follow_up))
                      : runtime::TaskHandle::spawn(runtime::fresh_strand(ex), std::move(follow_up));
    bool abort_now = false;
    {
        std::lock_guard lock(state_->mu);
        auto it = state_->running.find(id);
        if (it != state_->running.end()) {
            it->second = handle;
            abort_now = state_->closed || state_->aborting;  // closed while it was being started
        }
    }
    if (abort_now) handle.abort();
    return true;
}

void FollowUpTasks::close() {
    std::vector<runtime::TaskHandle> handles;
    {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        for (auto& [id, handle] : state_->running) {
            if (handle.valid()) handles.push_back(handle);
        }
    }
    for (auto& handle : handles) handle.abort();
}

runtime::Task<std::size_t> FollowUpTasks::drain(std::chrono::milliseconds bound) const {
    return drain_state(state_, bound);
}

void FollowUpTasks::reopen() {
    std::lock_guard lock(state_->mu);
    state_->draining = false;
    state_->aborting = false;
}

std::size_t FollowUpTasks::running() const {
    std::lock_guard lock(state_->mu);
    return state_->running.size();
}

}  // namespace kestrum::client
