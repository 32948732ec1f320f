// The SDK request handlers driven through DaemonRpc against a real redis-server: options read
// or refused before anything runs, call statuses with top-level messages, positional result
// lists, and Stats answering from process-local metrics whatever Redis does.
#include "daemon/daemon_rpc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/log/log.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::daemon {
namespace {

using client::ClientPtr;
using namespace client::testing;

template <class M>
M message_of(Reply<M> reply) {
    EXPECT_EQ(reply.index(), 0u) << (reply.index() == 1 ? std::get<1>(reply).message : "");
    return reply.index() == 0 ? std::move(std::get<0>(reply).message) : M{};
}

template <class M>
Status status_of(const Reply<M>& reply) {
    EXPECT_EQ(reply.index(), 1u);
    return reply.index() == 1 ? std::get<1>(reply) : Status{};
}

class DaemonRpcTest : public ::testing::Test {
protected:
    void SetUp() override {
        c1 = builder_for("c1", store).try_build();
        run(client::start(c1));
        rpc = std::make_shared<DaemonRpc>(c1);
    }
    void TearDown() override { run(client::stop(c1)); }

    Reply<SdkPutResponse> put(std::string key, std::string config_json = "", Bytes payload = Bytes(100, 1)) {
        return run(rpc->put({SdkPutRequest{std::move(key), std::move(payload), std::move(config_json)}, {}}));
    }
    Reply<SdkPutBatchResponse> put_batch(std::vector<SdkPutItem> items) {
        return run(rpc->put_batch({SdkPutBatchRequest{std::move(items)}, {}}));
    }
    Reply<SdkExistsResponse> exists(std::vector<std::string> keys) {
        return run(rpc->exists({SdkExistsRequest{std::move(keys)}, {}}));
    }
    Reply<SdkGetResponse> get(std::string key, std::string options_json = "") {
        return run(rpc->get({SdkGetRequest{std::move(key), std::move(options_json)}, {}}));
    }
    Reply<SdkRemoveResponse> remove(std::string key) { return run(rpc->remove({SdkRemoveRequest{std::move(key)}, {}})); }
    std::string stats() { return message_of(run(rpc->stats({StatsRequest{}, {}}))).json; }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    ClientPtr c1;
    std::shared_ptr<DaemonRpc> rpc;
};

TEST_F(DaemonRpcTest, PutWithoutOptionsLivesThirtyMinutesAndMayUseTheSharedFs) {
    const auto response = message_of(put("k"));
    EXPECT_GE(response.object_id, 1ull << 63);
    EXPECT_EQ(response.version, 1u);
    ASSERT_TRUE(wait_until([&] { return record_of(store, "k").has_value(); }));
    const auto record = *record_of(store, "k");
    EXPECT_EQ(record.object_id, response.object_id);
    EXPECT_EQ(record.expire_at_ms - record.created_at_ms, 1'800'000u);
    EXPECT_EQ(default_put_config(), (model::PutConfig{1'800'000, model::Tier::Dram, true}));
}

TEST_F(DaemonRpcTest, UnreadableOptionsRefuseTheCallBeforeAnythingRuns) {
    struct Case {
        std::string config_json;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"{}", "missing field `ttl_ms` at line 1 column 2"},
        {"[60000]", "invalid length 1, expected struct PutConfig with 3 elements at line 1 column 7"},
        {"5", "invalid type: integer `5`, expected struct PutConfig at line 1 column 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_of(put("k", c.config_json)), (Status{StatusCode::InvalidArgument, c.message}));
        EXPECT_EQ(status_of(put_batch({{"k", Bytes(1, 1), ""}, {"k2", Bytes(1, 1), c.config_json}})),
                  (Status{StatusCode::InvalidArgument, c.message}));
    }
    EXPECT_EQ(c1->metrics()->put_total.get(), 0u);
    const auto found = message_of(exists({"k", "k2"}));
    for (const auto& r : found.results) EXPECT_EQ(r, (SdkExistsResult{true, false, ""}));
}

TEST_F(DaemonRpcTest, PutBatchAnswersEveryItemInPlace) {
    const auto response = message_of(put_batch({
        {"same", Bytes(10, 1), ""},
        {"same", Bytes(20, 2), R"({"ttl_ms":60000,"preferred_tier":"SharedFs"})"},
        {"", Bytes{}, "[1000,\"Dram\",false]"},
    }));
    ASSERT_EQ(response.results.size(), 3u);
    for (const auto& r : response.results) {
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.version, 1u);
    }
    EXPECT_NE(response.results[0].object_id, response.results[1].object_id);
    EXPECT_TRUE(message_of(put_batch({})).results.empty());
}

