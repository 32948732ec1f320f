#pragma once
// Where a read was served from, as reported per item and used as the path label of log fields
// and metrics.

#include <cstdint>
#include <string_view>

namespace kestrum::client {

enum class GetOutcome : std::uint8_t {
    Local,     // this node's arena (a hot-cache copy of a shared-filesystem object included)
    Remote,    // a peer's arena over the data plane
    SharedFs,  // the shared filesystem
    Miss,      // not served
};

// "local", "remote", "shared_fs" or "miss".
constexpr std::string_view label(GetOutcome outcome) {
    switch (outcome) {
        case GetOutcome::Local: return "local";
        case GetOutcome::Remote: return "remote";
        case GetOutcome::SharedFs: return "shared_fs";
        case GetOutcome::Miss: break;
    }
    return "miss";
}

}  // namespace kestrum::client
