// The daemon's batch get into fresh buffers against a real redis-server, with a writer and a
// reader client over TCP on 127.0.0.1: results in key order, a batch lookup that runs out of
// time, and the bound on the bytes one call may hold.
#include "daemon/get_batch.hpp"

#include <gtest/gtest.h>

#include <set>

#include "daemon/daemon_rpc.hpp"
#include "daemon/put_batch.hpp"
#include "kestrum/client/read/remove.hpp"
#include "kestrum/model/json.hpp"
#include "kestrum/runtime/clock.hpp"
#include "kestrum/runtime/task.hpp"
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
    for (auto& r : results) {
        if (!r) {
            out.push_back("error: " + r.error().message());
            continue;
        }
        const auto bytes = r->to_bytes(0);
        out.push_back(std::string(bytes.begin(), bytes.end()));
    }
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

    void put_from(const ClientPtr& c, const std::string& key, const std::string& payload) {
        auto acks = run(put_batch(c, {BytePutItem{key, Bytes(payload.begin(), payload.end()),
                                                  model::PutConfig{600000, model::Tier::Dram, true}}}));
        ASSERT_TRUE(acks[0].ok()) << acks[0].error().message();
        ASSERT_TRUE(wait_until([&] { return record_of(store, key).has_value(); }));
    }
};

TEST_F(GetBatchTest, EachKeyGetsItsBytesOrItsReadError) {
    put_from(writer, "theirs", "remote bytes");
    put_from(reader, "mine", "local");
    put_from(writer, "empty", "");
    const auto texts = get_texts({"theirs", "k2", "mine", "theirs", "empty"});
    EXPECT_EQ(texts, (std::vector<std::string>{"remote bytes", "error: cache miss: k2", "local", "remote bytes", ""}));
}

TEST_F(GetBatchTest, TheCallHoldsAtMostItsLimitInBuffers) {
    put_from(writer, "a", std::string(3000, 'a'));
    put_from(writer, "b", std::string(3000, 'b'));
    put_from(writer, "c", std::string(1000, 'c'));
    const auto texts = get_texts({"a", "b", "c"}, options(), 5000);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         std::string(3000, 'a'),
                         "error: object for key b is 3000 bytes, beyond the batch get response limit of 5000 bytes",
                         std::string(1000, 'c')}));
}

TEST_F(GetBatchTest, ALookupThatRunsOutOfTimeFailsEveryKey) {
    // Redis holds every command back for longer than the call's time limit.
    ASSERT_FALSE(server.command({"CLIENT", "PAUSE", "1500", "ALL"}).is_error());
    const auto texts = get_texts({"a", "b", "a"}, options(200));
    const std::string expected = "error: batch metadata lookup failed: redis lookup_objects timed out after 200 ms";
    EXPECT_EQ(texts, (std::vector<std::string>{expected, expected, expected}));
    EXPECT_EQ(reader->metrics()->get_miss_total.get(), 3u);
}

