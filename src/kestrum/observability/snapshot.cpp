/*
 * Copies the process metrics into a plain snapshot and writes that snapshot as one JSON object.
 * Two tables tie each counter and gauge to its JSON key, its snapshot field and its source metric;
 * snapshot() walks them to fill the fields and serialize() walks them again to print, so both
 * sides cover the same rows. Histograms are reduced to count, sum, mean and three quantiles
 * estimated from the bucket counts. Serialization appends to the caller's string and reads only
 * the snapshot, not the live metrics.
 */
#include "kestrum/observability/snapshot.hpp"

#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "kestrum/observability/metrics.hpp"

namespace kestrum::observability {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Float to u64 the way the summary wants it: NaN and negatives give 0, 2^64 and above give the
// largest value, the rest is truncated toward zero.
std::uint64_t saturating_u64(double v) {
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // here.
    if (!(v > 0.0)) return 0;
    // The literal is 2^64, which a double holds exactly. Converting a value that large to a 64-bit
    // integer is undefined in C++, so it has to be caught before the cast.
    if (v >= 18446744073709551616.0) return kU64Max;
    return static_cast<std::uint64_t>(v);
}

// Finds the first bucket whose cumulative count reaches the rank and returns its upper bound,
// without interpolating inside the bucket. With 10 observations, bounds {100, 200} and cumulative
// counts {4, 9, 10}, the median has rank 5 and gives 200, while the 0.99 quantile has rank 10,
// which only the +Inf bucket reaches, and gives the largest u64.
std::uint64_t quantile_bound(std::uint64_t count, double q, const std::vector<double>& bounds,
                             const std::vector<std::uint64_t>& cumulative) {
    const auto rank = saturating_u64(std::ceil(static_cast<double>(count) * q));
    // The cumulative list normally has one entry more than the bounds, for +Inf. Taking the
    // smaller size leaves that entry out and keeps both indexes in range if the lists do not
    // match.
    const auto finite = std::min(bounds.size(), cumulative.size());
    for (std::size_t i = 0; i < finite; ++i) {
        if (cumulative[i] >= rank) return saturating_u64(bounds[i]);
    }
    // The rank lies among observations above the largest bound: no finite answer.
    return kU64Max;
}

// One counter or gauge of the snapshot: its JSON key, its field, and where it is read (a plain
// metric, or the child of a labelled family).
template <class Value, class Metric>
struct ScalarRow {
    std::string_view key;
    Value MetricsSnapshot::*field;
    // Exactly one of plain and family is set, which the helper functions below ensure; label is
    // used only together with family.
    Metric ProcessMetrics::*plain;
    MetricVec<Metric> ProcessMetrics::*family;
    std::string_view label;

