#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A value whose field text counts how often it was built.
struct CountedText {
    int* built;
};

}  // namespace
}  // namespace kestrum::log

template <>
struct fmt::formatter<kestrum::log::CountedText> : fmt::formatter<std::string_view> {
    auto format(const kestrum::log::CountedText& v, fmt::format_context& ctx) const {
        ++*v.built;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace kestrum::log {
namespace {

// The logging macros evaluate the message and the fields only for an enabled level, and an
// enabled one writes the same event as the function form.
TEST(LogTest, MacrosBuildMessageAndFieldsOnlyWhenTheLevelIsEnabled) {
    int fields_built = 0;
    int messages_built = 0;
    auto message = [&] {
        ++messages_built;
        return std::string("per item");
    };
    ASSERT_TRUE(set_filter("warn,kestrum::loud=debug"));
    // Filtered out: nothing of the event is built.
    KESTRUM_LOG_DEBUG("kestrum::test", message(), field("x", CountedText{&fields_built}));
    KESTRUM_LOG_INFO("kestrum::test", message(), field("x", CountedText{&fields_built}), field("n", 1));
    KESTRUM_LOG_TRACE("kestrum::loud", message(), field("x", CountedText{&fields_built}));
    EXPECT_EQ(fields_built, 0);
    EXPECT_EQ(messages_built, 0);

    struct Case {
        Level level;
        const char* target;
    };
    const std::vector<Case> enabled_cases{{Level::warn, "kestrum::test"},
                                          {Level::error, "kestrum::test"},
                                          {Level::debug, "kestrum::loud"}};
    for (const auto& c : enabled_cases) {
        SCOPED_TRACE(std::string(level_name(c.level)) + " " + c.target);
        fields_built = 0;
        messages_built = 0;
        // Without a capture: the filter alone lets it through.
        KESTRUM_LOG_AT(c.level, c.target, message(), field("x", CountedText{&fields_built}));
        EXPECT_EQ(fields_built, 1);
        EXPECT_EQ(messages_built, 1);
    }

    Capture cap;
    KESTRUM_LOG_DEBUG("kestrum::test", "with fields", field("count", 3), field("err", Error("bad thing")),
                      field("name", std::string("x y")), field("x", CountedText{&fields_built}));
    KESTRUM_LOG_WARN("kestrum::test", "no fields");
    KESTRUM_LOG_ERROR("kestrum::test", "with fields", field("count", 3), field("err", Error("bad thing")),
                      field("name", std::string("x y")), field("x", CountedText{&fields_built}));
    error("kestrum::test", "with fields", {field("count", 3), field("err", Error("bad thing")),
                                           field("name", std::string("x y")), field("x", CountedText{&fields_built})});
    const auto evs = cap.events();
    ASSERT_EQ(evs.size(), 4u);
    EXPECT_EQ(evs[0].level, Level::debug);
    EXPECT_EQ(evs[1].level, Level::warn);
    EXPECT_EQ(evs[1].message, "no fields");
    EXPECT_TRUE(evs[1].fields.empty());
    for (std::size_t i : {0u, 2u}) {
        EXPECT_EQ(evs[i].target, evs[3].target);
        EXPECT_EQ(evs[i].message, evs[3].message);
        ASSERT_EQ(evs[i].fields.size(), evs[3].fields.size());
        for (std::size_t f = 0; f < evs[3].fields.size(); ++f) {
            EXPECT_EQ(evs[i].fields[f].key, evs[3].fields[f].key);
            EXPECT_EQ(evs[i].fields[f].value, evs[3].fields[f].value);
        }
    }
    EXPECT_EQ(*evs[2].field("x"), "counted");
    set_filter("info");
}

}  // namespace
}  // namespace kestrum::log
