/*
 * Runs benchmark rows and reports them as a table and as JSON. run_row builds a row's two sides,
 * warms them up and collects interleaved samples, which the sides can produce with time_sample or
 * time_each_op. The samples are then reduced to min, median and max, a ratio of medians and
 * per-operation counts in a RowResult. print_row and results_json both read that result and ask
 * meets_target for the verdict, so the two outputs agree on it. Switch and call counts are
 * differences of process-wide totals, so work on other threads during a sample is included.
 */
#include "bench/harness.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "bench/call_counts.hpp"

namespace kestrum::bench {

namespace {

// RUSAGE_SELF adds up all threads of the process, so switches of runtime workers count as well as
// those of the calling thread.
std::uint64_t process_context_switches() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_nvcsw) + static_cast<std::uint64_t>(usage.ru_nivcsw);
}

const char* unit_of(Metric m) { return m == Metric::Throughput ? "GiB/s" : "us/op"; }

// Returns the text with its surrounding quotes, so callers insert it into the JSON as it is.
std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string json_stats(const Stats& s) {
    return fmt::format(R"({{"min": {:.6g}, "median": {:.6g}, "max": {:.6g}}})", s.min, s.median, s.max);
}

double worst_op_us(const std::vector<Sample>& samples) {
    double worst = 0;
    for (const auto& s : samples) worst = std::max(worst, s.worst_op_seconds);
    return worst * 1e6;
}

// The samples' total of `what` per operation.
double per_op(const std::vector<Sample>& samples, std::uint64_t Sample::*what) {
    // Totals are pooled before dividing, so samples weigh by their operations. With 10 switches in
    // 10 ops and 6 in 2 ops the result is 16/12, about 1.33, not the 2 that averaging the two
    // rates would give. A side that was left out has no ops and yields 0.
    std::uint64_t total = 0;
    std::uint64_t ops = 0;
    for (const auto& s : samples) {
        total += s.*what;
        ops += s.ops;
    }
    return ops == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(ops);
}

// What a sample's clock covers, counted alike at its start and end.
struct Marks {
    // The initializers take the opening readings, so constructing a Marks is what starts the
    // interval.
    std::uint64_t switches = process_context_switches();
    CallCounts calls = call_counts();

    // Fills only the three counters; time, ops and bytes are left to the caller.
    void record_since(Sample& s) const {
        const CallCounts now = call_counts();
        s.context_switches = process_context_switches() - switches;
        s.system_calls = now.calls - calls.calls;
        s.waits = now.waits - calls.waits;
    }
};

Stats stats_in(Metric metric, const std::vector<Sample>& samples) {
    std::vector<double> values;
    values.reserve(samples.size());
    for (const auto& s : samples) values.push_back(metric_value(metric, s));
    return stats_of(std::move(values));
}

}  // namespace

bool RowResult::meets_target() const {
    if (failure) return false;
    const Target& t = row->target;
    // The bound's direction follows the metric: with a bound of 0.80, a throughput ratio of 0.85
    // passes and a latency ratio of 0.85 fails.
    if (t.ratio && !(row->metric == Metric::Throughput ? ratio >= *t.ratio : ratio <= *t.ratio)) return false;
    // The median is in microseconds only on a latency row, so a microsecond bound on a throughput
    // row counts as missed.
    if (t.max_us && !(row->metric == Metric::Latency && kestrum.median <= *t.max_us)) return false;
    if (t.max_switches_per_op && !(kestrum_switches_per_op <= *t.max_switches_per_op)) return false;
    return true;
}

double metric_value(Metric metric, const Sample& s) {
    // Empty samples, such as those of a side left out, give 0 here instead of dividing by zero.
    if (s.seconds <= 0 || s.ops == 0) return 0;
    // For example, 2^30 bytes in 0.5 s is 2 GiB/s, and below, 0.002 s over 100 ops is 20 us.
    if (metric == Metric::Throughput) return static_cast<double>(s.bytes) / s.seconds / double(1 << 30);
    return s.seconds * 1e6 / static_cast<double>(s.ops);
}

// Takes its argument by value because it sorts it. For {4, 1, 3, 2} the middle pair is 2 and 3, so
// the median is 2.5. No values give all zeros.
Stats stats_of(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    auto n = values.size();
    double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

Sample time_sample(std::uint64_t ops, std::uint64_t bytes, const std::function<void()>& body) {
    // Taken before the clock starts and closed after it stops, so reading the counters adds
    // nothing to the measured time.
    const Marks marks;
    auto start = std::chrono::steady_clock::now();
    body();
    auto end = std::chrono::steady_clock::now();
    Sample s;
    s.seconds = std::chrono::duration<double>(end - start).count();
    s.ops = ops;
    s.bytes = bytes;
    marks.record_since(s);
    return s;
}

Sample time_each_op(std::uint64_t max_ops, std::uint64_t bytes_per_op, const std::function<void()>& op,
                    const std::function<bool()>& more) {
    Sample s;
    // The marks span the whole loop, so switches and system calls made by `more` are counted
    // although its time is not.
    const Marks marks;
    // The lower limit of 1 and the i > 0 test below together guarantee one operation, even if
    // max_ops is 0 or `more` is false from the start.
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(max_ops, 1); ++i) {
        if (i > 0 && more && !more()) break;
        auto start = std::chrono::steady_clock::now();
        op();
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        s.seconds += took;
        s.worst_op_seconds = std::max(s.worst_op_seconds, took);
        s.ops += 1;
        s.bytes += bytes_per_op;
    }
    marks.record_since(s);
    return s;
}

