/*
 * Checks the JSON snapshot of ProcessMetrics and the histogram summaries inside it. The summary
 * tests feed observations to a standalone histogram and compare count, sum, mean and three
 * percentiles. The snapshot tests serialize a ProcessMetrics, first untouched and then with known
 * values, and read the text back with top_level_keys and value_of. Those two helpers are simple
 * text scans and rely on the plain shape of this JSON.
 */
#include "kestrum/observability/snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kestrum/observability/metrics.hpp"

namespace kestrum::observability {
namespace {

// Expected both for a sum too large for 64 bits and for a percentile that lies above the largest
// bucket bound.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The top-level keys of a JSON object, in order (values skipped by depth; the texts here hold
// no quotes or braces inside strings other than keys).
std::vector<std::string> top_level_keys(const std::string& json) {
    std::vector<std::string> keys;
    int depth = 0;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '{') ++depth;
        if (c == '}') --depth;
        // Values at depth 1 are numbers or objects, so a quote found here opens a key.
        if (c == '"' && depth == 1) {
            const auto end = json.find('"', i + 1);
            keys.push_back(json.substr(i + 1, end - i - 1));
            // The loop's own increment then moves on to the first character of the value, so an
            // opening brace there is still counted in depth.
            i = end + 1;  // the colon
        }
    }
    return keys;
}

// The text of the member `key` at any depth (first occurrence), up to its value's end.
std::string value_of(const std::string& json, const std::string& key) {
    // Including both quotes and the colon keeps a key from matching inside a longer one, such as
    // get_miss within another name.
    const auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return "<absent>";
    // The 3 covers the two quotes and the colon.
    auto start = at + key.size() + 3;
    // Ends at the first closing brace, so this suits an object without nested objects, such as one
    // histogram summary.
    if (json[start] == '{') return json.substr(start, json.find('}', start) - start + 1);
    // For "put_failed":2, the text between the colon and the comma is returned, here 2.
    return json.substr(start, json.find_first_of(",}", start) - start);
}

// Builds a histogram outside any registry, with the latency bounds the summary cases count on: 50,
// 100 and 250 are among them.
Histogram latency_histogram() {
    HistogramOpts opts{MetricOpts{"h", "h", {}}, {}};
    for (auto b : kLatencyBucketsUs) opts.buckets.push_back(static_cast<double>(b));
    return make_histogram(opts).first;
}

struct SummaryCase {
    const char* name;
    std::vector<double> observations;
    // Written in the order count, sum, mean, p50, p90, p99.
    HistogramSummary expected;
};

TEST(HistogramSummary, RanksPickTheFirstBucketThatReachesThem) {
    // Ten observations: p50 and p90 need ranks 5 and 9, which the 80s reach in the bucket with
    // bound 100. p99 needs rank 10, the slow one, which is above the largest bound and gives kMax.
    // The sum is 720 + 40000000.
    std::vector<double> nine_fast_one_slow(9, 80.0);
    nine_fast_one_slow.push_back(40'000'000.0);
    // In the case with ranks 2 and 4, three values of 80 fill the bucket up to 100 and the 120
    // falls in the one up to 250, so p50 is 100 and both p90 and p99 are 250. Percentiles are
    // bucket bounds, not observed values: -5 still reports 50. NaN is counted but lands above all
    // finite bounds, hence kMax.
    const std::vector<SummaryCase> cases = {
        {"empty", {}, {0, 0, 0, 0, 0, 0}},
        {"ranks 2 and 4", {80, 80, 80, 120}, {4, 360, 90, 100, 250, 250}},
        {"rank above the largest bound", nine_fast_one_slow, {10, 40'000'720, 4'000'072, 100, 100, kMax}},
        {"a bound includes itself", {50}, {1, 50, 50, 50, 50, 50}},
        {"sum beyond u64 saturates", {1e30}, {1, kMax, kMax, kMax, kMax, kMax}},
        {"negative sum gives 0", {-5}, {1, 0, 0, 50, 50, 50}},
        {"NaN sum gives 0", {std::nan("")}, {1, 0, 0, kMax, kMax, kMax}},
        {"fraction truncated", {0.5, 1.0}, {2, 1, 0, 50, 50, 50}},
    };
    for (const auto& c : cases) {
        // A new histogram for each case, because observations accumulate.
        auto h = latency_histogram();
        for (double v : c.observations) h.observe(v);
        EXPECT_EQ(histogram_summary(h), c.expected) << c.name;
    }
}

TEST(HistogramSummary, SerializesSixKeysInOrder) {
    // The leading x shows that serialize appends to the string and does not replace it.
    std::string out = "x";
    HistogramSummary{4, 360, 90, 100, 250, kMax}.serialize(out);
    EXPECT_EQ(out, R"(x{"count":4,"sum":360,"mean":90,"p50":100,"p90":250,"p99":18446744073709551615})");
}

