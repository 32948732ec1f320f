/*
 * Builds errors that name an unusable configured value, in a form a front end can reword later.
 * Both entry points give `rebuild` a message chain, a new outermost message and a SettingFailure;
 * the tag keeps action, value and error number, so the wording can be made again from it.
 */
#include "kestrum/error/setting_failure.hpp"

#include <fmt/format.h>

#include "kestrum/error/os_error.hpp"

namespace kestrum {

namespace {

std::string_view noun(Setting setting) {
    switch (setting) {
        case Setting::DataPlaneAddr: return "data-plane address";
        case Setting::CacheNodeRpcAddr: return "cache-node RPC address";
        case Setting::SharedFsRoot: return "shared-fs root";
    }
    return "setting";
}

// `chain` (outermost first) under `front`, carrying `tag` as its typed cause.
Error rebuild(const std::vector<std::string>& chain, std::size_t from, std::string front, SettingFailure tag) {
    if (from >= chain.size()) return Error::with_cause(std::move(front), std::move(tag));
    Error out = Error::with_cause(chain.back(), std::move(tag));
    // Walks inward to outward, from the second-to-last message to `from`. With chain {a, b, c} and
    // `from` 1, c is the base and b is wrapped around it; a is dropped, replaced by `front`.
    for (std::size_t i = chain.size() - 1; i-- > from;) out = std::move(out).context(chain[i]);
    return std::move(out).context(std::move(front));
}

}  // namespace

Error setting_failure(Setting setting, std::string action, std::string value, const Error& cause) {
    std::string front = fmt::format("{} {} {}", action, noun(setting), value);
    return rebuild(cause.chain(), 0, std::move(front), SettingFailure{setting, std::move(action), std::move(value), os_errno(cause)});
}

Error name_setting(const Error& e, std::string (*name_of)(Setting)) {
    const auto* failure = e.cause_as<SettingFailure>();
    if (!failure) return e;
    return rebuild(e.chain(), 1, fmt::format("{} {} {}", failure->action, name_of(failure->setting), failure->value),
                   *failure);
}

}  // namespace kestrum
