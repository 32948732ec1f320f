#pragma once
// How failures leave the module: a core error becomes RuntimeError with its outermost message
// (its causes stay inside), and a failure that is no error value (a worker runtime that cannot be
// built, a broken invariant) becomes the internal-failure exception, a BaseException subclass
// that ordinary `except Exception` handlers do not swallow.

#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "kestrum/error/error.hpp"

namespace kestrum::python {

namespace py = pybind11;

// Thrown by C++ code of the module for a failure that is not a core error value.
class InternalFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The RuntimeError for a core error, raised by throwing.
[[noreturn]] void raise_error(const Error& e);

// For the methods that answer -1 with a warning line instead of raising: the text of the
// exception being handled (call it only inside a catch block), whatever its type: a core error's
// outermost message, a standard exception's what(), else "unknown failure". InternalFailure is
// rethrown, as everywhere else.
std::string handled_failure_text();

// Creates the internal-failure exception class and routes Error and InternalFailure thrown out
// of any binding to their Python exceptions. Called once by module initialisation.
void install_error_mapping();

}  // namespace kestrum::python
