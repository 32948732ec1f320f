// kestrum-bench: measures each Kestrum path beside raw code doing the same work in one run and
// prints, per row, min / median / max of both sides and the ratio of their medians.
//
//   kestrum-bench [--repetitions N] [--filter REGEX] [--quick] [--json PATH] [--list]
//
// --filter keeps the rows whose name the POSIX extended regular expression matches anywhere
// (so a plain prefix such as "tcp/" works too). --quick does a quarter of the work per sample and three
// repetitions unless --repetitions is given. Exits 1 when a row failed, 2 on bad options.

#include <regex.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/env.hpp"
#include "bench/harness.hpp"
#include "bench/rows.hpp"
#include "kestrum/log/log.hpp"

namespace {

using namespace kestrum::bench;

constexpr const char* kUsage =
    "usage: kestrum-bench [--repetitions N] [--filter REGEX] [--quick] [--json PATH] [--list]\n"
    "  --repetitions N  timed samples per side of each row (default 9; 3 with --quick)\n"
    "  --filter REGEX   only rows whose name matches (searched anywhere, e.g. ^tcp/ or metadata)\n"
    "  --quick          a quarter of the work per sample\n"
    "  --json PATH      also write the results as JSON to PATH\n"
    "  --list           print the row names and exit\n";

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
        if (arg == "--repetitions") {
            auto text = value();
            char* end = nullptr;
            long n = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || n < 1 || n > 1000) usage_error("--repetitions takes 1 to 1000");
            o.run.repetitions = static_cast<int>(n);
            o.repetitions_given = true;
        } else if (arg == "--filter") {
            o.filter = value();
        } else if (arg == "--quick") {
            o.run.scale.quick = true;
        } else if (arg == "--json") {
            o.json_path = value();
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
    return o;
}

}  // namespace

int main(int argc, char** argv) {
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

    // The library's own warnings would land in the middle of the table.
    kestrum::log::set_filter("error");

    std::vector<RowResult> results;
    {
        Env env;
        fmt::print("kestrum-bench: {} repetitions{}; ratio = kestrum median / raw median (GiB/s: higher is better, "
                   "us/op: lower is better)\n",
                   options.run.repetitions, options.run.scale.quick ? ", quick" : "");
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