TEST_F(DaemonRpcTest, PutBatchItemFailuresStayInTheirElement) {
    auto c2 = builder_for("c2", store, nullptr, 4096).try_build();
    run(client::start(c2));
    DaemonRpc small(c2);
    auto reply = run(small.put_batch({SdkPutBatchRequest{{{"fits", Bytes(100, 1), ""},
                                                           {"too-big", Bytes(8192, 1), "[1000,\"Dram\",false]"},
                                                           {"fits-too", Bytes(100, 1), ""}}},
                                      {}}));
    const auto response = message_of(reply);
    ASSERT_EQ(response.results.size(), 3u);
    EXPECT_TRUE(response.results[0].ok);
    EXPECT_EQ(response.results[1], (SdkPutResult{false, 0, 0, "local segment full for key too-big"}));
    EXPECT_TRUE(response.results[2].ok);
    // A single put that fails ends the call with Internal and the top-level message.
    auto single = run(small.put({SdkPutRequest{"big", Bytes(8192, 1), "[1000,\"Dram\",false]"}, {}}));
    EXPECT_EQ(status_of(single), (Status{StatusCode::Internal, "local segment full for key big"}));
    run(client::stop(c2));
}

// Once the client has stopped, every call is refused before any work, through the tasks and
// through the fast paths that answer on the gRPC thread alike: a put is never acknowledged and a
// key this node still holds is not served.
TEST_F(DaemonRpcTest, AfterTheClientStopsEveryCallIsRefused) {
    message_of(put("held", "", Bytes{'h', 'i'}));
    DaemonRpc fast(c1, &kestrum::testing::test_runtime());
    run(client::stop(c1));
    const std::string stopped = "client c1 is stopped: it takes no calls until it is started again";
    const Status internal{StatusCode::Internal, stopped};
    // A call's start: the reply given on this thread, or the task's.
    auto reply_of = [](auto started) {
        if (started.index() == 0) return std::get<0>(std::move(started));
        return run(std::get<1>(std::move(started)));
    };

    EXPECT_EQ(status_of(put("new")), internal);
    EXPECT_EQ(status_of(get("held")), internal);
    EXPECT_EQ(status_of(remove("held")), internal);
    EXPECT_EQ(status_of(reply_of(fast.start_get({SdkGetRequest{"held", ""}, {}}))), internal);

    const SdkExistsResponse refused_exists{{{false, false, stopped}, {false, false, stopped}}};
    EXPECT_EQ(message_of(exists({"held", "new"})), refused_exists);
    EXPECT_EQ(message_of(reply_of(fast.start_exists({SdkExistsRequest{{"held", "new"}}, {}}))), refused_exists);

    const SdkGetBatchResponse refused_gets{{{false, {}, stopped}, {false, {}, stopped}}};
    EXPECT_EQ(message_of(run(rpc->get_batch({SdkGetBatchRequest{{"held", "new"}, ""}, {}}))), refused_gets);
    EXPECT_EQ(message_of(reply_of(fast.start_get_batch({SdkGetBatchRequest{{"held", "new"}, ""}, {}}))), refused_gets);

    const SdkPutBatchResponse refused_puts{{{false, 0, 0, stopped}, {false, 0, 0, stopped}}};
    auto batch = [] { return SdkPutBatchRequest{{{"new", Bytes(100, 1), ""}, {"new2", Bytes(100, 2), ""}}}; };
    EXPECT_EQ(message_of(put_batch(batch().items)), refused_puts);
    EXPECT_EQ(message_of(reply_of(fast.start_put_batch({batch(), {}}))), refused_puts);
    EXPECT_EQ(c1->metrics()->put_total.get(), 1u);  // the put before the stop only
    EXPECT_FALSE(record_of(store, "new").has_value());
}

TEST_F(DaemonRpcTest, GetAndRemoveEndWithInternalForAClientError) {
    message_of(put("k", "", Bytes{'h', 'i'}));
    EXPECT_EQ(message_of(get("k")).payload, (Bytes{'h', 'i'}));
    EXPECT_EQ(message_of(get("k", R"({"prefer_local":false,"allow_remote":false,"timeout_ms":500})")).payload,
              (Bytes{'h', 'i'}));
    EXPECT_EQ(status_of(get("never")), (Status{StatusCode::Internal, "cache miss: never"}));
    EXPECT_EQ(status_of(get("k", "[true,true]")),
              (Status{StatusCode::InvalidArgument,
                      "invalid length 3, expected struct GetOptions with 4 elements at line 1 column 11"}));
    EXPECT_EQ(c1->metrics()->get_total.get(), 3u);  // the refused call ran nothing

    EXPECT_EQ(message_of(remove("never")), SdkRemoveResponse{false});
    EXPECT_EQ(message_of(remove("k")), SdkRemoveResponse{true});
    EXPECT_EQ(message_of(remove("k")), SdkRemoveResponse{false});
    server.stop();
    const auto failed = status_of(remove("other"));
    EXPECT_EQ(failed.code, StatusCode::Internal);
    EXPECT_FALSE(failed.message.empty());
}

