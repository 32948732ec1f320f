// RedisMetadataStore in Sentinel mode: master discovery, its retries and failover, against real
// redis-server and redis-sentinel processes.
#include <gtest/gtest.h>

#include "fixtures/redis_fixture.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/metadata/store.hpp"
#include "ops_test_support.hpp"

namespace kestrum::metadata {
namespace {

using kestrum::testing::RedisSentinelGroup;
using kestrum::testing::run;
using kestrum::testing::SentinelGroupOptions;
using testing::failure_of;
using testing::kRefreshFailed;
using testing::kRefreshOk;
using testing::open_store;
using testing::store_for;

TEST(MetadataStoreSentinel, DiscoversTheMasterAndFollowsAFailover) {
    SentinelGroupOptions o;
    o.replicas = 1;
    o.password = "data-pw";
    o.sentinel_password = "sentinel-pw";
    RedisSentinelGroup group(o);
    auto url = "redis+sentinel://:data-pw@127.0.0.1:" + std::to_string(group.sentinel_port()) +
               "/mymaster?sentinel_password=sentinel-pw";
    auto store = store_for(url);
    EXPECT_EQ(store->backend_name(), "sentinel");
    run(store->run_command("put_segment", RedisCommand{"SET", "before", "1"}));
    EXPECT_EQ(group.server(0).command({"GET", "before"}).text(), "1");

    log::Capture cap;
    int new_master = group.failover();
    ASSERT_NE(new_master, group.server(0).port());
    EXPECT_EQ(run(store->run_command("put_segment", RedisCommand{"SET", "after", "2"})).as_string(), "OK");
    EXPECT_EQ(group.server_on_port(new_master)->command({"GET", "after"}).text(), "2");
    EXPECT_EQ(store->refresh_generation(), 1u);
    auto ok = cap.with_message(kRefreshOk);
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(*ok[0].field("backend"), "sentinel");
}

struct SleepLog {
    std::shared_ptr<std::vector<std::uint64_t>> delays = std::make_shared<std::vector<std::uint64_t>>();
};

runtime::Task<void> no_wait(std::shared_ptr<std::vector<std::uint64_t>> delays, std::chrono::milliseconds d) {
    delays->push_back(static_cast<std::uint64_t>(d.count()));
    co_return;
}

TEST(MetadataStoreSentinel, UnknownServiceMakesFiveAttempts) {
    SentinelGroupOptions o;
    o.replicas = 0;
    RedisSentinelGroup group(o);
    SleepLog sleeps;
    StoreOptions options;
    auto delays = sleeps.delays;
    options.sleep = [delays](std::chrono::milliseconds d) { return no_wait(delays, d); };
    log::Capture cap;
    auto url = "redis+sentinel://127.0.0.1:" + std::to_string(group.sentinel_port()) + "/nosuchservice";
    auto e = failure_of(open_store(url, "test", options));
    ASSERT_NE(e.cause_as<RedisError>(), nullptr) << e.message();
    EXPECT_EQ(e.cause_as<RedisError>()->kind(), RedisErrorKind::MasterNameNotFound);
    EXPECT_EQ(*sleeps.delays, (std::vector<std::uint64_t>{1000, 2000, 4000, 8000}));
    auto warns = cap.with_message("sentinel master discovery failed; retrying");
    ASSERT_EQ(warns.size(), 4u);
    for (std::size_t i = 0; i < warns.size(); ++i) {
        EXPECT_EQ(warns[i].level, log::Level::warn);
        EXPECT_EQ(*warns[i].field("service_name"), "nosuchservice");
        EXPECT_EQ(*warns[i].field("attempt"), std::to_string(i + 1));
        EXPECT_EQ(*warns[i].field("max_attempts"), "5");
        EXPECT_EQ(*warns[i].field("delay_ms"), std::to_string(1000u << i));
        EXPECT_EQ(*warns[i].field("err"), e.message());
    }
}

TEST(MetadataStoreSentinel, RefusedMasterCredentialsFailAtOnce) {
    SentinelGroupOptions o;
    o.replicas = 0;
    o.password = "data-pw";
    RedisSentinelGroup group(o);
    log::Capture cap;
    auto url = "redis+sentinel://:bad-pw@127.0.0.1:" + std::to_string(group.sentinel_port()) + "/mymaster";
    auto e = failure_of(open_store(url, "test", {}));
    ASSERT_NE(e.cause_as<RedisError>(), nullptr) << e.message();
    EXPECT_EQ(e.cause_as<RedisError>()->kind(), RedisErrorKind::AuthenticationFailed);
    EXPECT_EQ(cap.count("sentinel master discovery failed; retrying"), 0u);
    EXPECT_EQ(e.report().find("bad-pw"), std::string::npos);
}

TEST(MetadataStoreSentinel, RefreshWithoutAUsableMasterKeepsTheOldConnection) {
    SentinelGroupOptions o;
    o.replicas = 0;
    RedisSentinelGroup group(o);
    auto store = store_for(group.sentinel_url());
    log::Capture cap;
    // The Sentinel forgets the service, then the store's connection is killed.
    group.sentinel_command({"SENTINEL", "REMOVE", "mymaster"});
    group.server(0).command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    auto e = failure_of(store->run_command("get_client", RedisCommand{"PING"}));
    EXPECT_EQ(e.message(), "redis connection refresh failed");
    ASSERT_NE(e.cause_as<RedisError>(), nullptr);
    EXPECT_EQ(e.cause_as<RedisError>()->kind(), RedisErrorKind::MasterNameNotFound);
    EXPECT_EQ(store->refresh_generation(), 0u);
    EXPECT_EQ(cap.count(kRefreshFailed), 1u);
}

}  // namespace
}  // namespace kestrum::metadata
