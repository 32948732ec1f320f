/*
 * Builds the errors for stopped operations, composing each message before the name is moved into
 * the typed cause, after which its content is unspecified.
 */
#include "kestrum/error/interruption.hpp"

#include "kestrum/error/error.hpp"

namespace kestrum {

Error cancelled_error(std::string operation) {
    auto message = operation + " cancelled";
    return Error::with_cause(std::move(message), Cancelled{std::move(operation)});
}

Error closed_error(std::string what) {
    auto message = what + " closed";
    return Error::with_cause(std::move(message), Closed{std::move(what)});
}

}  // namespace kestrum
