#pragma once

// Work that must not be cut short halfway by its caller's cancellation.

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/task.hpp"

namespace kestrum::runtime {

// Runs `step` and keeps its value in `out`.
template <class T>
Task<void> keep_value(Task<T> step, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(step));
}

// Runs `step` as a task of its own on the caller's context, which goes on to its end whatever
// happens to the caller, and which the caller waits for even when it is cancelled meanwhile: for
// work that, cut short halfway, would leave something taken for good (a victim unlinked from
// the recency order, a slot held). Its value, or its failure rethrown; the caller's
// cancellation is rethrown once the step has ended. The step's own waits must be bounded.
template <class T>
Task<T> run_to_end(Task<T> step) {
    const auto own = co_await boost::asio::this_coro::executor;
    if constexpr (std::is_void_v<T>) {
        auto running = TaskHandle::spawn_on(caller_strand(own), std::move(step));
        auto joining = join_even_if_cancelled(running);
        co_await std::move(joining);
        if (auto failure = running.failure()) std::rethrow_exception(failure);
    } else {
        auto out = std::make_shared<std::optional<T>>();
        auto running = TaskHandle::spawn_on(caller_strand(own), keep_value(std::move(step), out));
        auto joining = join_even_if_cancelled(running);
        co_await std::move(joining);
        if (auto failure = running.failure()) std::rethrow_exception(failure);
        co_return std::move(**out);
    }
}

}  // namespace kestrum::runtime
