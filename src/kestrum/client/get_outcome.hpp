#pragma once
// How one item of a batch read ended, and the record every data path of a batch read hands
// back for an item: its position in the caller's batch, bytes written or the error, where the
// bytes came from, and the item's latency.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrum/client/timing.hpp"
#include "kestrum/error/error.hpp"

namespace kestrum::client {

enum class GetOutcome : std::uint8_t { Local, Remote, SharedFs, Miss };

// "local", "remote", "shared_fs" or "miss": the label used in log fields and metrics.
constexpr std::string_view get_outcome_label(GetOutcome outcome) {
    switch (outcome) {
        case GetOutcome::Local: return "local";
        case GetOutcome::Remote: return "remote";
        case GetOutcome::SharedFs: return "shared_fs";
        case GetOutcome::Miss: break;
    }
    return "miss";
}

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
