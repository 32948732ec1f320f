/*
 * Checks the error types and the UTF-8 helpers. A KestrumError is a typed cause with a display and
 * a debug text; Error wraps it, or a plain message or custom cause, and context() adds outer
 * messages while the cause stays reachable. Result carries either a value or an Error, and
 * to_error turns a caught exception back into an Error. The UTF-8 tests cover validation, lossy
 * replacement and decoding of one sequence.
 */
#include <gtest/gtest.h>

#include <limits>

#include "kestrum/error/error.hpp"

namespace kestrum {
namespace {

TEST(KestrumErrorTest, DisplayTexts) {
    EXPECT_EQ(KestrumError::cache_miss("").display(), "cache miss: ");
    EXPECT_EQ(KestrumError::cache_miss("ключ/é").display(), "cache miss: ключ/é");
    EXPECT_EQ(KestrumError::timeout("locate", 0).display(), "locate timed out after 0 ms");
    EXPECT_EQ(KestrumError::timeout("request", std::numeric_limits<std::uint64_t>::max()).display(),
              "request timed out after 18446744073709551615 ms");
}

TEST(KestrumErrorTest, DebugFormsQuoteAndEscape) {
    EXPECT_EQ(KestrumError::cache_miss("a\"b\\c\n\x01é").debug(),
              "CacheMiss { key: \"a\\\"b\\\\c\\n\\u{1}é\" }");
    EXPECT_EQ(KestrumError::timeout("locate", 30000).debug(),
              "Timeout { operation: \"locate\", timeout_ms: 30000 }");
}

TEST(ErrorTest, TypedCauseSurvivesContext) {
    Error e = KestrumError::cache_miss("k1");
    EXPECT_EQ(e.message(), "cache miss: k1");
    ASSERT_TRUE(e.is_cache_miss());
    EXPECT_FALSE(e.is_timeout());

    Error wrapped = e.context("get failed").context("daemon get");
    EXPECT_EQ(wrapped.message(), "daemon get");
    EXPECT_STREQ(wrapped.what(), "daemon get");
    ASSERT_NE(wrapped.kestrum_error(), nullptr);
    EXPECT_EQ(wrapped.kestrum_error()->as_cache_miss()->key, "k1");
    // The chain runs from the newest context to the original cause.
    EXPECT_EQ(wrapped.chain(), (std::vector<std::string>{"daemon get", "get failed", "cache miss: k1"}));
    // Causes are numbered from 0 when there are several. A single cause is printed without a
    // number, as the redis report in the next test shows.
    EXPECT_EQ(wrapped.report(), "daemon get\n\nCaused by:\n    0: get failed\n    1: cache miss: k1");
    EXPECT_EQ(wrapped.full_text(), "daemon get: get failed: cache miss: k1");

    Error timeout = Error(KestrumError::timeout("locate", 5)).context("read");
    EXPECT_TRUE(timeout.is_timeout());
    EXPECT_EQ(timeout.kestrum_error()->as_timeout()->timeout_ms, 5u);
}

TEST(ErrorTest, PlainAndCustomCauses) {
    Error plain("boom");
    EXPECT_EQ(plain.kestrum_error(), nullptr);
    EXPECT_EQ(plain.report(), "boom");
    enum class Kind { Io, ReadOnly };
    // The custom cause sits below a context layer, so cause_as has to look past the outermost
    // message to find it.
    Error io = Error::with_cause("connection reset", Kind::ReadOnly).context("redis op");
    ASSERT_NE(io.cause_as<Kind>(), nullptr);
    EXPECT_EQ(*io.cause_as<Kind>(), Kind::ReadOnly);
    EXPECT_EQ(io.report(), "redis op\n\nCaused by:\n    connection reset");
}

TEST(ErrorTest, ResultHoldsValueOrError) {
    Result<int> ok = 5;
    Result<int> bad = Error("nope");
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(*ok, 5);
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "nope");
    // Taking the value of a failed result throws the stored error.
    EXPECT_THROW(bad.value(), Error);
    Result<void> v;
    EXPECT_TRUE(v.ok());
}

TEST(ErrorTest, ToErrorKeepsErrors) {
    auto ep = std::make_exception_ptr(Error(KestrumError::cache_miss("x")));
    EXPECT_TRUE(to_error(ep).is_cache_miss());
    EXPECT_EQ(to_error(std::make_exception_ptr(std::runtime_error("rt"))).message(), "rt");
}

}  // namespace
}  // namespace kestrum

#include "kestrum/error/utf8.hpp"

namespace kestrum {
namespace {

TEST(Utf8Test, ValidityAndLossyReplacement) {
    EXPECT_TRUE(is_valid_utf8("ok é ✓ 😀"));
    // In order: an overlong slash, a UTF-16 surrogate, a value above U+10FFFF, a truncated
    // sequence, a lone continuation byte and a byte that UTF-8 never uses.
    for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80", "\xff"}) {
        EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(std::string(bad));
    }
    // Each maximal ill-formed subsequence becomes one replacement character.
    EXPECT_EQ(utf8_lossy("a\xe2\x82z"), "a\xEF\xBF\xBDz");
    // Two stray continuation bytes are two separate errors, while the truncated pair E2 82 above
    // counts as one.
    EXPECT_EQ(utf8_lossy("\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("12\xff"), "12\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("é"), "é");
    char32_t cp = 0;
    // The emoji is U+1F600, which takes four bytes; the code point comes back through the pointer.
    EXPECT_EQ(utf8_sequence_length("😀", 0, &cp), 4u);
    EXPECT_EQ(cp, U'😀');
}

}  // namespace
}  // namespace kestrum
