// Whether a placement policy makes the client discover cache nodes.
#include <gtest/gtest.h>

#include "kestrum/client/lifecycle/lifecycle.hpp"

namespace kestrum::client {
namespace {

TEST(PolicyReferencesRemoteDram, OnlyAPolicyWithRemoteDram) {
    tier::DefaultPlacementPolicy plain(1 << 20, 2, true, 0.2);
    EXPECT_FALSE(lifecycle::policy_references_remote_dram(plain));
    auto remote = tier::DefaultPlacementPolicy::with_remote_dram(tier::DefaultPlacementPolicy(1 << 20, 2, true, 0.2));
    EXPECT_TRUE(lifecycle::policy_references_remote_dram(remote));
}

}  // namespace
}  // namespace kestrum::client
