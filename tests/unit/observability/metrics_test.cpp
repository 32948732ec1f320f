/*
 * Checks ProcessMetrics from the outside: what it registers, what each recording call changes, and
 * what comes back through the registry and the observation buffers. A constant table of expected
 * metrics is compared with the gathered families, while the other tests call recording or setter
 * methods and then read counters, gauges and histograms directly. The tests build their own
 * ProcessMetrics objects, so no recorded value carries over from one test to the next. Order
 * matters around gathering, since a family appears in the result only once it has a series, and
 * kestrum_instance_info gets its first one from rendering.
 */
#include "kestrum/observability/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/error/error.hpp"

namespace kestrum::observability {
namespace {

// Expected description of one metric. The rows are brace-initialised by position, so reordering
// these fields means reordering the values in all 72 rows of table().
struct Row {
    int number;
    std::string name;
    MetricType type;
    // True for exactly those rows whose labels list is not empty. It only selects the "family "
    // tally in the inventory test; the gathered descriptor is checked through its label names
    // instead.
    bool family;
    // Names of the variable labels, in the order the descriptor must report them. The constant
    // kv_cluster label is not listed, because the descriptor keeps it separately in const_labels.
    std::vector<std::string> labels;
    // Compared as a whole string, so punctuation counts. Long texts in the table are adjacent
    // literals that join without a separator, which is why the first piece ends in a space.
    std::string help;
};

// The metric table, one row per metric in registration order.
const std::vector<Row>& table() {
    // Built on the first call and reused afterwards, so callers can hold the returned reference
    // for the rest of the run.
    static const std::vector<Row> rows = {
        {1,
         "kestrum_instance_info",
         MetricType::gauge,
         true,
         {"role", "instance"},
         "Process identity information."},
        {2, "kestrum_put_total", MetricType::counter, false, {}, "Total put attempts."},
        {3, "kestrum_put_failed_total", MetricType::counter, false, {}, "Total failed put attempts."},
        {4,
         "kestrum_put_fingerprint_mismatch_total",
         MetricType::counter,
         false,
         {},
         "Remote puts rejected before metadata commit because the stored bytes did not match the writer "
         "content fingerprint."},
        {5, "kestrum_get_total", MetricType::counter, false, {}, "Total get attempts."},
        {6, "kestrum_get_hit_local_total", MetricType::counter, false, {}, "Local memory get hits."},
        {7, "kestrum_get_hit_remote_total", MetricType::counter, false, {}, "Remote transport get hits."},
        {8, "kestrum_get_hit_shared_fs_total", MetricType::counter, false, {}, "SharedFs get hits."},
        {9, "kestrum_get_miss_total", MetricType::counter, false, {}, "Total get misses."},
        {10, "kestrum_bytes_put_total", MetricType::counter, false, {}, "Bytes committed by put."},
        {11, "kestrum_bytes_get_total", MetricType::counter, false, {}, "Bytes returned by get."},
        {12,
         "kestrum_put_path_total",
         MetricType::counter,
         true,
         {"path"},
         "Successful put commits by storage path."},
        {13, "kestrum_put_bytes_total", MetricType::counter, true, {"path"}, "Bytes committed by put path."},
        {14, "kestrum_get_bytes_total", MetricType::counter, true, {"path"}, "Bytes returned by get path."},
        {15,
         "kestrum_local_objects_current",
         MetricType::gauge,
         false,
         {},
         "Current number of local DRAM objects."},
        {16, "kestrum_local_bytes_current", MetricType::gauge, false, {}, "Current DRAM bytes in use."},
        {17,
         "kestrum_local_capacity_bytes",
         MetricType::gauge,
         false,
         {},
         "Configured local DRAM arena capacity in bytes."},
        {18,
         "kestrum_local_free_bytes",
         MetricType::gauge,
         false,
         {},
         "Current local DRAM arena free bytes."},
        {19,
         "kestrum_kvcache_capacity_bytes",
         MetricType::gauge,
         false,
         {},
         "Configured KVCache arena capacity contributed by this Kestrum process."},
        {20,
         "kestrum_shared_fs_demote_total",
         MetricType::counter,
         false,
         {},
         "Successful DRAM to SharedFs demotions."},
        {21,
         "kestrum_shared_fs_demote_failed_total",
         MetricType::counter,
         false,
         {},
         "Failed DRAM to SharedFs demotions."},
        {22,
         "kestrum_local_evictions_total",
         MetricType::counter,
         false,
         {},
         "Local DRAM objects dropped to make room for new puts."},
        {23,
         "kestrum_local_admission_bypass_total",
         MetricType::counter,
         true,
         {"path"},
         "Fresh puts bypassed local DRAM under admission pressure, by destination path."},
        {24,
         "kestrum_local_tinylfu_protected_total",
         MetricType::counter,
         false,
         {},
         "Local DRAM residents protected from colder write candidates by W-TinyLFU."},
        {25, "kestrum_shared_fs_read_total", MetricType::counter, false, {}, "SharedFs read completions."},
        {26,
         "kestrum_shared_fs_read_bytes_total",
         MetricType::counter,
         false,
         {},
         "Bytes read from SharedFs."},
        {27, "kestrum_remove_total", MetricType::counter, false, {}, "Successful remove operations."},
        {28, "kestrum_remove_failed_total", MetricType::counter, false, {}, "Failed remove operations."},
        {29,
         "kestrum_remote_dram_reserve_total",
         MetricType::counter,
         false,
         {},
         "Successful remote-DRAM cache-node reservations."},
        {30,
         "kestrum_remote_dram_reserve_no_space_total",
         MetricType::counter,
         false,
         {},
         "Remote-DRAM reservation attempts rejected because the cache-node had no space."},
        {31,
         "kestrum_remote_dram_reserve_failed_total",
         MetricType::counter,
         false,
         {},
         "Remote-DRAM reservation attempts failed with an error."},
        {32,
         "kestrum_remote_dram_bind_total",
         MetricType::counter,
         false,
         {},
         "Successful remote-DRAM object binds after payload write."},
        {33,
         "kestrum_remote_dram_bind_failed_total",
         MetricType::counter,
         false,
         {},
         "Failed remote-DRAM object binds after payload write."},
        {34,
         "kestrum_remote_dram_free_total",
         MetricType::counter,
         false,
         {},
         "Successful remote-DRAM slot frees."},
        {35,
         "kestrum_remote_dram_free_failed_total",
         MetricType::counter,
         false,
         {},
         "Failed remote-DRAM slot frees."},
        {36,
         "kestrum_remote_dram_reserve_reaped_total",
         MetricType::counter,
         false,
         {},
         "Unfinished remote-DRAM reservations reclaimed by the cache-node TTL reaper."},
        {37,
         "kestrum_get_fingerprint_mismatch_total",
         MetricType::counter,
         false,
         {},
         "Reads whose content fingerprint did not match metadata (holder slot reuse); served as a miss for "
         "recompute."},
        {38,
         "kestrum_remote_dram_evictions_total",
         MetricType::counter,
         false,
         {},
         "Cache-node remote-DRAM slots evicted to satisfy incoming reserves."},
        {39,
         "kestrum_remote_dram_window_evictions_total",
         MetricType::counter,
         false,
         {},
         "Cache-node remote-DRAM Window slots evicted before admission to Main."},
        {40,
         "kestrum_remote_dram_main_evictions_total",
         MetricType::counter,
         false,
         {},
         "Cache-node remote-DRAM Main slots evicted after W-TinyLFU admission."},
        {41,
         "kestrum_remote_dram_window_promotions_total",
         MetricType::counter,
         false,
         {},
         "Cache-node remote-DRAM Window candidates promoted to Main."},
        {42,
         "kestrum_remote_dram_tinylfu_protected_total",
         MetricType::counter,
         false,
         {},
         "Cache-node remote-DRAM Main victims protected from colder candidates by TinyLFU."},
        {43,
         "kestrum_remote_dram_evicted_bytes_total",
         MetricType::counter,
         false,
         {},
         "Bytes evicted from cache-node hosted remote-DRAM slots."},
        {44,
         "kestrum_remote_dram_write_bytes_total",
         MetricType::counter,
         false,
         {},
         "Bytes written into cache-node hosted remote-DRAM slots."},
        {45,
         "kestrum_remote_dram_slots_current",
         MetricType::gauge,
         false,
         {},
         "Current bound remote-DRAM slots hosted by this cache-node."},
        {46,
         "kestrum_remote_dram_bytes_current",
         MetricType::gauge,
         false,
         {},
         "Current bytes in bound remote-DRAM slots hosted by this cache-node."},
        {47,
         "kestrum_remote_dram_window_percent_bps",
         MetricType::gauge,
         false,
         {},
         "Configured remote-DRAM W-TinyLFU Window size in basis points."},
        {48,
         "kestrum_remote_dram_window_slots_current",
         MetricType::gauge,
         false,
         {},
         "Current remote-DRAM slots in the cache-node Window segment."},
        {49,
         "kestrum_remote_dram_window_bytes_current",
         MetricType::gauge,
         false,
         {},
         "Current remote-DRAM bytes in the cache-node Window segment."},
        {50,
         "kestrum_remote_dram_main_slots_current",
         MetricType::gauge,
         false,
         {},
         "Current remote-DRAM slots in the cache-node Main segment."},
        {51,
         "kestrum_remote_dram_main_bytes_current",
         MetricType::gauge,
         false,
         {},
         "Current remote-DRAM bytes in the cache-node Main segment."},
        {52,
         "kestrum_remote_dram_capacity_bytes",
         MetricType::gauge,
         false,
         {},
         "Configured DRAM arena capacity available to this cache-node role."},
        {53,
         "kestrum_remote_dram_free_bytes",
         MetricType::gauge,
         false,
         {},
         "Current free bytes in the cache-node DRAM arena."},
        {54,
         "kestrum_shared_fs_remove_total",
         MetricType::counter,
         false,
         {},
         "Successful SharedFs file removals."},
        {55,
         "kestrum_shared_fs_remove_failed_total",
         MetricType::counter,
         false,
         {},
         "Failed SharedFs file removals."},
        {56, "kestrum_cleaner_runs_total", MetricType::counter, false, {}, "Completed cleaner runs."},
        {57,
         "kestrum_cleaner_deleted_expired_total",
         MetricType::counter,
         false,
         {},
         "Expired SharedFs objects deleted by cleaner."},
        {58,
         "kestrum_cleaner_deleted_missing_files_total",
         MetricType::counter,
         false,
         {},
         "Dangling SharedFs metadata deleted by cleaner."},
        {59,
         "kestrum_cleaner_deleted_orphan_files_total",
         MetricType::counter,
         false,
         {},
         "SharedFs object files deleted because no Redis metadata references them."},
        {60,
         "kestrum_cleaner_deleted_for_capacity_total",
         MetricType::counter,
         false,
         {},
         "SharedFs objects deleted by cleaner for capacity."},
        {61,
         "kestrum_cleaner_deleted_dead_client_objects_total",
         MetricType::counter,
         false,
         {},
         "DRAM object metadata deleted after holder client disconnect."},
        {62,
         "kestrum_cleaner_bytes_before",
         MetricType::gauge,
         false,
         {},
         "SharedFs bytes seen before the last cleaner run."},
        {63,
         "kestrum_cleaner_bytes_after",
         MetricType::gauge,
         false,
         {},
         "SharedFs bytes left after the last cleaner run."},
        {64,
         "kestrum_cleaner_last_run_ms",
         MetricType::gauge,
         false,
         {},
         "Unix epoch milliseconds of the last cleaner run."},
        {65, "kestrum_put_latency_us", MetricType::histogram, false, {}, "Put request latency."},
        {66,
         "kestrum_get_latency_us",
         MetricType::histogram,
         true,
         {"outcome"},
         "Get request latency by outcome."},
        {67, "kestrum_remove_latency_us", MetricType::histogram, false, {}, "Remove request latency."},
        {68, "kestrum_exists_latency_us", MetricType::histogram, false, {}, "Exists request latency."},
        {69, "kestrum_redis_op_latency_us", MetricType::histogram, true, {"op"}, "Redis operation latency."},
        {70,
         "kestrum_transport_read_latency_us",
         MetricType::histogram,
         false,
         {},
         "Peer transport read latency."},
        {71,
         "kestrum_publication_waiting_objects",
         MetricType::gauge,
         false,
         {},
         "Objects put here whose metadata waits for its publication to Redis."},
        {72,
         "kestrum_put_publication_waits_total",
         MetricType::counter,
         false,
         {},
         "Puts that waited for the metadata publication to catch up."},
    };
    return rows;
}

// Scans linearly and returns a pointer into the caller's vector, or null when no family has that
// name. The pointer stays usable only while that vector is alive and unchanged, so the tests keep
// the gathered result in a local variable.
const FamilySnapshot* find_family(const std::vector<FamilySnapshot>& families, std::string_view name) {
    for (const auto& f : families) {
        if (f.desc.name == name) return &f;
    }
    return nullptr;
}

// The value of label `name` in a series, or "" when absent.
std::string label(const SeriesSnapshot& s, std::string_view name) {
    for (const auto& [k, v] : s.labels) {
        if (k == name) return v;
    }
    // An absent label and one with an empty value give the same result here. Comparing against a
    // non-empty expected value therefore also proves that the label is present.
    return "";
}

// Collects one label's value from each series of a family. Sorting makes the comparison
// independent of series order, so expected lists must be sorted too. Duplicates are kept, so two
// series with the same value would make the list too long and fail the comparison.
std::vector<std::string> series_values(const FamilySnapshot& f, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& s : f.series) out.push_back(label(s, name));
    std::sort(out.begin(), out.end());
    return out;
}

// Compares the table and the registry in both directions: each row must be found by name with
// matching type, help, labels and constant label, and the equal sizes rule out a family that has
// no row. Registration order is not compared, since the lookup goes by name.
TEST(ProcessMetricsTest, InventoryMatchesTheMetricTable) {
    ProcessMetrics m("inventory");
    m.render_prometheus("daemon", "i-1");  // gives kestrum_instance_info its first series
    // Has to follow the rendering above. Gathered earlier, the result would hold 71 families and
    // the lookup for the first row would return null.
    auto families = m.registry.gather();
    ASSERT_EQ(table().size(), 72u);
    // A new metric needs a row in the table and a higher count here and in the line above. If it
    // has a series from construction, the 71 in the next test moves as well.
    EXPECT_EQ(families.size(), 72u);
    std::map<std::string, int> kinds;
    for (const auto& row : table()) {
        SCOPED_TRACE(row.name);
        const auto* f = find_family(families, row.name);
        // Ends the test when the family is absent, because the checks below dereference the
        // pointer.
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->desc.type, row.type);
        EXPECT_EQ(f->desc.help, row.help);
        EXPECT_EQ(f->desc.label_names, row.labels);
        EXPECT_EQ(f->desc.const_labels, (std::vector<LabelPair>{{"kv_cluster", "inventory"}}));
        // Plain histograms and histogram families share one list of bucket bounds, so the same
        // expected vector serves all six of them. The vector comparison covers the order of the
        // bounds as well as their values.
        if (row.type == MetricType::histogram) {
            std::vector<double> want(kLatencyBucketsUs.begin(), kLatencyBucketsUs.end());
            EXPECT_EQ(f->desc.buckets, want);
        }
        // Builds a key from the family flag and the numeric value of the type: kestrum_put_total
        // counts under "0" and kestrum_put_path_total under "family 0". The keys checked below
        // therefore depend on the enum values counter 0, gauge 1 and histogram 2. The six expected
        // tallies add up to 72, so no row can fall under another key unnoticed.
        ++kinds[std::string(row.family ? "family " : "") + std::to_string(static_cast<int>(row.type))];
        // The constant label must also show up among the labels of each series, not just in the
        // descriptor checked above.
        for (const auto& s : f->series) EXPECT_EQ(label(s, "kv_cluster"), "inventory");
    }
    // 43 counters, 18 gauges, 4 histograms, 4 counter families, 1 gauge family, 2 histogram families.
    EXPECT_EQ(kinds["0"], 43);
    EXPECT_EQ(kinds["1"], 18);
    EXPECT_EQ(kinds["2"], 4);
    EXPECT_EQ(kinds["family 0"], 4);
    EXPECT_EQ(kinds["family 1"], 1);
    EXPECT_EQ(kinds["family 2"], 2);
}

