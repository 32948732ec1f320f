/*
 * Checks how an object's location is resolved to a tier backend, how remote peers are ordered for
 * a key, and how a payload is spread over memory regions. The registry tests build a TierRegistry
 * around a local backend, install a peer map and compare the returned pointers or ids. Copies of a
 * registry share that map, so replacing it through one is seen by the other. Peers are ranked by
 * free bytes, and a hash of key and peer id separates equal ones. The copy test works on raw
 * addresses of local arrays and needs no registry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrum/tier/fnv.hpp"
#include "kestrum/tier/local_dram.hpp"
#include "kestrum/tier/registry.hpp"
#include "kestrum/tier/scatter_copy.hpp"
#include "unit/tier/fake_backends.hpp"

namespace kestrum::tier {
namespace {

using testing::FakeSharedFs;
using testing::peer;

model::ObjectLocation location(std::string holder, model::Tier tier) {
    model::ObjectLocation loc;
    loc.holder = std::move(holder);
    // Must read loc.holder, because the parameter has already been moved from.
    loc.segment_id = {loc.holder, 3};
    loc.tier = tier;
    loc.offset = 128;
    loc.size = 77;
    // Other tiers leave storage_ref at its default.
    if (tier == model::Tier::SharedFs) loc.storage_ref = "/shared/ab/object-1-v1.data";
    return loc;
}

// Keeps the order of the list, so comparing the result checks the ranking and not just which peers
// are present.
std::vector<std::string> ids(const TierRegistry::PeerList& peers) {
    std::vector<std::string> out;
    for (const auto& p : peers) out.push_back(p->peer_id());
    return out;
}

TEST(Slot, FromLocationCopiesPlaceButNotHolderOrTier) {
    auto loc = location("node-b", model::Tier::SharedFs);
    auto slot = Slot::from_location(loc);
    // The holder's name survives only as part of the segment id, which the helper builds from it.
    EXPECT_EQ(slot.segment_id, (model::SegmentId{"node-b", 3}));
    EXPECT_EQ(slot.storage_ref, loc.storage_ref);
    EXPECT_EQ(slot.offset, 128u);
    EXPECT_EQ(slot.size, 77u);
}

TEST(TierRegistry, ResolveTable) {
    auto local = LocalDramBackend::create({"me", 0}, 4096, false);
    auto fs = std::make_shared<FakeSharedFs>();
    auto remote = peer("peer-1", 1000, 1000);
    TierRegistry with_fs("me", local, fs);
    // Built without a shared filesystem: a SharedFs location must then resolve to nothing, even
    // when the holder is this node, and must not fall back to local memory.
    TierRegistry without_fs("me", local);
    with_fs.set_remote_dram_peers({{"peer-1", remote}});
    without_fs.set_remote_dram_peers({{"peer-1", remote}});

    using K = TierTarget::Kind;
    struct Case {
        const TierRegistry* reg;
        std::string holder;
        model::Tier tier;
        // Empty when resolve() has to return nothing; backend is then null and is not compared.
        std::optional<K> kind;
        std::shared_ptr<TierBackend> backend;
    };
    std::vector<Case> cases = {
        {&with_fs, "me", model::Tier::Dram, K::LocalDram, local},
        {&with_fs, "me", model::Tier::SharedFs, K::SharedFs, fs},  // the tier decides for SharedFs
        {&with_fs, "peer-1", model::Tier::SharedFs, K::SharedFs, fs},
        {&without_fs, "me", model::Tier::SharedFs, std::nullopt, nullptr},
        {&with_fs, "peer-1", model::Tier::Dram, K::RemoteDram, remote},
        {&with_fs, "me", model::Tier::LocalSsd, K::LocalDram, local},  // other tiers go by holder
        {&with_fs, "peer-1", model::Tier::Gds, K::RemoteDram, remote},
        {&with_fs, "stranger", model::Tier::Dram, std::nullopt, nullptr},
        {&with_fs, "ME", model::Tier::Dram, std::nullopt, nullptr},  // holder compared byte-wise
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("holder={} tier={}", c.holder, c.tier));
        // The tier is looked at first, and SharedFs ignores the holder. Otherwise the registry's
        // own name gives the local backend, a name in the peer map gives that peer, and an unknown
        // name gives nothing.
        auto t = c.reg->resolve(location(c.holder, c.tier));
        ASSERT_EQ(t.has_value(), c.kind.has_value());
        if (!t) continue;
        EXPECT_EQ(t->kind(), *c.kind);
        // Compares pointers, so an equivalent but different backend would not pass.
        EXPECT_EQ(t->backend(), c.backend);
    }
    auto t = with_fs.resolve(location("me", model::Tier::Dram));
    EXPECT_EQ(t->as_local_dram(), local);
    // Asking a target for a kind it does not have yields null, not an error.
    EXPECT_EQ(t->as_remote_dram(), nullptr);
    EXPECT_EQ(t->as_shared_fs(), nullptr);
}

TEST(TierRegistry, PeerMapReplacement) {
    TierRegistry reg("me", LocalDramBackend::create({"me", 0}, 64, false));
    EXPECT_TRUE(reg.remote_dram_peers().empty());
    EXPECT_TRUE(reg.remote_dram_peers_for_key("k").empty());
    EXPECT_FALSE(reg.resolve(location("peer-1", model::Tier::Dram)).has_value());

    auto first = peer("a", 10, 10);
    auto second = peer("a", 20, 20);
    // Three entries leave two peers, since "a" occurs twice. Each call replaces the whole map,
    // which is why the empty list further down removes everyone.
    reg.set_remote_dram_peers({{"a", first}, {"b", peer("b", 10, 10)}, {"a", second}});
    EXPECT_EQ(reg.remote_dram_peers().size(), 2u);
    EXPECT_EQ(reg.remote_dram_peer("a"), second);  // the later entry wins
    EXPECT_EQ(reg.remote_dram_peer("c"), nullptr);

    // Copies of the registry share the peer map.
    TierRegistry copy = reg;
    reg.set_remote_dram_peers({});
    EXPECT_TRUE(copy.remote_dram_peers().empty());
    EXPECT_EQ(reg.remote_dram_peer("a"), nullptr);
    // A backend dropped from the map stays usable by whoever still holds it.
    EXPECT_EQ(second->peer_id(), "a");
}

TEST(TierRegistry, PeersOrderedByFreeBytesThenKeyHashThenId) {
    TierRegistry reg("me", LocalDramBackend::create({"me", 0}, 64, false));
    auto roomy = peer("roomy", 1000, 900);
    auto mid = peer("mid", 1000, 500, 100);           // 400 free
    auto overdrawn = peer("overdrawn", 1000, 100, 200);  // used above advertised: 0 free, not huge
    auto small = peer("small", 1000, 10);
    // Registered in a different order from the expected one, so the ranking must come from free
    // bytes: 900, 400, 10 and 0. If 100 minus 200 wrapped around as an unsigned value, "overdrawn"
    // would come first.
    reg.set_remote_dram_peers({{"overdrawn", overdrawn}, {"small", small}, {"mid", mid}, {"roomy", roomy}});
    EXPECT_EQ(ids(reg.remote_dram_peers_for_key("k")),
              (std::vector<std::string>{"roomy", "mid", "small", "overdrawn"}));
    // The advertised free never exceeds the capacity.
    auto capped = peer("capped", 100, 5000);
    EXPECT_EQ(capped->advertised_free(), 100u);
    // A refresh is capped as well: 40 is below the capacity of 100 and is kept, while the much
    // larger value below is cut to 100.
    capped->refresh_advertised_free(40);
    EXPECT_EQ(capped->free_bytes(), 40u);
    capped->refresh_advertised_free(1u << 30);
    EXPECT_EQ(capped->advertised_free(), 100u);
}

TEST(TierRegistry, EqualFreeBytesAreOrderedByKeyHashStably) {
    std::vector<std::string> names = {"n1", "n2", "n3", "n4", "n5"};
    // Two registries with the peers registered in opposite orders agree for every key.
    TierRegistry a("me", LocalDramBackend::create({"me", 0}, 64, false));
    TierRegistry b("me", LocalDramBackend::create({"me", 0}, 64, false));
    std::vector<std::pair<std::string, std::shared_ptr<RemoteDramBackend>>> fwd, rev;
    // Every peer has the same 50 bytes free, so the first criterion ties and the hash alone
    // decides. Both registries share these peer objects.
    for (const auto& n : names) fwd.emplace_back(n, peer(n, 100, 50));
    rev.assign(fwd.rbegin(), fwd.rend());
    a.set_remote_dram_peers(fwd);
    b.set_remote_dram_peers(rev);

    std::set<std::vector<std::string>> orders;
    for (int i = 0; i < 50; ++i) {
        auto key = fmt::format("block-{}", i);
        auto got = ids(a.remote_dram_peers_for_key(key));
        EXPECT_EQ(got, ids(b.remote_dram_peers_for_key(key)));
        EXPECT_EQ(got, ids(a.remote_dram_peers_for_key(key)));  // same on every call
        auto expected = names;
        std::sort(expected.begin(), expected.end(), [&](const std::string& x, const std::string& y) {
            // The larger hash goes first.
            return peer_key_hash(key, x) > peer_key_hash(key, y);
        });
        EXPECT_EQ(got, expected) << key;
        // Gathers the distinct orders over the 50 keys. If the key had no influence, the set would
        // end up with one entry.
        orders.insert(got);
    }
    EXPECT_GT(orders.size(), 1u);  // the order differs from key to key
    // The hash covers key, 0xFF, peer id.
    EXPECT_EQ(peer_key_hash("k", "p"), fnv1a_64(std::string("k\xff" "p", 3)));
}

TEST(ScatterCopyPayload, FillsRegionsInOrderAndChecksCapacity) {
    std::array<std::uint8_t, 10> payload;
    // Byte i holds i + 1, so each copied value reveals its offset in the payload.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
    auto base = reinterpret_cast<std::uint64_t>(payload.data());
    std::array<std::uint8_t, 4> r1{}, r2{};
    std::array<std::uint8_t, 8> r3;
    // Prefilled so that bytes past the end of the payload can be seen to stay untouched: the 10
    // bytes split into 4, 4 and 2, leaving six of 0xEE.
    r3.fill(0xEE);
    std::vector<MemRegion> regions = {{reinterpret_cast<std::uint64_t>(r1.data()), 4},
                                      {reinterpret_cast<std::uint64_t>(r2.data()), 4},
                                      {reinterpret_cast<std::uint64_t>(r3.data()), 8}};
    EXPECT_EQ(scatter_copy_payload(base, 10, regions), 10u);
    EXPECT_EQ(r1, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(r2, (std::array<std::uint8_t, 4>{5, 6, 7, 8}));
    EXPECT_EQ(r3, (std::array<std::uint8_t, 8>{9, 10, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));

    r1.fill(0);
    r2.fill(0);
    // Leaves 4 + 4 = 8 bytes of room for a 10-byte object. The buffers were zeroed first, so the
    // checks after the error prove that capacity is tested before anything is copied.
    regions.pop_back();
    try {
        scatter_copy_payload(base, 10, regions);
        FAIL() << "should fail";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "object is 10 bytes, total dst capacity is 8");
    }
    EXPECT_EQ(r1, (std::array<std::uint8_t, 4>{}));
    EXPECT_EQ(r2, (std::array<std::uint8_t, 4>{}));

    // An empty object needs no destination, so an empty region list is accepted.
    EXPECT_EQ(scatter_copy_payload(base, 0, {}), 0u);
    EXPECT_EQ(scatter_copy_payload(base, 0, regions), 0u);
    EXPECT_EQ(r1, (std::array<std::uint8_t, 4>{}));
    // A zero-length region in the middle is skipped.
    std::vector<MemRegion> gap = {{reinterpret_cast<std::uint64_t>(r1.data()), 4},
                                  {reinterpret_cast<std::uint64_t>(r2.data()), 0},
                                  {reinterpret_cast<std::uint64_t>(r2.data()), 4}};
    // Four bytes go to r1, none to the empty region and the last two to r2. The empty region must
    // not end the copy early.
    EXPECT_EQ(scatter_copy_payload(base, 6, gap), 6u);
    EXPECT_EQ(r2, (std::array<std::uint8_t, 4>{5, 6, 0, 0}));
}

}  // namespace
}  // namespace kestrum::tier
