#pragma once
// Helpers of the store-operation tests: a store on a fresh redis-server of the fixture, record
// builders and small readers of the server's state.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/redis_fixture.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/observability/metrics.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::metadata::testing {

using kestrum::testing::RedisServer;
using kestrum::testing::run;

// The log messages of a failover.
constexpr const char* kConnError = "redis connection error; refreshing connection";
constexpr const char* kRefreshOk = "redis connection refresh succeeded";
constexpr const char* kRefreshFailed = "redis connection refresh failed";

inline runtime::Task<std::shared_ptr<RedisMetadataStore>> open_store(std::string url, std::string ns,
                                                                     StoreOptions options = {}) {
    auto store = co_await RedisMetadataStore::connect_from_url(std::move(url), std::move(ns), std::move(options));
    co_return std::make_shared<RedisMetadataStore>(std::move(store));
}

// The store's connection for the context this runs on (a blocking caller: its home context).
inline runtime::Task<RedisConnection> conn_of(std::shared_ptr<RedisMetadataStore> store) {
    co_return store->conn();
}

// A store in cluster "test".
inline std::shared_ptr<RedisMetadataStore> store_for(std::string url, StoreOptions options = {}) {
    return run(open_store(std::move(url), "test", std::move(options)));
}

// An attempt that answers "OK" after `d` without touching Redis.
inline runtime::Task<RedisValue> sleeping_attempt(RedisConnection, std::chrono::milliseconds d) {
    co_await runtime::sleep_for(d);
    co_return RedisValue::status("OK");
}

// The error of a task that should fail.
template <class T>
Error failure_of(runtime::Task<T> task) {
    try {
        run(std::move(task));
    } catch (const Error& e) {
        return e;
    }
    ADD_FAILURE() << "the task did not fail";
    return Error("no error");
}

inline model::ObjectMetadata object(std::string key, std::uint64_t object_id) {
    model::ObjectMetadata m;
    m.object_id = object_id;
    m.key = key;
    m.size = 4096;
    m.layout = model::SliceLayout::for_size(4096);
    m.creator_client = "c1";
    m.location.holder = "c1";
    m.location.segment_id = model::SegmentId{"c1", 0};
    m.location.size = 4096;
    m.created_at_ms = 1000;
    m.expire_at_ms = 61000;
    m.version = 1;
    return m;
}

// A fresh server, a store in cluster "default" with metrics attached.
class StoreOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = run(open_store(server.url(), "default"));
        metrics = observability::ProcessMetrics::create("test");
        store->attach_metrics(metrics);
    }

    kestrum::testing::AdminReply redis(const std::vector<std::string>& args) const { return server.command(args); }
    std::string text(const std::vector<std::string>& args) const { return redis(args).text(); }
    long long integer(const std::vector<std::string>& args) const { return redis(args).integer; }
    std::uint64_t samples(std::string_view op) const {
        return metrics->redis_op_latency_us.with_label_values({op}).count();
    }
    void open_breaker() const {
        for (int i = 0; i < 3; ++i) store->breaker().note_failure();
        ASSERT_TRUE(store->breaker().is_open());
    }

    RedisServer server;
    std::shared_ptr<RedisMetadataStore> store;
    std::shared_ptr<observability::ProcessMetrics> metrics;
};

}  // namespace kestrum::metadata::testing
