#pragma once
// The benchmark harness. A row measures one Kestrum path and raw code doing the same work (the
// baseline) in the same process. The two sides are sampled interleaved, alternating which goes
// first, so load from other processes on a shared machine falls on both alike; only the ratio
// of their medians is meant to be compared between runs.
//
// Rows live in one table (RowTable): a name, what the baseline does, the metric, an optional
// target for the ratio, and a setup that builds both sides. Later work adds rows by adding
// entries; the runner, the table printout and the JSON file need no change.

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
    // Voluntary and involuntary context switches of the whole process during the sample.
    std::uint64_t context_switches = 0;

    // Sums timed phases of one sample (untimed work between them left out).
    Sample& operator+=(const Sample& o) {
        seconds += o.seconds;
        ops += o.ops;
        bytes += o.bytes;
        context_switches += o.context_switches;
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
};

// How much work each sample does: `ops(n)` scales a row's full-size operation count.
struct Scale {
    bool quick = false;
    std::uint64_t ops(std::uint64_t full) const { return quick ? (full + 3) / 4 : full; }
};

struct Row {
    std::string name;      // e.g. "tcp/read/256KiB/c4"; what the filter matches
    std::string baseline;  // what the raw side does, in a few words
    Metric metric = Metric::Throughput;
    // The ratio this row should reach: at least this for throughput, at most for latency.
    std::optional<double> target;
    std::function<RowSides(Env&, Scale)> setup;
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
    std::optional<std::string> failure;

    // Whether the ratio meets the row's target (true without a target).
    bool meets_target() const;
};

struct RunOptions {
    int repetitions = 9;
    Scale scale;
};

// A sample's value in the row's metric.
double metric_value(Metric metric, const Sample& s);
// min / median / max of the values (the median of an even count is the mean of the middle two).
Stats stats_of(std::vector<double> values);

// Times `body` (which performs `ops` operations moving `bytes` bytes in all), with the process's
// context switches over the same interval.
Sample time_sample(std::uint64_t ops, std::uint64_t bytes, const std::function<void()>& body);

// Runs one row: setup, one untimed warm-up sample per side, then `repetitions` samples per side
// interleaved. A failure anywhere ends the row and is recorded in the result.
RowResult run_row(const Row& row, Env& env, const RunOptions& options);

// The table printout: a header, one line per row as it completes, and a closing note.
void print_header();
void print_row(const RowResult& r);

// The results as JSON text.
std::string results_json(const std::vector<RowResult>& results, const RunOptions& options);

}  // namespace kestrum::bench