// Label values known in advance must have their series from construction, so that they are
// reported as zero before anything is recorded. This test lists those values for each family and
// then checks that every gathered series is still at zero.
TEST(ProcessMetricsTest, NewMetricsAreZeroWithThePreCreatedSeries) {
    ProcessMetrics m("c");
    auto families = m.registry.gather();
    // No instance_info series before the first rendering, so its family is not gathered.
    EXPECT_EQ(find_family(families, "kestrum_instance_info"), nullptr);
    EXPECT_EQ(families.size(), 71u);
    // Kept in alphabetical order because series_values returns sorted values. The same holds for
    // the outcome list further down.
    const std::vector<std::string> paths = {"local", "remote", "shared_fs"};
    for (const auto* name : {"kestrum_put_path_total", "kestrum_put_bytes_total", "kestrum_get_bytes_total",
                             "kestrum_local_admission_bypass_total"}) {
        SCOPED_TRACE(name);
        // Stops the test before the next line dereferences the result of the same lookup.
        ASSERT_NE(find_family(families, name), nullptr);
        EXPECT_EQ(series_values(*find_family(families, name), "path"), paths);
    }
    EXPECT_EQ(series_values(*find_family(families, "kestrum_get_latency_us"), "outcome"),
              (std::vector<std::string>{"local", "miss", "remote", "shared_fs"}));
    // Works on a copy, so the constant list can be sorted for the comparison without having to be
    // in alphabetical order itself.
    std::vector<std::string> ops(kPrecreatedRedisOps.begin(), kPrecreatedRedisOps.end());
    std::sort(ops.begin(), ops.end());
    EXPECT_EQ(series_values(*find_family(families, "kestrum_redis_op_latency_us"), "op"), ops);
    // All four value fields are checked whatever the metric type, so a snapshot must also leave
    // the fields that do not apply to its type at zero. A counter series, for example, has to
    // report a gauge value, count and sum of 0.
    for (const auto& f : families) {
        for (const auto& s : f.series) {
            SCOPED_TRACE(f.desc.name);
            EXPECT_EQ(s.counter_value, 0u);
            EXPECT_EQ(s.gauge_value, 0);
            EXPECT_EQ(s.count, 0u);
            EXPECT_EQ(s.sum, 0.0);
            // The labels of a counter or gauge series are kv_cluster plus one per variable label:
            // 1 for kestrum_put_total, 2 for kestrum_put_path_total. Histogram series are left out
            // of this size check.
            if (f.desc.type != MetricType::histogram) {
                EXPECT_EQ(s.labels.size(), 1u + f.desc.label_names.size());
            }
        }
    }
}

