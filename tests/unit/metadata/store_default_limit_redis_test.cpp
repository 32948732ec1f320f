// The store's per-attempt time limit at its default (no KESTRUM_REDIS_OP_TIMEOUT_MS): this file
// runs as its own test process without the generous limit the other Redis suites get.
#include <gtest/gtest.h>

#include "fixtures/redis_fixture.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/metadata/store.hpp"
#include "ops_test_support.hpp"

namespace kestrum::metadata {
namespace {

using kestrum::testing::RedisServer;
using testing::failure_of;
using testing::sleeping_attempt;
using testing::store_for;
using namespace std::chrono_literals;

TEST(MetadataStoreDefaultLimit, TimeoutTextUsesTheSetting) {
    RedisServer server;
    auto store = store_for(server.url());
    EXPECT_EQ(store->op_timeout(), 1000ms);
    log::Capture cap;
    auto attempt = [](RedisConnection c) { return sleeping_attempt(std::move(c), 60s); };
    auto e = failure_of(store->run("get_objects", attempt));
    EXPECT_EQ(e.message(), "redis operation timed out after 1000 ms");
    EXPECT_EQ(store->refresh_generation(), 0u);
    EXPECT_EQ(cap.events().size(), 0u);
    EXPECT_EQ(store->breaker().consecutive_failures(), 1u);
}

}  // namespace
}  // namespace kestrum::metadata
