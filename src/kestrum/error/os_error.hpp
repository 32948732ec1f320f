#pragma once
// Operating-system errors as kestrum::Error values. The display text is the system's text for
// the error number followed by " (os error N)"; the number travels as a std::error_code cause,
// so callers can still tell "not found" from other failures after context was added.

#include <system_error>

#include "kestrum/error/error.hpp"

namespace kestrum {

// The error for errno value `err`.
Error os_error(int err);
// The error for the current errno.
Error last_os_error();
// The errno value carried by `e`, or 0 when its cause is not an operating-system error.
int os_errno(const Error& e);

}  // namespace kestrum