    Value read(const ProcessMetrics& m) const {
        if (plain != nullptr) return (m.*plain).get();
        // A series that does not exist yet is created by this lookup and reads as 0.
        return (m.*family).with_label_values({label}).get();
    }
};

using CounterRow = ScalarRow<std::uint64_t, Counter>;
using GaugeRow = ScalarRow<std::int64_t, Gauge>;
using PM = ProcessMetrics;
using MS = MetricsSnapshot;

// Builds a row for an unlabelled counter; the null family makes read() take the plain branch.
constexpr CounterRow counter(std::string_view key, std::uint64_t MS::*field, Counter PM::*plain) {
    return {key, field, plain, nullptr, {}};
}
// Builds a row for one series of a labelled counter family. It has the same type as a plain row,
// so both kinds can sit in one table.
constexpr CounterRow labelled(std::string_view key, std::uint64_t MS::*field, CounterVec PM::*family,
                              std::string_view label) {
    return {key, field, nullptr, family, label};
}
constexpr GaugeRow gauge(std::string_view key, std::int64_t MS::*field, Gauge PM::*plain) {
    return {key, field, plain, nullptr, {}};
}

// The row order is the key order in the JSON output. The array size follows from the rows, so
// adding a counter takes a snapshot field, a source metric and one row here. Keys are chosen
// independently of the metric's member name: "put_failed" is read from put_failed_total.
constexpr std::array kCounters = {
    counter("put_total", &MS::put_total, &PM::put_total),
    counter("put_failed", &MS::put_failed, &PM::put_failed_total),
    counter("put_fingerprint_mismatch_total", &MS::put_fingerprint_mismatch_total,
            &PM::put_fingerprint_mismatch_total),
    counter("get_total", &MS::get_total, &PM::get_total),
    counter("get_hit_local", &MS::get_hit_local, &PM::get_hit_local_total),
    counter("get_hit_remote", &MS::get_hit_remote, &PM::get_hit_remote_total),
    counter("get_hit_shared_fs", &MS::get_hit_shared_fs, &PM::get_hit_shared_fs_total),
    counter("get_miss", &MS::get_miss, &PM::get_miss_total),
    counter("get_fingerprint_mismatch_total", &MS::get_fingerprint_mismatch_total,
            &PM::get_fingerprint_mismatch_total),
    counter("bytes_put", &MS::bytes_put, &PM::bytes_put_total),
    counter("bytes_get", &MS::bytes_get, &PM::bytes_get_total),
    labelled("put_path_local_total", &MS::put_path_local_total, &PM::put_path_total, "local"),
    labelled("put_path_remote_total", &MS::put_path_remote_total, &PM::put_path_total, "remote"),
    labelled("put_path_shared_fs_total", &MS::put_path_shared_fs_total, &PM::put_path_total, "shared_fs"),
    labelled("put_bytes_local_total", &MS::put_bytes_local_total, &PM::put_bytes_total, "local"),
    labelled("put_bytes_remote_total", &MS::put_bytes_remote_total, &PM::put_bytes_total, "remote"),
    labelled("put_bytes_shared_fs_total", &MS::put_bytes_shared_fs_total, &PM::put_bytes_total, "shared_fs"),
    labelled("get_bytes_local_total", &MS::get_bytes_local_total, &PM::get_bytes_total, "local"),
    labelled("get_bytes_remote_total", &MS::get_bytes_remote_total, &PM::get_bytes_total, "remote"),
    labelled("get_bytes_shared_fs_total", &MS::get_bytes_shared_fs_total, &PM::get_bytes_total, "shared_fs"),
    counter("local_evictions_total", &MS::local_evictions_total, &PM::local_evictions_total),
    labelled("local_admission_bypass_remote_total", &MS::local_admission_bypass_remote_total,
             &PM::local_admission_bypass_total, "remote"),
    labelled("local_admission_bypass_shared_fs_total", &MS::local_admission_bypass_shared_fs_total,
             &PM::local_admission_bypass_total, "shared_fs"),
    counter("local_tinylfu_protected_total", &MS::local_tinylfu_protected_total, &PM::local_tinylfu_protected_total),
    counter("remote_dram_reserve_total", &MS::remote_dram_reserve_total, &PM::remote_dram_reserve_total),
    counter("remote_dram_reserve_no_space_total", &MS::remote_dram_reserve_no_space_total,
            &PM::remote_dram_reserve_no_space_total),
    counter("remote_dram_reserve_failed_total", &MS::remote_dram_reserve_failed_total,
            &PM::remote_dram_reserve_failed_total),
    counter("remote_dram_bind_total", &MS::remote_dram_bind_total, &PM::remote_dram_bind_total),
    counter("remote_dram_bind_failed_total", &MS::remote_dram_bind_failed_total, &PM::remote_dram_bind_failed_total),
    counter("remote_dram_free_total", &MS::remote_dram_free_total, &PM::remote_dram_free_total),
    counter("remote_dram_free_failed_total", &MS::remote_dram_free_failed_total, &PM::remote_dram_free_failed_total),
    counter("remote_dram_reserve_reaped_total", &MS::remote_dram_reserve_reaped_total,
            &PM::remote_dram_reserve_reaped_total),
    counter("remote_dram_evictions_total", &MS::remote_dram_evictions_total, &PM::remote_dram_evictions_total),
    counter("remote_dram_window_evictions_total", &MS::remote_dram_window_evictions_total,
            &PM::remote_dram_window_evictions_total),
    counter("remote_dram_main_evictions_total", &MS::remote_dram_main_evictions_total,
            &PM::remote_dram_main_evictions_total),
    counter("remote_dram_window_promotions_total", &MS::remote_dram_window_promotions_total,
            &PM::remote_dram_window_promotions_total),
    counter("remote_dram_tinylfu_protected_total", &MS::remote_dram_tinylfu_protected_total,
            &PM::remote_dram_tinylfu_protected_total),
    counter("remote_dram_evicted_bytes_total", &MS::remote_dram_evicted_bytes_total,
            &PM::remote_dram_evicted_bytes_total),
    counter("remote_dram_write_bytes_total", &MS::remote_dram_write_bytes_total, &PM::remote_dram_write_bytes_total),
};

// Printed straight after the counters, in this order. These rows are signed, so a gauge below zero
// is carried through unchanged.
constexpr std::array kGauges = {
    gauge("remote_dram_slots_current", &MS::remote_dram_slots_current, &PM::remote_dram_slots_current),
    gauge("remote_dram_bytes_current", &MS::remote_dram_bytes_current, &PM::remote_dram_bytes_current),
    gauge("remote_dram_window_percent_bps", &MS::remote_dram_window_percent_bps, &PM::remote_dram_window_percent_bps),
    gauge("remote_dram_window_slots_current", &MS::remote_dram_window_slots_current,
          &PM::remote_dram_window_slots_current),
    gauge("remote_dram_window_bytes_current", &MS::remote_dram_window_bytes_current,
          &PM::remote_dram_window_bytes_current),
    gauge("remote_dram_main_slots_current", &MS::remote_dram_main_slots_current, &PM::remote_dram_main_slots_current),
    gauge("remote_dram_main_bytes_current", &MS::remote_dram_main_bytes_current, &PM::remote_dram_main_bytes_current),
    gauge("local_capacity_bytes", &MS::local_capacity_bytes, &PM::local_capacity_bytes),
    gauge("local_free_bytes", &MS::local_free_bytes, &PM::local_free_bytes),
    gauge("kvcache_capacity_bytes", &MS::kvcache_capacity_bytes, &PM::kvcache_capacity_bytes),
    gauge("remote_dram_capacity_bytes", &MS::remote_dram_capacity_bytes, &PM::remote_dram_capacity_bytes),
    gauge("remote_dram_free_bytes", &MS::remote_dram_free_bytes, &PM::remote_dram_free_bytes),
};

// Label values of the get latency family, in the order in which their summaries are printed. A
// misspelt value here would not fail; it would create a new, empty series.
constexpr std::array<std::string_view, 4> kGetOutcomes = {"local", "remote", "shared_fs", "miss"};

// Summarizes one series per given label, in the order given. Labels without observations still get
// an entry with count 0, so the set of keys in the output does not depend on traffic.
template <class Labels>
LabelledSummaries summaries_of(const HistogramVec& family, const Labels& labels) {
    LabelledSummaries out;
    out.reserve(std::size(labels));
    for (std::string_view label : labels) {
        out.emplace_back(std::string(label), histogram_summary(family.with_label_values({label})));
    }
    return out;
}

// Keys are written as they stand, so they must not contain quotes, backslashes or control
// characters.
void append_key(std::string& out, std::string_view key) {
    out += '"';
    out += key;
    out += "\":";
}

// Label values are plain ASCII names, so they need no escaping.
void serialize_labelled(const LabelledSummaries& summaries, std::string& out) {
    out += '{';
    bool first = true;
    for (const auto& [label, summary] : summaries) {
        // The comma goes before each entry except the first, so an empty list gives "{}" and no
        // comma is left at the end.
        if (!first) out += ',';
        first = false;
        append_key(out, label);
        summary.serialize(out);
    }
    out += '}';
}

}  // namespace

