/*
 * Serves real time: wall milliseconds come from the model's clock, and callers share one lazily
 * made instance.
 */
#include "kestrum/runtime/clock.hpp"

#include "kestrum/model/clock.hpp"

namespace kestrum::runtime {

std::uint64_t SystemTimeSource::wall_ms() const { return model::now_ms(); }

std::shared_ptr<TimeSource> system_time() {
    static auto s = std::make_shared<SystemTimeSource>();
    return s;
}

}  // namespace kestrum::runtime
