// The daemon's batch get into fresh buffers against a real redis-server, with a writer and a
// reader client over TCP on 127.0.0.1: results in key order, a batch lookup that runs out of
// time, and the bound on the bytes one call may hold.
#include "daemon/get_batch.hpp"

#include <gtest/gtest.h>

#include "daemon/daemon_rpc.hpp"
#include "daemon/put_batch.hpp"
#include "kestrum/model/json.hpp"
#include "unit/client/read_test_support.hpp"

namespace kestrum::daemon {
namespace {

using client::ClientPtr;
using namespace client::testing;

// Each key's bytes as text, or its error's message prefixed with "error: ".
runtime::Task<std::vector<std::string>> get_texts_task(ClientPtr c, std::vector<std::string> keys,
                                                       model::GetOptions options, std::uint64_t limit) {
    auto op = get_batch(std::move(c), std::move(keys), options, limit);
    auto results = co_await std::move(op);
    std::vector<std::string> out;
    for (auto& r : results) out.push_back(r ? std::string(r->begin(), r->end()) : "error: " + r.error().message());
    co_return out;
}

model::GetOptions options(std::uint64_t timeout_ms = 30000) { return model::GetOptions{true, true, true, timeout_ms}; }

class GetBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        run(client::start(writer));
        run(client::start(reader));
    }
    void TearDown() override {
        run(client::stop(writer));
        run(client::stop(reader));
    }

    std::vector<std::string> get_texts(std::vector<std::string> keys, model::GetOptions o = options(),
                                       std::uint64_t limit = kGetBatchResponseLimit) {
        return run(get_texts_task(reader, std::move(keys), o, limit));
    }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    ClientPtr writer = builder_for("writer", open_store(server)).try_build();
    ClientPtr reader = builder_for("reader", open_store(server)).try_build();
};

TEST_F(GetBatchTest, ALookupThatRunsOutOfTimeFailsEveryKey) {
    // Redis holds every command back for longer than the call's time limit.
    ASSERT_FALSE(server.command({"CLIENT", "PAUSE", "1500", "ALL"}).is_error());
    const auto texts = get_texts({"a", "b", "a"}, options(200));
    const std::string expected = "error: batch metadata lookup failed: redis lookup_objects timed out after 200 ms";
    EXPECT_EQ(texts, (std::vector<std::string>{expected, expected, expected}));
    EXPECT_EQ(reader->metrics()->get_miss_total.get(), 3u);
}

TEST_F(GetBatchTest, ARecordedSizeBeyondWhatTheCallMayHoldFailsOnlyItsKey) {
    auto acks = run(put_batch(writer, {BytePutItem{"huge", Bytes(10, 1), model::PutConfig{600000, model::Tier::Dram, true}}}));
    ASSERT_TRUE(acks[0].ok());
    std::optional<model::ObjectMetadata> record;
    ASSERT_TRUE(wait_until([&] { return (record = record_of(store, "huge")).has_value(); }));
    struct Case {
        std::uint64_t recorded_size;
        std::uint64_t limit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {1ull << 40, kGetBatchResponseLimit,
         "object for key huge is 1099511627776 bytes, beyond the batch get response limit of 268435456 bytes"},
        {(1ull << 63) + 5, ~0ull, "cannot allocate 9223372036854775813 bytes for key huge"},
    };
    int round = 0;
    for (const auto& c : cases) {
        // A fresh reader each time: nothing cached from the round before.
        auto fresh = builder_for("fresh" + std::to_string(round++), open_store(server)).try_build();
        run(client::start(fresh));
        auto changed = record->clone();
        changed.size = c.recorded_size;
        ASSERT_EQ(server.command({"HSET", store->obj_key("huge"), "data", model::to_json(changed)}).integer, 0);
        const auto texts = run(get_texts_task(fresh, {"huge"}, options(), c.limit));
        EXPECT_EQ(texts, (std::vector<std::string>{"error: " + c.error}));
        run(client::stop(fresh));
    }
}

TEST_F(GetBatchTest, TheHandlerRefusesUnreadableOptionsAndAnswersEmptyListsEmpty) {
    DaemonRpc rpc(reader);
    auto refused = run(rpc.get_batch({SdkGetBatchRequest{{"a"}, "{}"}, {}}));
    ASSERT_EQ(refused.index(), 1u);
    EXPECT_EQ(std::get<1>(refused),
              (Status{StatusCode::InvalidArgument, "missing field `prefer_local` at line 1 column 2"}));
    auto empty = run(rpc.get_batch({SdkGetBatchRequest{{}, ""}, {}}));
    ASSERT_EQ(empty.index(), 0u);
    EXPECT_TRUE(std::get<0>(empty).message.results.empty());
}

}  // namespace
}  // namespace kestrum::daemon
