// A direct put item placed on a cache node's DRAM over TCP: the writer pushes and binds the
// bytes, commits the record itself before the put answers, and gives the node's slot back when
// the key turns out to be taken.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fmt/format.h>
#include <thread>
#include <map>

#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/client/lifecycle/restore.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/read/remove.hpp"
#include "kestrum/client/write/direct_put.hpp"
#include "kestrum/client/write/put.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::client::testing {
namespace {

class RemotePutTest : public ::testing::Test {
protected:
    void SetUp() override {
        node = builder_for("node", open_store(server))
                   .cache_node_rpc_addr("127.0.0.1:0")
                   .placement_policy(node_policy)
                   .try_build();
        run(start(node));
        policy->placement = {TierClass::RemoteDram};
        policy->bypass = {};
        writer = builder_for("writer", store).placement_policy(policy).try_build();
        run(start(writer));
        ASSERT_NE(writer->tiers().remote_dram_peer("node"), nullptr);
    }
    void TearDown() override {
        run(stop(writer));
        run(stop(node));
    }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    std::shared_ptr<ScriptedPolicy> node_policy = std::make_shared<ScriptedPolicy>();
    std::shared_ptr<ScriptedPolicy> policy = std::make_shared<ScriptedPolicy>();
    ClientPtr node, writer;
    Payloads payloads;
};

// TCP underneath, except that a gathered push stops at its start; cancelled there, it reads the
// caller's regions once more (as a push that was mid-way does) only after `release` is set, and
// notes whether the put had already returned by then.
class StalledPushTransport final : public transport::Transport {
public:
    std::atomic<int> pushes{0};
    std::atomic<bool> cancel_seen{false};
    std::atomic<bool> put_returned{false};
    std::atomic<bool> read_after_return{false};
    std::atomic<bool> push_ended{false};
    runtime::Event release;

    runtime::Task<std::string> serve_local(std::string bind_addr, transport::LocalStore store) override {
        return tcp_->serve_local(std::move(bind_addr), std::move(store));
    }
    runtime::Task<void> stop_serving() override { return tcp_->stop_serving(); }
    runtime::Task<transport::Bytes> read(std::string endpoint, std::uint64_t object_id) override {
        return tcp_->read(std::move(endpoint), object_id);
    }
    runtime::Task<void> touch(std::string endpoint, std::uint64_t object_id) override {
        return tcp_->touch(std::move(endpoint), object_id);
    }
    runtime::Task<std::uint64_t> read_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                   std::vector<transport::MemRegion> regions) override {
        return tcp_->read_into_scatter(std::move(endpoint), object_id, std::move(regions));
    }
    runtime::Task<void> write_gathered_at(std::string, std::uint64_t, std::vector<transport::MemRegion> sources,
                                          std::uint64_t) override {
        return stalled_push(this, std::move(sources));
    }

private:
    static runtime::Task<void> stalled_push(StalledPushTransport* self, std::vector<transport::MemRegion> sources) {
        ++self->pushes;
        std::exception_ptr cut;
        try {
            runtime::Event never;
            auto waiting = never.wait();
            co_await std::move(waiting);
        } catch (...) {
            cut = std::current_exception();
        }
        self->cancel_seen = true;
        co_await boost::asio::this_coro::reset_cancellation_state();
        auto released = self->release.wait();
        co_await std::move(released);
        // The push's last read of the caller's bytes.
        std::uint8_t sum = 0;
        for (const auto& r : sources) sum += *reinterpret_cast<const volatile std::uint8_t*>(r.ptr);
        (void)sum;
        if (self->put_returned) self->read_after_return = true;
        self->push_ended = true;
        std::rethrow_exception(cut);
    }

    std::shared_ptr<transport::tcp::TcpTransport> tcp_ = std::make_shared<transport::tcp::TcpTransport>();
};

runtime::Task<void> put_then_note(ClientPtr c, std::vector<PutItem> items, std::shared_ptr<StalledPushTransport> t) {
    try {
        auto put = put_raw_gather_batch(std::move(c), std::move(items));
        co_await std::move(put);
    } catch (...) {
        t->put_returned = true;
        throw;
    }
    t->put_returned = true;
}

// A cancelled put waits for its direct items: a push still reading the caller's regions ends
// before the call returns, so the caller may reuse its memory at once.
TEST(RemotePutCancel, ACancelledPutReturnsOnlyAfterItsPushesEnded) {
    RedisServer server;
    auto store = open_store(server);
    auto node_policy = std::make_shared<ScriptedPolicy>();
    auto node = builder_for("node", open_store(server)).cache_node_rpc_addr("127.0.0.1:0")
                    .placement_policy(node_policy).try_build();
    run(start(node));
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->placement = {TierClass::RemoteDram};
    policy->bypass = {};
    auto pushes = std::make_shared<StalledPushTransport>();
    auto writer = builder_for("writer", store, pushes).placement_policy(policy).try_build();
    run(start(writer));
    ASSERT_NE(writer->tiers().remote_dram_peer("node"), nullptr);

    Payloads payloads;
    auto call = runtime::TaskHandle::spawn(kestrum::testing::test_runtime().executor(),
                                           put_then_note(writer, {payloads.item("far", 3000, 4)}, pushes));
    ASSERT_TRUE(wait_until([&] { return pushes->pushes.load() == 1; }));
    call.abort();
    ASSERT_TRUE(wait_until([&] { return pushes->cancel_seen.load(); }));
    pushes->release.set();
    run(call.join());
    ASSERT_TRUE(wait_until([&] { return pushes->push_ended.load(); }));
    EXPECT_FALSE(pushes->read_after_return.load()) << "the push read the caller's regions after the put returned";
    run(stop(writer));
    run(stop(node));
}

