#pragma once
// Injectable clocks. Production code asks a Clock for wall-clock milliseconds and monotonic
// time; tests hand in a ManualClock and move time by hand, so time-based logic (expiry,
// back-off, breakers) is tested without sleeping.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace kestrum::runtime {

class TimeSource {
public:
    virtual ~TimeSource() = default;
    // Milliseconds since the UNIX epoch.
    virtual std::uint64_t wall_ms() const = 0;
    // Monotonic time.
    virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};

// The real clocks.
class SystemTimeSource final : public TimeSource {
public:
    std::uint64_t wall_ms() const override;
    std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
};

// A clock that moves only when told to. Both readings advance together.
class ManualTimeSource final : public TimeSource {
public:
    explicit ManualTimeSource(std::uint64_t wall_ms = 1'700'000'000'000ULL) : wall_ms_(wall_ms) {}
    std::uint64_t wall_ms() const override { return wall_ms_.load(); }
    std::chrono::steady_clock::time_point monotonic() const override {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(mono_ms_.load()));
    }
    void advance_ms(std::uint64_t ms) {
        wall_ms_ += ms;
        mono_ms_ += ms;
    }
    void set_wall_ms(std::uint64_t ms) { wall_ms_ = ms; }

private:
    std::atomic<std::uint64_t> wall_ms_;
    std::atomic<std::uint64_t> mono_ms_{1'000'000};
};

// The process's real time source, shared.
std::shared_ptr<TimeSource> system_time();

}  // namespace kestrum::runtime