// One hit on a known path must reach four places: the overall byte total, the byte series of that
// path, the latency histogram of that outcome and the raw observation buffer of that path. The
// "local" series and buffer are read as well, to show that the sample did not spill over into
// another path.
TEST(ProcessMetricsTest, GetHitOnKnownPathFeedsBytesLatencyAndBuffer) {
    ProcessMetrics m("c");
    m.record_get_hit("remote", 4096, 120);
    EXPECT_EQ(m.bytes_get_total.get(), 4096u);
    EXPECT_EQ(m.get_bytes_total.with_label_values({"remote"}).get(), 4096u);
    EXPECT_EQ(m.get_bytes_total.with_label_values({"local"}).get(), 0u);
    const auto& h = m.get_latency_us.with_label_values({"remote"});
    auto counts = h.cumulative_counts();
    // There is one count per finite bound plus a final one for +Inf. This is an assertion because
    // the loop below indexes counts by the positions of the bounds.
    ASSERT_EQ(counts.size(), kLatencyBucketsUs.size() + 1);
    for (std::size_t i = 0; i < kLatencyBucketsUs.size(); ++i) {
        // Counts are cumulative, so the single 120 sample appears in each bucket whose bound is at
        // least 120. Writing the limit as 250 also requires that no bound lies from 120 to 249;
        // adding one there would make this line fail.
        EXPECT_EQ(counts[i], kLatencyBucketsUs[i] >= 250 ? 1u : 0u) << "bound " << kLatencyBucketsUs[i];
    }
    EXPECT_EQ(counts.back(), 1u);
    EXPECT_EQ(h.sum(), 120.0);
    // The buffer returns the latency as the integer that was passed in, while the histogram above
    // reports its sum as a double.
    EXPECT_EQ(m.get_remote_observations.drain(), std::vector<std::uint64_t>{120});
    EXPECT_TRUE(m.get_local_observations.drain().empty());
    // The caller counts attempts and hits itself.
    EXPECT_EQ(m.get_total.get(), 0u);
    EXPECT_EQ(m.get_hit_remote_total.get(), 0u);
}