void HistogramSummary::serialize(std::string& out) const {
    // Doubled braces are how fmt writes a literal brace; the single pairs are filled with the six
    // values in the order of the arguments.
    fmt::format_to(std::back_inserter(out), R"({{"count":{},"sum":{},"mean":{},"p50":{},"p90":{},"p99":{}}})", count,
                   sum, mean, p50, p90, p99);
}

// Works on plain numbers rather than on a live metric, so the result depends only on its
// arguments. The cumulative counts must belong to the same bounds and end in count, or the ranks
// will not match the buckets.
HistogramSummary summarize_histogram(std::uint64_t count, double sum, const std::vector<double>& bounds,
                                     const std::vector<std::uint64_t>& cumulative) {
    HistogramSummary s;
    s.count = count;
    s.sum = saturating_u64(sum);
    // Without observations there is nothing to divide by and no rank to look for, so the mean and
    // the quantiles keep their initial values.
    if (count == 0) return s;
    // The mean is taken from the sum after its conversion to an integer, so a sum of 7.9 enters
    // the division as 7.
    s.mean = s.sum / count;
    s.p50 = quantile_bound(count, 0.5, bounds, cumulative);
    s.p90 = quantile_bound(count, 0.9, bounds, cumulative);
    s.p99 = quantile_bound(count, 0.99, bounds, cumulative);
    return s;
}

