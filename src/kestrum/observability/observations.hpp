#pragma once
// The raw latency samples and counter baselines behind the connector drain:
// - ObservationBuffer: a bounded list of u64 samples (microseconds) in arrival order, guarded
//   by its own mutex held for one append or one take; it keeps the newest 32768 samples.
// - PathCounterBaselines: the values that the three pre-created `path` series of one counter
//   family had at the previous drain.
// - DrainedObservations: what ProcessMetrics::drain_observations returns, with the field
//   names under which front ends publish its counters and gauges.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "kestrum/observability/registry.hpp"

namespace kestrum::observability {

class ObservationBuffer {
public:
    // Most samples a buffer keeps; when full, the oldest is discarded for each new one.
    static constexpr std::size_t kMaxSamples = 32768;
    // Room a new buffer starts with.
    static constexpr std::size_t kInitialCapacity = 1024;

    ObservationBuffer();
    ObservationBuffer(const ObservationBuffer&) = delete;
    ObservationBuffer& operator=(const ObservationBuffer&) = delete;

    // Appends one sample, dropping the oldest when the buffer holds kMaxSamples.
    void record(std::uint64_t value);
    // Appends `values` in order under one lock, as record() would one by one.
    void record_all(std::span<const std::uint64_t> values);
    // Takes every sample, oldest first, and leaves the buffer empty.
    std::vector<std::uint64_t> drain();

private:
    std::mutex mu_;
    // Samples in a ring once full: the oldest is at head_ (head_ is 0 until the first wrap).
    std::vector<std::uint64_t> samples_;
    std::size_t head_ = 0;
    // Set when a holder of mu_ failed abnormally; later lockers stop the process.
    bool poisoned_ = false;
};

// Baselines of the series "local", "remote" and "shared_fs" of one path counter family.
struct PathCounterBaselines {
    std::atomic<std::uint64_t> local{0};
    std::atomic<std::uint64_t> remote{0};
    std::atomic<std::uint64_t> shared_fs{0};

    // The increase of each of the three series since the previous call (0 when a baseline is
    // larger), moving the baselines forward: {local, remote, shared_fs}.
    std::array<std::uint64_t, 3> deltas(const CounterVec& family);
};

// Exchanges `current` into `baseline` and returns the increase since the previous baseline,
// or 0 when the previous baseline is larger.
std::uint64_t take_delta(std::atomic<std::uint64_t>& baseline, std::uint64_t current);

inline constexpr std::size_t kDrainCounterCount = 45;
inline constexpr std::size_t kDrainGaugeCount = 14;

// Field names of DrainedObservations::counters, in order.
inline constexpr std::array<std::string_view, kDrainCounterCount> kDrainCounterFields = {
    "put_total",
    "put_failed",
    "put_fingerprint_mismatch",
    "get_total",
    "get_hit_local",
    "get_hit_remote",
    "get_hit_shared_fs",
    "get_miss",
    "get_fingerprint_mismatch",
    "bytes_put",
    "bytes_get",
    "put_path_local",
    "put_path_remote",
    "put_path_shared_fs",
    "put_bytes_local",
    "put_bytes_remote",
    "put_bytes_shared_fs",
    "get_bytes_local",
    "get_bytes_remote",
    "get_bytes_shared_fs",
    "local_evictions",
    "local_admission_bypass_remote",
    "local_admission_bypass_shared_fs",
    "local_tinylfu_protected",
    "shared_fs_demote_total",
    "shared_fs_demote_failed",
    "shared_fs_read_total",
    "shared_fs_read_bytes",
    "remove_total",
    "remove_failed",
    "remote_dram_reserve_total",
    "remote_dram_reserve_no_space",
    "remote_dram_reserve_failed",
    "remote_dram_bind_total",
    "remote_dram_bind_failed",
    "remote_dram_free_total",
    "remote_dram_free_failed",
    "remote_dram_reserve_reaped",
    "remote_dram_evictions",
    "remote_dram_window_evictions",
    "remote_dram_main_evictions",
    "remote_dram_window_promotions",
    "remote_dram_tinylfu_protected",
    "remote_dram_evicted_bytes",
    "remote_dram_write_bytes",
};

// Field names of DrainedObservations::gauges, in order; each gauge is "kestrum_" + name.
inline constexpr std::array<std::string_view, kDrainGaugeCount> kDrainGaugeFields = {
    "local_objects_current",
    "local_bytes_current",
    "local_capacity_bytes",
    "local_free_bytes",
    "kvcache_capacity_bytes",
    "remote_dram_slots_current",
    "remote_dram_bytes_current",
    "remote_dram_window_percent_bps",
    "remote_dram_window_slots_current",
    "remote_dram_window_bytes_current",
    "remote_dram_main_slots_current",
    "remote_dram_main_bytes_current",
    "remote_dram_capacity_bytes",
    "remote_dram_free_bytes",
};

// The result of one drain: the samples recorded since the previous drain (arrival order),
// the increase of 45 counter values since then, and the current value of 14 gauges.
struct DrainedObservations {
    std::vector<std::uint64_t> put_latency_us;
    std::vector<std::uint64_t> get_latency_us_local;
    std::vector<std::uint64_t> get_latency_us_remote;
    std::vector<std::uint64_t> get_latency_us_shared_fs;
    std::vector<std::uint64_t> get_latency_us_miss;
    std::vector<std::uint64_t> transport_read_latency_us;
    std::vector<std::uint64_t> remove_latency_us;
    std::array<std::uint64_t, kDrainCounterCount> counters{};  // order: kDrainCounterFields
    std::array<std::int64_t, kDrainGaugeCount> gauges{};       // order: kDrainGaugeFields

    // The counter or gauge of the given field name (throws kestrum::Error for an unknown name).
    std::uint64_t counter(std::string_view field) const;
    std::int64_t gauge(std::string_view field) const;
};

}  // namespace kestrum::observability