// A path outside the three known ones still counts towards the byte total (10 + 7 = 17) and gets
// its own latency series, but it reaches neither the per-path byte series nor the observation
// buffers. "Local" shows that a known path in different case is treated as unknown.
TEST(ProcessMetricsTest, GetHitOnOtherPathOnlyTouchesTotalAndLatency) {
    ProcessMetrics m("c");
    m.record_get_hit("disk", 10, 5);
    m.record_get_hit("Local", 7, 5);  // the comparison is case-sensitive
    EXPECT_EQ(m.bytes_get_total.get(), 17u);
    EXPECT_EQ(m.get_latency_us.with_label_values({"disk"}).count(), 1u);
    EXPECT_EQ(m.get_latency_us.with_label_values({"Local"}).count(), 1u);
    for (const auto* path : {"local", "remote", "shared_fs"}) {
        EXPECT_EQ(m.get_bytes_total.with_label_values({path}).get(), 0u);
    }
    auto drained = m.drain_observations();
    EXPECT_TRUE(drained.get_latency_us_local.empty());
    EXPECT_TRUE(drained.get_latency_us_remote.empty());
    EXPECT_TRUE(drained.get_latency_us_shared_fs.empty());
    auto families = m.registry.gather();
    // Still the three pre-created series, so the two unknown paths added none. The byte lookups
    // above ask only for known paths because with_label_values creates a series for a new value,
    // and asking for "disk" there would raise this count.
    EXPECT_EQ(find_family(families, "kestrum_get_bytes_total")->series.size(), 3u);
}

