// The remote-DRAM tier backend against a real cache node on 127.0.0.1 (its control-RPC server
// and TCP data plane over one arena) with a real redis-server behind it: commits that apply
// and that lose the key, the gathered TCP path that leaves the commit to the writer, commit
// frames the node refuses, and the writer's `used` count through all of it.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache_node_harness.hpp"
#include "fixtures/redis_fixture.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/tier/remote_dram.hpp"
#include "remote_dram_steps.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"
#include "unit/transport/test_util.hpp"

namespace kestrum::tier {
namespace {

namespace node_harness = cache_node::testing;
using kestrum::testing::run;
using node_harness::pattern;
using transport::Bytes;
using transport::test::error_of;

using testing::reserve_slot;
constexpr std::uint64_t kArena = testing::kNodeArena;
constexpr std::uint64_t kSize = testing::kSlotSize;
constexpr std::uint64_t kTtlMs = testing::kCommitTtlMs;

// The record a writer commits for `payload` in `slot` of the node.
model::ObjectMetadata record_for(std::uint64_t object_id, std::string key, const Slot& slot, const Bytes& payload) {
    return node_harness::record(object_id, std::move(key), slot.offset, payload);
}

// One cache node (arena served over a TCP data plane, control RPC, ledger, local object table)
// on Redis, and a writer's backend for it over a TCP transport of its own.
class NodeAndWriter : public ::testing::Test {
protected:
    static node_harness::NodeOptions options(const kestrum::testing::RedisServer& redis, std::string* data_plane) {
        node_harness::NodeOptions o;
        o.capacity = kArena;
        o.redis_url = redis.url();
        o.make_transport = [data_plane](transport::LocalStore store) -> std::shared_ptr<transport::Transport> {
            auto tcp = std::make_shared<transport::tcp::TcpTransport>();
            *data_plane = run(tcp->serve_local("127.0.0.1:0", std::move(store)));
            return tcp;
        };
        return o;
    }

    Slot reserve(std::string key, std::uint64_t size = kSize) { return reserve_slot(backend, std::move(key), size); }
    std::optional<model::ObjectMetadata> redis_record(std::string key) {
        return run(node.state.metadata->get_object(std::move(key)));
    }
    // The object ids the node's local object table holds.
    std::vector<std::uint64_t> node_table_ids() {
        std::vector<std::uint64_t> ids;
        for (const auto& [handle, entry] : run(local_objects::LocalObjectTable::snapshot(node.state.local_table))) {
            ids.push_back(entry.metadata->object_id);
        }
        return ids;
    }