TEST_F(RemotePutTest, ARemoteItemIsCommittedBeforeThePutAnswers) {
    log::Capture capture;
    auto r = put_batch(writer, {payloads.item("far", 3000, 4)});
    ASSERT_TRUE(r[0].ok()) << r[0].error().message();
    auto record = record_of(store, "far");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->object_id, r[0]->object_id);
    EXPECT_EQ(record->location.holder, "node");
    EXPECT_EQ(record->location.tier, model::Tier::Dram);
    EXPECT_EQ(writer->metrics()->put_path_total.with_label_values({"remote"}).get(), 1u);
    EXPECT_EQ(*capture.with_message("put_raw_gather_batch")[0].field("committed"), "1");
    EXPECT_EQ(node->metrics()->remote_dram_free_total.get(), 0u);
    EXPECT_EQ(node->local_dram()->used_now(), 3000u);
}

// The key already names another object: the writer's commit is stale, the item answers with the
// other object, and the slot it bound on the node is freed.
TEST_F(RemotePutTest, ARemoteItemWhoseKeyIsTakenAnswersWithTheOtherObjectAndFreesItsSlot) {
    auto rival = local_record(*node, "taken", 0x8000000000000123ULL, 0, 64, model::now_ms() + 600000);
    publish(store, rival);
    auto r = put_batch(writer, {payloads.item("taken", 3000, 4)});
    ASSERT_TRUE(r[0].ok()) << r[0].error().message();
    EXPECT_EQ(r[0]->object_id, rival.object_id);
    EXPECT_EQ(r[0]->version, 1u);
    EXPECT_EQ(record_of(store, "taken")->object_id, rival.object_id);
    EXPECT_EQ(node->metrics()->remote_dram_free_total.get(), 1u);
    EXPECT_EQ(node->local_dram()->used_now(), 0u);
    EXPECT_EQ(writer->metrics()->put_path_total.with_label_values({"remote"}).get(), 0u);
}

// A batch whose remote items are bound, committed and tracked together: a key taken by another
// object in the middle answers with that object and its slot is freed, while the items around
// it keep their own records and slots.
TEST_F(RemotePutTest, ABatchCommittedTogetherSettlesEachItemByItsOwnOutcome) {
    auto rival = local_record(*node, "t1", 0x8000000000000123ULL, 0, 64, model::now_ms() + 600000);
    publish(store, rival);
    auto r = put_batch(writer, {payloads.item("t0", 3000, 1), payloads.item("t1", 3000, 2),
                                payloads.item("t2", 3000, 3), payloads.item("t3", 3000, 4)});
    for (const auto i : {0, 2, 3}) {
        ASSERT_TRUE(r[i].ok()) << i << ": " << r[i].error().message();
        const auto record = record_of(store, "t" + std::to_string(i));
        ASSERT_TRUE(record) << i;
        EXPECT_EQ(record->object_id, r[i]->object_id) << i;
        EXPECT_EQ(record->location.holder, "node") << i;
    }
    ASSERT_TRUE(r[1].ok()) << r[1].error().message();
    EXPECT_EQ(r[1]->object_id, rival.object_id);
    EXPECT_EQ(record_of(store, "t1")->object_id, rival.object_id);
    EXPECT_EQ(node->metrics()->remote_dram_free_total.get(), 1u);
    EXPECT_EQ(node->local_dram()->used_now(), 3 * 3000u);
    EXPECT_EQ(writer->tiers().remote_dram_peer("node")->used(), 3 * 3000u);
    EXPECT_EQ(writer->metrics()->put_path_total.with_label_values({"remote"}).get(), 3u);
}

// A batch bound for one node whose arena has no room for an item in the middle: the items
// around it are stored and committed, that item fails, and no reservation is left behind on the
// node (its arena holds exactly the stored objects, and the writer counts only those).
TEST_F(RemotePutTest, ABatchWithNoRoomForAnItemInTheMiddleLeavesNoReservationBehind) {
    constexpr std::uint64_t kBlock = 64 * 1024;
    const auto capacity = node->local_dram()->capacity_total();
    const auto too_big = capacity - 2 * kBlock + 4096;  // fits the arena, not what the others leave
    auto r = put_batch(writer, {payloads.item("m0", kBlock, 1), payloads.item("m1", kBlock, 2),
                                payloads.item("m2", too_big, 3), payloads.item("m3", kBlock, 4)});
    for (const auto i : {0, 1, 3}) {
        ASSERT_TRUE(r[i].ok()) << i << ": " << r[i].error().message();
        ASSERT_TRUE(record_of(store, "m" + std::to_string(i))) << i;
    }
    EXPECT_FALSE(r[2].ok());
    EXPECT_EQ(record_of(store, "m2"), std::nullopt);
    EXPECT_EQ(node->metrics()->remote_dram_reserve_total.get(), 3u);
    EXPECT_EQ(node->local_dram()->used_now(), 3 * kBlock);
    EXPECT_EQ(writer->tiers().remote_dram_peer("node")->used(), 3 * kBlock);
    EXPECT_EQ(writer->metrics()->put_path_total.with_label_values({"remote"}).get(), 3u);
}

