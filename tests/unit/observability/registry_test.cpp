/*
 * Checks how metrics are registered, recorded and turned into text. The registry cases register a
 * metric, record through the returned handle, then read the value back from the handle, from
 * gather() or from encode_text(). Each test builds its own Registry, so names such as x can be
 * reused. The last two tests call the text helpers directly, for escaping, UTF-8 checking and
 * number spelling.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/error/error.hpp"
#include "kestrum/observability/metrics.hpp"
#include "kestrum/observability/text_format.hpp"

namespace kestrum::observability {
namespace {

const std::uint64_t kBuckets[] = {10, 20};

TEST(RegistryTest, RejectsInvalidMetricsAndDuplicates) {
    struct Case {
        const char* what;
        std::function<void(Registry&)> register_it;
    };
    const std::vector<Case> cases = {
        {"empty name", [](Registry& r) { register_counter(r, "", "h", "c"); }},
        {"name with a dash", [](Registry& r) { register_counter(r, "kestrum-x", "h", "c"); }},
        {"name starting with a digit", [](Registry& r) { register_gauge(r, "1x", "h", "c"); }},
        {"empty help", [](Registry& r) { register_gauge(r, "x", "", "c"); }},
        {"bad label name", [](Registry& r) { register_counter_vec(r, "x", "h", {"a-b"}, "c"); }},
        {"reserved label name", [](Registry& r) { register_counter_vec(r, "x", "h", {"__x"}, "c"); }},
        {"label repeating the constant label",
         [](Registry& r) { register_gauge_vec(r, "x", "h", {"kv_cluster"}, "c"); }},
        {"histogram label le",
         [](Registry& r) { register_histogram_vec(r, "x", "h", {"le"}, kBuckets, "c"); }},
        {"histogram without buckets", [](Registry& r) { register_histogram(r, "x", "h", {}, "c"); }},
        {"buckets not increasing",
         [](Registry& r) {
             // Equal bounds rather than falling ones, so the case pins that bounds must rise
             // strictly.
             const std::uint64_t b[] = {20, 20};
             register_histogram(r, "x", "h", b, "c");
         }},
        {"duplicate name",
         [](Registry& r) {
             register_counter(r, "x", "h", "c");
             // Differs in kind and help text, so the shared name alone makes the clash.
             register_gauge(r, "x", "other", "c");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh registry for each case, since many of them use the name x and would otherwise be
        // able to clash with one another.
        Registry r;
        EXPECT_THROW(c.register_it(r), Error);
    }
}

TEST(RegistryTest, FamilyRejectsTheWrongNumberOfLabelValues) {
    Registry r;
    auto family = register_gauge_vec(r, "x", "h", {"role", "instance"}, "c");
    EXPECT_THROW(family.with_label_values({"only_one"}), Error);
    EXPECT_THROW(family.with_label_values({"a", "b", "c"}), Error);
    // The second lookup with the same values must reach the same series, or get() would not read
    // back 3.
    family.with_label_values({"a", "b"}).set(3);
    EXPECT_EQ(family.with_label_values({"a", "b"}).get(), 3);
}

TEST(RegistryTest, HandlesShareTheRegisteredMetric) {
    Registry r;
    auto counter = register_counter(r, "x_total", "h", "c");
    Counter copy = counter;
    // The copy adds 5 and the original adds 1, so a gathered value of 6 shows both handles write
    // to one counter.
    copy.inc_by(5);
    counter.inc();
    auto families = r.gather();
    ASSERT_EQ(families.size(), 1u);
    EXPECT_EQ(families[0].series.at(0).counter_value, 6u);
}

TEST(RegistryTest, CountersAreExactBeyondDoublePrecision) {
    Registry r;
    auto counter = register_counter(r, "big_total", "h", "c");
    // 2^53 + 1 is the first whole number a double cannot hold; passing through one would print
    // 9007199254740992.
    const std::uint64_t big = (1ull << 53) + 1;
    counter.inc_by(big);
    auto gauge = register_gauge(r, "g", "h", "c");
    // Near 2^62 neighbouring doubles lie hundreds apart or more, so the final -1 survives only in
    // integer form.
    gauge.set(-(1ll << 62) - 1);
    auto text = encode_text(r.gather());
    EXPECT_NE(text.find("big_total{kv_cluster=\"c\"} 9007199254740993\n"), std::string::npos) << text;
    EXPECT_NE(text.find("g{kv_cluster=\"c\"} -4611686018427387905\n"), std::string::npos) << text;
}

TEST(RegistryTest, SetMaxOnlyRaises) {
    Registry r;
    auto g = register_gauge(r, "g", "h", "c");
    g.set_max(10);
    g.set_max(3);
    EXPECT_EQ(g.get(), 10);
    g.set(-7);
    // Starting from -7, a maximum with 0 must raise the gauge, so the comparison is with the
    // current value.
    g.set_max(0);
    EXPECT_EQ(g.get(), 0);
}

TEST(RegistryTest, ConcurrentSeriesCreationAndRecordingAreExact) {
    Registry r;
    auto family = register_counter_vec(r, "x_total", "h", {"k"}, "c");
    auto hist = register_histogram_vec(r, "lat", "h", {"k"}, kBuckets, "c");
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                // Each thread meets each of the 50 keys 40 times, and all threads start with the
                // same keys, so creating a series races with finding it.
                std::string key = std::to_string(i % 50);
                family.with_label_values({key}).inc();
                hist.with_label_values({key}).observe(15);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::uint64_t total = 0;
    for (int i = 0; i < 50; ++i) total += family.with_label_values({std::to_string(i)}).get();
    EXPECT_EQ(total, static_cast<std::uint64_t>(kThreads * kRounds));
    auto families = r.gather();
    ASSERT_EQ(families.size(), 2u);
    for (const auto& f : families) EXPECT_EQ(f.series.size(), 50u);
    const auto& h = hist.with_label_values({"0"});
    EXPECT_EQ(h.count(), static_cast<std::uint64_t>(kThreads * kRounds / 50));
    // Each key gets 8000 / 50 = 160 observations of 15, a sum of 2400. Such small whole numbers
    // add exactly in a double, so plain equality holds.
    EXPECT_EQ(h.sum(), 15.0 * kThreads * kRounds / 50);
}

TEST(TextFormatTest, Escaping) {
    EXPECT_EQ(escape_help("a\\b\nc\"d"), "a\\\\b\\nc\"d");
    // Label values stand between double quotes, so here the quote is escaped too, while help text
    // keeps it as it is.
    EXPECT_EQ(escape_label_value("a\\b\nc\"d"), "a\\\\b\\nc\\\"d");
    EXPECT_EQ(escape_label_value("кластер é"), "кластер é");
    // Invalid UTF-8 bytes become U+FFFD.
    EXPECT_EQ(escape_label_value("a\xff"
                                 "b\xc3"),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
    // These three bytes would encode the surrogate U+D800, which UTF-8 forbids, and each byte gets
    // its own replacement character.
    EXPECT_EQ(escape_label_value("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(is_valid_utf8("ok é ✓ 😀"));
    // An overlong two-byte form of the slash, which UTF-8 does not allow.
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));
}

TEST(TextFormatTest, NumberFormats) {
    EXPECT_EQ(format_float(50), "50");
    EXPECT_EQ(format_float(30000000), "30000000");
    EXPECT_EQ(format_float(0.5), "0.5");
    EXPECT_EQ(format_float(1.0 / 0.0), "+Inf");
    EXPECT_EQ(format_float(-1.0 / 0.0), "-Inf");
    EXPECT_EQ(format_float(0.0 / 0.0), "NaN");
}

}  // namespace
}  // namespace kestrum::observability