    kestrum::testing::RedisServer redis;
    std::string data_plane;
    node_harness::Node node{options(redis, &data_plane)};
    std::shared_ptr<transport::tcp::TcpTransport> writer_transport = std::make_shared<transport::tcp::TcpTransport>();
    std::shared_ptr<RemoteDramBackend> backend = RemoteDramBackend::new_with_advertised_free(
        node_harness::kNodeId, node.server->endpoint(), data_plane, kArena, kArena, std::nullopt, std::nullopt,
        writer_transport);
};

TEST_F(NodeAndWriter, WriteCommitAppliesThenASecondWriterOfTheKeyIsStale) {
    const auto first_payload = pattern(kSize, 3);
    const auto first_slot = reserve("layer0/block7");
    const auto first = record_for(0x8000000000000001ULL, "layer0/block7", first_slot, first_payload);
    EXPECT_EQ(run(backend->write_bytes_for_put(first.object_id, first_slot, first_payload, first, kTtlMs)),
              TierCommit::applied());
    EXPECT_EQ(redis_record("layer0/block7"), first);
    EXPECT_EQ(run(backend->read_cloned(first.object_id, first_slot)), first_payload);
    EXPECT_EQ(node_table_ids(), std::vector<std::uint64_t>{first.object_id});
    EXPECT_EQ(backend->used(), kSize);

    // Another object under the same key: the node keeps the first and gives the slot back.
    const auto second_payload = pattern(kSize, 9);
    const auto second_slot = reserve("layer0/block7");
    EXPECT_NE(second_slot.offset, first_slot.offset);
    EXPECT_EQ(backend->used(), 2 * kSize);
    const auto second = record_for(0x8000000000000002ULL, "layer0/block7", second_slot, second_payload);
    EXPECT_EQ(run(backend->write_bytes_for_put(second.object_id, second_slot, second_payload, second, kTtlMs)),
              TierCommit::stale(first.object_id));
    EXPECT_EQ(redis_record("layer0/block7"), first);
    EXPECT_NE(error_of(backend->read_cloned(second.object_id, second_slot)), "<no error>");
    EXPECT_EQ(node.used(), kSize);
    EXPECT_EQ(backend->used(), kSize);  // the node freed the stale slot; the writer will not
}

TEST_F(NodeAndWriter, GatheredPutOverTcpIsCommittedByTheWriterThenTracked) {
    const auto head = pattern(3000, 5);
    const auto tail = pattern(1000, 7);
    std::vector<transport::MemRegion> regions{{transport::test::addr(head.data()), head.size()},
                                              {transport::test::addr(tail.data()), tail.size()}};
    auto stored = head;
    stored.insert(stored.end(), tail.begin(), tail.end());
    stored.resize(kSize, 0);  // the slot's tail is zero-filled
    const auto slot = reserve("layer1/block0");
    const auto record = record_for(0x8000000000000011ULL, "layer1/block0", slot, stored);

    EXPECT_EQ(run(backend->write_gathered_for_put(record.object_id, slot, regions, kSize, record, kTtlMs)),
              TierCommit::not_committed());
    // Bound on the node and readable, but neither in Redis nor in the node's table yet.
    EXPECT_EQ(run(backend->read_cloned(record.object_id, slot)), stored);
    EXPECT_EQ(redis_record("layer1/block0"), std::nullopt);
    EXPECT_TRUE(node_table_ids().empty());

    auto commit = [](std::shared_ptr<metadata::RedisMetadataStore> s,
                     model::ObjectMetadata m) -> runtime::Task<metadata::CommitOutcome> {
        co_return co_await s->commit_object(std::move(m), kTtlMs);
    };
    ASSERT_TRUE(run(commit(node.state.metadata, record)).is_applied());
    run(backend->note_committed_object(slot, record));
    EXPECT_EQ(node_table_ids(), std::vector<std::uint64_t>{record.object_id});
    EXPECT_EQ(backend->used(), kSize);

    // A record that names another holder is refused, and the hosted slot stays as it was.
    auto foreign = record;
    foreign.location.holder = "node-z";
    EXPECT_EQ(error_of(backend->note_committed_object(slot, foreign)), "remote track-committed returned status 2");
    EXPECT_EQ(run(backend->read_cloned(record.object_id, slot)), stored);
    EXPECT_EQ(node.used(), kSize);
}

TEST_F(NodeAndWriter, ARefusedCommitFreesThePendingSlotAndTheWritersFreeSettlesUsed) {
    struct Case {
        const char* what;
        std::function<void(model::ObjectMetadata&)> spoil;
        std::string node_warning;
        std::string err;
    };
    const std::string validation = "remote-dram RPC write-commit metadata validation failed";
    const std::string fingerprint = "remote-dram RPC write-commit fingerprint validation failed";
    const std::vector<Case> cases = {
        {"object id", [](auto& m) { m.object_id += 1; }, validation, "does not match request object_id"},
        {"state", [](auto& m) { m.state = model::ObjectState::Pending; }, validation, "metadata state Pending is not Visible"},
        {"size", [](auto& m) { m.size += 1; }, validation, "metadata size 4097 does not match request size 4096"},
        {"holder", [](auto& m) { m.location.holder = "node-z"; }, validation,
         "metadata holder node-z does not match cache-node holder node-a"},
        {"tier", [](auto& m) { m.location.tier = model::Tier::SharedFs; }, validation,
         "metadata tier SharedFs does not match remote DRAM"},
        {"segment", [](auto& m) { m.location.segment_id.segment_index = 3; }, validation,
         "metadata segment node-a#3 does not match request segment node-a#0"},
        {"offset", [](auto& m) { m.location.offset += 64; }, validation, "does not match request offset"},
        {"location size", [](auto& m) { m.location.size = 1; }, validation,
         "metadata location size 1 does not match request size 4096"},
        {"fingerprint", [](auto& m) { m.fingerprint[0] ^= 0xff; }, fingerprint, "payload fingerprint content mismatch"},
    };
    std::uint64_t next_id = 0x8000000000000100ULL;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::Capture capture;
        const auto payload = pattern(kSize, 11);
        const auto slot = reserve("refused/" + std::string(c.what));
        auto record = record_for(next_id++, "refused/" + std::string(c.what), slot, payload);
        ASSERT_FALSE(record.fingerprint.empty());
        c.spoil(record);
        EXPECT_EQ(error_of(backend->write_bytes_for_put(next_id - 1, slot, payload, record, kTtlMs)),
                  "remote write-commit returned status 2");

        auto warnings = capture.with_message(c.node_warning);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].field("err")->find(c.err), std::string::npos) << *warnings[0].field("err");
        EXPECT_EQ(node.used(), 0u);  // the node gave the pending slot back
        EXPECT_EQ(redis_record(record.key), std::nullopt);

        // The writer still counts the slot until it frees it; the node answers for a slot it
        // no longer holds, so the count comes down.
        EXPECT_EQ(backend->used(), kSize);
        run(backend->free(slot));
        EXPECT_EQ(backend->used(), 0u);
    }
}