// An object larger than the node's whole arena is never sent there: no RESERVE reaches the node.
TEST_F(RemotePutTest, APeerSmallerThanTheObjectIsNotAsked) {
    const auto too_big = node->local_dram()->capacity_total() + 4096;
    auto r = put_batch(writer, {payloads.item("huge", too_big, 4)});
    EXPECT_FALSE(r[0].ok());
    EXPECT_EQ(node->metrics()->remote_dram_reserve_total.get(), 0u);
    EXPECT_EQ(node->metrics()->remote_dram_reserve_no_space_total.get(), 0u);
    EXPECT_EQ(record_of(store, "huge"), std::nullopt);
}

// TCP underneath, except that in a batch of pushes the one at `cut_at` names a range beyond
// the node's arena: the node refuses it and closes the connection, which cuts the pipeline.
class CutPipelineTransport final : public transport::Transport {
public:
    std::size_t cut_at = 0;

    runtime::Task<std::string> serve_local(std::string bind_addr, transport::LocalStore store) override {
        return tcp_->serve_local(std::move(bind_addr), std::move(store));
    }
    runtime::Task<void> stop_serving() override { return tcp_->stop_serving(); }
    runtime::Task<transport::Bytes> read(std::string endpoint, std::uint64_t object_id) override {
        return tcp_->read(std::move(endpoint), object_id);
    }
    runtime::Task<void> touch(std::string endpoint, std::uint64_t object_id) override {
        return tcp_->touch(std::move(endpoint), object_id);
    }
    runtime::Task<std::vector<Result<std::uint64_t>>> read_many_into_scatter(
        std::string endpoint, std::vector<transport::ScatterRead> reads) override {
        return tcp_->read_many_into_scatter(std::move(endpoint), std::move(reads));
    }
    runtime::Task<std::vector<std::optional<Error>>> write_gathered_at_many(
        std::string endpoint, std::vector<transport::GatherWrite> writes) override {
        if (cut_at < writes.size()) writes[cut_at].offset = std::uint64_t{1} << 40;
        return tcp_->write_gathered_at_many(std::move(endpoint), std::move(writes));
    }

private:
    std::shared_ptr<transport::tcp::TcpTransport> tcp_ = std::make_shared<transport::tcp::TcpTransport>();
};

// Reads every key back through `reader` (from the nodes that hold them) and compares the bytes.
void expect_bytes_back(const ClientPtr& reader, const std::vector<std::string>& keys,
                       const std::vector<std::vector<std::uint8_t>>& expected) {
    std::vector<std::vector<std::uint8_t>> got;
    std::vector<ScatterGetItem> items;
    for (std::size_t i = 0; i < keys.size(); ++i) got.emplace_back(expected[i].size(), 0xEE);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        items.push_back({keys[i], {{reinterpret_cast<std::uint64_t>(got[i].data()), got[i].size()}}});
    }
    auto read = run(get_raw_scatter_batch(reader, std::move(items), model::GetOptions::defaults()));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(read[i].ok()) << keys[i] << ": " << read[i].error().message();
        EXPECT_EQ(got[i], expected[i]) << keys[i];
    }
}

// The byte batch round `round` of writer `w` fills object k with: distinct across writers.
std::uint8_t round_fill(std::size_t w, std::size_t k) { return static_cast<std::uint8_t>(1 + w * 64 + k); }

// Puts the batch of round `round` of writer `w`: `batch` objects "w{w}-{k}" of `block` bytes,
// k = round * batch + j, filled with round_fill. The keys, with their results in order.
std::pair<std::vector<std::string>, std::vector<Result<model::PutAck>>> put_round(const ClientPtr& writer,
                                                                                 Payloads& payloads, std::size_t w,
                                                                                 std::size_t round, std::size_t batch,
                                                                                 std::uint64_t block) {
    std::vector<PutItem> items;
    std::vector<std::string> keys;
    for (std::size_t j = 0; j < batch; ++j) {
        const auto k = round * batch + j;
        keys.push_back(fmt::format("w{}-{}", w, k));
        items.push_back(payloads.item(keys.back(), block, round_fill(w, k)));
    }
    auto r = put_batch(writer, std::move(items));
    return {std::move(keys), std::move(r)};
}

// The payload put_round gave the object of `key` ("w{w}-{k}": the k-th of `payloads`).
const std::vector<std::uint8_t>& round_payload(const Payloads& payloads, const std::string& key) {
    return payloads.buffers[std::stoul(key.substr(key.find('-') + 1))];
}

// Every key of `acked` whose record is still there reads back exact through `reader`.
void expect_recorded_read_back(const ClientPtr& reader, const std::shared_ptr<metadata::RedisMetadataStore>& store,
                               const std::vector<std::string>& acked, const Payloads& payloads) {
    std::vector<std::string> present;
    std::vector<std::vector<std::uint8_t>> expected;
    for (const auto& key : acked) {
        if (!record_of(store, key)) continue;
        present.push_back(key);
        expected.push_back(round_payload(payloads, key));
    }
    expect_bytes_back(reader, present, expected);
}

