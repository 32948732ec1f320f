/*
 * Turns reported failures and successes into a deadline in wall-clock milliseconds: note_failure
 * counts and sets it, note_success clears both atomics, and is_open compares it with the injected
 * clock.
 */
#include "kestrum/metadata/circuit_breaker.hpp"

#include <limits>

namespace kestrum::metadata {

std::uint64_t epoch_ms(std::chrono::system_clock::time_point t) {
    auto since = t.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    // Truncates: 1.9999 s gives 1 * 1000 + 999 = 1999.
    return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

std::uint64_t now_ms() { return epoch_ms(std::chrono::system_clock::now()); }

bool CircuitBreaker::is_open() const {
    auto until = open_until_ms_.load();
    if (until == 0) return false;
    // The deadline is exclusive: opened at 5000, it refuses through 5999. Expiry leaves the count
    // alone, so one more failure reopens it at once.
    return clock_() < until;
}

void CircuitBreaker::note_failure() {
    auto n = consecutive_failures_.fetch_add(1) + 1;  // wraps at 2^32
    if (n < kFailureThreshold) return;
    auto now = clock_();
    // Held at the maximum, since a wrapped sum would lie in the past and read as closed.
    auto until = now > std::numeric_limits<std::uint64_t>::max() - kOpenMs ? std::numeric_limits<std::uint64_t>::max()
                                                                           : now + kOpenMs;
    open_until_ms_.store(until);
}

void CircuitBreaker::note_success() {
    consecutive_failures_.store(0);
    open_until_ms_.store(0);
}

}  // namespace kestrum::metadata
