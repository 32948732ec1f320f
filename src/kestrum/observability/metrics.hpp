#pragma once
// ProcessMetrics: the one set of metrics of a client. 72 metrics (counters, gauges, latency
// histograms and labelled families of each) on a private registry, every one carrying the
// constant label `kv_cluster` = the cluster name; the seven latency observation buffers; and
// the drain baselines. Values arrive through the recording operations below or directly
// through the public metric members (named like the metric without "kestrum_").
// Two read-outs: render_prometheus (cumulative text) and drain_observations (raw samples and
// counter increases since the previous drain).
//
// Every metric handle is safe to use from any thread; updates are lock-free atomics.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/observability/observations.hpp"
#include "kestrum/observability/registry.hpp"
#include "kestrum/observability/remote_slot_ledger_stats.hpp"
#include "kestrum/observability/snapshot.hpp"

namespace kestrum::observability {

// Bucket upper bounds of every latency histogram, in microseconds (50 us to 30 s; +Inf implicit).
inline constexpr std::array<std::uint64_t, 18> kLatencyBucketsUs = {
    50,    100,    250,    500,    1000,    2500,    5000,    10000,    25000,
    50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000, 30000000,
};

// The `op` series of "kestrum_redis_op_latency_us" that exist from construction.
inline constexpr std::array<std::string_view, 20> kPrecreatedRedisOps = {
    "next_object_ids",
    "commit_object",
    "update_object_if_current",
    "commit_objects",
    "get_objects",
    "remove_object",
    "restore_object_if_missing",
    "record_shared_fs_access",
    "get_object_access",
    "remove_object_access",
    "list_objects",
    "put_segment",
    "remove_segment",
    "get_segment",
    "heartbeat_client",
    "remove_client",
    "get_client",
    "list_cache_node_clients_index",
    "list_cache_node_clients_mget",
    "object_exists",
};

// The option set of a counter or gauge: name, help and the constant label kv_cluster = cluster.
MetricOpts metric_opts(std::string_view name, std::string_view help, std::string_view cluster);
// The option set of a histogram: as metric_opts, plus the bucket bounds converted to doubles.
HistogramOpts histogram_opts(std::string_view name, std::string_view help,
                             std::span<const std::uint64_t> buckets, std::string_view cluster);

// Create a metric and register it into `registry`; the returned handle and the registry's
// share the metric. A rejected name, label or option, or a duplicate registration, throws
// kestrum::Error and registers nothing.
Counter register_counter(Registry& registry, std::string_view name, std::string_view help,
                         std::string_view cluster);
Gauge register_gauge(Registry& registry, std::string_view name, std::string_view help,
                     std::string_view cluster);
Histogram register_histogram(Registry& registry, std::string_view name, std::string_view help,
                             std::span<const std::uint64_t> buckets, std::string_view cluster);
CounterVec register_counter_vec(Registry& registry, std::string_view name, std::string_view help,
                                const std::vector<std::string>& label_names, std::string_view cluster);
GaugeVec register_gauge_vec(Registry& registry, std::string_view name, std::string_view help,
                            const std::vector<std::string>& label_names, std::string_view cluster);
HistogramVec register_histogram_vec(Registry& registry, std::string_view name, std::string_view help,
                                    const std::vector<std::string>& label_names,
                                    std::span<const std::uint64_t> buckets, std::string_view cluster);

class ProcessMetrics {
public:
    // Registers the 72 metrics with their pre-created series, creates the observation buffers
    // and zeroes the drain baselines. Throws the registry's kestrum::Error (which does not
    // happen with the fixed metric table, whatever the cluster name).
    explicit ProcessMetrics(std::string_view cluster);
    static std::shared_ptr<ProcessMetrics> create(std::string_view cluster) {
        return std::make_shared<ProcessMetrics>(cluster);
    }
    ProcessMetrics(const ProcessMetrics&) = delete;
    ProcessMetrics& operator=(const ProcessMetrics&) = delete;

    // --- recording operations (never fail) ---
    // One stored object: bytes and latency (the put attempt itself is counted by the caller).
    void record_put(std::uint64_t bytes, std::uint64_t latency_us);
    // One successful put commit on `path`.
    void record_put_path(std::string_view path, std::uint64_t bytes);
    // `objects` successful put commits on `path`, of `bytes` in all: the series are found once.
    void record_put_paths(std::string_view path, std::uint64_t objects, std::uint64_t bytes);
    // One object found on `path` ("local", "remote", "shared_fs"; other texts only reach the
    // byte total and the latency family).
    void record_get_hit(std::string_view path, std::uint64_t bytes, std::uint64_t latency_us);
    // Objects found on `path`, `bytes` in all, one latency each, in order: as many
    // record_get_hit calls, with the series found once.
    void record_get_hits(std::string_view path, std::uint64_t bytes, std::span<const std::uint64_t> latencies_us);
    // One object not found ("kestrum_get_miss_total" is counted by the caller).
    void record_get_miss(std::uint64_t latency_us);
    void record_exists(std::uint64_t latency_us);
    void record_remove(std::uint64_t latency_us);
    void record_transport_read(std::uint64_t latency_us);
    // Local arena figures; "kestrum_kvcache_capacity_bytes" only ever rises.
    void set_local_dram_arena(std::uint64_t capacity, std::uint64_t used);
    // Cache-node arena figures: the local ones plus the two remote-DRAM gauges.
    void set_remote_dram_arena(std::uint64_t capacity, std::uint64_t used);
    void set_remote_dram_ledger(const RemoteSlotLedgerStats& stats);