// Two nodes, each with room for half a batch: the batch's pushes go back to back to each node,
// and every item lands, is committed and reads back.
TEST(RemotePutPipeline, ABatchOverTwoNodesPutsEveryItem) {
    constexpr std::uint64_t kBlock = 64 * 1024;
    RedisServer server;
    auto store = open_store(server);
    auto node_policy = std::make_shared<ScriptedPolicy>();
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->placement = {TierClass::RemoteDram};
    policy->bypass = {};
    std::vector<ClientPtr> nodes;
    for (const char* id : {"node-a", "node-b"}) {
        nodes.push_back(builder_for(id, open_store(server), nullptr, 4 * kBlock)
                            .cache_node_rpc_addr("127.0.0.1:0")
                            .placement_policy(node_policy)
                            .try_build());
        run(start(nodes.back()));
    }
    auto writer = builder_for("writer", store).placement_policy(policy).try_build();
    run(start(writer));
    Payloads payloads;
    std::vector<PutItem> items;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < 8; ++i) {
        keys.push_back("two" + std::to_string(i));
        items.push_back(payloads.item(keys.back(), kBlock, static_cast<std::uint8_t>(i + 1)));
    }
    auto r = put_batch(writer, std::move(items));
    std::map<std::string, int> held;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(r[i].ok()) << i << ": " << r[i].error().message();
        const auto record = record_of(store, keys[i]);
        ASSERT_TRUE(record) << i;
        ++held[record->location.holder];
    }
    EXPECT_EQ(held["node-a"], 4);
    EXPECT_EQ(held["node-b"], 4);
    expect_bytes_back(writer, keys, payloads.buffers);
    run(stop(writer));
    for (const auto& n : nodes) run(stop(n));
}

// A node that refuses the third push of a batch and closes the connection: the two before it
// are stored, committed and read back; the refused one and those after it fail, leave no
// record, and the writer counts only the two on the node (the node's reaper frees the
// reservations no frame named, as after a single failed push).
TEST(RemotePutPipeline, APipelineCutMidwayAcknowledgesOnlyWhatTheNodeStored) {
    constexpr std::uint64_t kBlock = 64 * 1024;
    RedisServer server;
    auto store = open_store(server);
    auto node_policy = std::make_shared<ScriptedPolicy>();
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->placement = {TierClass::RemoteDram};
    policy->bypass = {};
    auto node = builder_for("node", open_store(server)).cache_node_rpc_addr("127.0.0.1:0").placement_policy(node_policy).try_build();
    run(start(node));
    auto cutting = std::make_shared<CutPipelineTransport>();
    cutting->cut_at = 2;
    auto writer = builder_for("writer", store, cutting).placement_policy(policy).try_build();
    run(start(writer));
    Payloads payloads;
    std::vector<PutItem> items;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < 5; ++i) {
        keys.push_back("cut" + std::to_string(i));
        items.push_back(payloads.item(keys.back(), kBlock, static_cast<std::uint8_t>(i + 1)));
    }
    auto r = put_batch(writer, std::move(items));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i < 2) {
            ASSERT_TRUE(r[i].ok()) << i << ": " << r[i].error().message();
            ASSERT_TRUE(record_of(store, keys[i])) << i;
        } else {
            EXPECT_FALSE(r[i].ok()) << i;
            EXPECT_EQ(record_of(store, keys[i]), std::nullopt) << i;
        }
    }
    EXPECT_EQ(writer->tiers().remote_dram_peer("node")->used(), 2 * kBlock);
    // The run's BINDs follow its answered pushes: none went out for the refused one or those cut off.
    EXPECT_EQ(node->metrics()->remote_dram_bind_total.get(), 2u);
    expect_bytes_back(writer, {keys[0], keys[1]}, {payloads.buffers[0], payloads.buffers[1]});
    run(stop(writer));
    run(stop(node));
}

