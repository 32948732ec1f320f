#pragma once
// RequestDeadline: the one end-to-end time budget of a client request. Created once per
// request and shared (read-only) by every step; each step runs under `run` / `run_any` with a
// short label, so all steps together stay within the budget and a step that runs out says
// which step it was. Part of the runtime (not the client) because the tier layer and the cache
// node run their steps under the same budget.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/clock.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::runtime {

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
    using value_type = T;
};
}  // namespace detail

class RequestDeadline {
public:
    // A budget of `ms` milliseconds (0 becomes 1) starting now on the monotonic clock of `time`.
    static RequestDeadline from_timeout_ms(std::uint64_t ms,
                                           std::shared_ptr<const TimeSource> time = system_time());

    std::uint64_t timeout_ms() const { return timeout_ms_; }
    // The time elapsed since the start is at least the budget.
    bool is_expired() const;
    // What is left of the budget (zero allowed); throws the timeout error for the operation
    // "request" when the elapsed time exceeds the budget.
    std::chrono::nanoseconds remaining() const;
    // The same two at `now`, a reading of the steady clock the caller has just taken, so that a
    // call reads the clock once for several uses. A deadline on another time source (a test's)
    // reads its own.
    bool is_expired_at(std::chrono::steady_clock::time_point now) const;
    std::chrono::nanoseconds remaining_at(std::chrono::steady_clock::time_point now) const;
    // When the budget started, if it runs on the steady clock: a call that has just made its
    // deadline takes its start from here instead of reading the clock again.
    std::optional<std::chrono::steady_clock::time_point> steady_start() const;
    // The timeout error for `operation` with the whole budget.
    Error timeout_error(std::string_view operation) const;

    // Runs `op` under a timer of the remaining budget. Budget already gone: the "request"
    // timeout, and `op` never starts. Timer first: `op` is cancelled and the error is
    // timeout_error(label). Otherwise `op`'s own outcome; an op yielding Result<T> is flattened
    // (its error is thrown, its value returned). The Task holds a copy of this deadline, so the
    // object it was called on may be gone before the Task is awaited.
    template <class T>
    auto run(std::string label, Task<T> op) const {
        if constexpr (detail::IsResult<T>::value) {
            return run_flat<typename detail::IsResult<T>::value_type>(*this, std::move(label), std::move(op));
        } else {
            return run_any_in<T>(*this, std::move(label), std::move(op));
        }
    }

    // As `run`, but `op`'s output comes back unchanged (a Result stays a Result).
    template <class T>
    Task<T> run_any(std::string label, Task<T> op) const {
        return run_any_in<T>(*this, std::move(label), std::move(op));
    }

private:
    template <class T>
    static Task<T> run_any_in(RequestDeadline self, std::string label, Task<T> op) {
        auto left = self.remaining();
        auto deadline = deadline_after(left);
        if constexpr (std::is_void_v<T>) {
            bool done = co_await run_until(deadline, std::move(op));
            if (!done) throw self.timeout_error(label);
        } else {
            auto out = co_await run_until(deadline, std::move(op));
            if (!out) throw self.timeout_error(label);
            co_return std::move(*out);
        }
    }

    template <class U>
    static Task<U> run_flat(RequestDeadline self, std::string label, Task<Result<U>> op) {
        auto step = run_any_in<Result<U>>(std::move(self), std::move(label), std::move(op));
        auto res = co_await std::move(step);
        if constexpr (std::is_void_v<U>) {
            res.value();
        } else {
            co_return std::move(res).value();
        }
    }

    RequestDeadline(std::uint64_t ms, std::chrono::steady_clock::time_point started,
                    std::shared_ptr<const TimeSource> time);

    // is_expired and remaining at a reading of this deadline's own time source.
    bool is_expired_at_reading(std::chrono::steady_clock::time_point now) const;
    std::chrono::nanoseconds remaining_at_reading(std::chrono::steady_clock::time_point now) const;
    // `now` when this deadline runs on the steady clock, else a reading of its time source.
    std::chrono::steady_clock::time_point monotonic_or(std::chrono::steady_clock::time_point now) const {
        return on_steady_clock_ ? now : time_->monotonic();
    }

    std::uint64_t timeout_ms_;
    std::chrono::steady_clock::time_point started_;
    std::shared_ptr<const TimeSource> time_;
    bool on_steady_clock_ = false;
};

}  // namespace kestrum::runtime
