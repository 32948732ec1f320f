#pragma once
// kestrum::Error: the one error value of the system. It carries a chain of context messages,
// outermost first, and an optional typed cause (a KestrumError, or a module's own error
// kind such as the Redis error classes). Adding context keeps the typed cause, so a caller
// can still tell a cache miss or a timeout apart after several layers wrapped the error.

#include <any>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "kestrum/error/interruption.hpp"
#include "kestrum/error/kestrum_error.hpp"

namespace kestrum {

class Error : public std::exception {
public:
    // A plain error with one message.
    explicit Error(std::string message);
    // A KestrumError becomes the innermost cause; its display text is the message.
    Error(KestrumError e);  // NOLINT(google-explicit-constructor): errors convert freely
    // A message plus a typed cause of any kind (e.g. a Redis error class).
    template <class Cause>
    static Error with_cause(std::string message, Cause cause) {
        Error e(std::move(message));
        e.cause_ = std::move(cause);
        return e;
    }

    // Returns a copy with `message` as the new outermost message.
    Error context(std::string message) const&;
    Error context(std::string message) &&;

    // The outermost message: what users see.
    const std::string& message() const { return chain_.front(); }
    const char* what() const noexcept override { return chain_.front().c_str(); }
    // Every message, outermost first.
    const std::vector<std::string>& chain() const { return chain_; }
    // "msg" followed by "\n\nCaused by:\n    0: inner\n    1: innermost" when there is a chain.
    std::string report() const;
    // The messages joined with ": ", outermost first (for log fields that want the cause too).
    std::string full_text() const;

    // The typed cause when it has type T, else nullptr.
    template <class T>
    const T* cause_as() const {
        return std::any_cast<T>(&cause_);
    }
    const KestrumError* kestrum_error() const { return cause_as<KestrumError>(); }
    bool is_cache_miss() const {
        auto* k = kestrum_error();
        return k && k->is_cache_miss();
    }
    bool is_timeout() const {
        auto* k = kestrum_error();
        return k && k->is_timeout();
    }

    // ---- Interruptions (cancellation, closed primitives; see interruption.hpp) ----
    bool is_cancelled() const { return cause_as<Cancelled>() != nullptr; }
    bool is_closed() const { return cause_as<Closed>() != nullptr; }
    // ---- end of interruptions ----

    // ---- Outcome unknown ----
    // A remote request that was sent (or may have been) and whose answer never came: it timed
    // out or lost its connection after sending, so what it asked for may have been applied.
    // The mark sits beside the typed cause (a lost Redis connection keeps its RedisError) and
    // survives context layers and to_error, so a caller can tell "surely not applied" from
    // "maybe applied" and, say, never free bytes that a record may still name.
    Error mark_outcome_unknown() && {
        outcome_unknown_ = true;
        return std::move(*this);
    }
    bool is_outcome_unknown() const { return outcome_unknown_; }

private:
    std::vector<std::string> chain_;
    std::any cause_;
    bool outcome_unknown_ = false;  // see "Outcome unknown"
};

// Turns whatever an exception_ptr holds into an Error (an Error stays as it is; other
// standard exceptions keep their what() text). An operation_aborted system error (what Asio
// reports for a cancelled wait) gets the Cancelled cause, and a thrown KestrumError becomes
// that typed cause.
Error to_error(std::exception_ptr ep);

// ---- Interruptions (cancellation, closed primitives; see interruption.hpp) ----
// "{operation} cancelled" with the Cancelled cause.
Error cancelled_error(std::string operation);
// "{what} closed" with the Closed cause.
Error closed_error(std::string what);
// ---- end of interruptions ----

// Result<T>: the value or the error of one item of a batch.
template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & {
        if (!ok()) throw std::get<1>(v_);
        return std::get<0>(v_);
    }
    const T& value() const& {
        if (!ok()) throw std::get<1>(v_);
        return std::get<0>(v_);
    }
    T&& value() && {
        if (!ok()) throw std::get<1>(v_);
        return std::get<0>(std::move(v_));
    }
    const Error& error() const { return std::get<1>(v_); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, Error> v_;
};

// Result<void>: success or an error.
template <>
class Result<void> {
public:
    Result() = default;
    Result(Error error) : e_(std::move(error)) {}  // NOLINT
    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    void value() const {
        if (e_) throw *e_;
    }
    const Error& error() const { return *e_; }

private:
    std::optional<Error> e_;
};

// Builds an Error from a format string: kestrum::make_error("bad size {}", n).
template <class... Args>
Error make_error(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Logs the message and aborts the process: for broken invariants only.
[[noreturn]] void fatal(std::string_view message);

}  // namespace kestrum
