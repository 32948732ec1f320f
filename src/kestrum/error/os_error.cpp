#include "kestrum/error/os_error.hpp"

#include <cerrno>
#include <cstring>

#include "kestrum/error/setting_failure.hpp"

namespace kestrum {

Error os_error(int err) {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in `buf`.
    const char* text = strerror_r(err, buf, sizeof buf);
    return Error::with_cause(fmt::format("{} (os error {})", text, err),
                             std::error_code(err, std::generic_category()));
}

Error last_os_error() { return os_error(errno); }

int os_errno(const Error& e) {
    if (auto* ec = e.cause_as<std::error_code>()) return ec->value();
    if (auto* setting = e.cause_as<SettingFailure>()) return setting->os_errno;
    return 0;
}

}  // namespace kestrum