// Gives each operation a different latency, so a sample that lands in the wrong histogram or
// buffer shows up as a wrong number. The attempt and miss counters must stay at 0, because these
// recording calls add bytes and latencies while the caller does the counting.
TEST(ProcessMetricsTest, RecordingOperationsReachTheirMetrics) {
    ProcessMetrics m("c");
    m.record_put(100, 40);
    m.record_put_path("shared_fs", 100);
    // Unlike a get hit, a put on an unknown path does create series in the per-path families. That
    // explains the expected 4 at the end: three pre-created paths plus "nvme".
    m.record_put_path("nvme", 9);  // a path that is not pre-created gets its own series
    m.record_get_miss(70);
    m.record_exists(80);
    m.record_remove(90);
    m.record_transport_read(110);
    // Only record_put feeds this total. Had the two record_put_path calls added their bytes too,
    // it would be 100 + 100 + 9 = 209.
    EXPECT_EQ(m.bytes_put_total.get(), 100u);
    EXPECT_EQ(m.put_total.get(), 0u);
    EXPECT_EQ(m.put_latency_us.count(), 1u);
    EXPECT_EQ(m.put_path_total.with_label_values({"shared_fs"}).get(), 1u);
    EXPECT_EQ(m.put_bytes_total.with_label_values({"shared_fs"}).get(), 100u);
    EXPECT_EQ(m.put_path_total.with_label_values({"nvme"}).get(), 1u);
    EXPECT_EQ(m.put_bytes_total.with_label_values({"nvme"}).get(), 9u);
    EXPECT_EQ(m.get_latency_us.with_label_values({"miss"}).sum(), 70.0);
    EXPECT_EQ(m.get_miss_total.get(), 0u);
    EXPECT_EQ(m.exists_latency_us.sum(), 80.0);
    EXPECT_EQ(m.remove_latency_us.sum(), 90.0);
    EXPECT_EQ(m.transport_read_latency_us.sum(), 110.0);
    auto d = m.drain_observations();
    EXPECT_EQ(d.put_latency_us, std::vector<std::uint64_t>{40});
    EXPECT_EQ(d.get_latency_us_miss, std::vector<std::uint64_t>{70});
    EXPECT_EQ(d.remove_latency_us, std::vector<std::uint64_t>{90});
    EXPECT_EQ(d.transport_read_latency_us, std::vector<std::uint64_t>{110});
    // The drained counters are looked up by a name that joins a prefix and the path, such as
    // "put_path_" and "shared_fs". The first holds the number of commits and the second their
    // bytes.
    EXPECT_EQ(d.counter("put_path_shared_fs"), 1u);
    EXPECT_EQ(d.counter("put_bytes_shared_fs"), 100u);
    auto families = m.registry.gather();
    EXPECT_EQ(find_family(families, "kestrum_put_path_total")->series.size(), 4u);
    EXPECT_EQ(find_family(families, "kestrum_put_bytes_total")->series.size(), 4u);
}