RowResult run_row(const Row& row, Env& env, const RunOptions& options) {
    RowResult result;
    // The result keeps a pointer, so the row must outlive it and must not move, as it would if its
    // table grew.
    result.row = &row;
    try {
        // Setup builds both sides even when only one will run; the other's closure is then
        // replaced by an empty one.
        auto sides = row.setup(env, options.scale);
        // The side left out yields empty samples, so the other runs alone.
        if (options.side == Side::Raw) sides.kestrum = [] { return Sample{}; };
        if (options.side == Side::Kestrum) sides.raw = [] { return Sample{}; };
        // Warm-up: connections made, caches and allocators primed, code paged in.
        sides.kestrum();
        // Warm-up samples are discarded, yet an exception in one still fails the row.
        sides.raw();
        std::vector<Sample> kestrum;
        std::vector<Sample> raw;
        // With 9 repetitions, a factor of 3 gives 27 samples per side; a factor below 1 is treated
        // as 1.
        const int samples = options.repetitions * std::max(1, row.repetition_factor);
        for (int i = 0; i < samples; ++i) {
            // Alternate which side goes first, so neither always runs right after the other.
            if (i % 2 == 0) {
                kestrum.push_back(sides.kestrum());
                raw.push_back(sides.raw());
            } else {
                raw.push_back(sides.raw());
                kestrum.push_back(sides.kestrum());
            }
        }
        result.kestrum = stats_in(row.metric, kestrum);
        result.raw = stats_in(row.metric, raw);
        // A raw median of 0, as when the raw side is left out, gives a ratio of 0 instead of a
        // division by zero.
        result.ratio = result.raw.median > 0 ? result.kestrum.median / result.raw.median : 0;
        result.kestrum_switches_per_op = per_op(kestrum, &Sample::context_switches);
        result.raw_switches_per_op = per_op(raw, &Sample::context_switches);
        result.kestrum_calls_per_op = per_op(kestrum, &Sample::system_calls);
        result.raw_calls_per_op = per_op(raw, &Sample::system_calls);
        result.kestrum_waits_per_op = per_op(kestrum, &Sample::waits);
        result.raw_waits_per_op = per_op(raw, &Sample::waits);
        result.kestrum_worst_op_us = worst_op_us(kestrum);
        result.raw_worst_op_us = worst_op_us(raw);
        // Called while `sides` is still alive, since its closures own what the row set up; that is
        // released when the try block ends.
        if (sides.summary) result.summary = sides.summary();
    } catch (const std::exception& e) {
        // Only std::exception and its descendants become a recorded failure. Statistics are filled
        // in after sampling, so a failure in setup or sampling leaves them at zero.
        result.failure = e.what();
    }
    return result;
}

namespace {

// The target's bounds in a few characters, e.g. ">=0.80" or "<=20us <=2csw".
std::string target_text(const Row& row) {
    const Target& t = row.target;
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    if (t.ratio) add(fmt::format("{}{:.2f}", row.metric == Metric::Throughput ? ">=" : "<=", *t.ratio));
    if (t.max_us) add(fmt::format("<={:g}us", *t.max_us));
    if (t.max_switches_per_op) add(fmt::format("<={:g}csw", *t.max_switches_per_op));
    return text;
}

// Shows a dash when neither side timed single operations; if just one did, the other prints as 0.
std::string worst_text(const RowResult& r) {
    if (r.kestrum_worst_op_us == 0 && r.raw_worst_op_us == 0) return "-";
    return fmt::format("{:.0f}|{:.0f}", r.kestrum_worst_op_us, r.raw_worst_op_us);
}

}  // namespace

void print_header() {
    // These widths must stay in step with print_row. A paired column there is two fields and a
    // bar: 6+1+6 makes the 13 used here, 7+1+7 the 15.
    fmt::print("{:<34} {:>6} {:>26} {:>26} {:>7} {:>20} {:>7} {:>13} {:>15} {:>13} {:>15}  {}\n", "row", "unit",
               "kestrum min/median/max", "raw min/median/max", "ratio", "target", "result", "csw/op k|raw",
               "sys/op k|raw", "waits/op k|raw", "worst op us k|r", "baseline");
    std::fflush(stdout);
}