TEST_F(DaemonRpcTest, ExistsAnswersPositionallyAndRecordsOneLatency) {
    message_of(put("a"));
    const auto response = message_of(exists({"a", "missing", "a"}));
    EXPECT_EQ(response.results, (std::vector<SdkExistsResult>{{true, true, ""}, {true, false, ""}, {true, true, ""}}));
    EXPECT_EQ(c1->metrics()->exists_latency_us.count(), 1u);
    EXPECT_TRUE(message_of(exists({})).results.empty());
    EXPECT_EQ(c1->metrics()->exists_latency_us.count(), 2u);
}

// Exists from memory on a thread outside the runtime answers each key as the lookup does: an
// object held answers present, a removed key and a lapsed object answer absent, a key whose
// cached record aged out is found again through the local table. Whatever is answered on the
// calling thread matches the runtime's answer for the same keys at the same moment.
TEST_F(DaemonRpcTest, ExistsFromMemoryAnswersPresentRemovedAndExpiredKeysAsTheLookupDoes) {
    auto clock = std::make_shared<runtime::ManualTimeSource>(model::now_ms());
    auto c2 = builder_for("c2", store).time_source(clock).try_build();
    run(client::start(c2));
    DaemonRpc fast(c2, &kestrum::testing::test_runtime());
    DaemonRpc tasks(c2);
    auto put_on_c2 = [&](std::string key, std::uint64_t ttl_ms) {
        const auto config = "[" + std::to_string(ttl_ms) + R"(,"Dram",true])";
        const auto ack = message_of(run(tasks.put({SdkPutRequest{std::move(key), Bytes(100, 1), config}, {}})));
        EXPECT_NE(ack.object_id, 0u);
    };
    const auto put_at = model::now_ms();
    put_on_c2("held", 600000);
    put_on_c2("brief", 1000);
    put_on_c2("removed", 600000);
    // Published first, so that its remove deletes a record and leaves the key a known miss.
    ASSERT_TRUE(wait_until([&] { return record_of(store, "removed").has_value(); }));
    EXPECT_EQ(message_of(run(tasks.remove({SdkRemoveRequest{"removed"}, {}}))), SdkRemoveResponse{true});

    struct Case {
        const char* name;
        std::uint64_t advance_ms;  // the client's clock moved on first (the local table reads the real one)
        std::vector<std::string> keys;
        std::vector<bool> present;
        bool here;  // answered on the calling thread
    };
    const std::vector<Case> cases{
        {"held objects and a removed key", 0, {"held", "removed", "brief", "held"}, {true, false, true, true}, true},
        {"an object past its expiry", 2000, {"brief", "held"}, {false, true}, false},
        {"held objects whose cached records aged out", 6000, {"held", "held"}, {true, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clock->advance_ms(c.advance_ms);
        // The brief object has lapsed by the real clock as well once the client's clock has passed it.
        while (c.advance_ms > 0 && model::now_ms() < put_at + 1100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        SdkExistsResponse expected;
        for (const bool p : c.present) expected.results.push_back(SdkExistsResult{true, p, ""});
        auto started = fast.start_exists({SdkExistsRequest{c.keys}, {}});
        EXPECT_EQ(started.index() == 0, c.here);
        const auto answer =
            started.index() == 0 ? std::get<0>(std::move(started)) : run(std::get<1>(std::move(started)));
        EXPECT_EQ(message_of(answer), expected);
        EXPECT_EQ(message_of(run(tasks.exists({SdkExistsRequest{c.keys}, {}}))), expected);
    }
    run(client::stop(c2));
}

TEST_F(DaemonRpcTest, WithRedisDownExistsAnswersPerKeyAndStatsStillAnswers) {
    message_of(put("local"));
    server.stop();
    const auto response = message_of(exists({"local", "elsewhere"}));
    ASSERT_EQ(response.results.size(), 2u);
    EXPECT_EQ(response.results[0], (SdkExistsResult{true, true, ""}));  // this client holds it
    EXPECT_FALSE(response.results[1].ok);
    EXPECT_FALSE(response.results[1].exists);
    EXPECT_EQ(response.results[1].error.rfind("metadata lookup failed: ", 0), 0u) << response.results[1].error;

    const auto json = stats();
    EXPECT_EQ(json.rfind(R"({"put_total":1,"put_failed":0,)", 0), 0u) << json;
    EXPECT_NE(json.find(R"("exists_latency_us":{"count":1,)"), std::string::npos) << json;
}

}  // namespace
}  // namespace kestrum::daemon
