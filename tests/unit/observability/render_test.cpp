/*
 * Renders ProcessMetrics as Prometheus text and checks the result as a reader of the format would.
 * parse_sample splits one line into a Sample, and check_exposition walks the whole text family by
 * family, using label_of and series_key to check labels and to group histogram lines. The tests
 * record known values, render, pass the text through check_exposition and then look at single
 * series. One test renders while other threads record, and the last one hands the text to promtool
 * if it is installed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/test_support.hpp"
#include "kestrum/observability/metrics.hpp"
#include "kestrum/observability/text_format.hpp"

namespace kestrum::observability {
namespace {

struct Sample {
    std::string name;
    std::vector<LabelPair> labels;  // unescaped values
    // Kept as text, so the checks can compare the exact spelling as well as the number.
    std::string value;
};

// Parses one sample line of the text format; returns false when it does not follow the grammar.
bool parse_sample(std::string_view line, Sample& out) {
    // Cursor into the line; each step below either moves it past what it has accepted or returns
    // false.
    std::size_t i = 0;
    auto name_char = [](char c, bool first) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
               (!first && c >= '0' && c <= '9');
    };
    while (i < line.size() && name_char(line[i], i == 0)) ++i;
    if (i == 0) return false;
    out.name = std::string(line.substr(0, i));
    // Drops labels left from an earlier parse into the same Sample.
    out.labels.clear();
    if (i < line.size() && line[i] == '{') {
        ++i;
        // One label per pass. A name must follow the opening brace and each comma, so both an
        // empty {} and a trailing comma are rejected.
        while (true) {
            std::size_t start = i;
            while (i < line.size() && name_char(line[i], i == start) && line[i] != ':') ++i;
            // For le="250" the cursor stands on the equals sign here. At the end of the line
            // substr gives an empty string, which fails the comparison as well.
            if (i == start || line.substr(i, 2) != "=\"") return false;
            std::string label(line.substr(start, i - start));
            i += 2;
            std::string value;
            // Escapes are consumed two characters at a time, so a quote seen by this condition is
            // the closing one.
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\') {
                    if (i + 1 >= line.size()) return false;
                    char e = line[i + 1];
                    if (e == 'n') {
                        value.push_back('\n');
                    } else if (e == '\\' || e == '"') {
                        value.push_back(e);
                    } else {
                        // The backslash may only be followed by n, a backslash or a quote.
                        return false;
                    }
                    i += 2;
                } else {
                    value.push_back(line[i++]);
                }
            }
            // The line ended before the closing quote.
            if (i >= line.size()) return false;
            ++i;
            out.labels.emplace_back(label, value);
            if (i < line.size() && line[i] == ',') {
                ++i;
                continue;
            }
            if (i < line.size() && line[i] == '}') {
                ++i;
                break;
            }
            return false;
        }
    }
    // Also guarantees that i + 1 is a valid start for the substr below.
    if (i >= line.size() || line[i] != ' ') return false;
    out.value = std::string(line.substr(i + 1));
    // A second space is refused, so a sample with a timestamp after its value counts as malformed.
    return !out.value.empty() && out.value.find(' ') == std::string::npos;
}

// Returns a marker for a missing label, so that it differs from a label with an empty value. The
// test with an empty cluster name depends on this.
std::string label_of(const Sample& s, std::string_view name) {
    for (const auto& [k, v] : s.labels) {
        if (k == name) return v;
    }
    return "<absent>";
}

// Every series' labels without `le`, as a key.
std::string series_key(const Sample& s) {
    std::string key;
    for (const auto& [k, v] : s.labels) {
        // Leaving out le gives the bucket, sum and count lines of one series the same key, for
        // example kv_cluster=c;outcome=remote; for all of them.
        if (k != "le") key += k + "=" + v + ";";
    }
    return key;
}

// Checks the exposition: HELP then TYPE per family, families in ascending order, every
// series carrying kv_cluster = cluster, integer counters and gauges, and for histograms the
// bucket bounds in order ending with +Inf, cumulative counts and _count equal to +Inf.
// Returns the families by name with their samples.
std::map<std::string, std::vector<Sample>> check_exposition(const std::string& text,
                                                            const std::string& cluster) {
    std::map<std::string, std::vector<Sample>> families;
    EXPECT_TRUE(is_valid_utf8(text));
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    // Each histogram in the text is expected to use these same bounds.
    std::vector<double> bounds(kLatencyBucketsUs.begin(), kLatencyBucketsUs.end());
    std::string previous_family;
    // No increment here: the body moves i past the HELP line, the TYPE line and the samples, and
    // leaves it on the next family's HELP line.
    for (std::size_t i = 0; i < lines.size();) {
        const std::string& help = lines[i];
        if (help.rfind("# HELP ", 0) != 0) {
            ADD_FAILURE() << "expected a HELP line, got: " << help;
            return families;
        }
        // The prefix "# HELP " is 7 characters long, so the name runs from there to the next
        // space.
        std::string name = help.substr(7, help.find(' ', 7) - 7);
        // The 8 is the prefix plus the space after the name. For "# HELP x h" the size 10 exceeds
        // 8 + 1, so there is a help text.
        EXPECT_GT(help.size(), 8 + name.size()) << "empty help of " << name;
        // The empty start value sorts before any name, and the strict comparison also catches a
        // family that appears twice.
        EXPECT_LT(previous_family, name) << "families out of order";
        previous_family = name;
        if (++i >= lines.size()) {
            ADD_FAILURE() << "missing TYPE of " << name;
            return families;
        }
        std::string type_prefix = "# TYPE " + name + " ";
        EXPECT_EQ(lines[i].rfind(type_prefix, 0), 0u) << lines[i];
        // The min keeps substr from throwing when the line is shorter than the expected prefix;
        // the type is then empty and fails the next check.
        std::string type = lines[i].substr(std::min(lines[i].size(), type_prefix.size()));
        EXPECT_TRUE(type == "counter" || type == "gauge" || type == "histogram") << type;
        auto& samples = families[name];
        // Stops at the next comment line without consuming it, so the outer loop sees it as a HELP
        // line.
        for (++i; i < lines.size() && lines[i].rfind("# ", 0) != 0; ++i) {
            Sample s;
            if (!parse_sample(lines[i], s)) {
                ADD_FAILURE() << "malformed sample line: " << lines[i];
                continue;
            }
            EXPECT_EQ(label_of(s, "kv_cluster"), cluster) << lines[i];
            if (type == "histogram") {
                EXPECT_TRUE(s.name == name + "_bucket" || s.name == name + "_sum" ||
                            s.name == name + "_count")
                    << lines[i];
            } else {
                EXPECT_EQ(s.name, name);
                // Converting to a number and back must give the same text, which rules out forms
                // such as 1.0, +1 or 007.
                EXPECT_EQ(std::to_string(std::stoll(s.value)), s.value) << lines[i];
            }
            samples.push_back(s);
        }
        EXPECT_FALSE(samples.empty()) << "family without samples: " << name;
        if (type != "histogram") continue;
        // Group the histogram's lines by series.
        std::map<std::string, std::vector<const Sample*>> by_series;
        // The pointers stay valid because samples gets no more elements after this point. Lines
        // keep their order from the text within each group, and the index checks below depend on
        // that.
        for (const auto& s : samples) by_series[series_key(s)].push_back(&s);
        for (const auto& [key, lines_of_series] : by_series) {
            SCOPED_TRACE(name + " " + key);
            // One line for each bound, then the +Inf bucket, _sum and _count. Skipping other sizes
            // keeps the indexing below in range.
            if (lines_of_series.size() != bounds.size() + 3) {
                ADD_FAILURE() << "histogram series with " << lines_of_series.size() << " lines";
                continue;
            }
            std::uint64_t previous = 0;
            for (std::size_t b = 0; b <= bounds.size(); ++b) {
                const Sample& bucket = *lines_of_series[b];
                EXPECT_EQ(bucket.name, name + "_bucket");
                // The extra pass with b equal to bounds.size() is the +Inf bucket.
                EXPECT_EQ(label_of(bucket, "le"), b < bounds.size() ? format_float(bounds[b]) : "+Inf");
                std::uint64_t count = std::stoull(bucket.value);
                // Buckets are cumulative, so a count may repeat but never fall.
                EXPECT_GE(count, previous);
                previous = count;
            }
            EXPECT_EQ(lines_of_series[bounds.size() + 1]->name, name + "_sum");
            EXPECT_EQ(lines_of_series[bounds.size() + 2]->name, name + "_count");
            // After the loop previous holds the count of the +Inf bucket.
            EXPECT_EQ(std::stoull(lines_of_series[bounds.size() + 2]->value), previous);
        }
    }
    return families;
}

TEST(RenderTest, TextFollowsTheExpositionGrammar) {
    // Covers characters that need escaping, an empty value and text outside ASCII.
    const std::vector<std::string> clusters = {"prod", "we\"ird\\clu\nster", "", "кластер"};
    for (const auto& cluster : clusters) {
        SCOPED_TRACE(cluster);
        ProcessMetrics m(cluster);
        m.record_get_hit("remote", 4096, 120);
        m.record_get_hit("disk", 1, 0);
        // 40000000 lies above the largest bound, 30000000, so that bucket must stay at 0 while the
        // sum still includes the value.
        m.record_put(10, 40000000);
        m.redis_op_latency_us.with_label_values({"get_objects"}).observe(310);
        m.kvcache_capacity_bytes.set(-3);
        auto text = m.render_prometheus("daemon", "host \"1\"\\\n");
        auto families = check_exposition(text, cluster);
        // Counts all families, touched above or not, so adding or removing a metric means changing
        // this number.
        EXPECT_EQ(families.size(), 72u);
        // operator[] creates an empty entry for a missing family, so the size check also catches
        // absence and protects the [0] below.
        ASSERT_EQ(families["kestrum_instance_info"].size(), 1u);
        const auto& info = families["kestrum_instance_info"][0];
        EXPECT_EQ(label_of(info, "role"), "daemon");
        EXPECT_EQ(label_of(info, "instance"), "host \"1\"\\\n");
        EXPECT_EQ(info.value, "1");
        // The latency of 120 recorded above falls in the bucket with bound 250. The cluster is
        // escaped because this searches the raw text, not parsed labels.
        EXPECT_NE(text.find("kestrum_get_latency_us_bucket{kv_cluster=\"" + escape_label_value(cluster) +
                            "\",outcome=\"remote\",le=\"250\"} 1\n"),
                  std::string::npos);
        EXPECT_NE(text.find("kestrum_put_latency_us_bucket{kv_cluster=\"" + escape_label_value(cluster) +
                            "\",le=\"30000000\"} 0\n"),
                  std::string::npos);
        EXPECT_NE(text.find("kestrum_put_latency_us_sum{kv_cluster=\"" + escape_label_value(cluster) +
                            "\"} 40000000\n"),
                  std::string::npos);
        EXPECT_NE(text.find(" -3\n"), std::string::npos);
    }
}

TEST(RenderTest, InstanceInfoKeepsEveryRoleAndInstance) {
    ProcessMetrics m("c");
    m.put_total.inc_by(3);
    auto first = m.render_prometheus("daemon", "a");
    auto second = m.render_prometheus("connector", "b");
    auto families = check_exposition(second, "c");
    const auto& info = families["kestrum_instance_info"];
    ASSERT_EQ(info.size(), 2u);
    for (const auto& s : info) EXPECT_EQ(s.value, "1");
    // The connector was rendered second but is listed first, so the order of the series is not the
    // order of the render calls.
    EXPECT_EQ(label_of(info[0], "role"), "connector");
    EXPECT_EQ(label_of(info[1], "role"), "daemon");
    // Rendering changes nothing else.
    EXPECT_EQ(m.put_total.get(), 3u);
    EXPECT_NE(first.find("kestrum_put_total{kv_cluster=\"c\"} 3\n"), std::string::npos);
    EXPECT_NE(second.find("kestrum_put_total{kv_cluster=\"c\"} 3\n"), std::string::npos);
}

TEST(RenderTest, ContentType) {
    EXPECT_EQ(ProcessMetrics::prometheus_content_type(), "text/plain; version=0.0.4");
}

TEST(RenderTest, RenderingWhileRecordingStaysWellFormed) {
    ProcessMetrics m("c");
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop changes it while earlier threads are running.
        writers.emplace_back([&m, &stop, t] {
            for (std::uint64_t i = 0; !stop.load(); ++i) {
                m.record_get_hit(i % 2 ? "local" : "remote", 1, i % 100000);
                // Each thread cycles through 20 path names of its own, so new series appear while
                // the main thread renders.
                m.record_put_path("p" + std::to_string(t) + "_" + std::to_string(i % 20), 1);
                // These seven names are shared by the writers, so threads also compete to create
                // the same series.
                m.redis_op_latency_us.with_label_values({"op" + std::to_string(i % 7)}).observe(i % 1000);
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        // The instance cycles through 0, 1 and 2, which leaves three info series for the final
        // check.
        check_exposition(m.render_prometheus("daemon", std::to_string(round % 3)), "c");
    }
    // Must come before the joins, since the writers loop until they see it. They also have to end
    // before m and stop go out of scope.
    stop = true;
    for (auto& w : writers) w.join();
    // Instance 0 has been rendered before, so this call adds no fourth info series.
    auto families = check_exposition(m.render_prometheus("daemon", "0"), "c");
    EXPECT_EQ(families["kestrum_instance_info"].size(), 3u);
}

// Runs promtool on the rendered text. Its linter flags the metric names that carry a short
// unit ("_us", "_ms"); those names are fixed, so that one complaint is expected and any other
// output (a parse error in particular) fails the test.
TEST(RenderTest, PromtoolAcceptsTheText) {
    // command -v returns a nonzero status when the shell finds no such program.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
    for (const std::string cluster : {"prod", "we\"ird\\clu\nster"}) {
        SCOPED_TRACE(cluster);
        ProcessMetrics m(cluster);
        m.record_get_hit("remote", 4096, 120);
        m.record_transport_read(7);
        m.set_local_dram_arena(1 << 20, 4096);
        testing::TempDir dir;
        auto in_path = dir.path() / "metrics.txt";
        auto out_path = dir.path() / "promtool.out";
        {
            // The inner scope closes the file, so all the text is written out before promtool
            // reads it.
            std::ofstream out(in_path, std::ios::binary);
            out << m.render_prometheus("daemon", "host-1");
        }
        // The redirection of standard error comes after that of standard output, so both end up in
        // the same file.
        std::string cmd =
            "promtool check metrics < '" + in_path.string() + "' > '" + out_path.string() + "' 2>&1";
        int status = std::system(cmd.c_str());
        // The exit code macro below has a meaning only if the shell ended normally and not by a
        // signal.
        ASSERT_TRUE(WIFEXITED(status));
        int rc = WEXITSTATUS(status);
        std::ifstream result(out_path);
        std::vector<std::string> problems;
        for (std::string line; std::getline(result, line);) {
            if (line.find("metric names should not contain abbreviated units") == std::string::npos) {
                problems.push_back(line);
            }
        }
        // promtool returns 3 when its linter has complaints, which the expected unit message can
        // cause; the collected lines decide whether there were others.
        EXPECT_TRUE(rc == 0 || rc == 3) << "promtool exit code " << rc;
        EXPECT_TRUE(problems.empty()) << "promtool: " << ::testing::PrintToString(problems);
    }
}

}  // namespace
}  // namespace kestrum::observability
