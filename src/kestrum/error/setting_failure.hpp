#pragma once
// Start-up failures caused by one configured value that cannot be used: an address that cannot
// be bound, a shared-filesystem root that cannot be created or written. The core library names
// the value in its own words; each front end names the setting as its users typed it (the
// daemon's command-line option, the Python module's parameter) with `name_setting`.

#include <string>

#include "kestrum/error/error.hpp"

namespace kestrum {

enum class Setting { DataPlaneAddr, CacheNodeRpcAddr, SharedFsRoot };

// The typed cause of a setting_failure error.
struct SettingFailure {
    Setting setting;
    std::string action;  // what could not be done: "failed to bind", "cannot use"
    std::string value;   // the address or path as configured
    int os_errno = 0;    // the cause's system error number, if it had one (os_errno reads it)
};

// `cause` under the message "{action} {the setting's noun} {value}" (the nouns: "data-plane
// address", "cache-node RPC address", "shared-fs root"), with a SettingFailure as typed cause.
Error setting_failure(Setting setting, std::string action, std::string value, const Error& cause);

// For a setting_failure error: the same chain with its outermost message "{action} {name}
// {value}", `name` being what `name_of` calls the setting. Any other error comes back as it is.
Error name_setting(const Error& e, std::string (*name_of)(Setting));

}  // namespace kestrum
