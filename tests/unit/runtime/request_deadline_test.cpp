#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "fixtures/test_support.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::runtime {
namespace {

using namespace std::chrono_literals;
using kestrum::testing::run;

runtime::Task<int> answer(std::shared_ptr<std::atomic<bool>> ran) {
    ran->store(true);
    co_return 42;
}

runtime::Task<int> hang() {
    co_await runtime::sleep_for(1h);
    co_return 0;
}

runtime::Task<Result<int>> fails() { co_return Result<int>(Error("step failed")); }

// run_any keeps the Result: the text of its error, or "ok".
runtime::Task<std::string> run_any_error_text(RequestDeadline d) {
    auto res = co_await d.run_any("step", fails());
    co_return res.ok() ? std::string("ok") : res.error().message();
}

runtime::Task<int> throws() {
    throw Error("step failed");
    co_return 0;
}

TEST(RequestDeadline, BudgetOnAManualClock) {
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    auto zero = RequestDeadline::from_timeout_ms(0, clock);
    EXPECT_EQ(zero.timeout_ms(), 1u);

    auto d = RequestDeadline::from_timeout_ms(5, clock);
    EXPECT_FALSE(d.is_expired());
    EXPECT_EQ(d.remaining(), 5ms);
    clock->advance_ms(5);
    EXPECT_TRUE(d.is_expired());
    EXPECT_EQ(d.remaining(), 0ns);
    clock->advance_ms(1);
    try {
        (void)d.remaining();
        FAIL() << "remaining() should fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "request timed out after 5 ms");
        ASSERT_TRUE(e.is_timeout());
        EXPECT_EQ(e.kestrum_error()->as_timeout()->operation, "request");
    }
    EXPECT_EQ(d.timeout_error("locate").message(), "locate timed out after 5 ms");
    EXPECT_EQ(RequestDeadline::from_timeout_ms(~0ULL, clock).remaining() > 24h * 365 * 100, true);
}

// A reading the caller passes in serves a deadline on the steady clock; a deadline on another
// time source (here a manual one) keeps judging by its own.
TEST(RequestDeadline, ACallersReadingServesOnlyADeadlineOnTheSteadyClock) {
    const auto far = std::chrono::steady_clock::now() + 1h;
    auto steady = RequestDeadline::from_timeout_ms(5'000);
    ASSERT_TRUE(steady.steady_start().has_value());
    EXPECT_FALSE(steady.is_expired_at(*steady.steady_start()));
    EXPECT_EQ(steady.remaining_at(*steady.steady_start()), 5s);
    EXPECT_TRUE(steady.is_expired_at(far));
    EXPECT_THROW((void)steady.remaining_at(far), Error);

    auto clock = std::make_shared<runtime::ManualTimeSource>();
    auto manual = RequestDeadline::from_timeout_ms(5, clock);
    EXPECT_FALSE(manual.steady_start().has_value());
    EXPECT_FALSE(manual.is_expired_at(far));
    EXPECT_EQ(manual.remaining_at(far), 5ms);
    clock->advance_ms(5);
    EXPECT_TRUE(manual.is_expired_at(std::chrono::steady_clock::time_point{}));
}

TEST(RequestDeadline, StepAfterTheBudgetNeverRuns) {
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    auto d = RequestDeadline::from_timeout_ms(5, clock);
    clock->advance_ms(10);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    try {
        run(d.run("redis get_object", answer(ran)));
        FAIL() << "should time out";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "request timed out after 5 ms");
    }
    EXPECT_FALSE(ran->load());
}

TEST(RequestDeadline, StepTimeoutNamesTheStepWithTheWholeBudget) {
    // The budget starts before the test's runtime does: it is long enough that the step has
    // begun before it runs out, even on a loaded machine.
    auto d = RequestDeadline::from_timeout_ms(2000);
    try {
        run(d.run("redis get_object", hang()));
        FAIL() << "should time out";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "redis get_object timed out after 2000 ms");
        EXPECT_TRUE(e.is_timeout());
    }
}

TEST(RequestDeadline, StepOutcomesPassThrough) {
    auto d = RequestDeadline::from_timeout_ms(60'000);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(run(d.run("step", answer(ran))), 42);
    EXPECT_TRUE(ran->load());
    // run flattens a failed Result into the error; run_any hands the Result back.
    try {
        run(d.run("step", fails()));
        FAIL() << "should fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "step failed");
        EXPECT_FALSE(e.is_timeout());
    }
    EXPECT_EQ(run(run_any_error_text(d)), "step failed");
    EXPECT_THROW(run(d.run("step", throws())), Error);
}

}  // namespace
}  // namespace kestrum::runtime
