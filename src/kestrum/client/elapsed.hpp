#pragma once
// How request log lines report time and speed: elapsed microseconds (whole seconds × 1000000
// plus nanoseconds / 1000, truncated) and throughput in MiB per second.

#include <chrono>
#include <cstdint>

namespace kestrum::client {

// The same between two readings already made, for a step that reads the clock once for many items.
inline std::uint64_t elapsed_us_between(std::chrono::steady_clock::time_point start,
                                        std::chrono::steady_clock::time_point end) {
    const auto d = end - start;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000000 + static_cast<std::uint64_t>(nanos.count()) / 1000;
}

inline std::uint64_t elapsed_us_since(std::chrono::steady_clock::time_point start) {
    return elapsed_us_between(start, std::chrono::steady_clock::now());
}

// bytes × 1000000 / (elapsed µs × 1024 × 1024); 0.0 when either is 0.
inline double throughput_mib_s(std::uint64_t bytes, std::uint64_t elapsed_us) {
    if (bytes == 0 || elapsed_us == 0) return 0.0;
    return static_cast<double>(bytes) * 1000000.0 / (static_cast<double>(elapsed_us) * 1024.0 * 1024.0);
}

}  // namespace kestrum::client
