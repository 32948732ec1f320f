#include "kestrum/runtime/request_deadline.hpp"

namespace kestrum::runtime {

namespace {
// The budget as a duration; a budget beyond what nanoseconds can hold (~292 years) is capped.
std::chrono::nanoseconds budget_of(std::uint64_t ms) {
    constexpr std::uint64_t kMaxMs = 9'000'000'000'000ULL;
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms > kMaxMs ? kMaxMs : ms));
}
}  // namespace

RequestDeadline RequestDeadline::from_timeout_ms(std::uint64_t ms, std::shared_ptr<const TimeSource> time) {
    auto started = time->monotonic();
    return RequestDeadline(ms == 0 ? 1 : ms, started, std::move(time));
}

bool RequestDeadline::is_expired() const {
    auto elapsed = time_->monotonic() - started_;
    return elapsed >= budget_of(timeout_ms_);
}

std::chrono::nanoseconds RequestDeadline::remaining() const {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(time_->monotonic() - started_);
    auto budget = budget_of(timeout_ms_);
    if (elapsed > budget) throw timeout_error("request");
    return budget - elapsed;
}

Error RequestDeadline::timeout_error(std::string_view operation) const {
    return Error(KestrumError::timeout(operation, timeout_ms_));
}

}  // namespace kestrum::runtime
