#pragma once
// MetricsSnapshot: a point-in-time copy of the metrics that the SDK's Stats call reports, and
// HistogramSummary, the condensed form of one latency histogram (count, sum, mean and three
// percentiles given as bucket upper bounds). Both are plain values; their JSON form is one
// compact object whose keys are the field names in declaration order.
//
// A snapshot reads every value on its own, without stopping the writers: values of different
// metrics may come from slightly different moments, but one histogram's count, sum and buckets
// come from one collection of that histogram.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/observability/registry.hpp"

namespace kestrum::observability {

struct HistogramSummary {
    std::uint64_t count = 0;
    std::uint64_t sum = 0;   // the float sum, saturated into u64 (NaN and negatives give 0)
    std::uint64_t mean = 0;  // sum / count, 0 when empty
    std::uint64_t p50 = 0;   // upper bound of the bucket holding that rank; u64 max when the
    std::uint64_t p90 = 0;   // rank lies above the largest finite bound
    std::uint64_t p99 = 0;

    // Appends {"count":..,"sum":..,"mean":..,"p50":..,"p90":..,"p99":..}.
    void serialize(std::string& out) const;
    bool operator==(const HistogramSummary&) const = default;
};

// The summary of one histogram series, from one collection of its buckets.
HistogramSummary histogram_summary(const Histogram& histogram);

// Summary of series data: `cumulative` holds one count per finite bound (ascending), optionally
// followed by the +Inf count, which is ignored. The rank of quantile q is ceil(count * q).
HistogramSummary summarize_histogram(std::uint64_t count, double sum, const std::vector<double>& bounds,
                                     const std::vector<std::uint64_t>& cumulative);

// A labelled histogram family as label value -> summary, in a fixed label order.
using LabelledSummaries = std::vector<std::pair<std::string, HistogramSummary>>;

struct MetricsSnapshot {
    std::uint64_t put_total = 0;
    std::uint64_t put_failed = 0;
    std::uint64_t put_fingerprint_mismatch_total = 0;
    std::uint64_t get_total = 0;
    std::uint64_t get_hit_local = 0;
    std::uint64_t get_hit_remote = 0;
    std::uint64_t get_hit_shared_fs = 0;
    std::uint64_t get_miss = 0;
    std::uint64_t get_fingerprint_mismatch_total = 0;
    std::uint64_t bytes_put = 0;
    std::uint64_t bytes_get = 0;
    std::uint64_t put_path_local_total = 0;
    std::uint64_t put_path_remote_total = 0;
    std::uint64_t put_path_shared_fs_total = 0;
    std::uint64_t put_bytes_local_total = 0;
    std::uint64_t put_bytes_remote_total = 0;
    std::uint64_t put_bytes_shared_fs_total = 0;
    std::uint64_t get_bytes_local_total = 0;
    std::uint64_t get_bytes_remote_total = 0;
    std::uint64_t get_bytes_shared_fs_total = 0;
    std::uint64_t local_evictions_total = 0;
    std::uint64_t local_admission_bypass_remote_total = 0;
    std::uint64_t local_admission_bypass_shared_fs_total = 0;
    std::uint64_t local_tinylfu_protected_total = 0;
    std::uint64_t remote_dram_reserve_total = 0;
    std::uint64_t remote_dram_reserve_no_space_total = 0;
    std::uint64_t remote_dram_reserve_failed_total = 0;
    std::uint64_t remote_dram_bind_total = 0;
    std::uint64_t remote_dram_bind_failed_total = 0;
    std::uint64_t remote_dram_free_total = 0;
    std::uint64_t remote_dram_free_failed_total = 0;
    std::uint64_t remote_dram_reserve_reaped_total = 0;
    std::uint64_t remote_dram_evictions_total = 0;
    std::uint64_t remote_dram_window_evictions_total = 0;
    std::uint64_t remote_dram_main_evictions_total = 0;
    std::uint64_t remote_dram_window_promotions_total = 0;
    std::uint64_t remote_dram_tinylfu_protected_total = 0;
    std::uint64_t remote_dram_evicted_bytes_total = 0;
    std::uint64_t remote_dram_write_bytes_total = 0;
    std::int64_t remote_dram_slots_current = 0;
    std::int64_t remote_dram_bytes_current = 0;
    std::int64_t remote_dram_window_percent_bps = 0;
    std::int64_t remote_dram_window_slots_current = 0;
    std::int64_t remote_dram_window_bytes_current = 0;
    std::int64_t remote_dram_main_slots_current = 0;
    std::int64_t remote_dram_main_bytes_current = 0;
    std::int64_t local_capacity_bytes = 0;
    std::int64_t local_free_bytes = 0;
    std::int64_t kvcache_capacity_bytes = 0;
    std::int64_t remote_dram_capacity_bytes = 0;
    std::int64_t remote_dram_free_bytes = 0;
    HistogramSummary put_latency_us;
    LabelledSummaries get_latency_us;  // "local", "remote", "shared_fs", "miss"
    HistogramSummary remove_latency_us;
    HistogramSummary exists_latency_us;
    LabelledSummaries redis_op_latency_us;  // every pre-created Redis operation label
    HistogramSummary transport_read_latency_us;

    // Appends the compact JSON object, keys in declaration order.
    void serialize(std::string& out) const;
};

}  // namespace kestrum::observability