TEST_F(NodeAndWriter, UsedFollowsGrantedReservationsAndAnsweredFrees) {
    const auto a = reserve("a");
    const auto b = reserve("b", 2 * kSize);
    EXPECT_EQ(backend->used(), 3 * kSize);
    EXPECT_EQ(node.used(), 3 * kSize);

    // No room on the node: nothing counted.
    auto too_big = [](std::shared_ptr<RemoteDramBackend> be) -> runtime::Task<std::optional<Slot>> {
        ReserveRequest request{"huge", 0, 2 * kArena, 0};
        co_return co_await be->reserve(std::move(request));
    };
    EXPECT_EQ(run(too_big(backend)), std::nullopt);
    EXPECT_EQ(backend->used(), 3 * kSize);

    run(backend->free(a));
    EXPECT_EQ(backend->used(), 2 * kSize);
    EXPECT_EQ(node.used(), 2 * kSize);
    // A slot freed twice: the node answers, the count stays floored at 0 afterwards.
    run(backend->free(b));
    run(backend->free(b));
    EXPECT_EQ(backend->used(), 0u);
    EXPECT_EQ(node.used(), 0u);

    // A gathered put whose bind the node refuses (the object id is already bound elsewhere on
    // the node) frees its slot itself, and the node's answer settles the count.
    const auto first_bytes = pattern(kSize, 1);
    const auto first_slot = reserve("first");
    const auto first = record_for(0x8000000000000200ULL, "first", first_slot, first_bytes);
    ASSERT_EQ(run(backend->write_bytes_for_put(first.object_id, first_slot, first_bytes, first, kTtlMs)),
              TierCommit::applied());
    const auto bytes = pattern(kSize, 2);
    std::vector<transport::MemRegion> regions{{transport::test::addr(bytes.data()), bytes.size()}};
    const auto slot = reserve("second");
    EXPECT_EQ(backend->used(), 2 * kSize);
    EXPECT_EQ(error_of(backend->write_gathered_for_put(first.object_id, slot, regions, kSize, first, kTtlMs)),
              "remote bind returned status 2");
    EXPECT_EQ(backend->used(), kSize);
    EXPECT_EQ(node.used(), kSize);
    EXPECT_EQ(run(backend->read_cloned(first.object_id, first_slot)), first_bytes);
}

// A writer whose bound slot went to another writer (its hold ran out, it was evicted and lent
// again) gives it back by its object id: the other writer's committed object stays, and a
// FREE of the range, which names no object, is refused.
TEST_F(NodeAndWriter, AReleaseByIdLeavesAnotherWritersObjectInTheSameRange) {
    const auto mine = reserve("mine", kArena);
    run(backend->write_bytes(0x8000000000000300ULL, mine, pattern(kArena, 1)));
    run(cache_node::reap_expired_reservations(node.state, 0, UINT64_MAX));  // the hold runs out
    const auto theirs_slot = reserve("theirs", kArena);  // evicts mine
    ASSERT_EQ(theirs_slot.offset, mine.offset);
    const auto theirs_bytes = pattern(kArena, 2);
    const auto theirs = record_for(0x8000000000000301ULL, "theirs", theirs_slot, theirs_bytes);
    ASSERT_EQ(run(backend->write_bytes_for_put(theirs.object_id, theirs_slot, theirs_bytes, theirs, kTtlMs)),
              TierCommit::applied());

    run(backend->release_written(0x8000000000000300ULL, mine));
    EXPECT_EQ(error_of(backend->free(mine)), "remote free returned status 2");
    EXPECT_EQ(run(backend->read_cloned(theirs.object_id, theirs_slot)), theirs_bytes);
    EXPECT_EQ(redis_record("theirs"), theirs);
    EXPECT_EQ(node_table_ids(), std::vector<std::uint64_t>{theirs.object_id});
}

// Empty objects on a cache node: each RESERVE of 0 bytes is given a slot of its own, so two
// writers' reservations and commits never meet in the node's books: both objects are hosted,
// read back empty, and a third empty reservation given back leaves them alone.
TEST_F(NodeAndWriter, EmptyObjectsGetSlotsOfTheirOwn) {
    const Bytes empty;
    const auto a_slot = reserve("empty-a", 0);
    const auto b_slot = reserve("empty-b", 0);
    const auto c_slot = reserve("empty-c", 0);
    EXPECT_NE(a_slot.offset, b_slot.offset);
    EXPECT_NE(b_slot.offset, c_slot.offset);
    const auto a = record_for(0x8000000000000400ULL, "empty-a", a_slot, empty);
    const auto b = record_for(0x8000000000000401ULL, "empty-b", b_slot, empty);
    EXPECT_EQ(run(backend->write_bytes_for_put(a.object_id, a_slot, empty, a, kTtlMs)), TierCommit::applied());
    EXPECT_EQ(run(backend->write_bytes_for_put(b.object_id, b_slot, empty, b, kTtlMs)), TierCommit::applied());
    run(backend->free(c_slot));

    EXPECT_EQ(redis_record("empty-a"), a);
    EXPECT_EQ(redis_record("empty-b"), b);
    EXPECT_EQ(run(backend->read_cloned(a.object_id, a_slot)), empty);
    EXPECT_EQ(run(backend->read_cloned(b.object_id, b_slot)), empty);
    auto ids = node_table_ids();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{a.object_id, b.object_id}));
    EXPECT_EQ(node.ledger_stats().slots, 2u);
}

}  // namespace
}  // namespace kestrum::tier