    // --- read-outs ---
    // The whole registry as Prometheus text 0.0.4; first sets
    // "kestrum_instance_info"{role, instance} to 1.
    std::string render_prometheus(std::string_view role, std::string_view instance);
    // Always "text/plain; version=0.0.4".
    static std::string prometheus_content_type();
    // Samples since the previous drain, counter increases since then, current gauges.
    DrainedObservations drain_observations();
    // The values the SDK's Stats call reports (snapshot.hpp); reads only, never resets.
    MetricsSnapshot snapshot() const;

    // --- members, in this order: registry, the 72 metrics, buffers, baselines ---
    Registry registry;

    GaugeVec instance_info;
    Counter put_total;
    Counter put_failed_total;
    Counter put_fingerprint_mismatch_total;
    Counter get_total;
    Counter get_hit_local_total;
    Counter get_hit_remote_total;
    Counter get_hit_shared_fs_total;
    Counter get_miss_total;
    Counter bytes_put_total;
    Counter bytes_get_total;
    CounterVec put_path_total;
    CounterVec put_bytes_total;
    CounterVec get_bytes_total;
    Gauge local_objects_current;
    Gauge local_bytes_current;
    Gauge local_capacity_bytes;
    Gauge local_free_bytes;
    Gauge kvcache_capacity_bytes;
    Counter shared_fs_demote_total;
    Counter shared_fs_demote_failed_total;
    Counter local_evictions_total;
    CounterVec local_admission_bypass_total;
    Counter local_tinylfu_protected_total;
    Counter shared_fs_read_total;
    Counter shared_fs_read_bytes_total;
    Counter remove_total;
    Counter remove_failed_total;
    Counter remote_dram_reserve_total;
    Counter remote_dram_reserve_no_space_total;
    Counter remote_dram_reserve_failed_total;
    Counter remote_dram_bind_total;
    Counter remote_dram_bind_failed_total;
    Counter remote_dram_free_total;
    Counter remote_dram_free_failed_total;
    Counter remote_dram_reserve_reaped_total;
    Counter get_fingerprint_mismatch_total;
    Counter remote_dram_evictions_total;
    Counter remote_dram_window_evictions_total;
    Counter remote_dram_main_evictions_total;
    Counter remote_dram_window_promotions_total;
    Counter remote_dram_tinylfu_protected_total;
    Counter remote_dram_evicted_bytes_total;
    Counter remote_dram_write_bytes_total;
    Gauge remote_dram_slots_current;
    Gauge remote_dram_bytes_current;
    Gauge remote_dram_window_percent_bps;
    Gauge remote_dram_window_slots_current;
    Gauge remote_dram_window_bytes_current;
    Gauge remote_dram_main_slots_current;
    Gauge remote_dram_main_bytes_current;
    Gauge remote_dram_capacity_bytes;
    Gauge remote_dram_free_bytes;
    Counter shared_fs_remove_total;
    Counter shared_fs_remove_failed_total;
    Counter cleaner_runs_total;
    Counter cleaner_deleted_expired_total;
    Counter cleaner_deleted_missing_files_total;
    Counter cleaner_deleted_orphan_files_total;
    Counter cleaner_deleted_for_capacity_total;
    Counter cleaner_deleted_dead_client_objects_total;
    Gauge cleaner_bytes_before;
    Gauge cleaner_bytes_after;
    Gauge cleaner_last_run_ms;
    Histogram put_latency_us;
    HistogramVec get_latency_us;
    Histogram remove_latency_us;
    Histogram exists_latency_us;
    HistogramVec redis_op_latency_us;
    Histogram transport_read_latency_us;
    // Objects put here whose records wait for the client's background publication (queued or
    // in the round under way), and the puts that waited for it because there were too many.
    Gauge publication_waiting_objects;
    Counter put_publication_waits_total;

    ObservationBuffer put_observations;
    ObservationBuffer get_local_observations;
    ObservationBuffer get_remote_observations;
    ObservationBuffer get_shared_fs_observations;
    ObservationBuffer get_miss_observations;
    ObservationBuffer remove_observations;
    ObservationBuffer transport_read_observations;

    // Baselines of the 34 plain counters that a drain reports, in drain order.
    static constexpr std::size_t kPlainDrainCounters = 34;
    std::array<std::atomic<std::uint64_t>, kPlainDrainCounters> plain_counter_baselines{};
    PathCounterBaselines put_path_baselines;
    PathCounterBaselines put_bytes_baselines;
    PathCounterBaselines get_bytes_baselines;
    PathCounterBaselines local_admission_bypass_baselines;

private:
    void set_arena(std::uint64_t capacity, std::uint64_t used);

    // The series a get counts in, by path, found in their families once (they are made with the
    // families and never removed, so they stay valid): a get then counts without the family's
    // lock and lookup by label text.
    struct GetPathSeries {
        const Histogram* latency = nullptr;
        const Counter* bytes = nullptr;
        ObservationBuffer* observations = nullptr;
    };
    GetPathSeries get_local_series_;
    GetPathSeries get_remote_series_;
    GetPathSeries get_shared_fs_series_;
    const Histogram* get_miss_latency_ = nullptr;
};

}  // namespace kestrum::observability
