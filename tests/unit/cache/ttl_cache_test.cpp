#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kestrum/cache/local_metadata_cache.hpp"
#include "kestrum/cache/ttl_cache.hpp"

namespace kestrum::cache {
namespace {

using namespace std::chrono_literals;

class TtlCacheTest : public ::testing::Test {
protected:
    std::shared_ptr<runtime::ManualTimeSource> clock = std::make_shared<runtime::ManualTimeSource>();
};

TEST_F(TtlCacheTest, ExpiresAtExactlyTheTtlAndShrinks) {
    TtlCache<std::string, int> c(8, 1000ms, clock);
    c.insert("a", 1);
    c.insert("b", 2);
    clock->advance_ms(999);
    EXPECT_EQ(c.get("a"), 1);
    EXPECT_EQ(c.size(), 2u);
    clock->advance_ms(1);
    EXPECT_EQ(c.get("a"), std::nullopt);
    EXPECT_EQ(c.size(), 1u);
    clock->advance_ms(5000);
    EXPECT_EQ(c.get("b"), std::nullopt);
    EXPECT_EQ(c.size(), 0u);
}

// find_fresh, the read that readers sharing the cache use, agrees with get on what is live and
// changes nothing: an entry that has reached the ttl reads stale and stays until get drops it.
TEST_F(TtlCacheTest, FindFreshSeesWhatGetSeesAndLeavesAStaleEntryInPlace) {
    TtlCache<std::string, int> c(8, 1000ms, clock);
    TtlCache<std::string, void> present(8, 1000ms, clock);
    c.insert("a", 1);
    present.insert("a");
    bool stale = true;
    ASSERT_NE(c.find_fresh("a", stale), nullptr);
    EXPECT_EQ(*c.find_fresh("a", stale), 1);
    EXPECT_FALSE(stale);
    EXPECT_NE(present.find_fresh("a", stale), nullptr);
    EXPECT_EQ(c.find_fresh("b", stale), nullptr);
    EXPECT_FALSE(stale);
    clock->advance_ms(1000);
    EXPECT_EQ(c.find_fresh("a", stale), nullptr);
    EXPECT_TRUE(stale);
    EXPECT_EQ(present.find_fresh("a", stale), nullptr);
    EXPECT_TRUE(stale);
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(c.get("a"), std::nullopt);
    EXPECT_EQ(c.size(), 0u);
    EXPECT_EQ(c.find_fresh("a", stale), nullptr);
    EXPECT_FALSE(stale);
}

TEST_F(TtlCacheTest, ReadsDoNotExtendLife) {
    TtlCache<std::string, int> c(8, 1000ms, clock);
    c.insert("a", 1);
    for (int i = 0; i < 9; ++i) {
        clock->advance_ms(100);
        EXPECT_EQ(c.get("a"), 1);
    }
    clock->advance_ms(100);
    EXPECT_EQ(c.get("a"), std::nullopt);
}

TEST_F(TtlCacheTest, FullCacheEvictsOldestInsertionEvenIfJustRead) {
    TtlCache<std::string, int> c(3, 1000ms, clock);
    c.insert("x", 1);
    c.insert("y", 2);
    c.insert("z", 3);
    EXPECT_EQ(c.get("x"), 1);  // a read does not move it in the eviction order
    c.insert("w", 4);
    EXPECT_EQ(c.size(), 3u);
    EXPECT_EQ(c.get("x"), std::nullopt);
    EXPECT_EQ(c.get("y"), 2);
    EXPECT_EQ(c.get("z"), 3);
    EXPECT_EQ(c.get("w"), 4);
}

TEST_F(TtlCacheTest, EvictionDoesNotPurgeOtherExpiredEntries) {
    TtlCache<std::string, int> c(3, 1000ms, clock);
    c.insert("a", 1);
    c.insert("b", 2);
    c.insert("c", 3);
    clock->advance_ms(1500);  // all three expired, none read
    c.insert("d", 4);         // evicts only "a", the oldest insertion
    EXPECT_EQ(c.size(), 3u);
    EXPECT_EQ(c.get("d"), 4);
    EXPECT_EQ(c.get("b"), std::nullopt);  // expired: dropped on read
    EXPECT_EQ(c.size(), 2u);
}

TEST_F(TtlCacheTest, ReinsertReplacesRestartsLifeAndMovesToNewestWithoutEvicting) {
    TtlCache<std::string, int> c(2, 1000ms, clock);
    c.insert("a", 1);
    c.insert("b", 2);
    clock->advance_ms(900);
    c.insert("a", 10);  // full, but the key exists: nothing is evicted
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c.get("a"), 10);
    EXPECT_EQ(c.get("b"), 2);
    c.insert("c", 3);  // evicts "b", now the oldest insertion
    EXPECT_EQ(c.get("b"), std::nullopt);
    EXPECT_EQ(c.get("a"), 10);
    clock->advance_ms(999);  // 999 ms after the re-insert
    EXPECT_EQ(c.get("a"), 10);
    clock->advance_ms(1);
    EXPECT_EQ(c.get("a"), std::nullopt);
}

// Entries leave the insertion order from its front, middle and back (a remove, a drop on read,
// a re-insert); the evictions that follow still go oldest first, each leaving exactly one.
TEST_F(TtlCacheTest, EvictionOrderSurvivesRemovalsAnywhere) {
    struct Case {
        const char* name;
        void (*leave)(TtlCache<std::string, int>&, runtime::ManualTimeSource&);
        std::vector<std::string> evicted_in_order;  // by inserting new keys one at a time
    };
    const std::vector<Case> cases = {
        {"remove front", [](auto& c, auto&) { c.remove("a"); }, {"b", "c", "d"}},
        {"remove middle", [](auto& c, auto&) { c.remove("b"); }, {"a", "c", "d"}},
        {"remove back", [](auto& c, auto&) { c.remove("d"); }, {"a", "b", "c"}},
        {"reinsert front", [](auto& c, auto&) { c.insert("a", 9); }, {"b", "c", "d", "a"}},
        {"reinsert middle", [](auto& c, auto&) { c.insert("c", 9); }, {"a", "b", "d", "c"}},
        {"drop on read", [](auto& c, auto& t) {
             t.advance_ms(1000);
             c.insert("a", 9);
             c.insert("d", 9);
             EXPECT_EQ(c.get("c"), std::nullopt);  // aged out: dropped from the middle
         }, {"b", "a", "d"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        auto t = std::make_shared<runtime::ManualTimeSource>();
        TtlCache<std::string, int> c(4, 1000ms, t);
        for (const auto* key : {"a", "b", "c", "d"}) c.insert(key, 1);
        k.leave(c, *t);
        // Refill to capacity, then each new key evicts the next oldest.
        int fresh = 0;
        while (c.size() < c.capacity()) c.insert("fill" + std::to_string(fresh++), 2);
        std::vector<std::string> evicted;
        for (const auto& expected : k.evicted_in_order) {
            c.insert("new" + std::to_string(fresh++), 3);
            EXPECT_EQ(c.size(), 4u);
            evicted.push_back(expected);
            for (const auto& gone : evicted) EXPECT_EQ(c.get(gone), std::nullopt) << gone;
        }
    }
}

TEST_F(TtlCacheTest, CapacityZeroStoresNothing) {
    TtlCache<std::string, int> c(0, 1000ms, clock);
    c.insert("a", 1);
    EXPECT_EQ(c.get("a"), std::nullopt);
    EXPECT_EQ(c.size(), 0u);
    TtlCache<std::string, void> p(0, 1000ms, clock);
    p.insert("a");
    EXPECT_FALSE(p.get("a"));
}

TEST_F(TtlCacheTest, RemoveAndPresenceOnlyCache) {
    TtlCache<std::string, void> c(4, 500ms, clock);
    c.remove("absent");
    EXPECT_EQ(c.size(), 0u);
    c.insert("k");
    EXPECT_TRUE(c.get("k"));
    c.remove("k");
    EXPECT_FALSE(c.get("k"));
    // Removing frees the slot: a full cache that lost a key takes a new one without evicting.
    TtlCache<std::string, int> d(2, 1000ms, clock);
    d.insert("a", 1);
    d.insert("b", 2);
    d.remove("a");
    d.insert("c", 3);
    EXPECT_EQ(d.get("b"), 2);
    EXPECT_EQ(d.get("c"), 3);
}

TEST_F(TtlCacheTest, GetReturnsACopy) {
    TtlCache<std::string, std::string> c(4, 1000ms, clock);
    c.insert("k", "v");
    auto v = c.get("k");
    ASSERT_TRUE(v);
    *v = "changed";
    EXPECT_EQ(c.get("k"), "v");
}

TEST_F(TtlCacheTest, LocalMetadataCacheLifetimes) {
    LocalMetadataCache m(clock);
    model::ObjectMetadata md;
    md.key = "k";
    md.object_id = 9223372036854775809ULL;
    m.objects.insert("k", md);
    PeerInfo info;
    info.metadata.client_id = "peer";
    info.transport_md = std::vector<std::uint8_t>{1, 2};
    m.peers.insert("peer", info);
    m.missing.insert("gone");
    EXPECT_EQ(m.objects.capacity(), 65536u);
    EXPECT_EQ(m.peers.capacity(), 4096u);
    EXPECT_EQ(m.missing.capacity(), 16384u);

    clock->advance_ms(499);
    EXPECT_TRUE(m.missing.get("gone"));
    clock->advance_ms(1);
    EXPECT_FALSE(m.missing.get("gone"));

    clock->advance_ms(2499);
    auto peer = m.peers.get("peer");
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->metadata.client_id, "peer");
    EXPECT_EQ(peer->transport_md, (std::vector<std::uint8_t>{1, 2}));
    clock->advance_ms(1);
    EXPECT_FALSE(m.peers.get("peer"));

    clock->advance_ms(1999);
    EXPECT_EQ(m.objects.get("k"), md);
    clock->advance_ms(1);
    EXPECT_FALSE(m.objects.get("k"));
}

TEST(SeededHashTest, SpreadsKeys) {
    EXPECT_EQ(seeded_string_hash("abc"), seeded_string_hash(std::string("abc")));
    EXPECT_NE(seeded_string_hash("abc"), seeded_string_hash("abd"));
    EXPECT_NE(seeded_string_hash(""), seeded_string_hash(std::string_view("\0", 1)));
    EXPECT_NE(seeded_string_hash("12345678"), seeded_string_hash("123456789"));
}

}  // namespace
}  // namespace kestrum::cache