TEST(MetricsSnapshot, FreshSetGivesEveryKeyInOrderWithZeros) {
    ProcessMetrics metrics("c");
    std::string json;
    metrics.snapshot().serialize(json);
    const std::vector<std::string> expected = {
        "put_total", "put_failed", "put_fingerprint_mismatch_total", "get_total", "get_hit_local",
        "get_hit_remote", "get_hit_shared_fs", "get_miss", "get_fingerprint_mismatch_total", "bytes_put",
        "bytes_get", "put_path_local_total", "put_path_remote_total", "put_path_shared_fs_total",
        "put_bytes_local_total", "put_bytes_remote_total", "put_bytes_shared_fs_total", "get_bytes_local_total",
        "get_bytes_remote_total", "get_bytes_shared_fs_total", "local_evictions_total",
        "local_admission_bypass_remote_total", "local_admission_bypass_shared_fs_total",
        "local_tinylfu_protected_total", "remote_dram_reserve_total", "remote_dram_reserve_no_space_total",
        "remote_dram_reserve_failed_total", "remote_dram_bind_total", "remote_dram_bind_failed_total",
        "remote_dram_free_total", "remote_dram_free_failed_total", "remote_dram_reserve_reaped_total",
        "remote_dram_evictions_total", "remote_dram_window_evictions_total", "remote_dram_main_evictions_total",
        "remote_dram_window_promotions_total", "remote_dram_tinylfu_protected_total",
        "remote_dram_evicted_bytes_total", "remote_dram_write_bytes_total", "remote_dram_slots_current",
        "remote_dram_bytes_current", "remote_dram_window_percent_bps", "remote_dram_window_slots_current",
        "remote_dram_window_bytes_current", "remote_dram_main_slots_current", "remote_dram_main_bytes_current",
        "local_capacity_bytes", "local_free_bytes", "kvcache_capacity_bytes", "remote_dram_capacity_bytes",
        "remote_dram_free_bytes", "put_latency_us", "get_latency_us", "remove_latency_us", "exists_latency_us",
        "redis_op_latency_us", "transport_read_latency_us",
    };
    // 51 plain numbers followed by 6 latency entries. The loop below indexes the first 51, so new
    // plain keys must go before the latency ones and both numbers must change.
    ASSERT_EQ(expected.size(), 57u);
    EXPECT_EQ(top_level_keys(json), expected);
    // The output is compact, and value_of relies on that by expecting the value right after the
    // colon.
    EXPECT_EQ(json.find(' '), std::string::npos);
    for (std::size_t i = 0; i < 51; ++i) EXPECT_EQ(value_of(json, expected[i]), "0") << expected[i];

    const std::string zeros = R"({"count":0,"sum":0,"mean":0,"p50":0,"p90":0,"p99":0})";
    const auto snapshot = metrics.snapshot();
    // The fixed outcomes are present before anything is recorded, so readers find the same keys
    // from the start.
    ASSERT_EQ(snapshot.get_latency_us.size(), 4u);
    ASSERT_EQ(snapshot.redis_op_latency_us.size(), 20u);
    std::vector<std::string> outcomes;
    for (const auto& [label, summary] : snapshot.get_latency_us) {
        outcomes.push_back(label);
        EXPECT_EQ(summary, HistogramSummary{});
    }
    // The order is fixed and not alphabetical, since miss comes last.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"local", "remote", "shared_fs", "miss"}));
    for (std::size_t i = 0; i < kPrecreatedRedisOps.size(); ++i) {
        EXPECT_EQ(snapshot.redis_op_latency_us[i].first, kPrecreatedRedisOps[i]);
    }
    EXPECT_EQ(value_of(json, "transport_read_latency_us"), zeros);
    EXPECT_EQ(json.back(), '}');
    // The text must end with the zero summary of the last key and then the brace that closes the
    // whole object.
    EXPECT_EQ(json.substr(json.size() - zeros.size() - 1), zeros + "}");
}

TEST(MetricsSnapshot, ReadsTheSeriesEachKeyNames) {
    ProcessMetrics metrics("c");
    metrics.put_failed_total.inc_by(2);
    metrics.get_miss_total.inc_by(3);
    // One call raises two keys: the path count by 1 and the path bytes by 4096.
    metrics.record_put_path("remote", 4096);
    // The 100 bytes appear in both the total and the shared_fs key, and the latency of 120 falls
    // in the bucket up to 250.
    metrics.record_get_hit("shared_fs", 100, 120);
    // Only one label value is raised, so the remote key must stay 0; a mix-up between the two
    // series would show.
    metrics.local_admission_bypass_total.with_label_values({"shared_fs"}).inc_by(7);
    metrics.remote_dram_window_percent_bps.set(-5);
    metrics.kvcache_capacity_bytes.set(1 << 20);
    metrics.redis_op_latency_us.with_label_values({"object_exists"}).observe(80);
    // Above the largest bound, so all three percentiles become the 64-bit maximum while sum and
    // mean keep the real value.
    metrics.record_exists(40'000'000);

    std::string json;
    metrics.snapshot().serialize(json);
    // shared_fs and object_exists are labels nested inside the latency entries; value_of finds
    // them because it searches at any depth.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"put_failed", "2"},
        {"get_miss", "3"},
        {"put_path_remote_total", "1"},
        {"put_bytes_remote_total", "4096"},
        {"put_path_local_total", "0"},
        {"get_bytes_shared_fs_total", "100"},
        {"bytes_get", "100"},
        {"local_admission_bypass_shared_fs_total", "7"},
        {"local_admission_bypass_remote_total", "0"},
        {"remote_dram_window_percent_bps", "-5"},
        {"kvcache_capacity_bytes", "1048576"},
        {"shared_fs", R"({"count":1,"sum":120,"mean":120,"p50":250,"p90":250,"p99":250})"},
        {"object_exists", R"({"count":1,"sum":80,"mean":80,"p50":100,"p90":100,"p99":100})"},
        {"exists_latency_us",
         R"({"count":1,"sum":40000000,"mean":40000000,"p50":18446744073709551615,"p90":18446744073709551615,"p99":18446744073709551615})"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(value_of(json, key), value) << key;
}

}  // namespace
}  // namespace kestrum::observability
