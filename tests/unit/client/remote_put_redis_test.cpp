// A direct put item placed on a cache node's DRAM over TCP: the writer pushes and binds the
// bytes, commits the record itself before the put answers, and gives the node's slot back when
// the key turns out to be taken.
#include <gtest/gtest.h>

#include "kestrum/client/lifecycle.hpp"
#include "kestrum/log/log.hpp"
#include "write_test_support.hpp"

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

// An object larger than the node's whole arena is never sent there: no RESERVE reaches the node.
TEST_F(RemotePutTest, APeerSmallerThanTheObjectIsNotAsked) {
    const auto too_big = node->local_dram()->capacity_total() + 4096;
    auto r = put_batch(writer, {payloads.item("huge", too_big, 4)});
    EXPECT_FALSE(r[0].ok());
    EXPECT_EQ(node->metrics()->remote_dram_reserve_total.get(), 0u);
    EXPECT_EQ(node->metrics()->remote_dram_reserve_no_space_total.get(), 0u);
    EXPECT_EQ(record_of(store, "huge"), std::nullopt);
}

}  // namespace
}  // namespace kestrum::client::testing