// Two writers put batches to one small node and read them back while the node evicts older
// objects to make room: a read never delivers bytes other than the object's, and afterwards
// every acknowledged object whose record is still there reads back whole.
TEST(RemotePutPipeline, ConcurrentBatchesWithEvictionsKeepEveryAcknowledgedObject) {
    constexpr std::uint64_t kBlock = 64 * 1024;
    constexpr std::size_t kRounds = 6;
    constexpr std::size_t kBatch = 4;
    RedisServer server;
    auto store = open_store(server);
    auto node_policy = std::make_shared<ScriptedPolicy>();
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->placement = {TierClass::RemoteDram};
    policy->bypass = {};
    auto node = builder_for("node", open_store(server), nullptr, 8 * kBlock)
                    .cache_node_rpc_addr("127.0.0.1:0")
                    .placement_policy(node_policy)
                    .try_build();
    run(start(node));
    std::vector<ClientPtr> writers;
    for (const char* id : {"w0", "w1"}) {
        writers.push_back(builder_for(id, open_store(server)).placement_policy(policy).try_build());
        run(start(writers.back()));
    }
    std::vector<Payloads> payloads(writers.size());
    std::vector<std::vector<std::string>> acked(writers.size());
    std::vector<std::size_t> wrong(writers.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < writers.size(); ++w) {
        threads.emplace_back([&, w] {
            for (std::size_t round = 0; round < kRounds; ++round) {
                auto [keys, r] = put_round(writers[w], payloads[w], w, round, kBatch, kBlock);
                for (std::size_t j = 0; j < kBatch; ++j) {
                    if (r[j].ok()) acked[w].push_back(keys[j]);
                }
                // Reads of everything acknowledged so far: a hit holds exactly its object's bytes.
                std::vector<std::vector<std::uint8_t>> got;
                std::vector<ScatterGetItem> gets;
                got.assign(acked[w].size(), std::vector<std::uint8_t>(kBlock, 0));
                for (std::size_t i = 0; i < acked[w].size(); ++i) {
                    gets.push_back({acked[w][i], {{reinterpret_cast<std::uint64_t>(got[i].data()), kBlock}}});
                }
                auto read = run(get_raw_scatter_batch(writers[w], std::move(gets), model::GetOptions::defaults()));
                for (std::size_t i = 0; i < acked[w].size(); ++i) {
                    if (read[i].ok() && got[i] != round_payload(payloads[w], acked[w][i])) ++wrong[w];
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GT(node->metrics()->remote_dram_reserve_total.get(), 8u);  // more objects than the arena holds
    for (std::size_t w = 0; w < writers.size(); ++w) {
        EXPECT_EQ(wrong[w], 0u) << w;
        EXPECT_FALSE(acked[w].empty()) << w;
        expect_recorded_read_back(writers[w], store, acked[w], payloads[w]);
    }
    for (const auto& c : writers) run(stop(c));
    run(stop(node));
}

// The late TRACK_COMMITTEDs: a put answers once its records are committed, and the cache node
// is told afterwards by a task of the writer's.

using tier::cache_node::RemoteSlotLedger;
using tier::cache_node::SlotKey;

// Holds every late TRACK_COMMITTED run at its pause seam, before it takes a connection.
struct LateTrackHold : SeamHold {
    LateTrackHold() : SeamHold(set_late_track_pause) {}
};

SlotKey slot_of(const model::ObjectMetadata& record) {
    return SlotKey{record.location.offset, record.location.size, record.location.segment_id.segment_index};
}

// Whether the node's ledger holds the record's object at the slot the record names (confirmed
// or not): its bytes are there and nothing else may take them.
bool node_holds(const ClientPtr& node, const model::ObjectMetadata& record) {
    return run(RemoteSlotLedger::holds(node->remote_slot_ledger(), slot_of(record), record.object_id));
}

// Every record among `keys` names bytes the node still holds for its object.
void expect_no_record_names_freed_bytes(const std::shared_ptr<metadata::RedisMetadataStore>& store,
                                        const ClientPtr& node, const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        if (const auto record = record_of(store, key)) {
            EXPECT_TRUE(node_holds(node, *record)) << key << " names a slot the node no longer holds";
        }
    }
}

// Every entry of the node's local object table names a slot its ledger holds for that object.
void expect_every_node_entry_held(const ClientPtr& node) {
    auto snapshot = run(local_objects::LocalObjectTable::snapshot(node->local_table()));
    for (const auto& [id, entry] : snapshot) {
        EXPECT_TRUE(node_holds(node, *entry.metadata)) << entry.key << "#" << id << " is tracked without its slot";
    }
}

// The node's reaper as it runs once the writers' unconfirmed holds have outlived their limit:
// every slot still waiting for its TRACK becomes an ordinary, evictable entry.
void expire_unconfirmed(const ClientPtr& node) {
    run(RemoteSlotLedger::confirm_expired_unconfirmed(node->remote_slot_ledger(), 0, 0));
}

// One eviction round of the node's ledger, as a reservation that does not fit runs it.
bool evict_one(const ClientPtr& node, const std::shared_ptr<metadata::RedisMetadataStore>& node_store) {
    tier::cache_node::EvictionContext ctx{std::make_shared<tier::cache_node::RedisLedgerMetadataStore>(node_store),
                                          node->local_table(), node->local_dram(), nullptr};
    return run(RemoteSlotLedger::evict_one_lru_for_candidate(node->remote_slot_ledger(), "filler", ctx)).has_value();
}

// A cache node started with an arena of `capacity` bytes, its own store, and writers whose
// items go to it.
struct LateTrackNode {
    explicit LateTrackNode(std::uint64_t capacity) {
        policy->placement = {TierClass::RemoteDram};
        policy->bypass = {};
        node = builder_for("node", node_store, nullptr, capacity)
                   .cache_node_rpc_addr("127.0.0.1:0")
                   .placement_policy(std::make_shared<ScriptedPolicy>())
                   .try_build();
        run(start(node));
    }
    // A started writer with a store of its own.
    ClientPtr writer(std::string id) {
        auto c = builder_for(std::move(id), open_store(server)).placement_policy(policy).try_build();
        run(start(c));
        return c;
    }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);  // reads the records
    std::shared_ptr<metadata::RedisMetadataStore> node_store = open_store(server);
    std::shared_ptr<ScriptedPolicy> policy = std::make_shared<ScriptedPolicy>();
    ClientPtr node;
};

// A writer whose late TRACK never leaves (destroyed while it is held): its put was acknowledged
// with the record committed and the bytes bound, and the object reads back exact. The node
// never tracked the object; its slot stays held until the reaper lets eviction take it, and
// eviction removes the record before it frees the bytes: no record names freed bytes.
TEST(RemotePutLateTrack, AWriterGoneBeforeItsTrackLeavesNoRecordNamingFreedBytes) {
    constexpr std::uint64_t kBlock = 64 * 1024;
    LateTrackNode at(4 * kBlock);
    const auto& [server, store, node_store, policy, node] = at;
    auto writer = at.writer("writer");
    const auto writer_runtime = writer->runtime();

    Payloads payloads;
    const std::vector<std::string> keys{"gone0", "gone1"};
    std::vector<model::ObjectMetadata> records;
    {
        LateTrackHold hold;
        auto r = put_batch(writer, {payloads.item(keys[0], kBlock, 1), payloads.item(keys[1], kBlock, 2)});
        ASSERT_TRUE(wait_until([&] { return hold.entered.load() == 1; }));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            ASSERT_TRUE(r[i].ok()) << keys[i] << ": " << r[i].error().message();
            auto record = record_of(store, keys[i]);
            ASSERT_TRUE(record) << keys[i];
            EXPECT_EQ(record->object_id, r[i]->object_id);
            EXPECT_TRUE(node_holds(node, *record)) << keys[i];
            EXPECT_FALSE(table_entry(node, record->object_id)) << keys[i] << " tracked before its TRACK";
            records.push_back(std::move(*record));
        }
        // The writer goes while its TRACK is held: the run is aborted, never sent.
        run(stop(writer));
        writer.reset();
        ASSERT_TRUE(writer_runtime->wait_torn_down(std::chrono::seconds(60)));
        ASSERT_TRUE(wait_until([&] { return writer_runtime->late_tracks_running() == 0; }));
    }
    auto reader = builder_for("reader", open_store(server)).try_build();
    run(start(reader));
    expect_bytes_back(reader, keys, payloads.buffers);
    for (const auto& record : records) {
        EXPECT_FALSE(table_entry(node, record.object_id)) << record.key;
        EXPECT_TRUE(node_holds(node, record)) << record.key;
    }

    // Held out of eviction's reach until the reaper's limit: then eviction takes both slots,
    // each record first.
    EXPECT_FALSE(evict_one(node, node_store));
    expire_unconfirmed(node);
    for (int round = 0; round < 8 && (node_holds(node, records[0]) || node_holds(node, records[1])); ++round) {
        evict_one(node, node_store);
    }
    for (const auto& record : records) {
        EXPECT_FALSE(node_holds(node, record)) << record.key;
        EXPECT_FALSE(record_of(store, record.key)) << record.key << " outlived its bytes";
    }
    // The reader's gets may still hold a lease on a slot the node sent from, whose release then
    // frees the slot once that lease is dropped.
    EXPECT_TRUE(wait_until([&] { return node->local_dram()->used_now() == 0; }))
        << node->local_dram()->used_now() << " bytes still used";
    expect_no_record_names_freed_bytes(store, node, keys);
    run(stop(reader));
    run(stop(node));
}

// The first pass of the late TRACK seam fails as a broken exchange would; the later ones pass.
runtime::Task<void> fail_first_pass(std::shared_ptr<std::atomic<int>> passes) {
    if (passes->fetch_add(1) == 0) throw Error("connection to the cache node broke");
    co_return;
}

// A late TRACK whose exchange fails is sent again until it lands: the node then tracks the
// object, so a record Redis loses afterwards (a failover) comes back with the node's next
// restore pass, and a reader finds the bytes. Before the fix the first failure ended the run:
// the node never tracked the object and no pass ever restored its record.
TEST(RemotePutLateTrack, AFailedLateTrackIsSentAgainSoTheNodesRestoreCoversItsObject) {
    constexpr std::uint64_t kBlock = 64 * 1024;
    LateTrackNode at(4 * kBlock);
    const auto& [server, store, node_store, policy, node] = at;
    auto writer = at.writer("writer");
    auto passes = std::make_shared<std::atomic<int>>(0);
    set_late_track_pause([passes] { return fail_first_pass(passes); });
    struct Unset {
        ~Unset() { set_late_track_pause(nullptr); }
    } unset;

    Payloads payloads;
    const std::vector<std::string> keys{"retried"};
    auto r = put_batch(writer, {payloads.item(keys[0], kBlock, 5)});
    ASSERT_TRUE(r[0].ok()) << r[0].error().message();
    const auto record = record_of(store, keys[0]);
    ASSERT_TRUE(record);
    ASSERT_TRUE(wait_until([&] { return table_entry(node, record->object_id).has_value(); }))
        << "the node never tracked the object";
    EXPECT_GE(passes->load(), 2);

    // A failover loses the record; the node's restore pass puts it back.
    server.command({"DEL", store->obj_key(keys[0])});
    EXPECT_TRUE(run(lifecycle::restore_local_metadata_if_missing(node->client_id(), node_store, node->local_table())));
    const auto back = record_of(store, keys[0]);
    ASSERT_TRUE(back) << "no restore pass covers the object";
    EXPECT_EQ(back->object_id, record->object_id);
    auto reader = builder_for("reader", open_store(server)).try_build();
    run(start(reader));
    expect_bytes_back(reader, keys, payloads.buffers);
    run(stop(reader));
    run(stop(writer));
    run(stop(node));
}

// A short-lived writer: it puts a batch and stops at once. Stop sends the batch's late TRACK
// (held until stop is waiting for it) before it returns, so the node has tracked every object
// and may evict its slot, record first, rather than hold it until its reaper lets go.
TEST(RemotePutLateTrack, StopSendsTheLateTracksBeforeItReturns) {
    constexpr std::uint64_t kBlock = 64 * 1024;
    LateTrackNode at(4 * kBlock);
    const auto& [server, store, node_store, policy, node] = at;
    auto writer = at.writer("writer");

    log::Capture capture;
    Payloads payloads;
    const std::vector<std::string> keys{"brief0", "brief1"};
    std::vector<model::ObjectMetadata> records;
    {
        LateTrackHold hold;
        auto r = put_batch(writer, {payloads.item(keys[0], kBlock, 1), payloads.item(keys[1], kBlock, 2)});
        ASSERT_TRUE(wait_until([&] { return hold.entered.load() == 1; }));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            ASSERT_TRUE(r[i].ok()) << keys[i] << ": " << r[i].error().message();
            auto record = record_of(store, keys[i]);
            ASSERT_TRUE(record) << keys[i];
            records.push_back(std::move(*record));
        }
        auto stopping = runtime::TaskHandle::spawn(kestrum::testing::test_runtime().executor(), stop(writer));
        ASSERT_TRUE(wait_until([&] {
            return capture.count("waiting for cache-node track-committed runs before stop clean-up") == 1;
        }));
        hold.held = false;
        run(stopping.join());
    }
    EXPECT_EQ(capture.count("aborted cache-node track-committed runs still running at stop"), 0u);
    EXPECT_EQ(writer->runtime()->late_tracks_running(), 0u);
    for (const auto& record : records) {
        EXPECT_TRUE(table_entry(node, record.object_id)) << record.key << " not tracked";
        EXPECT_TRUE(node_holds(node, record)) << record.key;
    }
    // Confirmed: evictable at once, each record removed before its bytes.
    for (int round = 0; round < 8 && (node_holds(node, records[0]) || node_holds(node, records[1])); ++round) {
        evict_one(node, node_store);
    }
    for (const auto& record : records) {
        EXPECT_FALSE(node_holds(node, record)) << record.key;
        EXPECT_FALSE(record_of(store, record.key)) << record.key << " outlived its bytes";
    }
    run(stop(node));
}

// A late TRACK the node refuses for its check (the slot's bytes no longer match the record's
// fingerprint) while the node cannot remove the record itself (its Redis user may not run
// scripts for now): the writer withdraws its record by compare-and-set, and the node keeps the
// bytes, evictable, until eviction takes them.
TEST(RemotePutLateTrack, ARefusedLateTrackWithdrawsTheRecordTheNodeCouldNotRemove) {
    constexpr std::uint64_t kBlock = 64 * 1024;
    RedisServer server;
    ASSERT_FALSE(server.command({"ACL", "SETUSER", "node", "on", ">node-pw", "~*", "&*", "+@all"}).is_error());
    auto node_store = run(open_store_task("redis://node:node-pw@" + server.url().substr(std::string("redis://").size())));
    auto node = builder_for("node", node_store, nullptr, 4 * kBlock)
                    .cache_node_rpc_addr("127.0.0.1:0")
                    .placement_policy(std::make_shared<ScriptedPolicy>())
                    .try_build();
    run(start(node));
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->placement = {TierClass::RemoteDram};
    policy->bypass = {};
    auto writer = builder_for("writer", open_store(server)).placement_policy(policy).try_build();
    run(start(writer));
    auto store = open_store(server);

    log::Capture capture;
    Payloads payloads;
    std::optional<model::ObjectMetadata> record;
    {
        LateTrackHold hold;
        auto r = put_batch(writer, {payloads.item("spoilt", kBlock, 1)});
        ASSERT_TRUE(wait_until([&] { return hold.entered.load() == 1; }));
        ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        record = record_of(store, "spoilt");
        ASSERT_TRUE(record);
        ASSERT_FALSE(record->fingerprint.empty());
        // The slot's bytes change under the record, and the node loses the right to run scripts.
        const auto arena = node->local_dram()->arena_ptr_len();
        std::memset(reinterpret_cast<void*>(arena.ptr + record->location.offset), 0xA5, record->location.size);
        ASSERT_FALSE(server.command({"ACL", "SETUSER", "node", "-evalsha", "-eval"}).is_error());
        hold.held = false;
        ASSERT_TRUE(wait_until([&] { return writer->runtime()->late_tracks_running() == 0; }));
    }
    ASSERT_FALSE(server.command({"ACL", "SETUSER", "node", "+@all"}).is_error());
    EXPECT_EQ(capture.count("remote-dram RPC track-committed record does not match the slot"), 1u);
    EXPECT_EQ(capture.count("remote-dram RPC record removal failed"), 1u);
    EXPECT_EQ(capture.count("failed to notify tier about committed direct put metadata"), 1u);
    EXPECT_EQ(capture.count("failed to withdraw direct put record its cache node refused"), 0u);
    EXPECT_FALSE(record_of(store, "spoilt")) << "the refused record was not withdrawn";
    EXPECT_FALSE(table_entry(node, record->object_id));
    EXPECT_TRUE(node_holds(node, *record));
    EXPECT_TRUE(evict_one(node, node_store));
    EXPECT_FALSE(node_holds(node, *record));
    EXPECT_EQ(node->local_dram()->used_now(), 0u);
    run(stop(writer));
    run(stop(node));
}

// A late TRACK that reaches the node after its object was removed and its slot reused by
// another put: the node refuses it (its ledger holds the other object there), the writer logs
// the refusal and the put stays acknowledged, the node's table never holds the removed object,
// and the other object keeps its slot, record and bytes.
TEST(RemotePutLateTrack, ATrackArrivingAfterItsSlotWasReusedIsRefusedAndTracksNothing) {
    constexpr std::uint64_t kBlock = 64 * 1024;
    // Room for one object: the second put can only have the first one's slot.
    LateTrackNode at(kBlock);
    const auto& [server, store, node_store, policy, node] = at;
    auto writer = at.writer("writer");
    auto other = at.writer("other");

    log::Capture capture;
    Payloads payloads;
    std::optional<model::ObjectMetadata> first, second;
    {
        LateTrackHold hold;
        auto r = put_batch(writer, {payloads.item("first", kBlock, 1)});
        ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        ASSERT_TRUE(wait_until([&] { return hold.entered.load() == 1; }));
        first = record_of(store, "first");
        ASSERT_TRUE(first);

        // Removed, and its slot evicted (the reaper's limit passed) for another writer's put.
        ASSERT_TRUE(run(remove(writer, "first")));
        EXPECT_FALSE(record_of(store, "first"));
        expire_unconfirmed(node);
        auto r2 = put_batch(other, {payloads.item("second", kBlock, 2)});
        ASSERT_TRUE(r2[0].ok()) << r2[0].error().message();
        ASSERT_TRUE(wait_until([&] { return hold.entered.load() == 2; }));
        second = record_of(store, "second");
        ASSERT_TRUE(second);
        ASSERT_EQ(slot_of(*second), slot_of(*first)) << "the second put did not reuse the slot";
        EXPECT_FALSE(node_holds(node, *first));
        // Both TRACKs go now.
    }
    ASSERT_TRUE(wait_until([&] {
        return writer->runtime()->late_tracks_running() == 0 && other->runtime()->late_tracks_running() == 0;
    }));
    const auto refused = capture.with_message("failed to notify tier about committed direct put metadata");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(*refused[0].field("object_id"), std::to_string(first->object_id));
    EXPECT_EQ(*refused[0].field("err"), "remote track-committed returned status 2");

    EXPECT_FALSE(table_entry(node, first->object_id)) << "the removed object was tracked on the reused slot";
    ASSERT_TRUE(table_entry(node, second->object_id));
    EXPECT_TRUE(node_holds(node, *second));
    EXPECT_FALSE(record_of(store, "first"));
    expect_no_record_names_freed_bytes(store, node, {"first", "second"});
    expect_every_node_entry_held(node);
    expect_bytes_back(writer, {"second"}, {payloads.buffers[1]});
    for (const auto& c : {other, writer, node}) run(stop(c));
}

// Puts whose TRACKs go late, removes of acknowledged keys, and the node's reaper and evictions,
// all at once on a small node: afterwards every record names bytes the node holds for its
// object, every entry of the node's table names a slot it holds, no removed key has a record,
// and every acknowledged object whose record is still there reads back exact.
TEST(RemotePutLateTrack, LateTracksRacingRemovesAndEvictionsLeaveNoRecordNamingFreedBytes) {
    constexpr std::uint64_t kBlock = 64 * 1024;
    constexpr std::size_t kRounds = 8;
    constexpr std::size_t kBatch = 3;
    LateTrackNode at(8 * kBlock);
    const auto& [server, store, node_store, policy, node] = at;
    const std::vector<ClientPtr> writers{at.writer("w0"), at.writer("w1")};
    std::vector<Payloads> payloads(writers.size());
    std::vector<std::vector<std::string>> acked(writers.size()), removed(writers.size());
    std::atomic<bool> done{false};
    // The reaper's pass and an eviction round, over and over while the writers work.
    std::thread reaper([&] {
        while (!done.load()) {
            expire_unconfirmed(node);
            evict_one(node, node_store);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < writers.size(); ++w) {
        threads.emplace_back([&, w] {
            for (std::size_t round = 0; round < kRounds; ++round) {
                auto [keys, r] = put_round(writers[w], payloads[w], w, round, kBatch, kBlock);
                for (std::size_t j = 0; j < kBatch; ++j) {
                    if (r[j].ok()) acked[w].push_back(keys[j]);
                }
                // The first item of every other batch goes again at once, its TRACK likely still
                // on its way.
                if (round % 2 == 0 && r[0].ok()) {
                    bool gone = false;
                    try {
                        gone = run(remove(writers[w], keys[0]));
                    } catch (const Error&) {
                    }
                    if (gone) removed[w].push_back(keys[0]);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    reaper.join();
    for (const auto& c : writers) {
        ASSERT_TRUE(wait_until([&] { return c->runtime()->late_tracks_running() == 0; }));
    }

    EXPECT_GT(node->metrics()->remote_dram_reserve_total.get(), 8u);  // more objects than the arena holds
    for (std::size_t w = 0; w < writers.size(); ++w) {
        EXPECT_FALSE(acked[w].empty()) << w;
        expect_no_record_names_freed_bytes(store, node, acked[w]);
        for (const auto& key : removed[w]) EXPECT_FALSE(record_of(store, key)) << key;
        expect_recorded_read_back(writers[w], store, acked[w], payloads[w]);
    }
    expect_every_node_entry_held(node);
    for (const auto& c : writers) run(stop(c));
    run(stop(node));
}

}  // namespace
}  // namespace kestrum::client::testing
