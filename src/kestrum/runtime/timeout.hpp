#pragma once
// Racing an awaitable against a deadline. The operation runs as a child of the calling
// coroutine on the same executor; when the timer wins, the operation gets a terminal
// cancellation and the race waits for it to wind down (every awaitable that may sit under a
// deadline honours cancellation, so this is prompt). An exception thrown by the operation
// before the deadline propagates at once.

#include <chrono>
#include <exception>
#include <optional>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kestrum/runtime/runtime.hpp"

namespace kestrum::runtime {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

namespace detail {
template <class T>
Task<void> store_into(Task<T> op, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(op));
}
}  // namespace detail

// The operation's value, or nullopt when `deadline` passed first.
template <class T>
Task<std::optional<T>> run_until(Deadline deadline, Task<T> op) {
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<std::optional<T>>();
    asio::steady_timer timer(ex, deadline);
    // Named steps, no temporaries inside the co_await expression (g++ 12 mishandles those).
    auto child = detail::store_into(std::move(op), out);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(child), asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto race = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto outcome = co_await std::move(race);
    if (std::get<0>(outcome)[0] == 0) {
        if (std::get<1>(outcome)) std::rethrow_exception(std::get<1>(outcome));
        co_return std::move(*out);
    }
    co_return std::nullopt;
}

// void operations: true when the operation finished before the deadline.
inline Task<bool> run_until(Deadline deadline, Task<void> op) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, deadline);
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(op), asio::deferred),
                                                         timer.async_wait(asio::deferred));
    auto race = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto outcome = co_await std::move(race);
    if (std::get<0>(outcome)[0] == 0) {
        if (std::get<1>(outcome)) std::rethrow_exception(std::get<1>(outcome));
        co_return true;
    }
    co_return false;
}

// now + limit, saturating at the largest time point (a huge limit means no deadline).
template <class Rep, class Period>
Deadline deadline_after(std::chrono::duration<Rep, Period> limit) {
    auto now = Clock::now();
    auto room = std::chrono::duration_cast<std::chrono::duration<double>>(Deadline::max() - now);
    if (std::chrono::duration_cast<std::chrono::duration<double>>(limit) >= room) return Deadline::max();
    return now + std::chrono::duration_cast<Clock::duration>(limit);
}

template <class T, class Rep, class Period>
auto run_for(std::chrono::duration<Rep, Period> limit, Task<T> op) {
    return run_until(deadline_after(limit), std::move(op));
}

// Sleeps on the calling coroutine's executor (cancellable).
Task<void> sleep_for(std::chrono::nanoseconds d);

}  // namespace kestrum::runtime