// Pins the bucket limits as inclusive upper bounds. A latency of 50 belongs to bucket 0 and 51 to
// bucket 1; likewise 30000000 still fits the last finite bucket, index 17, while 30000001 is
// counted only by +Inf. Changing the bounds or how many there are means updating these indexes.
TEST(ProcessMetricsTest, LatencyBucketEdges) {
    struct Case {
        std::uint64_t latency;
        std::size_t first_bucket;  // index of the first bucket that counts it (18 = +Inf only)
    };
    // The last case is the largest 64-bit value, which must land in +Inf rather than wrap around
    // to a small latency.
    const Case cases[] = {{0, 0}, {50, 0}, {51, 1}, {120, 2}, {30000000, 17}, {30000001, 18}, {~0ull, 18}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latency);
        // A fresh object per case keeps earlier samples out of the cumulative counts, which are
        // expected to be exactly 0 or 1.
        ProcessMetrics m("c");
        m.record_exists(c.latency);
        auto counts = m.exists_latency_us.cumulative_counts();
        // With a latency of 51, counts[0] must be 0 and counts[1] to counts[18] must be 1.
        for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(counts[i], i >= c.first_bucket ? 1u : 0u);
        // Exact comparison of doubles works because the sum holds a single sample and both sides
        // go through the same conversion. The largest value rounds to 2^64 on either side.
        EXPECT_EQ(m.exists_latency_us.sum(), static_cast<double>(c.latency));
    }
}

