// A put batch's reservations made ahead on a cache node, against a scripted node on 127.0.0.1:
// which later items go with the current one, that they travel in one exchange, that each item
// takes only its own slot, and that every slot no item took is given back with FREE.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "fixtures/test_support.hpp"
#include "kestrum/client/write/remote_reserve_ahead.hpp"
#include "kestrum/tier/local_dram.hpp"
#include "kestrum/tier/remote_rpc/wire.hpp"
#include "unit/tier/scripted_node.hpp"

namespace kestrum::client {
namespace {

using kestrum::testing::run;
using tier::RemoteDramBackend;
using tier::Slot;
using tier::testing::be;
using tier::testing::cat;
using tier::testing::NodeRequest;
using tier::testing::ScriptedNode;
using Backend = std::shared_ptr<RemoteDramBackend>;
using transport::Bytes;

constexpr std::uint64_t kSize = 4096;

Backend peer_at(const std::string& id, const ScriptedNode& node, std::uint64_t capacity = 1 << 20) {
    return RemoteDramBackend::new_with_advertised_free(id, node.addr(), "127.0.0.1:9", capacity, capacity,
                                                       std::nullopt, std::nullopt, nullptr);
}

std::shared_ptr<tier::TierRegistry> registry_of(std::vector<Backend> peers) {
    auto reg = std::make_shared<tier::TierRegistry>("me", tier::LocalDramBackend::create({"me", 0}, 64, false));
    std::vector<std::pair<std::string, Backend>> named;
    for (auto& p : peers) named.emplace_back(p->peer_id(), p);
    reg->set_remote_dram_peers(std::move(named));
    return reg;
}

// A node that grants RESERVEs at increasing offsets unless `refuse` names the key (status 2),
// and answers FREE with 0.
ScriptedNode::Answer granting(std::set<std::string> refuse) {
    auto next = std::make_shared<std::uint64_t>(0);
    auto mu = std::make_shared<std::mutex>();
    return [=](const NodeRequest& r) -> std::optional<Bytes> {
        if (r.opcode == tier::remote_rpc::kOpFree) return Bytes{0};
        if (refuse.count(r.key)) return Bytes{2};
        std::lock_guard lk(*mu);
        const auto offset = (*next)++ * kSize;
        return cat({Bytes{0}, be(0, 4), be(offset, 8)});
    };
}

std::vector<RemoteReserveAhead::Item> items_of(std::vector<std::string> keys) {
    std::vector<RemoteReserveAhead::Item> out;
    for (auto& k : keys) out.push_back({k, kSize});
    return out;
}

// Places item `index` as a put's loop would on `peer`: a held slot if there is one, else a
// reservation that takes the later items along. Returns the slot, or none.
runtime::Task<std::optional<Slot>> place(std::shared_ptr<RemoteReserveAhead> ahead,
                                         std::shared_ptr<tier::TierRegistry> reg, Backend peer, std::size_t index,
                                         std::string key) {
    auto moving = ahead->at(index);
    co_await std::move(moving);
    if (auto held = ahead->take(reg->remote_dram_peers_for_key(key), kSize)) co_return held->second;
    auto later = ahead->later_for(*reg, *peer);
    tier::ReserveRequest request{key, 0, kSize, 1};
    auto reserve = RemoteReserveAhead::reserve_with_later(ahead, peer, std::move(request), std::move(later));
    co_return co_await std::move(reserve);
}

runtime::Task<void> give_back(std::shared_ptr<RemoteReserveAhead> ahead) {
    auto giving = RemoteReserveAhead::give_back(ahead);
    co_await std::move(giving);
}

std::vector<NodeRequest> of_kind(const ScriptedNode& node, std::uint8_t opcode) {
    std::vector<NodeRequest> out;
    for (auto& r : node.requests()) {
        if (r.opcode == opcode) out.push_back(r);
    }
    return out;
}

// A batch of five bound for one node, whose node refuses one item in the middle: the first
// item's exchange reserves all five on one connection, each later item takes its own slot
// without asking, the refused one asks again on its own, and the slots of items placed
// elsewhere (here: items that never come to the node) are given back, once each.
TEST(RemoteReserveAhead, ReservesTheBatchInOneExchangeAndGivesBackWhatNoItemTook) {
    struct Case {
        const char* what;
        std::vector<std::size_t> placed;  // the items whose placement reaches the node, in order
        std::vector<std::string> freed;   // keys whose slots go back
    };
    const std::vector<Case> cases = {
        {"every item placed there", {0, 1, 2, 3, 4}, {}},
        {"one item placed elsewhere", {0, 1, 3, 4}, {}},
        {"items skipped in the middle", {0, 3, 4}, {"b"}},
        {"the batch ends after its first item", {0}, {"b", "d", "e"}},
    };
    const std::vector<std::string> keys = {"a", "b", "c", "d", "e"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedNode node(granting({"c"}));
        auto peer = peer_at("node", node);
        auto reg = registry_of({peer});
        auto ahead = std::make_shared<RemoteReserveAhead>(kestrum::testing::test_runtime().executor(), items_of(keys));

        std::uint64_t taken = 0;
        for (const auto i : c.placed) {
            SCOPED_TRACE(keys[i]);
            std::optional<Slot> slot;
            std::string err;
            try {
                slot = run(place(ahead, reg, peer, i, keys[i]));
            } catch (const Error& e) {
                err = e.message();
            }
            if (keys[i] == "c") {
                EXPECT_EQ(err, "remote reserve returned unexpected status 2");
                continue;
            }
            ASSERT_TRUE(slot) << err;
            EXPECT_EQ(slot->size, kSize);
            taken += kSize;
        }
        run(give_back(ahead));
        EXPECT_EQ(ahead->held(), 0u);

        const auto reserves = of_kind(node, tier::remote_rpc::kOpReserve);
        ASSERT_GE(reserves.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(reserves[i].key, keys[i]);
            EXPECT_EQ(reserves[i].connection, 1);
        }
        // Only the refused item asks again, and only when its placement comes.
        const bool c_placed = std::find(c.placed.begin(), c.placed.end(), 2) != c.placed.end();
        EXPECT_EQ(reserves.size(), c_placed ? 6u : 5u);

        // Each slot freed is the one granted to its key, and only those of the keys listed.
        std::vector<std::string> freed;
        for (const auto& f : of_kind(node, tier::remote_rpc::kOpFree)) {
            for (std::size_t i = 0; i < 5; ++i) {
                if (i != 2 && f.offset == (i < 2 ? i : i - 1) * kSize) freed.push_back(keys[i]);
            }
            EXPECT_EQ(f.size, kSize);
        }
        EXPECT_EQ(freed, c.freed);
        EXPECT_EQ(peer->used(), taken);
    }
}

// Later items go with the current one only to the node they rank first, and never twice for one
// key; an item with no size (a layout the put could not size) is never reserved ahead.
TEST(RemoteReserveAhead, LaterItemsAreThoseThatRankTheNodeFirst) {
    ScriptedNode node(granting({}));
    auto small = peer_at("small", node, 2 * kSize);
    auto big = peer_at("big", node, 1 << 20);
    auto reg = registry_of({small, big});
    std::vector<RemoteReserveAhead::Item> items = {
        {"k0", kSize}, {"k1", kSize}, {"k0", kSize}, {"k2", 0}, {"k3", 4 * kSize}, {"k1", kSize}, {"k4", kSize}};
    RemoteReserveAhead ahead(kestrum::testing::test_runtime().executor(), items);
    // "big" has the most free bytes, so it ranks first for every key.
    EXPECT_EQ(ahead.later_for(*reg, *big), (std::vector<std::size_t>{1, 4, 6}));
    EXPECT_EQ(ahead.later_for(*reg, *small), (std::vector<std::size_t>{}));
}

}  // namespace
}  // namespace kestrum::client
