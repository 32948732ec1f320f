/*
 * Turns the POSIX real-time clock into a single millisecond count.
 */
#include "kestrum/model/clock.hpp"

#include <ctime>

#include "kestrum/error/error.hpp"

namespace kestrum::model {

std::uint64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Must come before the unsigned cast below, which would wrap negative seconds to a huge value.
    if (ts.tv_sec < 0) fatal("clock went backwards");
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace kestrum::model
