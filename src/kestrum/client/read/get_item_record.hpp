#pragma once
// The record every data path of a batch read hands back for one item: its position in the
// caller's batch, the bytes written or the error, where the bytes came from, and the item's
// latency.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "kestrum/client/elapsed.hpp"
#include "kestrum/client/read/get_outcome.hpp"
#include "kestrum/error/error.hpp"

namespace kestrum::client {

// A failed result always carries GetOutcome::Miss.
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
