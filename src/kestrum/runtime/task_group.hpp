#pragma once
// The task group: runs a batch of child tasks at once, with an optional bound on how many run
// together, and gives back one result per child in the children's order; a batch never fails
// as a whole. Cancelling the group (an abort, or a deadline raced around it) cancels the
// running children and starts no more, and the group still waits for every started child to
// end before it completes, so no child outlives the call. A child that was cut off, or never
// started, reports the Cancelled error.

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/runtime/unfinished_tasks.hpp"

namespace kestrum::runtime {

namespace detail {
// What the children report back; shared by the group and every child, so a child may end
// after the group's own frame is gone.
template <class T>
struct GroupState {
    std::mutex mu;
    std::vector<std::optional<Result<T>>> results;
    std::size_t finished = 0;
    // The count of ended children at which the group wants to hear of it: a slot freed for the
    // next child, or every started child ended. Children that end before it wake nobody, so a
    // fan-out costs the group one wake-up, not one per child.
    std::size_t wake_at = std::numeric_limits<std::size_t>::max();
    Notify child_ended;
};

// Reports a child's end to its group. A child whose frame is destroyed before it ended (its
// runtime stopped with the child suspended) reports that failure as its frame goes: the group
// waiting for it would otherwise stay parked for ever, its frame holding the state whose
// notify holds that frame. As for a task's joiners, nobody is woken while contexts are being
// destroyed (see ContextsGoing).
template <class T>
class ChildReport {
public:
    ChildReport(std::shared_ptr<GroupState<T>> state, std::size_t index) : state_(std::move(state)), index_(index) {}
    ChildReport(const ChildReport&) = delete;
    ChildReport& operator=(const ChildReport&) = delete;
    ~ChildReport() {
        if (state_) report(Result<T>(destroyed_unfinished_error()), !contexts_going());
    }

    void report(std::optional<Result<T>> out, bool wake_group = true) {
        auto state = std::move(state_);
        bool wake = false;
        {
            std::lock_guard lock(state->mu);
            state->results[index_] = std::move(out);
            wake = ++state->finished >= state->wake_at;
        }
        if (wake && wake_group) state->child_ended.notify_one();
    }

private:
    std::shared_ptr<GroupState<T>> state_;
    std::size_t index_;
};

template <class T>
Task<void> run_group_child(Task<T> child, std::shared_ptr<GroupState<T>> state, std::size_t index) {
    ChildReport<T> report(std::move(state), index);
    std::optional<Result<T>> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(child);
            out.emplace();
        } else {
            auto value = co_await std::move(child);
            out.emplace(std::move(value));
        }
    } catch (...) {
        out.emplace(to_error(std::current_exception()));
    }
    report.report(std::move(out));
}

// The order in which children start. Starting a child on the context the group runs on runs
// it at once, up to its first real wait, and a child that sends on a socket with room may not
// wait for a long time: children placed elsewhere would start only after it. So when all start
// together, those placed elsewhere go first and those placed here last; a bounded group keeps
// its children's order.
inline std::vector<std::size_t> start_order(const std::vector<Executor>& places, bool all_at_once) {
    std::vector<std::size_t> order;
    order.reserve(places.size());
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (!all_at_once || !runs_here(places[i])) order.push_back(i);
    }
    if (!all_at_once) return order;
    for (std::size_t i = 0; i < places.size(); ++i) {
        if (runs_here(places[i])) order.push_back(i);
    }
    return order;
}

// Runs the children; child i starts on places[i] itself when `places` is given, otherwise
// where fresh_strand says.
template <class T>
Task<std::vector<Result<T>>> run_group(std::vector<Task<T>> children, std::size_t max_concurrency,
                                       std::vector<Executor> places) {
    auto ex = co_await asio::this_coro::executor;
    const std::size_t n = children.size();
    const std::size_t bound = max_concurrency == 0 ? n : max_concurrency;
    if (places.empty()) {
        places.reserve(n);
        for (std::size_t i = 0; i < n; ++i) places.push_back(fresh_strand(ex));
    }
    const auto order = start_order(places, bound >= n);
    auto state = std::make_shared<detail::GroupState<T>>();
    state->results.resize(n);
    std::vector<TaskHandle> started;
    started.reserve(n);
    bool cancelled = false;
    for (;;) {
        std::size_t finished;
        {
            std::lock_guard lock(state->mu);
            finished = state->finished;
        }
        while (!cancelled && started.size() < n && started.size() - finished < bound) {
            const auto i = order[started.size()];
            auto child = run_group_child<T>(std::move(children[i]), state, i);
            started.push_back(TaskHandle::spawn_on(places[i], std::move(child)));
        }
        {
            std::lock_guard lock(state->mu);
            finished = state->finished;
            const bool more = !cancelled && started.size() < n;
            if (!more && finished == started.size()) break;
            if (more && started.size() - finished < bound) continue;  // a slot freed meanwhile
            state->wake_at = more ? finished + 1 : started.size();
        }
        bool aborted_now = false;
        try {
            auto woken = state->child_ended.notified();
            co_await std::move(woken);
        } catch (const boost::system::system_error& e) {
            if (e.code() != asio::error::operation_aborted) throw;
            aborted_now = true;
        }
        if (aborted_now) {
            if (!cancelled) {
                cancelled = true;
                for (auto& h : started) h.abort();
            }
            // Keep waiting for the children: a cancelled coroutine's next wait would fail at once.
            co_await asio::this_coro::reset_cancellation_state();
        }
    }
    std::vector<Result<T>> out;
    out.reserve(n);
    std::lock_guard lock(state->mu);
    for (auto& r : state->results) {
        if (r) out.push_back(std::move(*r));
        else out.push_back(Result<T>(cancelled_error("task")));
    }
    co_return out;
}
}  // namespace detail

// Runs `children` with at most `max_concurrency` of them at once (0: all at once), each on a
// strand of its own, and returns their results in order.
template <class T>
Task<std::vector<Result<T>>> run_task_group(std::vector<Task<T>> children, std::size_t max_concurrency = 0) {
    return detail::run_group(std::move(children), max_concurrency, {});
}

// Runs `children` all at once, child i on the executor places[i] itself (a connection's work
// on the context its socket lives on), and returns their results in order. `places` holds one
// executor per child.
template <class T>
Task<std::vector<Result<T>>> run_task_group_on(std::vector<Task<T>> children, std::vector<Executor> places) {
    return detail::run_group(std::move(children), 0, std::move(places));
}

}  // namespace kestrum::runtime
