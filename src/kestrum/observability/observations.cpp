/*
 * Collects raw samples under a mutex and turns running counter totals into increases since the
 * last reading. Samples are appended until the buffer is full, after which each new one overwrites
 * the oldest slot; a drain takes the whole vector and puts it back in arrival order. Recording and
 * draining touch the samples, the ring position and the failure flag with the buffer's lock held.
 * Counter baselines are swapped atomically instead and need no lock.
 */
#include "kestrum/observability/observations.hpp"

#include <algorithm>

#include "kestrum/error/error.hpp"

namespace kestrum::observability {

namespace {

// Locks a buffer's mutex and stops the process when an earlier holder failed abnormally.
std::unique_lock<std::mutex> lock_buffer(std::mutex& mu, const bool& poisoned) {
    std::unique_lock lock(mu);
    // The flag comes in by reference so that it is read here, with the lock held; a copy made at
    // the call could miss a failure flagged while this thread waited.
    if (poisoned) fatal("observation buffer poisoned");
    return lock;
}

}  // namespace

ObservationBuffer::ObservationBuffer() {
    samples_.reserve(kInitialCapacity);
}

void ObservationBuffer::record(std::uint64_t value) { record_all(std::span<const std::uint64_t>(&value, 1)); }

void ObservationBuffer::record_all(std::span<const std::uint64_t> values) {
    auto lock = lock_buffer(mu_, poisoned_);
    try {
        for (const auto value : values) {
            if (samples_.size() < kMaxSamples) {
                samples_.push_back(value);
            } else {
                samples_[head_] = value;
                head_ = (head_ + 1) % kMaxSamples;
            }
        }
    } catch (...) {
        poisoned_ = true;
        throw;
    }
}

std::vector<std::uint64_t> ObservationBuffer::drain() {
    auto lock = lock_buffer(mu_, poisoned_);
    std::vector<std::uint64_t> taken;
    // The swap keeps the locked part short: the reordering below runs after the unlock, on data
    // that no other thread can reach.
    taken.swap(samples_);
    std::size_t head = head_;
    head_ = 0;
    lock.unlock();
    // After 32770 samples head is 2: slots 0 and 1 hold the newest two, so the rotation brings
    // slot 2, the oldest, to the front.
    if (head != 0) std::rotate(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(head), taken.end());
    return taken;
}

std::uint64_t take_delta(std::atomic<std::uint64_t>& baseline, std::uint64_t current) {
    std::uint64_t previous = baseline.exchange(current, std::memory_order_relaxed);
    return current >= previous ? current - previous : 0;
}

std::array<std::uint64_t, 3> PathCounterBaselines::deltas(const CounterVec& family) {
    std::array<std::uint64_t, 3> out{};
    out[0] = take_delta(local, family.with_label_values({"local"}).get());
    out[1] = take_delta(remote, family.with_label_values({"remote"}).get());
    out[2] = take_delta(shared_fs, family.with_label_values({"shared_fs"}).get());
    return out;
}

std::uint64_t DrainedObservations::counter(std::string_view field) const {
    auto it = std::find(kDrainCounterFields.begin(), kDrainCounterFields.end(), field);
    if (it == kDrainCounterFields.end()) throw make_error("unknown drained counter '{}'", field);
    return counters[static_cast<std::size_t>(it - kDrainCounterFields.begin())];
}

std::int64_t DrainedObservations::gauge(std::string_view field) const {
    auto it = std::find(kDrainGaugeFields.begin(), kDrainGaugeFields.end(), field);
    if (it == kDrainGaugeFields.end()) throw make_error("unknown drained gauge '{}'", field);
    return gauges[static_cast<std::size_t>(it - kDrainGaugeFields.begin())];
}

}  // namespace kestrum::observability
