// Cancellation, timeouts and closed primitives keep their typed cause through to_error and any
// number of context layers, so a caller can tell "stopped" from "failed".

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "kestrum/error/error.hpp"

namespace kestrum {
namespace {

// The classification a row expects. None stands for an ordinary failure, one that is neither a
// stop nor a timeout.
enum class Kind { None, Cancelled, Closed, Timeout };

// Counts the predicates before choosing one, because the ordered checks below would otherwise hide
// an error that answers to two kinds at once. The expectation is non-fatal since ASSERT macros
// cannot be used in a function that returns a value.
Kind kind_of(const Error& e) {
    int typed = int(e.is_cancelled()) + int(e.is_closed()) + int(e.is_timeout());
    EXPECT_LE(typed, 1) << e.full_text();
    if (e.is_cancelled()) return Kind::Cancelled;
    if (e.is_closed()) return Kind::Closed;
    if (e.is_timeout()) return Kind::Timeout;
    return Kind::None;
}

TEST(InterruptionTest, TypedCausesSurviveToErrorAndContext) {
    struct Case {
        const char* name;
        std::exception_ptr thrown;
        Kind kind;
        std::string innermost;
    };
    // Of the asio errors, operation_aborted counts as a cancellation and connection_reset stays an
    // ordinary failure. Their expected texts are taken from what(), because the system's wording
    // differs between platforms.
    const Case cases[] = {
        {"cancelled asio wait",
         std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)), Kind::Cancelled,
         boost::system::system_error(boost::asio::error::operation_aborted).what()},
        {"other asio failure", std::make_exception_ptr(boost::system::system_error(boost::asio::error::connection_reset)),
         Kind::None, boost::system::system_error(boost::asio::error::connection_reset).what()},
        {"cancelled error", std::make_exception_ptr(cancelled_error("copy")), Kind::Cancelled, "copy cancelled"},
        {"closed primitive", std::make_exception_ptr(closed_error("semaphore")), Kind::Closed, "semaphore closed"},
        {"timeout error", std::make_exception_ptr(Error(KestrumError::timeout("put", 50))), Kind::Timeout,
         "put timed out after 50 ms"},
        {"bare KestrumError", std::make_exception_ptr(KestrumError::timeout("get", 7)), Kind::Timeout,
         "get timed out after 7 ms"},
        {"plain exception", std::make_exception_ptr(std::runtime_error("disk full")), Kind::None, "disk full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error e = to_error(c.thrown);
        EXPECT_EQ(kind_of(e), c.kind);
        EXPECT_EQ(e.message(), c.innermost);
        // Throws the wrapped error a second time, as a caller halfway up would. For the put
        // timeout the final chain is "batch put", "write block", "put timed out after 50 ms", so
        // the original text must still be last.
        Error wrapped = to_error(std::make_exception_ptr(e.context("write block")));
        wrapped = wrapped.context("batch put");
        EXPECT_EQ(kind_of(wrapped), c.kind);
        EXPECT_EQ(wrapped.chain().back(), c.innermost);
        EXPECT_EQ(wrapped.message(), "batch put");
    }
}

TEST(InterruptionTest, CausesNameWhatWasInterrupted) {
    // The typed cause carries the bare name, so a caller need not parse it out of "copy
    // cancelled".
    EXPECT_EQ(cancelled_error("copy").cause_as<Cancelled>()->operation, "copy");
    EXPECT_EQ(closed_error("channel").cause_as<Closed>()->what, "channel");
}

}  // namespace
}  // namespace kestrum
