/*
 * Registers the Prometheus series of a process, updates them as operations finish, and offers the
 * results in two forms. The record methods feed counters and histograms, and for several
 * operations also a buffer of raw latencies. Rendering gathers the registry into text and leaves
 * the buffers and baselines alone. Draining instead empties the buffers and reports counters as
 * the change since the previous drain, so it consumes what it returns. The constructor must create
 * the labelled series and store pointers to them before a get can be recorded.
 */
#include "kestrum/observability/metrics.hpp"

#include <limits>

#include "kestrum/error/error.hpp"
#include "kestrum/observability/text_format.hpp"

namespace kestrum::observability {

namespace {

// Gauges are i64; figures above its range saturate rather than wrap negative.
std::int64_t gauge_value(std::uint64_t v) {
    // The limit is held as unsigned so that the comparison happens before the cast. A value of
    // 2^63 becomes 9223372036854775807 instead of a negative number.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > max ? max : v);
}

// Keeps the order of the input, so the bucket lists must already be ascending as Prometheus
// histograms need. Bounds up to 2^53 convert to double exactly.
std::vector<double> to_bounds(std::span<const std::uint64_t> buckets) {
    std::vector<double> out;
    out.reserve(buckets.size());
    for (auto b : buckets) out.push_back(static_cast<double>(b));
    return out;
}

// The plain counters of a drain, in drain order (rows 1-11, 21 and 24-45 of its table).
constexpr std::array<Counter ProcessMetrics::*, ProcessMetrics::kPlainDrainCounters> kPlainCounters = {
    &ProcessMetrics::put_total,
    &ProcessMetrics::put_failed_total,
    &ProcessMetrics::put_fingerprint_mismatch_total,
    &ProcessMetrics::get_total,
    &ProcessMetrics::get_hit_local_total,
    &ProcessMetrics::get_hit_remote_total,
    &ProcessMetrics::get_hit_shared_fs_total,
    &ProcessMetrics::get_miss_total,
    &ProcessMetrics::get_fingerprint_mismatch_total,
    &ProcessMetrics::bytes_put_total,
    &ProcessMetrics::bytes_get_total,
    &ProcessMetrics::local_evictions_total,
    &ProcessMetrics::local_tinylfu_protected_total,
    &ProcessMetrics::shared_fs_demote_total,
    &ProcessMetrics::shared_fs_demote_failed_total,
    &ProcessMetrics::shared_fs_read_total,
    &ProcessMetrics::shared_fs_read_bytes_total,
    &ProcessMetrics::remove_total,
    &ProcessMetrics::remove_failed_total,
    &ProcessMetrics::remote_dram_reserve_total,
    &ProcessMetrics::remote_dram_reserve_no_space_total,
    &ProcessMetrics::remote_dram_reserve_failed_total,
    &ProcessMetrics::remote_dram_bind_total,
    &ProcessMetrics::remote_dram_bind_failed_total,
    &ProcessMetrics::remote_dram_free_total,
    &ProcessMetrics::remote_dram_free_failed_total,
    &ProcessMetrics::remote_dram_reserve_reaped_total,
    &ProcessMetrics::remote_dram_evictions_total,
    &ProcessMetrics::remote_dram_window_evictions_total,
    &ProcessMetrics::remote_dram_main_evictions_total,
    &ProcessMetrics::remote_dram_window_promotions_total,
    &ProcessMetrics::remote_dram_tinylfu_protected_total,
    &ProcessMetrics::remote_dram_evicted_bytes_total,
    &ProcessMetrics::remote_dram_write_bytes_total,
};

// The gauges of a drain, in drain order.
constexpr std::array<Gauge ProcessMetrics::*, kDrainGaugeCount> kDrainGauges = {
    &ProcessMetrics::local_objects_current,
    &ProcessMetrics::local_bytes_current,
    &ProcessMetrics::local_capacity_bytes,
    &ProcessMetrics::local_free_bytes,
    &ProcessMetrics::kvcache_capacity_bytes,
    &ProcessMetrics::remote_dram_slots_current,
    &ProcessMetrics::remote_dram_bytes_current,
    &ProcessMetrics::remote_dram_window_percent_bps,
    &ProcessMetrics::remote_dram_window_slots_current,
    &ProcessMetrics::remote_dram_window_bytes_current,
    &ProcessMetrics::remote_dram_main_slots_current,
    &ProcessMetrics::remote_dram_main_bytes_current,
    &ProcessMetrics::remote_dram_capacity_bytes,
    &ProcessMetrics::remote_dram_free_bytes,
};

}  // namespace

// Attaches the cluster as the constant label kv_cluster. The registration helpers below all build
// their options through here, so callers must not list that label again among their variable label
// names. The views are copied into strings and need not outlive the call.
MetricOpts metric_opts(std::string_view name, std::string_view help, std::string_view cluster) {
    return MetricOpts{std::string(name), std::string(help), {LabelPair{"kv_cluster", std::string(cluster)}}};
}

// Adds the bucket bounds to the common options; both the plain histogram and the labelled family
// take their buckets from this one place.
HistogramOpts histogram_opts(std::string_view name, std::string_view help,
                             std::span<const std::uint64_t> buckets, std::string_view cluster) {
    return HistogramOpts{metric_opts(name, help, cluster), to_bounds(buckets)};
}

// Creates a counter in two parts: the collector goes to the registry, which gathers from it when
// rendering, and the handle goes back to the caller, which increments it. Dropping the
// registration would leave a counter that still counts but does not appear in the text.
Counter register_counter(Registry& registry, std::string_view name, std::string_view help,
                         std::string_view cluster) {
    auto [metric, collector] = make_counter(metric_opts(name, help, cluster));
    registry.register_collector(std::move(collector));
    return metric;
}

// Follows the same split as register_counter: the registry keeps the collector and the caller
// keeps the handle it sets.
Gauge register_gauge(Registry& registry, std::string_view name, std::string_view help,
                     std::string_view cluster) {
    auto [metric, collector] = make_gauge(metric_opts(name, help, cluster));
    registry.register_collector(std::move(collector));
    return metric;
}

// The bounds are fixed at registration, so a change of buckets has to be made in the list passed
// in here, not where latencies are observed.
Histogram register_histogram(Registry& registry, std::string_view name, std::string_view help,
                             std::span<const std::uint64_t> buckets, std::string_view cluster) {
    auto [metric, collector] = make_histogram(histogram_opts(name, help, buckets, cluster));
    registry.register_collector(std::move(collector));
    return metric;
}

// Registers a whole family under one name. Its series come into being per combination of label
// values when with_label_values is first called, so a family without any such call shows no
// samples. That is why the constructor touches the expected labels in advance.
CounterVec register_counter_vec(Registry& registry, std::string_view name, std::string_view help,
                                const std::vector<std::string>& label_names, std::string_view cluster) {
    auto family = CounterVec::create(metric_opts(name, help, cluster), label_names);
    registry.register_collector(family.collector());
    return family;
}

// Label values given later must match label_names in number and order; instance_info, for example,
// takes the role first and then the instance.
GaugeVec register_gauge_vec(Registry& registry, std::string_view name, std::string_view help,
                            const std::vector<std::string>& label_names, std::string_view cluster) {
    auto family = GaugeVec::create(metric_opts(name, help, cluster), label_names);
    registry.register_collector(family.collector());
    return family;
}

// The bounds belong to the family, so the series of one name share the same buckets and can be
// summed across labels.
HistogramVec register_histogram_vec(Registry& registry, std::string_view name, std::string_view help,
                                    const std::vector<std::string>& label_names,
                                    std::span<const std::uint64_t> buckets, std::string_view cluster) {
    auto family = HistogramVec::create(histogram_opts(name, help, buckets, cluster), label_names);
    registry.register_collector(family.collector());
    return family;
}

// Members are initialised in the order the class declares them, whatever the order of this list,
// and each metric registers itself while being built. The registry must therefore be declared
// ahead of the metrics. The name strings appear in the rendered text, so renaming one breaks the
// queries that use it. The body then creates the expected labelled series and stores direct
// pointers to those on the get path.
ProcessMetrics::ProcessMetrics(std::string_view cluster)
    : registry(),
      instance_info(register_gauge_vec(registry, "kestrum_instance_info", "Process identity information.",
                                       {"role", "instance"}, cluster)),
      put_total(register_counter(registry, "kestrum_put_total", "Total put attempts.", cluster)),
      put_failed_total(
          register_counter(registry, "kestrum_put_failed_total", "Total failed put attempts.", cluster)),
      put_fingerprint_mismatch_total(
          register_counter(registry, "kestrum_put_fingerprint_mismatch_total",
                           "Remote puts rejected before metadata commit because the stored bytes did not "
                           "match the writer content fingerprint.",
                           cluster)),
      get_total(register_counter(registry, "kestrum_get_total", "Total get attempts.", cluster)),
      get_hit_local_total(
          register_counter(registry, "kestrum_get_hit_local_total", "Local memory get hits.", cluster)),
      get_hit_remote_total(
          register_counter(registry, "kestrum_get_hit_remote_total", "Remote transport get hits.", cluster)),
      get_hit_shared_fs_total(
          register_counter(registry, "kestrum_get_hit_shared_fs_total", "SharedFs get hits.", cluster)),
      get_miss_total(register_counter(registry, "kestrum_get_miss_total", "Total get misses.", cluster)),
      bytes_put_total(
          register_counter(registry, "kestrum_bytes_put_total", "Bytes committed by put.", cluster)),
      bytes_get_total(
          register_counter(registry, "kestrum_bytes_get_total", "Bytes returned by get.", cluster)),
      put_path_total(register_counter_vec(registry, "kestrum_put_path_total",
                                          "Successful put commits by storage path.", {"path"}, cluster)),
      put_bytes_total(register_counter_vec(registry, "kestrum_put_bytes_total",
                                           "Bytes committed by put path.", {"path"}, cluster)),
      get_bytes_total(register_counter_vec(registry, "kestrum_get_bytes_total", "Bytes returned by get path.",
                                           {"path"}, cluster)),
      local_objects_current(register_gauge(registry, "kestrum_local_objects_current",
                                           "Current number of local DRAM objects.", cluster)),
      local_bytes_current(
          register_gauge(registry, "kestrum_local_bytes_current", "Current DRAM bytes in use.", cluster)),
      local_capacity_bytes(register_gauge(registry, "kestrum_local_capacity_bytes",
                                          "Configured local DRAM arena capacity in bytes.", cluster)),
      local_free_bytes(register_gauge(registry, "kestrum_local_free_bytes",
                                      "Current local DRAM arena free bytes.", cluster)),
      kvcache_capacity_bytes(
          register_gauge(registry, "kestrum_kvcache_capacity_bytes",
                         "Configured KVCache arena capacity contributed by this Kestrum process.", cluster)),
      shared_fs_demote_total(register_counter(registry, "kestrum_shared_fs_demote_total",
                                              "Successful DRAM to SharedFs demotions.", cluster)),
      shared_fs_demote_failed_total(register_counter(registry, "kestrum_shared_fs_demote_failed_total",
                                                     "Failed DRAM to SharedFs demotions.", cluster)),
      local_evictions_total(register_counter(registry, "kestrum_local_evictions_total",
                                             "Local DRAM objects dropped to make room for new puts.",
                                             cluster)),
      local_admission_bypass_total(register_counter_vec(
          registry, "kestrum_local_admission_bypass_total",
          "Fresh puts bypassed local DRAM under admission pressure, by destination path.", {"path"},
          cluster)),
      local_tinylfu_protected_total(register_counter(
          registry, "kestrum_local_tinylfu_protected_total",
          "Local DRAM residents protected from colder write candidates by W-TinyLFU.", cluster)),
      shared_fs_read_total(
          register_counter(registry, "kestrum_shared_fs_read_total", "SharedFs read completions.", cluster)),
      shared_fs_read_bytes_total(register_counter(registry, "kestrum_shared_fs_read_bytes_total",
                                                  "Bytes read from SharedFs.", cluster)),
      remove_total(
          register_counter(registry, "kestrum_remove_total", "Successful remove operations.", cluster)),
      remove_failed_total(
          register_counter(registry, "kestrum_remove_failed_total", "Failed remove operations.", cluster)),
      remote_dram_reserve_total(register_counter(registry, "kestrum_remote_dram_reserve_total",
                                                 "Successful remote-DRAM cache-node reservations.", cluster)),
      remote_dram_reserve_no_space_total(register_counter(
          registry, "kestrum_remote_dram_reserve_no_space_total",
          "Remote-DRAM reservation attempts rejected because the cache-node had no space.", cluster)),
      remote_dram_reserve_failed_total(
          register_counter(registry, "kestrum_remote_dram_reserve_failed_total",
                           "Remote-DRAM reservation attempts failed with an error.", cluster)),
      remote_dram_bind_total(register_counter(registry, "kestrum_remote_dram_bind_total",
                                              "Successful remote-DRAM object binds after payload write.",
                                              cluster)),
      remote_dram_bind_failed_total(register_counter(registry, "kestrum_remote_dram_bind_failed_total",
                                                     "Failed remote-DRAM object binds after payload write.",
                                                     cluster)),
      remote_dram_free_total(register_counter(registry, "kestrum_remote_dram_free_total",
                                              "Successful remote-DRAM slot frees.", cluster)),
      remote_dram_free_failed_total(register_counter(registry, "kestrum_remote_dram_free_failed_total",
                                                     "Failed remote-DRAM slot frees.", cluster)),
      remote_dram_reserve_reaped_total(register_counter(
          registry, "kestrum_remote_dram_reserve_reaped_total",
          "Unfinished remote-DRAM reservations reclaimed by the cache-node TTL reaper.", cluster)),
      get_fingerprint_mismatch_total(
          register_counter(registry, "kestrum_get_fingerprint_mismatch_total",
                           "Reads whose content fingerprint did not match metadata (holder slot reuse); "
                           "served as a miss for recompute.",
                           cluster)),
      remote_dram_evictions_total(
          register_counter(registry, "kestrum_remote_dram_evictions_total",
                           "Cache-node remote-DRAM slots evicted to satisfy incoming reserves.", cluster)),
      remote_dram_window_evictions_total(
          register_counter(registry, "kestrum_remote_dram_window_evictions_total",
                           "Cache-node remote-DRAM Window slots evicted before admission to Main.", cluster)),
      remote_dram_main_evictions_total(
          register_counter(registry, "kestrum_remote_dram_main_evictions_total",
                           "Cache-node remote-DRAM Main slots evicted after W-TinyLFU admission.", cluster)),
      remote_dram_window_promotions_total(
          register_counter(registry, "kestrum_remote_dram_window_promotions_total",
                           "Cache-node remote-DRAM Window candidates promoted to Main.", cluster)),
      remote_dram_tinylfu_protected_total(register_counter(
          registry, "kestrum_remote_dram_tinylfu_protected_total",
          "Cache-node remote-DRAM Main victims protected from colder candidates by TinyLFU.", cluster)),
      remote_dram_evicted_bytes_total(
          register_counter(registry, "kestrum_remote_dram_evicted_bytes_total",
                           "Bytes evicted from cache-node hosted remote-DRAM slots.", cluster)),
      remote_dram_write_bytes_total(
          register_counter(registry, "kestrum_remote_dram_write_bytes_total",
                           "Bytes written into cache-node hosted remote-DRAM slots.", cluster)),
      remote_dram_slots_current(register_gauge(registry, "kestrum_remote_dram_slots_current",
                                               "Current bound remote-DRAM slots hosted by this cache-node.",
                                               cluster)),
      remote_dram_bytes_current(
          register_gauge(registry, "kestrum_remote_dram_bytes_current",
                         "Current bytes in bound remote-DRAM slots hosted by this cache-node.", cluster)),
      remote_dram_window_percent_bps(
          register_gauge(registry, "kestrum_remote_dram_window_percent_bps",
                         "Configured remote-DRAM W-TinyLFU Window size in basis points.", cluster)),
      remote_dram_window_slots_current(
          register_gauge(registry, "kestrum_remote_dram_window_slots_current",
                         "Current remote-DRAM slots in the cache-node Window segment.", cluster)),
      remote_dram_window_bytes_current(
          register_gauge(registry, "kestrum_remote_dram_window_bytes_current",
                         "Current remote-DRAM bytes in the cache-node Window segment.", cluster)),
      remote_dram_main_slots_current(
          register_gauge(registry, "kestrum_remote_dram_main_slots_current",
                         "Current remote-DRAM slots in the cache-node Main segment.", cluster)),
      remote_dram_main_bytes_current(
          register_gauge(registry, "kestrum_remote_dram_main_bytes_current",
                         "Current remote-DRAM bytes in the cache-node Main segment.", cluster)),
      remote_dram_capacity_bytes(
          register_gauge(registry, "kestrum_remote_dram_capacity_bytes",
                         "Configured DRAM arena capacity available to this cache-node role.", cluster)),
      remote_dram_free_bytes(register_gauge(registry, "kestrum_remote_dram_free_bytes",
                                            "Current free bytes in the cache-node DRAM arena.", cluster)),
      shared_fs_remove_total(register_counter(registry, "kestrum_shared_fs_remove_total",
                                              "Successful SharedFs file removals.", cluster)),
      shared_fs_remove_failed_total(register_counter(registry, "kestrum_shared_fs_remove_failed_total",
                                                     "Failed SharedFs file removals.", cluster)),
      cleaner_runs_total(
          register_counter(registry, "kestrum_cleaner_runs_total", "Completed cleaner runs.", cluster)),
      cleaner_deleted_expired_total(register_counter(registry, "kestrum_cleaner_deleted_expired_total",
                                                     "Expired SharedFs objects deleted by cleaner.",
                                                     cluster)),
      cleaner_deleted_missing_files_total(
          register_counter(registry, "kestrum_cleaner_deleted_missing_files_total",
                           "Dangling SharedFs metadata deleted by cleaner.", cluster)),
      cleaner_deleted_orphan_files_total(register_counter(
          registry, "kestrum_cleaner_deleted_orphan_files_total",
          "SharedFs object files deleted because no Redis metadata references them.", cluster)),
      cleaner_deleted_for_capacity_total(
          register_counter(registry, "kestrum_cleaner_deleted_for_capacity_total",
                           "SharedFs objects deleted by cleaner for capacity.", cluster)),
      cleaner_deleted_dead_client_objects_total(
          register_counter(registry, "kestrum_cleaner_deleted_dead_client_objects_total",
                           "DRAM object metadata deleted after holder client disconnect.", cluster)),
      cleaner_bytes_before(register_gauge(registry, "kestrum_cleaner_bytes_before",
                                          "SharedFs bytes seen before the last cleaner run.", cluster)),
      cleaner_bytes_after(register_gauge(registry, "kestrum_cleaner_bytes_after",
                                         "SharedFs bytes left after the last cleaner run.", cluster)),
      cleaner_last_run_ms(register_gauge(registry, "kestrum_cleaner_last_run_ms",
                                         "Unix epoch milliseconds of the last cleaner run.", cluster)),
      put_latency_us(register_histogram(registry, "kestrum_put_latency_us", "Put request latency.",
                                        kLatencyBucketsUs, cluster)),
      get_latency_us(register_histogram_vec(registry, "kestrum_get_latency_us",
                                            "Get request latency by outcome.", {"outcome"}, kLatencyBucketsUs,
                                            cluster)),
      remove_latency_us(register_histogram(registry, "kestrum_remove_latency_us", "Remove request latency.",
                                           kLatencyBucketsUs, cluster)),
      exists_latency_us(register_histogram(registry, "kestrum_exists_latency_us", "Exists request latency.",
                                           kLatencyBucketsUs, cluster)),
      redis_op_latency_us(register_histogram_vec(registry, "kestrum_redis_op_latency_us",
                                                 "Redis operation latency.", {"op"}, kLatencyBucketsUs,
                                                 cluster)),
      transport_read_latency_us(register_histogram(registry, "kestrum_transport_read_latency_us",
                                                   "Peer transport read latency.", kLatencyBucketsUs,
                                                   cluster)),
      publication_waiting_objects(
          register_gauge(registry, "kestrum_publication_waiting_objects",
                         "Objects put here whose metadata waits for its publication to Redis.", cluster)),
      put_publication_waits_total(
          register_counter(registry, "kestrum_put_publication_waits_total",
                           "Puts that waited for the metadata publication to catch up.", cluster)) {
    // Creates the three storage paths in advance, so they are rendered with the value 0 before the
    // first operation. Without this a dashboard could not tell "nothing happened yet" from a
    // missing series.
    for (const auto* path : {"local", "remote", "shared_fs"}) {
        put_path_total.with_label_values({path});
        put_bytes_total.with_label_values({path});
        get_bytes_total.with_label_values({path});
    }
    for (const auto* path : {"local", "remote", "shared_fs"})
        local_admission_bypass_total.with_label_values({path});
    // Latency has a fourth outcome, "miss", which the byte families lack because a miss returns no
    // bytes.
    for (const auto* outcome : {"local", "remote", "shared_fs", "miss"})
        get_latency_us.with_label_values({outcome});
    // Only the listed operations start out with an empty histogram; another operation name gets
    // its series when it is first used.
    for (auto op : kPrecreatedRedisOps) redis_op_latency_us.with_label_values({op});
    // Bundles what a hit on one path updates: its latency series, its byte counter and its raw
    // latency buffer. The bundle holds plain addresses, one of them of a buffer inside this
    // object, so the object must stay where it was built and the family entries must not be
    // removed while the bundle is in use.
    auto series = [this](std::string_view path, ObservationBuffer& observations) {
        return GetPathSeries{&get_latency_us.with_label_values({path}), &get_bytes_total.with_label_values({path}),
                             &observations};
    };
    // Looking the labels up once here spares record_get_hits a lookup by label on each call for
    // the three known paths.
    get_local_series_ = series("local", get_local_observations);
    get_remote_series_ = series("remote", get_remote_observations);
    get_shared_fs_series_ = series("shared_fs", get_shared_fs_observations);
    // A miss needs only the latency pointer; its raw buffer is a member that record_get_miss uses
    // directly.
    get_miss_latency_ = &get_latency_us.with_label_values({"miss"});
}

// Records the size and latency of a put. It does not touch put_total or the per-path counters, so
// a caller that wants those must update them separately, the latter through record_put_path or
// record_put_paths.
void ProcessMetrics::record_put(std::uint64_t bytes, std::uint64_t latency_us) {
    bytes_put_total.inc_by(bytes);
    put_latency_us.observe(static_cast<double>(latency_us));
    // The histogram keeps only bucket counts and a sum; the buffer keeps the latency itself, which
    // is what the drain hands out.
    put_observations.record(latency_us);
}

void ProcessMetrics::record_put_path(std::string_view path, std::uint64_t bytes) {
    record_put_paths(path, 1, bytes);
}

// Adds a batch in one step: objects is the number of puts and bytes their total size, not the size
// of one. Three puts of 4096 bytes each are recorded as 3 and 12288. The path is not checked, so
// an unexpected name starts a new series in both families.
void ProcessMetrics::record_put_paths(std::string_view path, std::uint64_t objects, std::uint64_t bytes) {
    put_path_total.with_label_values({path}).inc_by(objects);
    put_bytes_total.with_label_values({path}).inc_by(bytes);
}

// Treats the latency parameter as a span of one element, so single and batched hits share one
// route. The span points at a local copy and is valid only until this call returns.
void ProcessMetrics::record_get_hit(std::string_view path, std::uint64_t bytes, std::uint64_t latency_us) {
    record_get_hits(path, bytes, std::span<const std::uint64_t>(&latency_us, 1));
}

// Takes one latency per object but a single byte total for the batch. Three local hits with 12288
// bytes in all and latencies 80, 95 and 120 add 12288 once to the overall and once to the local
// byte counter, and three entries each to the histogram and the buffer. Neither get_total nor the
// hit counters move here; they are the caller's to update.
void ProcessMetrics::record_get_hits(std::string_view path, std::uint64_t bytes,
                                     std::span<const std::uint64_t> latencies_us) {
    // Returns before the bytes are added, so a byte total passed with no latencies is ignored
    // entirely.
    if (latencies_us.empty()) return;
    bytes_get_total.inc_by(bytes);
    // Stays null for a path other than the three known ones; that branch has to return before the
    // pointer is used below.
    const GetPathSeries* series = nullptr;
    if (path == "local") {
        series = &get_local_series_;
    } else if (path == "remote") {
        series = &get_remote_series_;
    } else if (path == "shared_fs") {
        series = &get_shared_fs_series_;
    } else {
        // An unknown path still counts in bytes_get_total and gets a latency series under its own
        // label. It has no per-path byte count and no raw buffer, so its latencies do not show up
        // in a drain.
        const auto& latency = get_latency_us.with_label_values({path});
        for (const auto us : latencies_us) latency.observe(static_cast<double>(us));
        return;
    }
    for (const auto us : latencies_us) series->latency->observe(static_cast<double>(us));
    // Stands outside the loop because bytes already covers the whole batch; inside it, the total
    // would be counted once per object.
    series->bytes->inc_by(bytes);
    series->observations->record_all(latencies_us);
}

// Records only the latency, using the pointer stored by the constructor. The get_miss_total and
// get_total counters are left to the caller.
void ProcessMetrics::record_get_miss(std::uint64_t latency_us) {
    get_miss_latency_->observe(static_cast<double>(latency_us));
    get_miss_observations.record(latency_us);
}

// Feeds the histogram alone. There is no raw buffer for this operation, so its latency is rendered
// for Prometheus but is not part of a drain.
void ProcessMetrics::record_exists(std::uint64_t latency_us) {
    exists_latency_us.observe(static_cast<double>(latency_us));
}

// Covers the latency only; whether the remove succeeded or failed is counted through remove_total
// and remove_failed_total, which this method does not change.
void ProcessMetrics::record_remove(std::uint64_t latency_us) {
    remove_latency_us.observe(static_cast<double>(latency_us));
    remove_observations.record(latency_us);
}

// Measures the transport read by itself, apart from the latency of the get that may contain it, so
// the two must not be added together.
void ProcessMetrics::record_transport_read(std::uint64_t latency_us) {
    transport_read_latency_us.observe(static_cast<double>(latency_us));
    transport_read_observations.record(latency_us);
}

// Shared by the local and the remote arena setters. The contributed capacity only rises, while the
// local gauges take the latest figures: a call with (100, 30) followed by (60, 70) leaves the
// contributed capacity at 100, the local capacity at 60 and the free bytes at 0.
void ProcessMetrics::set_arena(std::uint64_t capacity, std::uint64_t used) {
    // An atomic maximum: concurrent writers can never lower the contributed capacity.
    kvcache_capacity_bytes.set_max(gauge_value(capacity));
    local_capacity_bytes.set(gauge_value(capacity));
    // The check comes before the subtraction because the operands are unsigned. With 100 of
    // capacity and 130 used, the difference would wrap to a huge number and gauge_value would then
    // hold it at the i64 maximum.
    local_free_bytes.set(gauge_value(used > capacity ? 0 : capacity - used));
}

void ProcessMetrics::set_local_dram_arena(std::uint64_t capacity, std::uint64_t used) {
    set_arena(capacity, used);
}

// Also goes through set_arena, so the local arena gauges show these figures too. If a process
// calls both setters, the local gauges reflect whichever call came last.
void ProcessMetrics::set_remote_dram_arena(std::uint64_t capacity, std::uint64_t used) {
    set_arena(capacity, used);
    remote_dram_capacity_bytes.set(gauge_value(capacity));
    remote_dram_free_bytes.set(gauge_value(used > capacity ? 0 : capacity - used));
}

// Copies one snapshot of the slot figures into gauges, converting each so that it cannot turn
// negative. The gauges are set one after another, so a scrape in between may see some new and some
// old values. The window share is in basis points, where 100 means 1 percent.
void ProcessMetrics::set_remote_dram_ledger(const RemoteSlotLedgerStats& stats) {
    remote_dram_window_percent_bps.set(gauge_value(stats.window_percent_bps));
    remote_dram_slots_current.set(gauge_value(stats.slots));
    remote_dram_bytes_current.set(gauge_value(stats.bytes));
    remote_dram_window_slots_current.set(gauge_value(stats.window_slots));
    remote_dram_window_bytes_current.set(gauge_value(stats.window_bytes));
    remote_dram_main_slots_current.set(gauge_value(stats.main_slots));
    remote_dram_main_bytes_current.set(gauge_value(stats.main_bytes));
}

// Sets the identity gauge before gathering, so that the series is present in the very text being
// built. Role and instance should stay the same over the life of the process: a second pair would
// add another series, while the first one would remain at 1.
std::string ProcessMetrics::render_prometheus(std::string_view role, std::string_view instance) {
    instance_info.with_label_values({role, instance}).set(1);
    std::string text = encode_text(registry.gather());
    // Role, instance and path labels arrive from callers as raw text, so invalid bytes in one of
    // them would end up in the output. Such text goes to fatal instead of being returned.
    if (!is_valid_utf8(text)) fatal("prometheus text encoder emitted non-utf8");
    return text;
}

// The content type to send with the text from render_prometheus. The version is that of the
// Prometheus text format, not of this program, and has to change together with the encoder.
std::string ProcessMetrics::prometheus_content_type() {
    return "text/plain; version=0.0.4";
}

// Reports the activity since the previous call. Because reading moves the baselines and empties
// the buffers, there should be one consumer: two callers would each receive only a part of the
// figures. A drain whose result is lost cannot be repeated.
DrainedObservations ProcessMetrics::drain_observations() {
    DrainedObservations out;
    // The labelled families keep their own baselines, separate from the array for the plain
    // counters, and give one delta per path.
    auto put_path = put_path_baselines.deltas(put_path_total);
    auto put_bytes = put_bytes_baselines.deltas(put_bytes_total);
    auto get_bytes = get_bytes_baselines.deltas(get_bytes_total);
    auto bypass = local_admission_bypass_baselines.deltas(local_admission_bypass_total);

    std::array<std::uint64_t, kPlainDrainCounters> plain{};
    for (std::size_t i = 0; i < kPlainDrainCounters; ++i) {
        // One index selects both the counter and its baseline, so kPlainCounters and the baseline
        // array must keep the same length and order. The subtraction makes the result the growth
        // since the last drain rather than the lifetime total that Prometheus sees.
        plain[i] = take_delta(plain_counter_baselines[i], (this->*kPlainCounters[i]).get());
    }
    // Gauges are levels, not totals, so their current value is taken without a baseline.
    for (std::size_t i = 0; i < kDrainGaugeCount; ++i) out.gauges[i] = (this->*kDrainGauges[i]).get();

    // The buffers are emptied after the counters were read, with no common lock in this method. A
    // put recorded in between can have its latency in this drain and its bytes in the next, so the
    // two need not match exactly within one result.
    out.put_latency_us = put_observations.drain();
    out.get_latency_us_local = get_local_observations.drain();
    out.get_latency_us_remote = get_remote_observations.drain();
    out.get_latency_us_shared_fs = get_shared_fs_observations.drain();
    out.get_latency_us_miss = get_miss_observations.drain();
    out.transport_read_latency_us = transport_read_observations.drain();
    out.remove_latency_us = remove_observations.drain();

    // Counter order: plain 1-11, path families 12-20, plain 21, bypass 22-23, plain 24-45.
    std::size_t k = 0;
    // Indexes 0 to 10 of the plain table, from put_total to bytes_get_total, fill rows 1 to 11.
    // The position in the result is the only thing that identifies a counter, so the order of
    // these steps is part of the format.
    for (std::size_t i = 0; i < 11; ++i) out.counters[k++] = plain[i];
    // Each of the three families supplies three paths, which makes 9 values and moves k from 11 to
    // 20.
    for (auto v : put_path) out.counters[k++] = v;
    for (auto v : put_bytes) out.counters[k++] = v;
    for (auto v : get_bytes) out.counters[k++] = v;
    // Index 11 is local_evictions_total. It stands alone because the bypass counts come between it
    // and the rest of the plain table.
    out.counters[k++] = plain[11];
    // Entry 0 of the bypass deltas is left out, so this family takes two rows where the other path
    // families take three.
    out.counters[k++] = bypass[1];
    out.counters[k++] = bypass[2];
    // The remaining 22 plain counters fill rows 24 to 45, and k ends at 11 + 9 + 1 + 2 + 22 = 45.
    // A counter added to the end of the table lands after these and keeps the earlier positions,
    // but the result array must grow with it.
    for (std::size_t i = 12; i < kPlainDrainCounters; ++i) out.counters[k++] = plain[i];
    return out;
}

}  // namespace kestrum::observability
