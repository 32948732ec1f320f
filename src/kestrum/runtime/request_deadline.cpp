/*
 * Measures time elapsed since a stored start against a millisecond budget. Each query takes one
 * reading, the caller's or the time source's own, and hands it to the `_at_reading` functions,
 * which do the arithmetic. A copy keeps the original start, so it counts down the same budget.
 */
#include "kestrum/runtime/request_deadline.hpp"

#include <typeinfo>

namespace kestrum::runtime {

namespace {
// The budget as a duration; a budget beyond what nanoseconds can hold (~292 years) is capped.
std::chrono::nanoseconds budget_of(std::uint64_t ms) {
    // 9e12 ms is 9e18 ns, just under the signed 64-bit limit of about 9.22e18; a larger count
    // could overflow when converted to nanoseconds.
    constexpr std::uint64_t kMaxMs = 9'000'000'000'000ULL;
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms > kMaxMs ? kMaxMs : ms));
}
}  // namespace

RequestDeadline RequestDeadline::from_timeout_ms(std::uint64_t ms, std::shared_ptr<const TimeSource> time) {
    // Read before the call below, whose arguments have no fixed order: `time` might already be
    // moved from.
    auto started = time->monotonic();
    return RequestDeadline(ms == 0 ? 1 : ms, started, std::move(time));
}

// `time_` is declared before `on_steady_clock_`, so it is already set when `typeid` dereferences
// it.
RequestDeadline::RequestDeadline(std::uint64_t ms, std::chrono::steady_clock::time_point started,
                                 std::shared_ptr<const TimeSource> time)
    : timeout_ms_(ms),
      started_(started),
      time_(std::move(time)),
      on_steady_clock_(typeid(*time_) == typeid(SystemTimeSource)) {}

bool RequestDeadline::is_expired() const { return is_expired_at_reading(time_->monotonic()); }

std::chrono::nanoseconds RequestDeadline::remaining() const { return remaining_at_reading(time_->monotonic()); }

bool RequestDeadline::is_expired_at(std::chrono::steady_clock::time_point now) const {
    return is_expired_at_reading(monotonic_or(now));
}

std::chrono::nanoseconds RequestDeadline::remaining_at(std::chrono::steady_clock::time_point now) const {
    return remaining_at_reading(monotonic_or(now));
}

std::optional<std::chrono::steady_clock::time_point> RequestDeadline::steady_start() const {
    if (!on_steady_clock_) return std::nullopt;
    return started_;
}

bool RequestDeadline::is_expired_at_reading(std::chrono::steady_clock::time_point now) const {
    return now - started_ >= budget_of(timeout_ms_);
}

std::chrono::nanoseconds RequestDeadline::remaining_at_reading(std::chrono::steady_clock::time_point now) const {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started_);
    auto budget = budget_of(timeout_ms_);
    // Strictly greater, unlike the expiry test: with a 50 ms budget, exactly 50 ms elapsed counts
    // as expired yet returns zero here, and 51 ms throws.
    if (elapsed > budget) throw timeout_error("request");
    return budget - elapsed;
}

Error RequestDeadline::timeout_error(std::string_view operation) const {
    return Error(KestrumError::timeout(operation, timeout_ms_));
}

}  // namespace kestrum::runtime
