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

}  // namespace
}  // namespace kestrum::log
