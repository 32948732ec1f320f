#include "kestrum/client/follow_ups.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"

namespace kestrum::client {

namespace {
constexpr std::string_view kTarget = "kestrum::client::get";
}  // namespace

struct FollowUpTasks::State {
    explicit State(std::size_t limit) : limit(limit) {}

    std::mutex mu;
    std::size_t limit;
    bool closed = false;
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

}  // namespace

FollowUpTasks::FollowUpTasks(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

FollowUpTasks::~FollowUpTasks() { close(); }

bool FollowUpTasks::spawn(runtime::Executor ex, std::string kind, std::string coalesce_key, runtime::Task<void> task) {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(state_->mu);
        if (!coalesce_key.empty() && state_->keys.contains(coalesce_key)) return false;
        if (state_->closed || state_->running.size() >= state_->limit) {
            const bool closed = state_->closed;
            const auto running = state_->running.size();
            // Logging under the lock is fine: the facade never calls back into this set.
            log::debug(kTarget, "background follow-up not started",
                       {log::field("kind", kind), log::field("closed", closed), log::field("running", running)});
            return false;
        }
        id = state_->next_id++;
        state_->running.emplace(id, runtime::TaskHandle());
        if (!coalesce_key.empty()) state_->keys.insert(coalesce_key);
    }
    auto handle = runtime::TaskHandle::spawn(runtime::fresh_strand(ex),
                                             run_follow_up(state_, id, std::move(coalesce_key), std::move(task)));
    bool abort_now = false;
    {
        std::lock_guard lock(state_->mu);
        auto it = state_->running.find(id);
        if (it != state_->running.end()) {
            it->second = handle;
            abort_now = state_->closed;  // closed while it was being started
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

std::size_t FollowUpTasks::running() const {
    std::lock_guard lock(state_->mu);
    return state_->running.size();
}

}  // namespace kestrum::client
