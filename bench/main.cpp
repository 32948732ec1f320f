// kestrum-bench: measures each Kestrum path beside raw code doing the same work in one run and
// prints, per row, min / median / max of both sides and the ratio of their medians.
//
//   kestrum-bench [--repetitions N] [--filter REGEX] [--quick] [--runtime-threads N] [--hog]
//                 [--json PATH] [--list] [--side kestrum|raw]
//
// --filter keeps the rows whose name the POSIX extended regular expression matches anywhere
// (so a plain prefix such as "tcp/" works too). --quick does a quarter of the work per sample and three
// repetitions unless --repetitions is given. --runtime-threads sets the worker threads of the
// runtime the Kestrum sides run on; --hog runs the table with a nice'd busy process on every
// processor; --side times only one side of each row (its ratio is then 0), so a profiler such as
// perf stat or perf record attached to the run sees that side's work alone. Exits 1 when a row
// failed, 2 on bad options.

#include <regex.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/env.hpp"
#include "bench/harness.hpp"
#include "bench/hog.hpp"
#include "bench/raw_tcp.hpp"
#include "bench/rows.hpp"
#include "kestrum/log/log.hpp"

namespace {

using namespace kestrum::bench;

constexpr const char* kUsage =
    "usage: kestrum-bench [--repetitions N] [--filter REGEX] [--quick] [--runtime-threads N] [--hog]\n"
    "                     [--json PATH] [--list] [--side kestrum|raw]\n"
    "  --repetitions N      timed samples per side of each row (default 9; 3 with --quick)\n"
    "  --filter REGEX       only rows whose name matches (searched anywhere, e.g. ^tcp/ or metadata)\n"
    "  --quick              a quarter of the work per sample\n"
    "  --runtime-threads N  worker threads of the bench's runtime (default: one per processor)\n"
    "  --hog                a nice'd busy process on every processor for the whole run (a loaded machine)\n"
    "  --json PATH          also write the results as JSON to PATH\n"
    "  --list               print the row names and exit\n"
    "  --side kestrum|raw   run only that side of each row (to profile it alone)\n";

struct Options {
    RunOptions run;
    bool repetitions_given = false;
    std::string filter;
    std::string json_path;
    bool list = false;
};

[[noreturn]] void usage_error(const std::string& message) {
    std::cerr << "kestrum-bench: " << message << "\n" << kUsage;
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage_error(arg + " needs a value");
            return argv[++i];
        };
        auto number = [&](long lo, long hi) -> long {
            auto text = value();
            char* end = nullptr;
            long n = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || n < lo || n > hi) {
                usage_error(fmt::format("{} takes {} to {}", arg, lo, hi));
            }
            return n;
        };
        if (arg == "--repetitions") {
            o.run.repetitions = static_cast<int>(number(1, 1000));
            o.repetitions_given = true;
        } else if (arg == "--runtime-threads") {
            o.run.runtime_threads = static_cast<std::size_t>(number(1, 1024));
        } else if (arg == "--hog") {
            o.run.hog = true;
        } else if (arg == "--filter") {
            o.filter = value();
        } else if (arg == "--quick") {
            o.run.scale.quick = true;
        } else if (arg == "--json") {
            o.json_path = value();
        } else if (arg == "--side") {
            auto side = value();
            if (side == "kestrum") o.run.side = Side::Kestrum;
            else if (side == "raw") o.run.side = Side::Raw;
            else usage_error("--side takes kestrum or raw");
        } else if (arg == "--list") {
            o.list = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else {
            usage_error("unknown option " + arg);
        }
    }
    if (o.run.scale.quick && !o.repetitions_given) o.run.repetitions = 3;
    if (o.run.runtime_threads == 0) o.run.runtime_threads = std::max(1u, std::thread::hardware_concurrency());
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    // The raw holder process of a remote row (rows_python.cpp starts it from this binary).
    if (argc == 4 && std::string_view(argv[1]) == kRawHolderFlag) {
        return serve_raw_holder_process(std::stoull(argv[2]), std::stoull(argv[3]));
    }
    // A raw writer process of the stream rows (rows_stream.cpp starts it from this binary).
    if (argc == 7 && std::string_view(argv[1]) == kRawStreamFlag) {
        return run_raw_stream_writer(argv[2], std::stoi(argv[3]), argv[4], argv[5], std::stol(argv[6]));
    }
    auto options = parse(argc, argv);
    regex_t filter;
    if (int rc = ::regcomp(&filter, options.filter.c_str(), REG_EXTENDED | REG_NOSUB); rc != 0) {
        char why[256];
        ::regerror(rc, &filter, why, sizeof why);
        usage_error(fmt::format("bad --filter: {}", why));
    }
    auto table = all_rows();
    std::vector<const Row*> selected;
    for (const auto& row : table) {
        if (::regexec(&filter, row.name.c_str(), 0, nullptr, 0) == 0) selected.push_back(&row);
    }
    ::regfree(&filter);
    if (options.list) {
        for (const auto* row : selected) fmt::print("{}\n", row->name);
        return 0;
    }
    if (selected.empty()) usage_error("no row matches the filter");

    // Forked before any thread exists; stopped after the Env and everything it started.
    std::unique_ptr<CpuHogs> hogs;
    if (options.run.hog) hogs = std::make_unique<CpuHogs>(std::max(1u, std::thread::hardware_concurrency()));

    // The library's own warnings would land in the middle of the table.
    kestrum::log::set_filter("error");

    std::vector<RowResult> results;
    {
        Env env(options.run.runtime_threads);
        fmt::print("kestrum-bench: {} repetitions{}, {} runtime threads{}; ratio = kestrum median / raw median "
                   "(GiB/s: higher is better, us/op: lower is better)\n",
                   options.run.repetitions, options.run.scale.quick ? ", quick" : "", options.run.runtime_threads,
                   hogs ? fmt::format(", {} nice'd cpu hogs", hogs->size()) : "");
        print_header();
        for (const auto* row : selected) {
            results.push_back(run_row(*row, env, options.run));
            print_row(results.back());
        }
    }

    if (!options.json_path.empty()) {
        std::ofstream out(options.json_path, std::ios::trunc);
        out << results_json(results, options.run);
        if (!out) {
            std::cerr << "kestrum-bench: cannot write " << options.json_path << "\n";
            return 1;
        }
    }
    for (const auto& r : results) {
        if (r.failure) return 1;
    }
    return 0;
}
