#pragma once
// Steps shared by the remote-DRAM backend's tests against a real cache node.

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fixtures/test_support.hpp"
#include "kestrum/tier/remote_dram.hpp"

namespace kestrum::tier::testing {

// The node's arena, the slot size the tests reserve, and the commits' time to live.
inline constexpr std::uint64_t kNodeArena = 1 << 20;
inline constexpr std::uint64_t kSlotSize = 4096;
inline constexpr std::uint64_t kCommitTtlMs = 60000;

// A RESERVE of `size` bytes for `key` through the backend; a failed expectation (and an empty
// slot) when the node granted none.
inline Slot reserve_slot(std::shared_ptr<RemoteDramBackend> backend, std::string key,
                         std::uint64_t size = kSlotSize) {
    auto op = [](std::shared_ptr<RemoteDramBackend> b, std::string k,
                 std::uint64_t n) -> runtime::Task<std::optional<Slot>> {
        ReserveRequest request{std::move(k), 0, n, 0};
        co_return co_await b->reserve(std::move(request));
    };
    auto slot = kestrum::testing::run(op(std::move(backend), std::move(key), size));
    EXPECT_TRUE(slot.has_value());
    return slot.value_or(Slot{});
}

}  // namespace kestrum::tier::testing
