#include "kestrum/runtime/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/runtime/unfinished_tasks.hpp"

namespace kestrum::runtime {

struct TaskHandle::State {
    Executor strand;
    asio::cancellation_signal signal;  // used only on `strand`
    Event done;
    std::atomic<bool> finished{false};
    std::exception_ptr failure;  // written before `finished`
};

namespace {

void finish(const std::shared_ptr<TaskHandle::State>& st, std::exception_ptr ep) {
    st->failure = std::move(ep);
    st->finished.store(true, std::memory_order_release);
    st->done.set();
}

// Reports the task's end to its handle. Asio destroys it without a call when the task's frame
// is destroyed before the task ended: its context was torn down (or stopped for good) with the
// task still suspended. The task then ends there, failed, and its joiners are released: left
// parked they would never be freed, each joiner's frame holding the state whose event holds
// that frame (a transport's stop joining its server tasks as the process exits).
class ReportEnd {
public:
    explicit ReportEnd(std::shared_ptr<TaskHandle::State> st) : st_(std::move(st)) {}
    ReportEnd(ReportEnd&&) noexcept = default;
    ReportEnd(const ReportEnd&) = delete;
    ReportEnd& operator=(const ReportEnd&) = delete;
    ReportEnd& operator=(ReportEnd&&) = delete;
    ~ReportEnd() {
        if (!st_) return;
        auto failure = std::make_exception_ptr(destroyed_unfinished_error());
        if (contexts_going()) {
            // Marked ended, no joiner released (see ContextsGoing).
            st_->failure = std::move(failure);
            st_->finished.store(true, std::memory_order_release);
            return;
        }
        finish(st_, std::move(failure));
        note_unfinished_task_dropped();
    }

    void operator()(std::exception_ptr ep) {
        auto st = std::move(st_);
        finish(st, std::move(ep));
    }

private:
    std::shared_ptr<TaskHandle::State> st_;
};

}  // namespace

TaskHandle TaskHandle::spawn(Executor ex, Task<void> task) { return spawn_on(fresh_strand(ex), std::move(task)); }

TaskHandle TaskHandle::spawn_on(Executor ex, Task<void> task) {
    TaskHandle h;
    h.state_ = std::make_shared<State>();
    h.state_->strand = std::move(ex);
    auto st = h.state_;
    asio::co_spawn(st->strand, std::move(task), asio::bind_cancellation_slot(st->signal.slot(), ReportEnd(st)));
    return h;
}

void TaskHandle::abort() const {
    if (!state_) return;
    auto st = state_;
    asio::post(st->strand, [st] {
        if (!st->finished.load(std::memory_order_acquire)) st->signal.emit(asio::cancellation_type::terminal);
    });
}

namespace {
Task<void> join_state(std::shared_ptr<TaskHandle::State> st) {
    if (!st) co_return;
    auto done = st->done.wait();
    co_await std::move(done);
}
}  // namespace

// Not a coroutine: the state handle is copied now, so the Task never reads the handle object.
Task<void> TaskHandle::join() const { return join_state(state_); }

Task<void> join_even_if_cancelled(TaskHandle handle) {
    std::exception_ptr cancelled;
    while (!handle.finished()) {
        std::exception_ptr interrupted;
        try {
            auto joining = handle.join();
            co_await std::move(joining);
        } catch (...) {
            interrupted = std::current_exception();
        }
        if (interrupted) {
            if (!cancelled) cancelled = interrupted;
            // A cancelled coroutine's next wait would fail at once: clear the state to keep waiting.
            co_await asio::this_coro::reset_cancellation_state();
        }
    }
    if (cancelled) std::rethrow_exception(cancelled);
}

bool TaskHandle::finished() const { return state_ && state_->finished.load(std::memory_order_acquire); }

bool TaskHandle::failed() const { return finished() && state_->failure != nullptr; }

std::exception_ptr TaskHandle::failure() const { return finished() ? state_->failure : nullptr; }

Task<void> sleep_for(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace kestrum::runtime
