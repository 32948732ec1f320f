#pragma once
// For best-effort steps that log a failure and go on: how a step ended, as a value.

#include <optional>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

// Runs `step`; its kestrum::Error, or none when it succeeded. A cancellation passes through
// (Asio's operation_aborted, or an Error that carries it), so an aborted task still ends.
inline runtime::Task<std::optional<Error>> failure_of(runtime::Task<void> step) {
    std::optional<Error> failure;
    try {
        co_await std::move(step);
    } catch (const Error& e) {
        if (e.is_cancelled()) throw;
        failure = e;
    }
    co_return failure;
}

// Runs `step`; its value or its kestrum::Error. Cancellation passes through as above.
template <class T>
runtime::Task<Result<T>> result_of(runtime::Task<T> step) {
    std::optional<Error> failure;
    try {
        co_return Result<T>(co_await std::move(step));
    } catch (const Error& e) {
        if (e.is_cancelled()) throw;
        failure = e;
    }
    co_return Result<T>(std::move(*failure));
}

}  // namespace kestrum::client