void print_row(const RowResult& r) {
    const Row& row = *r.row;
    if (r.failure) {
        fmt::print("{:<34} FAILED: {}\n", row.name, *r.failure);
        // Flushed per row so that progress shows at once even when stdout is a pipe or a file.
        std::fflush(stdout);
        return;
    }
    auto triple = [](const Stats& s) {
        // The largest value sets the decimals for all three: a max of 123 prints none, 45.6 one
        // and 3.21 two.
        auto precision = s.max >= 100 ? 0 : (s.max >= 10 ? 1 : 2);
        return fmt::format("{:.{}f} / {:.{}f} / {:.{}f}", s.min, precision, s.median, precision, s.max, precision);
    };
    // meets_target is true for a row without bounds, so this check is needed to print a dash
    // instead of "met".
    const bool has_target = row.target.any();
    fmt::print("{:<34} {:>6} {:>26} {:>26} {:>7.2f} {:>20} {:>7} {:>6.1f}|{:<6.1f} {:>7.1f}|{:<7.1f} {:>6.1f}|{:<6.1f} "
               "{:>15}  {}\n",
               row.name, unit_of(row.metric), triple(r.kestrum), triple(r.raw), r.ratio,
               has_target ? target_text(row) : "-", has_target ? (r.meets_target() ? "met" : "missed") : "-",
               r.kestrum_switches_per_op, r.raw_switches_per_op, r.kestrum_calls_per_op, r.raw_calls_per_op,
               r.kestrum_waits_per_op, r.raw_waits_per_op, worst_text(r), row.baseline);
    if (!r.summary.empty()) fmt::print("    {}\n", r.summary);
    std::fflush(stdout);
}

std::string results_json(const std::vector<RowResult>& results, const RunOptions& options) {
    std::string out = "{\n";
    out += fmt::format("  \"repetitions\": {},\n  \"quick\": {},\n  \"processors\": {},\n", options.repetitions,
                       options.scale.quick ? "true" : "false", ::sysconf(_SC_NPROCESSORS_ONLN));
    out += fmt::format("  \"runtime_threads\": {},\n  \"hog\": {},\n", options.runtime_threads,
                       options.hog ? "true" : "false");
    out += "  \"ratio\": \"kestrum median / raw median\",\n  \"rows\": [";
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& r = results[i];
        const Row& row = *r.row;
        // The separator goes before each row but the first, so the `continue` for a failed row
        // cannot leave a stray comma.
        out += i == 0 ? "\n" : ",\n";
        out += fmt::format("    {{\"name\": {}, \"baseline\": {}, \"unit\": \"{}\"", json_string(row.name),
                           json_string(row.baseline), unit_of(row.metric));
        if (row.target.any()) {
            const Target& t = row.target;
            std::string bounds;
            auto add = [&bounds](const std::string& part) { bounds += (bounds.empty() ? "" : ", ") + part; };
            if (t.ratio) {
                add(fmt::format("\"ratio_{}\": {}", row.metric == Metric::Throughput ? "at_least" : "at_most", *t.ratio));
            }
            if (t.max_us) add(fmt::format("\"us_per_op_at_most\": {}", *t.max_us));
            if (t.max_switches_per_op) add(fmt::format("\"context_switches_per_op_at_most\": {}", *t.max_switches_per_op));
            // The comma before "met" relies on bounds being non-empty, which the any() check above
            // ensures.
            out += fmt::format(", \"target\": {{{}, \"met\": {}, \"result\": \"{}\"}}", bounds,
                               r.meets_target() ? "true" : "false", r.meets_target() ? "met" : "missed");
        }
        // A failed row ends here and closes its own object, without any measurements. If it has a
        // target, that was already written as missed.
        if (r.failure) {
            out += fmt::format(", \"failure\": {}}}", json_string(*r.failure));
            continue;
        }
        out += fmt::format(", \"kestrum\": {}, \"raw\": {}, \"ratio\": {:.6g}", json_stats(r.kestrum),
                           json_stats(r.raw), r.ratio);
        if (r.kestrum_worst_op_us > 0 || r.raw_worst_op_us > 0) {
            out += fmt::format(", \"worst_op_us\": {{\"kestrum\": {:.6g}, \"raw\": {:.6g}}}", r.kestrum_worst_op_us,
                               r.raw_worst_op_us);
        }
        out += fmt::format(", \"context_switches_per_op\": {{\"kestrum\": {:.3g}, \"raw\": {:.3g}}}",
                           r.kestrum_switches_per_op, r.raw_switches_per_op);
        out += fmt::format(", \"system_calls_per_op\": {{\"kestrum\": {:.3g}, \"raw\": {:.3g}}}",
                           r.kestrum_calls_per_op, r.raw_calls_per_op);
        if (!r.summary.empty()) out += fmt::format(", \"summary\": {}", json_string(r.summary));
        // The last two closing braces end waits_per_op and then the row's object, so a new field
        // has to be appended before this one.
        out += fmt::format(", \"waits_per_op\": {{\"kestrum\": {:.3g}, \"raw\": {:.3g}}}}}", r.kestrum_waits_per_op,
                           r.raw_waits_per_op);
    }
    out += "\n  ]\n}\n";
    return out;
}

}  // namespace kestrum::bench
