// The time to live of a re-published object record and the client record of a heartbeat.
#include <gtest/gtest.h>

#include <limits>

#include "kestrum/client/heartbeat.hpp"

namespace kestrum::client {
namespace {

TEST(TtlWithGrace, RemainingLifePlusThirtySeconds) {
    constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t expire_at_ms;
        std::uint64_t want;
    };
    const Case cases[] = {
        {kNow + 10000, 40000},
        {kNow, 30000},
        {kNow - 5000, 30000},
        {kMax, kMax},
    };
    for (const auto& c : cases) {
        model::ObjectMetadata m;
        m.expire_at_ms = c.expire_at_ms;
        EXPECT_EQ(ttl_with_grace_at(m, kNow), c.want) << c.expire_at_ms;
    }
}

TEST(HeartbeatRecord, FillsAllNineFields) {
    HeartbeatInput in;
    in.arena_ptr = 0x1000;
    in.client_id = "c1";
    in.hostname = "h";
    in.data_plane_addr = "127.0.0.1:7000";
    in.capacity = 100;
    in.used = 30;
    in.remote_rpc_addr = "127.0.0.1:9000";
    in.accepts_remote_writes = true;
    auto r = heartbeat_record(in, 42);
    model::ClientMetadata want{"c1", "h", "127.0.0.1:7000", 70, 42, 0x1000, true, "127.0.0.1:9000", 100};
    EXPECT_EQ(r, want);

    in.used = 150;  // more used than the capacity: no free bytes, never a wrapped count
    EXPECT_EQ(heartbeat_record(in, 42).free_dram, 0u);
}

}  // namespace
}  // namespace kestrum::client