HistogramSummary histogram_summary(const Histogram& histogram) {
    SeriesSnapshot series;
    // A single snapshot supplies both the count and the buckets, so the quantile ranks fit the
    // bucket counts even while other threads are recording. The bounds can be read separately
    // because they do not change after creation.
    histogram.snapshot_into(series);
    return summarize_histogram(series.count, series.sum, histogram.bounds(), series.cumulative_counts);
}

// Writes counters, gauges and then the latency summaries, with no whitespace. The output is
// appended, so text already in the string is kept.
void MetricsSnapshot::serialize(std::string& out) const {
    out += '{';
    for (const auto& row : kCounters) {
        append_key(out, row.key);
        // The comma can follow each row without a check, because the put latency entry below
        // always comes after the last gauge.
        fmt::format_to(std::back_inserter(out), "{},", this->*row.field);
    }
    for (const auto& row : kGauges) {
        append_key(out, row.key);
        fmt::format_to(std::back_inserter(out), "{},", this->*row.field);
    }
    append_key(out, "put_latency_us");
    put_latency_us.serialize(out);
    out += ',';
    append_key(out, "get_latency_us");
    serialize_labelled(get_latency_us, out);
    out += ',';
    append_key(out, "remove_latency_us");
    remove_latency_us.serialize(out);
    out += ',';
    append_key(out, "exists_latency_us");
    exists_latency_us.serialize(out);
    out += ',';
    append_key(out, "redis_op_latency_us");
    serialize_labelled(redis_op_latency_us, out);
    out += ',';
    append_key(out, "transport_read_latency_us");
    transport_read_latency_us.serialize(out);
    // The last entry has no comma after it; a new entry placed behind it must add one first.
    out += '}';
}

// Reads the metrics one after another without a common lock. Updates made in the meantime can
// appear in a later field and not in an earlier one, so related figures, such as a total and its
// parts, may differ slightly.
MetricsSnapshot ProcessMetrics::snapshot() const {
    MetricsSnapshot s;
    // The member pointer in each row selects the field to fill, and serialize() later uses the
    // same pointer to print it.
    for (const auto& row : kCounters) s.*row.field = row.read(*this);
    for (const auto& row : kGauges) s.*row.field = row.read(*this);
    s.put_latency_us = histogram_summary(put_latency_us);
    s.get_latency_us = summaries_of(get_latency_us, kGetOutcomes);
    s.remove_latency_us = histogram_summary(remove_latency_us);
    s.exists_latency_us = histogram_summary(exists_latency_us);
    // The operation names come from a shared list instead of a local one, and their order there
    // sets the order of the summaries.
    s.redis_op_latency_us = summaries_of(redis_op_latency_us, kPrecreatedRedisOps);
    s.transport_read_latency_us = histogram_summary(transport_read_latency_us);
    return s;
}

}  // namespace kestrum::observability