// The steps build on one another, since the capacity gauge remembers the largest value seen so
// far. The arguments are capacity and bytes in use, and the free figure is their difference, held
// at 0 when use exceeds capacity: 100 and 150 give 0, not -50.
TEST(ProcessMetricsTest, ArenaFiguresAndTheCapacityThatNeverDecreases) {
    ProcessMetrics m("c");
    m.set_local_dram_arena(100, 150);
    EXPECT_EQ(m.local_capacity_bytes.get(), 100);
    EXPECT_EQ(m.local_free_bytes.get(), 0);
    EXPECT_EQ(m.kvcache_capacity_bytes.get(), 100);
    m.set_local_dram_arena(50, 0);
    // The local capacity follows the latest call down to 50, while the KVCache capacity stays at
    // the earlier 100.
    EXPECT_EQ(m.local_capacity_bytes.get(), 50);
    EXPECT_EQ(m.local_free_bytes.get(), 50);
    EXPECT_EQ(m.kvcache_capacity_bytes.get(), 100);
    // A negative value set directly counts as 0 for the raise.
    m.kvcache_capacity_bytes.set(-5);
    m.set_local_dram_arena(0, 0);
    EXPECT_EQ(m.kvcache_capacity_bytes.get(), 0);

    // The remote setter updates the local gauges as well as the remote ones, and raises the
    // KVCache capacity in the same way: 1000 with 300 in use gives 700 free in both places. The
    // smaller call that follows leaves the KVCache figure at 1000.
    m.set_remote_dram_arena(1000, 300);
    EXPECT_EQ(m.local_capacity_bytes.get(), 1000);
    EXPECT_EQ(m.local_free_bytes.get(), 700);
    EXPECT_EQ(m.kvcache_capacity_bytes.get(), 1000);
    EXPECT_EQ(m.remote_dram_capacity_bytes.get(), 1000);
    EXPECT_EQ(m.remote_dram_free_bytes.get(), 700);
    m.set_remote_dram_arena(10, 20);
    EXPECT_EQ(m.remote_dram_free_bytes.get(), 0);
    EXPECT_EQ(m.kvcache_capacity_bytes.get(), 1000);
}