// One deadline bounds the whole call: time spent in the lookup is gone for the batch read. The
// reader's clock moves past the call's limit while the lookup waits for the metadata cache;
// the lookup itself was already under way, so only the batch read that follows runs out (its
// first step under the deadline, locating the peer's object, reports the time-out).
TEST_F(GetBatchTest, TheBatchReadGetsWhatTheLookupLeftOfTheCallsDeadline) {
    put_from(writer, "theirs", "remote bytes");
    auto clock = std::make_shared<runtime::ManualTimeSource>(model::now_ms());
    auto timed = builder_for("timed", open_store(server)).time_source(clock).try_build();
    run(client::start(timed));
    constexpr std::uint64_t kLimitMs = 120000;

    auto& cache = *timed->metadata_cache();
    auto held = run(cache.mu.lock());
    auto texts = std::make_shared<std::vector<std::string>>();
    auto call = runtime::TaskHandle::spawn(
        kestrum::testing::test_runtime().executor(),
        [](ClientPtr c, std::shared_ptr<std::vector<std::string>> out) -> runtime::Task<void> {
            auto got = get_texts_task(std::move(c), {"theirs", "theirs"}, options(kLimitMs), kGetBatchResponseLimit);
            *out = co_await std::move(got);
        }(timed, texts));
    ASSERT_TRUE(wait_until([&] { return cache.mu.waiters() == 1; }));
    clock->advance_ms(kLimitMs + 1);
    held = {};
    run(call.join());
    ASSERT_FALSE(call.failed());
    const std::string expected = "error: request timed out after " + std::to_string(kLimitMs) + " ms";
    EXPECT_EQ(*texts, (std::vector<std::string>{expected, expected}));
    run(client::stop(timed));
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

// The read uses the records the call looked up. A local object that leaves the arena between
// that lookup and the read (removed, and its range possibly reused by another object of the
// same size, or by a new object of the same key) is a miss: the bytes now in its old range
// are never answered under its key. The other keys of the batch are unaffected.
TEST_F(GetBatchTest, AnObjectGoneBetweenTheLookupAndTheReadIsAMissNeverOtherBytes) {
    struct Case {
        const char* what;
        std::string replacement_key;  // what is put into the freed space, while the call waits
    };
    const std::vector<Case> cases = {
        {"removed; another key takes its space", "other"},
        {"removed; the same key is put again", "mine"},
    };
    const std::string old_bytes(6000, 'o'), new_bytes(6000, 'n');
    for (const auto& c : cases) {
        put_from(reader, "mine", old_bytes);
        put_from(reader, "kept", "kept bytes");
        set_get_batch_lookup_pause([&]() -> runtime::Task<void> {
            auto removing = client::remove(reader, "mine");
            EXPECT_TRUE(co_await std::move(removing)) << c.what;
            auto putting = put_batch(reader, {BytePutItem{c.replacement_key, Bytes(new_bytes.begin(), new_bytes.end()),
                                                          model::PutConfig{600000, model::Tier::Dram, true}}});
            auto acks = co_await std::move(putting);
            EXPECT_TRUE(acks[0].ok()) << c.what;
        });
        const auto texts = get_texts({"mine", "kept"});
        set_get_batch_lookup_pause(nullptr);
        EXPECT_EQ(texts, (std::vector<std::string>{"error: local object missing for mine", "kept bytes"})) << c.what;
        run(client::remove(reader, c.replacement_key));
        run(client::remove(reader, "kept"));
    }
}

// Steady-state calls write into the buffers earlier answers left behind, not into fresh
// memory: once the first answer is dropped its buffers are kept, and the next call's answer
// lies in them.
TEST_F(GetBatchTest, ALaterCallReadsIntoTheBuffersOfAnEarlierAnswer) {
    const std::size_t size = 300000;  // above what the pool leaves to malloc; used by no other case
    put_from(writer, "p1", std::string(size, '1'));
    put_from(writer, "p2", std::string(size, '2'));
    auto call = [&] { return run(get_batch(reader, {"p1", "p2"}, options(), kGetBatchResponseLimit)); };
    std::set<const std::uint8_t*> first_buffers;
    {
        auto first = call();
        for (const auto& r : first) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            first_buffers.insert(r->pieces().at(0).data());
        }
    }
    const auto kept = get_batch_buffers().kept_bytes();
    EXPECT_GE(kept, 2 * size);
    auto second = call();
    for (std::size_t i = 0; i < second.size(); ++i) {
        ASSERT_TRUE(second[i].ok()) << second[i].error().message();
        EXPECT_TRUE(first_buffers.contains(second[i]->pieces().at(0).data()));
        EXPECT_EQ(second[i]->to_bytes(0), Bytes(size, static_cast<std::uint8_t>('1' + i)));
    }
    EXPECT_EQ(get_batch_buffers().kept_bytes(), kept - 2 * size);
}

TEST_F(GetBatchTest, TheHandlerAnswersPositionallyAndRefusesUnreadableOptions) {
    DaemonRpc rpc(reader);
    auto refused = run(rpc.get_batch({SdkGetBatchRequest{{"a"}, "{}"}, {}}));
    ASSERT_EQ(refused.index(), 1u);
    EXPECT_EQ(std::get<1>(refused),
              (Status{StatusCode::InvalidArgument, "missing field `prefer_local` at line 1 column 2"}));
    put_from(writer, "k1", "one");
    auto answered = run(rpc.get_batch({SdkGetBatchRequest{{"k1", "k2"}, ""}, {}}));
    ASSERT_EQ(answered.index(), 0u);
    EXPECT_EQ(std::get<0>(answered).message.results,
              (std::vector<SdkGetResult>{{true, Bytes{'o', 'n', 'e'}, ""}, {false, {}, "cache miss: k2"}}));
    auto empty = run(rpc.get_batch({SdkGetBatchRequest{{}, ""}, {}}));
    ASSERT_EQ(empty.index(), 0u);
    EXPECT_TRUE(std::get<0>(empty).message.results.empty());
}

}  // namespace
}  // namespace kestrum::daemon
