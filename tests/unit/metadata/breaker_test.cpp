// The circuit breaker, the store clock and the classification of Redis errors.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "kestrum/metadata/circuit_breaker.hpp"
#include "kestrum/metadata/redis_error.hpp"
#include "kestrum/metadata/redis_value.hpp"

namespace kestrum::metadata {
namespace {

struct FakeClock {
    std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(10'000);
    WallClock fn() const {
        auto n = now;
        return [n] { return n->load(); };
    }
};

TEST(CircuitBreaker, OpensOnTheThirdConsecutiveFailure) {
    FakeClock clock;
    CircuitBreaker b(clock.fn());
    b.note_failure();
    b.note_failure();
    EXPECT_FALSE(b.is_open());
    b.note_success();  // resets the count: three more failures are needed
    b.note_failure();
    b.note_failure();
    EXPECT_FALSE(b.is_open());
    b.note_failure();
    EXPECT_TRUE(b.is_open());
    EXPECT_EQ(b.open_until_ms(), 11'000u);

    *clock.now = 10'999;
    EXPECT_TRUE(b.is_open());
    *clock.now = 11'000;  // lapsed: runs go through
    EXPECT_FALSE(b.is_open());
    b.note_failure();  // count still >= 3: open again at once
    EXPECT_TRUE(b.is_open());
    EXPECT_EQ(b.open_until_ms(), 12'000u);
    b.note_success();
    EXPECT_FALSE(b.is_open());
    EXPECT_EQ(b.open_until_ms(), 0u);
    EXPECT_EQ(b.consecutive_failures(), 0u);
}

TEST(CircuitBreaker, ClockBeforeTheEpochReadsZero) {
    EXPECT_EQ(epoch_ms(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
    EXPECT_EQ(epoch_ms(std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'234'999'999))), 1234u);
    CircuitBreaker b([] { return std::uint64_t{0}; });
    for (int i = 0; i < 3; ++i) b.note_failure();
    EXPECT_EQ(b.open_until_ms(), 1000u);
    EXPECT_TRUE(b.is_open());
}

TEST(CircuitBreaker, OpenUntilSaturates) {
    CircuitBreaker b([] { return ~std::uint64_t{0} - 10; });
    for (int i = 0; i < 3; ++i) b.note_failure();
    EXPECT_EQ(b.open_until_ms(), ~std::uint64_t{0});
}

TEST(RedisErrorKinds, ClassificationOfFailoverAndRetry) {
    struct Case {
        RedisError error;
        bool failover;
        bool retry;
    };
    const Case cases[] = {
        {RedisError::io("connection reset", std::make_error_code(std::errc::connection_reset)), true, true},
        {RedisError::io("closed"), true, true},
        {RedisError::from_reply("READONLY You can't write against a read only replica."), true, true},
        {RedisError(RedisErrorKind::MasterNameNotFound, "no master"), false, true},
        {RedisError::from_reply("ERR unknown command"), false, false},
        {RedisError::from_reply("NOSCRIPT No matching script."), false, false},
        {RedisError::from_reply("LOADING Redis is loading"), false, false},
        {RedisError::from_reply("MASTERDOWN Link with MASTER is down"), false, false},
        {RedisError::from_reply("TRYAGAIN x"), false, false},
        {RedisError::from_reply("WRONGTYPE Operation against a key"), false, false},
        {RedisError(RedisErrorKind::AuthenticationFailed, "auth"), false, false},
        {RedisError(RedisErrorKind::Type, "type"), false, false},
        {RedisError(RedisErrorKind::InvalidClientConfig, "cfg"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_failover_error(c.error), c.failover) << c.error.what();
        EXPECT_EQ(is_sentinel_connect_retryable(c.error), c.retry) << c.error.what();
    }
    auto wrong = RedisError::from_reply("WRONGTYPE Operation against a key");
    EXPECT_EQ(wrong.kind(), RedisErrorKind::Extension);
    EXPECT_EQ(wrong.code(), "WRONGTYPE");
    EXPECT_EQ(std::string(wrong.what()), "WRONGTYPE Operation against a key");
    auto e = to_error(wrong);
    EXPECT_EQ(e.message(), "WRONGTYPE Operation against a key");
    ASSERT_NE(e.cause_as<RedisError>(), nullptr);
}

TEST(RedisValueConversions, ShapesAndTypeErrors) {
    auto arr = RedisValue::array({RedisValue::string("a"), RedisValue::nil(), RedisValue::integer(7)});
    auto list = arr.as_optional_string_list();
    EXPECT_EQ(list, (std::vector<std::optional<std::string>>{"a", std::nullopt, "7"}));
    EXPECT_EQ(RedisValue::string("42").as_integer(), 42);
    EXPECT_THROW(RedisValue::string("4x").as_integer(), RedisError);
    try {
        RedisValue::integer(1).as_array();
        FAIL();
    } catch (const RedisError& e) {
        EXPECT_EQ(e.kind(), RedisErrorKind::Type);
    }
    try {
        RedisValue::error("NOSCRIPT x").as_string();
        FAIL();
    } catch (const RedisError& e) {
        EXPECT_EQ(e.kind(), RedisErrorKind::NoScript);
    }
}

}  // namespace
}  // namespace kestrum::metadata
