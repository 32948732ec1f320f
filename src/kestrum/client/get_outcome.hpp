#pragma once
// Where a read was served from, as reported per item and used as the path label of log fields
// and metrics, and the record every data path of a batch read hands back for an item: its
// position in the caller's batch, bytes written or the error, where the bytes came from, and
// the item's latency.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrum/client/timing.hpp"
#include "kestrum/error/error.hpp"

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

constexpr std::string_view get_outcome_label(GetOutcome outcome) { return label(outcome); }

// One item's end: a failed result always carries GetOutcome::Miss.
struct GetItemRecord {
    std::size_t index = 0;
    Result<std::uint64_t> result{std::uint64_t{0}};
    GetOutcome outcome = GetOutcome::Miss;
    std::uint64_t elapsed_us = 0;
};

// A failed item's record, its latency counted from `started`.
inline GetItemRecord missed_item(std::size_t index, Error error, std::chrono::steady_clock::time_point started) {
    return GetItemRecord{index, Result<std::uint64_t>(std::move(error)), GetOutcome::Miss, elapsed_us_since(started)};
}

}  // namespace kestrum::client
