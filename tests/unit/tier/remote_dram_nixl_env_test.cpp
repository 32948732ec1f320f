// The remote-DRAM backend over NIXL (the fake NIXL library of tests/fakes) against a real cache
// node and redis-server: a gathered put is pulled by the node and committed there (Applied, or
// Stale for a key already held), and a plain write lands one-sided at the node's arena address
// before BIND. A process of its own: NIXL is loaded once per process.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "cache_node_harness.hpp"
#include "fixtures/redis_fixture.hpp"
#include "kestrum/tier/remote_dram.hpp"
#include "remote_dram_steps.hpp"
#include "kestrum/transport/nixl/nixl_transport.hpp"

namespace kestrum::tier {
namespace {

namespace node_harness = cache_node::testing;
using kestrum::testing::run;
using node_harness::pattern;
using transport::Bytes;

using testing::reserve_slot;
constexpr std::uint64_t kArena = testing::kNodeArena;
constexpr std::uint64_t kSize = testing::kSlotSize;
constexpr std::uint64_t kTtlMs = testing::kCommitTtlMs;

// A NIXL transport serving `store`, with the store's arena registered. Agent names share one
// process-wide namespace, so each gets a number.
std::shared_ptr<transport::nixl::NixlTransport> nixl_serving(std::string name, transport::LocalStore store) {
    static std::atomic<int> made{0};
    auto t = transport::nixl::NixlTransport::create(name + "-" + std::to_string(made++));
    auto serve = [](std::shared_ptr<transport::nixl::NixlTransport> nixl, transport::LocalStore s) -> runtime::Task<void> {
        co_await nixl->serve_local("127.0.0.1:0", s);
        const auto arena = s.arena_ptr_len();
        co_await nixl->register_buffer(arena.ptr, arena.len);
    };
    run(serve(t, std::move(store)));
    return t;
}

runtime::Task<Bytes> local_md_of(std::shared_ptr<transport::Transport> t) {
    auto md = co_await t->local_md();
    co_return md.value_or(Bytes{});
}

class NixlNodeAndWriter : public ::testing::Test {
protected:
    static void SetUpTestSuite() { redis_ = new kestrum::testing::RedisServer(); }
    static void TearDownTestSuite() {
        delete redis_;
        redis_ = nullptr;
    }

    static node_harness::NodeOptions options() {
        node_harness::NodeOptions o;
        o.capacity = kArena;
        o.redis_url = redis_->url();
        o.make_transport = [](transport::LocalStore store) -> std::shared_ptr<transport::Transport> {
            return nixl_serving("node", std::move(store));
        };
        return o;
    }

    // The writer's buffer, registered with its transport (as a put registers caller memory).
    transport::MemRegion registered(const Bytes& buffer) {
        auto go = [](std::shared_ptr<transport::Transport> t, std::uint64_t p, std::uint64_t n) -> runtime::Task<void> {
            co_await t->register_buffer(p, n);
        };
        const auto ptr = reinterpret_cast<std::uint64_t>(buffer.data());
        run(go(writer, ptr, buffer.size()));
        return transport::MemRegion{ptr, buffer.size()};
    }

    Slot reserve(std::string key, std::uint64_t size = kSize) { return reserve_slot(backend, std::move(key), size); }

    static kestrum::testing::RedisServer* redis_;
    node_harness::Node node{options()};
    std::shared_ptr<transport::Transport> writer = nixl_serving("writer", transport::LocalStore::create(1 << 16, false));
    std::shared_ptr<RemoteDramBackend> backend = RemoteDramBackend::new_with_advertised_free(
        node_harness::kNodeId, node.server->endpoint(), "unused-by-one-sided-pushes", kArena, kArena,
        node.state.local_store.arena_ptr_len().ptr, run(local_md_of(node.state.transport)), writer);
};
kestrum::testing::RedisServer* NixlNodeAndWriter::redis_ = nullptr;

TEST_F(NixlNodeAndWriter, AGatheredPutIsPulledAndCommittedByTheNode) {
    redis_->command({"FLUSHALL"});
    // Buffers stay registered with the writer's agent for the whole process.
    static const Bytes first_bytes = pattern(kSize, 3);
    static const Bytes second_bytes = pattern(kSize, 5);

    const auto first_slot = reserve("pulled");
    const auto first = node_harness::record(0x8000000000000001ULL, "pulled", first_slot.offset, first_bytes);
    std::vector<transport::MemRegion> first_regions{registered(first_bytes)};
    EXPECT_EQ(run(backend->write_gathered_for_put(first.object_id, first_slot, first_regions, kSize, first, kTtlMs)),
              TierCommit::applied());
    EXPECT_EQ(node.bytes(first.object_id), first_bytes);
    EXPECT_EQ(run(node.state.metadata->get_object("pulled")), first);
    EXPECT_EQ(backend->used(), kSize);

    const auto second_slot = reserve("pulled");
    const auto second = node_harness::record(0x8000000000000002ULL, "pulled", second_slot.offset, second_bytes);
    std::vector<transport::MemRegion> second_regions{registered(second_bytes)};
    EXPECT_EQ(run(backend->write_gathered_for_put(second.object_id, second_slot, second_regions, kSize, second, kTtlMs)),
              TierCommit::stale(first.object_id));
    EXPECT_FALSE(node.bound(second.object_id));
    EXPECT_EQ(node.used(), kSize);
    EXPECT_EQ(backend->used(), kSize);
}

TEST_F(NixlNodeAndWriter, AWriteLandsAtTheNodesArenaAddressThenBinds) {
    const auto slot = reserve("one-sided");
    const auto bytes = pattern(kSize, 7);
    run(backend->write_bytes(0x8000000000000010ULL, slot, bytes));
    EXPECT_EQ(node.bytes(0x8000000000000010ULL), bytes);

    // PULL_BIND: the node pulls the registered regions into another slot.
    static const Bytes pulled = pattern(1000, 9);
    const auto other = reserve("pull-bind");
    std::vector<transport::MemRegion> regions{registered(pulled)};
    run(backend->write_gathered(0x8000000000000011ULL, other, regions, kSize));
    auto expected = pulled;
    expected.resize(kSize, 0);
    EXPECT_EQ(node.bytes(0x8000000000000011ULL), expected);
    EXPECT_EQ(node.ledger_stats().slots, 2u);
}

}  // namespace
}  // namespace kestrum::tier
