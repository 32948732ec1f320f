/*
 * Checks how process metrics are handed over in drains. Recording calls feed cumulative counters,
 * gauges and bounded latency buffers, and a drain returns the counter increases since the previous
 * drain, the current gauge values and the samples buffered since then. Draining therefore changes
 * what the next drain reports, so the order of record and drain calls matters in these tests,
 * while the cumulative metrics keep their totals. Tables tie each drained field to its source by
 * position, and the last test drains while several threads record to show that nothing is lost or
 * counted twice.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/observability/metrics.hpp"

namespace kestrum::observability {
namespace {

// Returns the half-open range [from, to), so equal bounds give an empty vector. The caller must
// keep from <= to, because the unsigned difference sets the size.
std::vector<std::uint64_t> iota(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out(to - from);
    std::iota(out.begin(), out.end(), from);
    return out;
}

// Covers the latency lists of a drain. Counters and gauges are left to the caller, since gauges
// stay filled even when nothing new was recorded.
void expect_no_samples(const DrainedObservations& d) {
    for (const auto* list :
         {&d.put_latency_us, &d.get_latency_us_local, &d.get_latency_us_remote, &d.get_latency_us_shared_fs,
          &d.get_latency_us_miss, &d.transport_read_latency_us, &d.remove_latency_us}) {
        EXPECT_TRUE(list->empty());
    }
}

TEST(ObservationBufferTest, KeepsTheNewestSamplesUpToTheBound) {
    struct Case {
        std::uint64_t records;
        std::uint64_t first_kept;
    };
    // The bound is 32768 samples, and past it the oldest go first. After 40000 records the first
    // kept value is 40000 - 32768 = 7232, so the drain returns 7232 to 39999 in recording order.
    const Case cases[] = {
        {0, 0}, {5, 0}, {32768, 0}, {32769, 1}, {40000, 40000 - 32768}, {100000, 100000 - 32768}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.records);
        ObservationBuffer buffer;
        // Each recorded value equals its position, so the drained list shows directly which
        // samples were dropped.
        for (std::uint64_t i = 0; i < c.records; ++i) buffer.record(i);
        EXPECT_EQ(buffer.drain(), iota(c.first_kept, c.records));
        // Draining empties the buffer, so a repeat returns nothing rather than the same samples.
        EXPECT_TRUE(buffer.drain().empty());
        // The buffer works normally after a drain.
        buffer.record(7);
        EXPECT_EQ(buffer.drain(), std::vector<std::uint64_t>{7});
    }
}

TEST(DrainTest, FirstDrainAfterConstruction) {
    ProcessMetrics m("c");
    m.local_objects_current.set(4);
    m.remote_dram_free_bytes.set(-2);
    auto d = m.drain_observations();
    expect_no_samples(d);
    for (auto v : d.counters) EXPECT_EQ(v, 0u);
    EXPECT_EQ(d.gauge("local_objects_current"), 4);
    EXPECT_EQ(d.gauge("remote_dram_free_bytes"), -2);
    // The same two gauges are read by index as well, which ties the name lookup to the array
    // order: the first field is 0 and the last is 13.
    EXPECT_EQ(d.gauges[0], 4);
    EXPECT_EQ(d.gauges[13], -2);
}

// Each drained counter field with the update that feeds it.
struct CounterSource {
    // The name must equal the entry of kDrainCounterFields at the same position; the test below
    // compares them row by row.
    std::string_view field;
    std::function<void(ProcessMetrics&, std::uint64_t)> add;
};

// Holds a pointer to member rather than a counter, so one static table can serve a fresh
// ProcessMetrics in each test.
std::function<void(ProcessMetrics&, std::uint64_t)> plain(Counter ProcessMetrics::*member) {
    return [member](ProcessMetrics& m, std::uint64_t n) { (m.*member).inc_by(n); };
}
// Same idea for one labelled series of a counter family. The path is kept as a bare pointer, so it
// has to outlive the returned function; the table passes string literals.
std::function<void(ProcessMetrics&, std::uint64_t)> series(CounterVec ProcessMetrics::*member,
                                                           const char* path) {
    return [member, path](ProcessMetrics& m, std::uint64_t n) {
        (m.*member).with_label_values({path}).inc_by(n);
    };
}

const std::vector<CounterSource>& counter_sources() {
    using P = ProcessMetrics;
    // Rows follow the order of kDrainCounterFields. Adding, removing or moving a drained counter
    // needs the same change here, and the field name may differ from the member name, as
    // put_failed does from put_failed_total.
    static const std::vector<CounterSource> sources = {
        {"put_total", plain(&P::put_total)},
        {"put_failed", plain(&P::put_failed_total)},
        {"put_fingerprint_mismatch", plain(&P::put_fingerprint_mismatch_total)},
        {"get_total", plain(&P::get_total)},
        {"get_hit_local", plain(&P::get_hit_local_total)},
        {"get_hit_remote", plain(&P::get_hit_remote_total)},
        {"get_hit_shared_fs", plain(&P::get_hit_shared_fs_total)},
        {"get_miss", plain(&P::get_miss_total)},
        {"get_fingerprint_mismatch", plain(&P::get_fingerprint_mismatch_total)},
        {"bytes_put", plain(&P::bytes_put_total)},
        {"bytes_get", plain(&P::bytes_get_total)},
        {"put_path_local", series(&P::put_path_total, "local")},
        {"put_path_remote", series(&P::put_path_total, "remote")},
        {"put_path_shared_fs", series(&P::put_path_total, "shared_fs")},
        {"put_bytes_local", series(&P::put_bytes_total, "local")},
        {"put_bytes_remote", series(&P::put_bytes_total, "remote")},
        {"put_bytes_shared_fs", series(&P::put_bytes_total, "shared_fs")},
        {"get_bytes_local", series(&P::get_bytes_total, "local")},
        {"get_bytes_remote", series(&P::get_bytes_total, "remote")},
        {"get_bytes_shared_fs", series(&P::get_bytes_total, "shared_fs")},
        {"local_evictions", plain(&P::local_evictions_total)},
        {"local_admission_bypass_remote", series(&P::local_admission_bypass_total, "remote")},
        {"local_admission_bypass_shared_fs", series(&P::local_admission_bypass_total, "shared_fs")},
        {"local_tinylfu_protected", plain(&P::local_tinylfu_protected_total)},
        {"shared_fs_demote_total", plain(&P::shared_fs_demote_total)},
        {"shared_fs_demote_failed", plain(&P::shared_fs_demote_failed_total)},
        {"shared_fs_read_total", plain(&P::shared_fs_read_total)},
        {"shared_fs_read_bytes", plain(&P::shared_fs_read_bytes_total)},
        {"remove_total", plain(&P::remove_total)},
        {"remove_failed", plain(&P::remove_failed_total)},
        {"remote_dram_reserve_total", plain(&P::remote_dram_reserve_total)},
        {"remote_dram_reserve_no_space", plain(&P::remote_dram_reserve_no_space_total)},
        {"remote_dram_reserve_failed", plain(&P::remote_dram_reserve_failed_total)},
        {"remote_dram_bind_total", plain(&P::remote_dram_bind_total)},
        {"remote_dram_bind_failed", plain(&P::remote_dram_bind_failed_total)},
        {"remote_dram_free_total", plain(&P::remote_dram_free_total)},
        {"remote_dram_free_failed", plain(&P::remote_dram_free_failed_total)},
        {"remote_dram_reserve_reaped", plain(&P::remote_dram_reserve_reaped_total)},
        {"remote_dram_evictions", plain(&P::remote_dram_evictions_total)},
        {"remote_dram_window_evictions", plain(&P::remote_dram_window_evictions_total)},
        {"remote_dram_main_evictions", plain(&P::remote_dram_main_evictions_total)},
        {"remote_dram_window_promotions", plain(&P::remote_dram_window_promotions_total)},
        {"remote_dram_tinylfu_protected", plain(&P::remote_dram_tinylfu_protected_total)},
        {"remote_dram_evicted_bytes", plain(&P::remote_dram_evicted_bytes_total)},
        {"remote_dram_write_bytes", plain(&P::remote_dram_write_bytes_total)},
    };
    return sources;
}

TEST(DrainTest, EveryCounterFieldReportsItsOwnIncrease) {
    // Checked first because the loops below index the table up to kDrainCounterCount.
    ASSERT_EQ(counter_sources().size(), kDrainCounterCount);
    ProcessMetrics m("c");
    for (std::size_t i = 0; i < kDrainCounterCount; ++i) {
        ASSERT_EQ(counter_sources()[i].field, kDrainCounterFields[i]);
        // Each field gets a different amount, so two swapped fields cannot cancel out: row 3 adds
        // 103 and row 4 adds 104.
        counter_sources()[i].add(m, 100 + i);
    }
    auto first = m.drain_observations();
    for (std::size_t i = 0; i < kDrainCounterCount; ++i)
        EXPECT_EQ(first.counters[i], 100 + i) << kDrainCounterFields[i];
    // Only the increase since the previous drain counts.
    for (std::size_t i = 0; i < kDrainCounterCount; ++i) counter_sources()[i].add(m, i);
    auto second = m.drain_observations();
    // The second round adds i, so row 3 must report 3. A drain that returned running totals would
    // give 103 + 3 = 106.
    for (std::size_t i = 0; i < kDrainCounterCount; ++i)
        EXPECT_EQ(second.counters[i], i) << kDrainCounterFields[i];
}

TEST(DrainTest, EveryGaugeFieldReportsItsGauge) {
    using P = ProcessMetrics;
    // Position is the contract here: entry i is the gauge expected in d.gauges[i], in the order of
    // kDrainGaugeFields.
    const Gauge P::*gauges[] = {
        &P::local_objects_current,
        &P::local_bytes_current,
        &P::local_capacity_bytes,
        &P::local_free_bytes,
        &P::kvcache_capacity_bytes,
        &P::remote_dram_slots_current,
        &P::remote_dram_bytes_current,
        &P::remote_dram_window_percent_bps,
        &P::remote_dram_window_slots_current,
        &P::remote_dram_window_bytes_current,
        &P::remote_dram_main_slots_current,
        &P::remote_dram_main_bytes_current,
        &P::remote_dram_capacity_bytes,
        &P::remote_dram_free_bytes,
    };
    ProcessMetrics m("c");
    // Values run -20, -10, 0, 10 and so on, distinct for each gauge and negative at the start, so
    // both a swap and a lost sign would show.
    for (std::size_t i = 0; i < kDrainGaugeCount; ++i)
        (m.*gauges[i]).set(static_cast<std::int64_t>(i) * 10 - 20);
    auto d = m.drain_observations();
    for (std::size_t i = 0; i < kDrainGaugeCount; ++i) {
        EXPECT_EQ(d.gauges[i], static_cast<std::int64_t>(i) * 10 - 20) << kDrainGaugeFields[i];
    }
    // Gauges are current values, not increases: a second drain repeats them.
    EXPECT_EQ(m.drain_observations().gauges, d.gauges);
}

TEST(DrainTest, SecondDrainInARowReportsNothingNew) {
    ProcessMetrics m("c");
    // Counted by hand because record_put adds bytes and a latency sample but leaves put_total
    // alone; the drain below expects exactly 1.
    m.put_total.inc();
    m.record_put(64, 11);
    m.record_get_hit("local", 8, 12);
    m.record_get_hit("shared_fs", 9, 13);
    m.record_get_miss(14);
    m.record_remove(15);
    m.record_transport_read(16);
    m.set_local_dram_arena(1000, 10);
    auto first = m.drain_observations();
    EXPECT_EQ(first.put_latency_us, std::vector<std::uint64_t>{11});
    EXPECT_EQ(first.get_latency_us_local, std::vector<std::uint64_t>{12});
    EXPECT_EQ(first.get_latency_us_shared_fs, std::vector<std::uint64_t>{13});
    EXPECT_EQ(first.get_latency_us_miss, std::vector<std::uint64_t>{14});
    EXPECT_EQ(first.remove_latency_us, std::vector<std::uint64_t>{15});
    EXPECT_EQ(first.transport_read_latency_us, std::vector<std::uint64_t>{16});
    EXPECT_EQ(first.counter("put_total"), 1u);
    EXPECT_EQ(first.counter("bytes_put"), 64u);
    // Hits on both paths add to the shared byte total, 8 + 9 = 17, as well as to their own
    // per-path series.
    EXPECT_EQ(first.counter("bytes_get"), 17u);
    EXPECT_EQ(first.counter("get_bytes_local"), 8u);
    EXPECT_EQ(first.counter("get_bytes_shared_fs"), 9u);

    auto second = m.drain_observations();
    expect_no_samples(second);
    for (auto v : second.counters) EXPECT_EQ(v, 0u);
    EXPECT_EQ(second.gauges, first.gauges);
    // The arena call set this gauge to its first argument, and the value survives the earlier
    // drain.
    EXPECT_EQ(second.gauge("kvcache_capacity_bytes"), 1000);
    // The cumulative view keeps counting from construction.
    EXPECT_EQ(m.put_total.get(), 1u);
    // The latency metric is separate from the buffer that a drain empties, so its count still
    // includes the drained sample.
    EXPECT_EQ(m.put_latency_us.count(), 1u);
}

TEST(DrainTest, PutPathDeltaLeavesTheCumulativeSeries) {
    ProcessMetrics m("c");
    m.record_put_path("local", 10);
    // The result is dropped on purpose: this drain moves the baseline past the first put, leaving
    // one put of 300 bytes for the next.
    m.drain_observations();
    m.record_put_path("local", 300);
    auto d = m.drain_observations();
    EXPECT_EQ(d.counter("put_path_local"), 1u);
    EXPECT_EQ(d.counter("put_bytes_local"), 300u);
    auto text = m.render_prometheus("connector", "client-1");
    // The rendered totals cover both puts, 2 in number and 10 + 300 = 310 bytes. The closing
    // newline in the search text stops a longer number such as 20 from matching.
    EXPECT_NE(text.find("kestrum_put_path_total{kv_cluster=\"c\",path=\"local\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("kestrum_put_bytes_total{kv_cluster=\"c\",path=\"local\"} 310\n"), std::string::npos);
}

TEST(DrainTest, WhatNeverShowsInADrain) {
    ProcessMetrics m("c");
    // The bypass family has drained fields for "remote" and "shared_fs", but none for "local".
    m.local_admission_bypass_total.with_label_values({"local"}).inc_by(5);
    m.record_exists(99);
    // "disk" has no drained latency list or byte series of its own, so its sample 98 must not turn
    // up under another path.
    m.record_get_hit("disk", 1, 98);
    m.redis_op_latency_us.with_label_values({"commit_object"}).observe(97);
    m.shared_fs_remove_total.inc();
    m.cleaner_runs_total.inc();
    auto d = m.drain_observations();
    for (std::size_t i = 0; i < kDrainCounterCount; ++i) {
        // The unknown get path still adds its bytes to the byte total.
        EXPECT_EQ(d.counters[i], kDrainCounterFields[i] == "bytes_get" ? 1u : 0u) << kDrainCounterFields[i];
    }
    expect_no_samples(d);
}

// Compares totals summed over all drains, not single drains, because a drain may fall between the
// separate updates of one loop pass.
TEST(DrainTest, ConcurrentRecordingWhileDrainingKeepsTotals) {
    ProcessMetrics m("c");
    constexpr int kWriters = 4;
    // 4 * 8000 = 32000 is below the bound of 32768, so no sample is discarded even if the draining
    // thread gets no turn until the writers finish.
    constexpr std::uint64_t kPerWriter = 8000;  // all writers together stay within one buffer's bound
    std::atomic<int> running{kWriters};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&m, &running, t] {
            for (std::uint64_t i = 0; i < kPerWriter; ++i) {
                m.put_total.inc();
                // The sample encodes writer and position: 16005 is writer 2, item 5. All values
                // are unique, so a lost or repeated sample can be detected.
                m.record_put(2, static_cast<std::uint64_t>(t) * kPerWriter + i);
                m.record_put_path("remote", 3);
            }
            // Lowered after the writer's last record, so the loop below goes on draining while any
            // writer may still be adding.
            running.fetch_sub(1);
        });
    }
    std::vector<std::uint64_t> samples;
    std::uint64_t put_total = 0, bytes_put = 0, put_path_remote = 0, put_bytes_remote = 0;
    // Appends each batch in drain order, which the per-writer order check below depends on.
    auto collect = [&](const DrainedObservations& d) {
        samples.insert(samples.end(), d.put_latency_us.begin(), d.put_latency_us.end());
        put_total += d.counter("put_total");
        bytes_put += d.counter("bytes_put");
        put_path_remote += d.counter("put_path_remote");
        put_bytes_remote += d.counter("put_bytes_remote");
    };
    int drains = 0;
    while (running.load() > 0) {
        collect(m.drain_observations());
        ++drains;
    }
    for (auto& w : writers) w.join();
    // Picks up whatever was recorded after the loop's last drain. It has to follow the joins, when
    // no writer can add more.
    collect(m.drain_observations());
    const std::uint64_t total = kWriters * kPerWriter;
    EXPECT_GE(drains, 1);
    EXPECT_EQ(put_total, total);
    EXPECT_EQ(bytes_put, 2 * total);
    EXPECT_EQ(put_path_remote, total);
    EXPECT_EQ(put_bytes_remote, 3 * total);
    // Every sample arrived exactly once, and each writer's samples kept their order.
    ASSERT_EQ(samples.size(), total);
    std::vector<std::uint64_t> last(kWriters, 0);
    // Needed because writer 0 starts with sample 0, which is not greater than the initial 0 in
    // last.
    std::vector<bool> seen_any(kWriters, false);
    for (auto s : samples) {
        auto w = s / kPerWriter;
        // Stops the test before an unexpected sample could index past the per-writer vectors.
        ASSERT_LT(w, static_cast<std::uint64_t>(kWriters));
        if (seen_any[w]) {
            EXPECT_GT(s, last[w]);
        }
        seen_any[w] = true;
        last[w] = s;
    }
    // Writers interleave, so the full set can be compared only once sorted. This must come after
    // the order check, which sorting would make meaningless.
    std::sort(samples.begin(), samples.end());
    EXPECT_EQ(samples, iota(0, total));
}

}  // namespace
}  // namespace kestrum::observability
