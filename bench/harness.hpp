#pragma once
// The benchmark harness. A row measures one Kestrum path and raw code doing the same work (the
// baseline) in the same process. The two sides are sampled interleaved, alternating which goes
// first, so load from other processes on a shared machine falls on both alike; only the ratio
// of their medians is meant to be compared between runs.
//
// Rows live in one table (RowTable): a name, what the baseline does, the metric, an optional
// target (a bound on the ratio, or on µs and context switches per call), and a setup that
// builds both sides. Later work adds rows by adding
// entries; the runner, the table printout and the JSON file need no change.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::bench {

class Env;

// What one timed sample did.
struct Sample {
    double seconds = 0;
    std::uint64_t ops = 0;
    std::uint64_t bytes = 0;
    // Voluntary and involuntary context switches of the whole process during the sample (and
    // of the child process doing the Kestrum work, for rows that have one).
    std::uint64_t context_switches = 0;
    // System calls of this process during the sample (those call_counts.hpp counts), and of
    // them the waits for readiness (the reactor rounds; the raw sides block in recv instead).
    std::uint64_t system_calls = 0;
    std::uint64_t waits = 0;
    // The longest single operation of the sample, for rows that time each one (0 otherwise).
    double worst_op_seconds = 0;

    // Sums timed phases of one sample (untimed work between them left out).
    Sample& operator+=(const Sample& o) {
        seconds += o.seconds;
        ops += o.ops;
        bytes += o.bytes;
        context_switches += o.context_switches;
        system_calls += o.system_calls;
        waits += o.waits;
        worst_op_seconds = std::max(worst_op_seconds, o.worst_op_seconds);
        return *this;
    }
};

// Throughput in GiB/s (higher is better) or latency in microseconds per operation (lower is
// better). The ratio of a row is always Kestrum's median over the baseline's median.
enum class Metric { Throughput, Latency };

// The two measured sides of a row. Each call times one sample; the closures own whatever the
// row set up (servers, files, buffers), which is released when the row has finished.
struct RowSides {
    std::function<Sample()> kestrum;
    std::function<Sample()> raw;
    // Optional: figures of the row's own beyond the table's columns, printed on a line below
    // the row once its samples are done.
    std::function<std::string()> summary = {};
};

// How much work each sample does: `ops(n)` scales a row's full-size operation count.
struct Scale {
    bool quick = false;
    std::uint64_t ops(std::uint64_t full) const { return quick ? (full + 3) / 4 : full; }
};

// What a row should reach; every bound given must hold for the row to meet its target.
struct Target {
    // No target.
    Target(std::nullopt_t = std::nullopt) {}
    // The ratio: at least this for throughput, at most for latency.
    Target(double ratio_bound) : ratio(ratio_bound) {}
    // A latency row's own bounds: Kestrum's median microseconds per operation and its context
    // switches per operation, at most.
    static Target per_call(double max_us, double max_switches) {
        Target t;
        t.max_us = max_us;
        t.max_switches_per_op = max_switches;
        return t;
    }

    // A latency row's median microseconds per operation alone, at most.
    static Target within_us(double max_us) {
        Target t;
        t.max_us = max_us;
        return t;
    }

    bool any() const { return ratio || max_us || max_switches_per_op; }

    std::optional<double> ratio;
    std::optional<double> max_us;
    std::optional<double> max_switches_per_op;
};

struct Row {
    std::string name;      // e.g. "tcp/read/256KiB/c4"; what the filter matches
    std::string baseline;  // what the raw side does, in a few words
    Metric metric = Metric::Throughput;
    Target target;
    std::function<RowSides(Env&, Scale)> setup;
    // Samples per side are the run's repetitions times this: for a row whose samples spread
    // widely, so its median is judged on more of them.
    int repetition_factor = 1;
};

using RowTable = std::vector<Row>;

// min / median / max of one side's samples, in the row's metric.
struct Stats {
    double min = 0;
    double median = 0;
    double max = 0;
};

// Everything measured for one row (or why it could not be).
struct RowResult {
    const Row* row = nullptr;
    Stats kestrum;
    Stats raw;
    double ratio = 0;
    double kestrum_switches_per_op = 0;
    double raw_switches_per_op = 0;
    double kestrum_calls_per_op = 0;
    double raw_calls_per_op = 0;
    double kestrum_waits_per_op = 0;
    double raw_waits_per_op = 0;
    // The longest single operation over all samples, in microseconds (rows that time each one).
    double kestrum_worst_op_us = 0;
    double raw_worst_op_us = 0;
    std::string summary;  // RowSides::summary's text, if the row has one
    std::optional<std::string> failure;

    // Whether every bound of the row's target holds (true without a target, false on failure).
    bool meets_target() const;
};

// Which sides of a row run: both, or one alone for profiling it.
enum class Side { Both, Kestrum, Raw };

struct RunOptions {
    int repetitions = 9;
    Scale scale;
    // Worker threads of the bench's runtime (0: one per processor).
    std::size_t runtime_threads = 0;
    // CPU hogs ran beside the bench (one nice'd busy process per processor).
    bool hog = false;
    Side side = Side::Both;
};

// A sample's value in the row's metric.
double metric_value(Metric metric, const Sample& s);
// min / median / max of the values (the median of an even count is the mean of the middle two).
Stats stats_of(std::vector<double> values);

// Times `body` (which performs `ops` operations moving `bytes` bytes in all), with the process's
// context switches and system calls over the same interval.
Sample time_sample(std::uint64_t ops, std::uint64_t bytes, const std::function<void()>& body);

// Times `op` once per call, up to `max_ops` calls or until `more()` turns false (checked before
// each call, outside the clock), each call moving `bytes_per_op`: the sample's time is the sum
// of the calls' times, and its worst op the longest of them. At least one call is made.
Sample time_each_op(std::uint64_t max_ops, std::uint64_t bytes_per_op, const std::function<void()>& op,
                    const std::function<bool()>& more = {});

// Runs one row: setup, one untimed warm-up sample per side, then `repetitions` (times the row's
// repetition_factor) samples per side
// interleaved. A failure anywhere ends the row and is recorded in the result.
RowResult run_row(const Row& row, Env& env, const RunOptions& options);

// The table printout: a header line, then one line per row as it completes.
void print_header();
void print_row(const RowResult& r);

// The results as JSON text.
std::string results_json(const std::vector<RowResult>& results, const RunOptions& options);

}  // namespace kestrum::bench