// Raising the capacity must be a single atomic step. If it were a separate read and write, a
// thread could read an old maximum, be overtaken by a larger update and then overwrite it with its
// own smaller value.
TEST(ProcessMetricsTest, ConcurrentArenaUpdatesKeepTheLargestCapacity) {
    ProcessMetrics m("c");
    constexpr int kThreads = 4;
    constexpr std::uint64_t kPerThread = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes while the
        // threads run. The metrics object is captured by reference, so the threads must be joined
        // before it goes out of scope.
        threads.emplace_back([&m, t] {
            // Each writer sweeps its own interleaved values down, so late small values race
            // with earlier large ones of other writers.
            for (std::uint64_t i = kPerThread; i > 0; --i) m.set_local_dram_arena(i * kThreads + t, 0);
        });
    }
    for (auto& th : threads) th.join();
    // The largest value is written by thread 3 in its first step: 5000 * 4 + 3 = 20003. Only this
    // gauge is checked, because the plain local capacity ends at whichever write came last and so
    // differs between runs.
    EXPECT_EQ(m.kvcache_capacity_bytes.get(),
              static_cast<std::int64_t>(kPerThread * kThreads + kThreads - 1));
}

TEST(ProcessMetricsTest, LedgerStatsSetOneGaugeEach) {
    ProcessMetrics m("c");
    // The values are matched to fields by position, in the order of the checks below. All seven
    // differ, so two swapped gauges would be noticed. They also agree with each other: 3 + 7 = 10
    // slots and 1024 + 3072 = 4096 bytes, with 2500 basis points meaning 25 percent.
    m.set_remote_dram_ledger(RemoteSlotLedgerStats{2500, 10, 4096, 3, 1024, 7, 3072});
    EXPECT_EQ(m.remote_dram_window_percent_bps.get(), 2500);
    EXPECT_EQ(m.remote_dram_slots_current.get(), 10);
    EXPECT_EQ(m.remote_dram_bytes_current.get(), 4096);
    EXPECT_EQ(m.remote_dram_window_slots_current.get(), 3);
    EXPECT_EQ(m.remote_dram_window_bytes_current.get(), 1024);
    EXPECT_EQ(m.remote_dram_main_slots_current.get(), 7);
    EXPECT_EQ(m.remote_dram_main_bytes_current.get(), 3072);
}

// Redis latencies are observed directly on the family instead of through a recording method. An op
// name that was not pre-created gets its series on first use.
TEST(ProcessMetricsTest, RedisOpLatencyRecordsIntoItsOpSeries) {
    ProcessMetrics m("c");
    m.redis_op_latency_us.with_label_values({"commit_object"}).observe(static_cast<double>(700));
    m.redis_op_latency_us.with_label_values({std::string("brand_new_op")}).observe(3.0);
    EXPECT_EQ(m.redis_op_latency_us.with_label_values({"commit_object"}).count(), 1u);
    EXPECT_EQ(m.redis_op_latency_us.with_label_values({"brand_new_op"}).sum(), 3.0);
    auto families = m.registry.gather();
    // The total covers the pre-created ops and the new one, so it has to change whenever the
    // length of kPrecreatedRedisOps does.
    EXPECT_EQ(find_family(families, "kestrum_redis_op_latency_us")->series.size(), 21u);
}

TEST(ProcessMetricsTest, AnyClusterNameIsAccepted) {
    // Includes a quote, a backslash and a newline, which need escaping in Prometheus label values,
    // as well as Cyrillic text and two bytes that can never occur in valid UTF-8. Only
    // construction is exercised here; nothing is rendered with these names.
    for (const auto* cluster : {"", "a\"b\\c\nd", "кластер", "\xff\xfe"}) {
        EXPECT_NO_THROW(ProcessMetrics m(cluster));
    }
}

}  // namespace
}  // namespace kestrum::observability
