#include <gtest/gtest.h>

#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::log {
namespace {

TEST(LogTest, DirectivesPickLongestPrefix) {
    auto ds = parse_directives("warn,kestrum::metadata=debug, kestrum::metadata::ops=error");
    ASSERT_TRUE(ds);
    ASSERT_TRUE(set_filter("warn,kestrum::metadata=debug,kestrum::metadata::ops=error"));
    EXPECT_EQ(filter_level("kestrum::client"), Level::warn);
    EXPECT_EQ(filter_level("kestrum::metadata"), Level::debug);
    EXPECT_EQ(filter_level("kestrum::metadata::store"), Level::debug);
    EXPECT_EQ(filter_level("kestrum::metadata::ops"), Level::error);
    // Prefixes match whole path segments only.
    EXPECT_EQ(filter_level("kestrum::metadatax"), Level::warn);
    ASSERT_TRUE(set_filter("kestrum::env=info"));
    EXPECT_EQ(filter_level("other"), Level::off);
    EXPECT_FALSE(set_filter("kestrum=loud"));
    EXPECT_FALSE(set_filter(""));
    EXPECT_EQ(filter_level("kestrum::env"), Level::info);
    set_filter("info");
}

TEST(LogTest, CaptureSeesEventsWithFields) {
    set_filter("error");
    Capture cap;
    warn("kestrum::test", "something degraded", {field("count", 3), field("err", Error("bad thing")),
                                                   field("name", std::string("x y"))});
    debug("kestrum::test", "quiet detail");
    auto evs = cap.events();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].level, Level::warn);
    EXPECT_EQ(evs[0].target, "kestrum::test");
    EXPECT_EQ(*evs[0].field("count"), "3");
    EXPECT_EQ(*evs[0].field("err"), "bad thing");
    EXPECT_EQ(*evs[0].field("name"), "x y");
    EXPECT_EQ(evs[0].field("missing"), nullptr);
    EXPECT_EQ(cap.count("quiet detail"), 1u);
    set_filter("info");
}

TEST(LogTest, KeyFieldsCarryAtMostTheFirst256BytesOfAKey) {
    Capture cap;
    const std::string long_key = std::string(256, 'a') + std::string(65536 - 256, 'z');
    const std::string_view as_view = long_key;
    warn("kestrum::test", "long key", {field("key", long_key), field("victim_key", as_view),
                                       field("candidate_key", long_key.c_str()), field("key", "short"),
                                       field("path", long_key), field("keys", long_key)});
    auto evs = cap.with_message("long key");
    ASSERT_EQ(evs.size(), 1u);
    const auto& f = evs[0].fields;
    ASSERT_EQ(f.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(f[i].value, std::string(256, 'a')) << f[i].key;
    EXPECT_EQ(f[3].value, "short");
    // Only key fields are cut.
    EXPECT_EQ(f[4].value, long_key);
    EXPECT_EQ(f[5].value, long_key);
}

}  // namespace
}  // namespace kestrum::log
