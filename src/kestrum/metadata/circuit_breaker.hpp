#pragma once
// CircuitBreaker: the consecutive-failure breaker of all metadata store operations, and the
// store's wall clock metadata::now_ms. Two lock-free atomics, no other state: the third
// consecutive failed run (and every later one) opens the breaker for 1000 ms; a successful
// run closes it. While open, runs fail at once without reaching Redis.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace kestrum::metadata {

// Milliseconds since the UNIX epoch; 0 when the wall clock reads before the epoch (the store
// never stops on a bad clock).
std::uint64_t now_ms();
// The same arithmetic for a given time point (seconds x 1000 + nanoseconds / 1e6, truncated).
std::uint64_t epoch_ms(std::chrono::system_clock::time_point t);

// A wall clock in milliseconds since the epoch; tests inject a manual one.
using WallClock = std::function<std::uint64_t()>;

class CircuitBreaker {
public:
    static constexpr std::uint32_t kFailureThreshold = 3;
    static constexpr std::uint64_t kOpenMs = 1000;

    explicit CircuitBreaker(WallClock clock = now_ms) : clock_(std::move(clock)) {}

    // Whether runs are refused now. Reads the clock only when a failure has opened it.
    bool is_open() const;
    void note_failure();
    void note_success();

    std::uint64_t open_until_ms() const { return open_until_ms_.load(); }
    std::uint32_t consecutive_failures() const { return consecutive_failures_.load(); }
    // The clock it reads (for a breaker of its own beside this one).
    const WallClock& clock() const { return clock_; }

private:
    WallClock clock_;
    std::atomic<std::uint64_t> open_until_ms_{0};
    std::atomic<std::uint32_t> consecutive_failures_{0};
};

}  // namespace kestrum::metadata
