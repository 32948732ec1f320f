// The cache node's control-RPC server, spoken to with raw frames on 127.0.0.1 over a real
// arena, ledger and object table and a real redis-server: every opcode, the refusals, the
// frame bounds, eviction on a full arena, FREE under a lease, the writes that name no pending
// reservation, and the commit frames' checks and outcomes.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "fixtures/redis_fixture.hpp"
#include "kestrum/client/lifecycle/restore.hpp"
#include "kestrum/log/log.hpp"
#include "cache_node_harness.hpp"

namespace kestrum::tier::cache_node {
namespace {

using namespace testing;
using namespace remote_rpc;

class CacheNodeRpc : public ::testing::Test {
protected:
    static void SetUpTestSuite() { redis_ = new kestrum::testing::RedisServer(); }
    static void TearDownTestSuite() {
        delete redis_;
        redis_ = nullptr;
    }
    void SetUp() override { redis_->command({"FLUSHALL"}); }

    static NodeOptions with_redis(std::uint64_t capacity = 4096) {
        NodeOptions o;
        o.capacity = capacity;
        o.redis_url = redis_->url();
        return o;
    }
    static std::optional<model::ObjectMetadata> stored(const Node& n, std::string key) {
        auto get = [](std::shared_ptr<metadata::RedisMetadataStore> s,
                      std::string k) -> runtime::Task<std::optional<model::ObjectMetadata>> {
            co_return co_await s->get_object(std::move(k));
        };
        return run(get(n.state.metadata, std::move(key)));
    }
    static metadata::CommitOutcome commit(const Node& n, model::ObjectMetadata m) {
        auto go = [](std::shared_ptr<metadata::RedisMetadataStore> s,
                     model::ObjectMetadata m) -> runtime::Task<metadata::CommitOutcome> {
            co_return co_await s->commit_object(std::move(m), 60000);
        };
        return run(go(n.state.metadata, std::move(m)));
    }
    static std::vector<model::ObjectMetadata> hosted(const Node& n) {
        std::vector<model::ObjectMetadata> out;
        for (auto& [id, e] : run(local_objects::LocalObjectTable::snapshot(n.state.local_table))) {
            out.push_back(e.metadata);
        }
        return out;
    }

    static kestrum::testing::RedisServer* redis_;
};
kestrum::testing::RedisServer* CacheNodeRpc::redis_ = nullptr;

constexpr std::uint64_t kId = 0x8000000000000001ULL;

TEST_F(CacheNodeRpc, EveryOpcodeOnOneConnection) {
    Node node(with_redis());
    auto& m = *node.state.metrics;
    RawPeer peer(node.port);

    // RESERVE, WRITE, RELEASE (a FREE frees only what is not yet written), FREE.
    const auto a = peer.reserve_ok("a", 128);
    EXPECT_EQ(node.used(), 128u);
    EXPECT_EQ(m.remote_dram_reserve_total.get(), 1u);
    const auto payload_a = pattern(128, 1);
    EXPECT_EQ(peer.write(kId, a, payload_a), kStatusOk);
    EXPECT_EQ(node.bytes(kId), payload_a);
    EXPECT_EQ(node.ledger_stats().slots, 1u);
    EXPECT_EQ(m.remote_dram_bind_total.get(), 1u);
    EXPECT_EQ(m.remote_dram_write_bytes_total.get(), 128u);
    EXPECT_EQ(m.remote_dram_slots_current.get(), 1);
    EXPECT_EQ(peer.free(a, 128), kStatusRefused);
    EXPECT_EQ(node.bytes(kId), payload_a);
    EXPECT_EQ(peer.release(kId, a, 128), kStatusOk);
    EXPECT_FALSE(node.bound(kId));
    EXPECT_EQ(node.used(), 0u);
    EXPECT_EQ(m.remote_dram_free_total.get(), 1u);
    const auto a2 = peer.reserve_ok("a2", 128);
    EXPECT_EQ(peer.free(a2, 128), kStatusOk);
    EXPECT_EQ(node.used(), 0u);
    EXPECT_EQ(m.remote_dram_free_total.get(), 2u);

    // BIND of bytes the peer placed over the data plane, then TRACK_COMMITTED once the writer
    // committed the record itself.
    const auto b = peer.reserve_ok("b", 64);
    const auto payload_b = pattern(64, 2);
    run(node.state.local_store.write_at_offset(b, payload_b));
    EXPECT_EQ(peer.bind(kId + 1, b, 64), kStatusOk);
    EXPECT_EQ(node.bytes(kId + 1), payload_b);
    auto rec_b = record(kId + 1, "b", b, payload_b);
    ASSERT_TRUE(commit(node, rec_b).is_applied());
    peer.send(cat({RawPeer::header(kOpTrackCommitted, kId + 1, b, 64), encode_metadata_part(rec_b, 0)}));
    EXPECT_EQ(peer.status(), kStatusOk);
    EXPECT_EQ(hosted(node), std::vector{rec_b});
    EXPECT_EQ(m.local_objects_current.get(), 1);

    // WRITE_COMMIT: bytes bound, record in Redis, object hosted.
    const auto c = peer.reserve_ok("c", 256);
    const auto payload_c = pattern(256, 3);
    auto rec_c = record(kId + 2, "c", c, payload_c);
    EXPECT_EQ(peer.write_commit(kId + 2, c, payload_c, rec_c).first, kStatusOk);
    EXPECT_EQ(node.bytes(kId + 2), payload_c);
    EXPECT_EQ(stored(node, "c"), rec_c);
    EXPECT_EQ(hosted(node).size(), 2u);

    // PULL_BIND and PULL_COMMIT over a transport that cannot pull: refused with status 2. A
    // failed PULL_BIND keeps its reservation for the writer's FREE; a failed PULL_COMMIT gives
    // the slot back itself.
    const transport::TransportSource source{text("peer-md"), {transport::RawRegion{0x1000, 64, 0, 0}}, nullptr};
    const auto d = peer.reserve_ok("d", 64);
    peer.send(cat({RawPeer::header(kOpPullBind, kId + 3, d, 64), encode_transport_source(source)}));
    EXPECT_EQ(peer.status(), kStatusRefused);
    const auto used_before = node.used();
    EXPECT_EQ(peer.free(d, 64), kStatusOk);
    EXPECT_EQ(node.used(), used_before - 64);
    const auto e = peer.reserve_ok("e", 64);
    const auto rec_e = record(kId + 4, "e", e, pattern(64, 4));
    peer.send(cat({RawPeer::header(kOpPullCommit, kId + 4, e, 64), encode_metadata_part(rec_e, 60000),
                   encode_transport_source(source)}));
    EXPECT_EQ(peer.commit_reply().first, kStatusRefused);
    EXPECT_EQ(node.used(), used_before - 64);
    EXPECT_EQ(stored(node, "e"), std::nullopt);

    // The connection is still good for more.
    auto [st1, s1, o1] = peer.reserve("f", 64);
    auto [st2, s2, o2] = peer.reserve("g", 64);
    EXPECT_EQ(st1, kStatusOk);
    EXPECT_EQ(st2, kStatusOk);
    EXPECT_NE(o1, o2);
}

TEST_F(CacheNodeRpc, UnknownOpcodeEndsTheConnectionWithoutAReply) {
    Node node(with_redis());
    for (std::uint8_t op : {0x00, 0x0a, 0xff}) {
        SCOPED_TRACE(int(op));
        log::Capture capture;
        RawPeer peer(node.port);
        peer.send(Bytes{op});
        EXPECT_TRUE(peer.closed_by_node());
        ASSERT_TRUE(eventually([&] { return capture.count("remote-dram RPC connection ended") == 1; }));
        EXPECT_EQ(*capture.with_message("remote-dram RPC connection ended")[0].field("err"),
                  fmt::format("unknown remote-dram RPC opcode 0x{:02x}", op));
    }
    // A peer that connects and leaves without a word ends cleanly: nothing is logged.
    log::Capture capture;
    { RawPeer quiet(node.port); }
    RawPeer after(node.port);
    EXPECT_EQ(after.reserve("k", 64), (std::tuple<std::uint8_t, std::uint32_t, std::uint64_t>{kStatusOk, 0, 0}));
    EXPECT_EQ(capture.count("remote-dram RPC connection ended"), 0u);
}

// A run of frames sent in one write, one of them with a payload longer than the node's
// receive buffer and a frame after it in the same buffer, is carried out in order and
// answered in order. A run that ends in a frame the node cannot read still gets the replies
// of the frames before it, then the connection ends.
TEST_F(CacheNodeRpc, ARunOfFramesIsAnsweredInOrder) {
    Node node(with_redis(1 << 20));
    RawPeer peer(node.port);
    constexpr std::uint64_t kBig = ServedStream::kReceiveBufferLen + 4000;
    const auto a = peer.reserve_ok("a", kBig);
    const auto b = peer.reserve_ok("b", 64);
    const auto c = peer.reserve_ok("c", 100);
    const auto d = peer.reserve_ok("d", 32);
    const auto payload_a = pattern(kBig, 1);
    const auto payload_b = pattern(64, 2);
    const auto payload_c = pattern(100, 3);
    run(node.state.local_store.write_at_offset(b, payload_b));
    peer.send(cat({RawPeer::header(kOpWrite, kId, a, kBig), payload_a,          // WRITE of a long payload
                   RawPeer::header(kOpBind, kId + 1, b, 64),                    // BIND of pushed bytes
                   RawPeer::header(kOpWrite, kId + 2, c, 100), payload_c,       // WRITE
                   Bytes{kOpFree}, be(0, 4), be(d, 8), be(32, 8),               // FREE of a reservation
                   RawPeer::header(kOpBind, kId + 9, d, 32),                    // BIND of what FREE gave back
                   RawPeer::header(kOpRelease, kId + 2, c, 100)}));             // RELEASE
    EXPECT_EQ(peer.recv(6), (Bytes{kStatusOk, kStatusOk, kStatusOk, kStatusOk, kStatusRefused, kStatusOk}));
    EXPECT_EQ(node.bytes(kId), payload_a);
    EXPECT_EQ(node.bytes(kId + 1), payload_b);
    EXPECT_FALSE(node.bound(kId + 2));
    EXPECT_FALSE(node.bound(kId + 9));

    // The replies of a run whose last frame ends the connection.
    const auto e = peer.reserve_ok("e", 16);
    peer.send(cat({Bytes{kOpFree}, be(0, 4), be(e, 8), be(16, 8), Bytes{kOpReserve}, be(1, 4), text("f"), be(16, 8),
                   Bytes{0xff}}));
    const auto replies = peer.recv(14);  // FREE's status, RESERVE's status and slot
    EXPECT_EQ(replies[0], kStatusOk);
    EXPECT_EQ(replies[1], kStatusOk);
    EXPECT_TRUE(peer.closed_by_node());
}

TEST_F(CacheNodeRpc, ReserveKeys) {
    Node node(with_redis());
    {
        RawPeer peer(node.port);
        const auto off = peer.reserve_ok("", 64);
        auto expired = run(RemoteSlotLedger::reap_expired_pending(node.state.ledger, 0, UINT64_MAX));
        ASSERT_EQ(expired.size(), 1u);
        EXPECT_EQ(expired[0], (ExpiredPendingReservation{"", off, 64, 0, {}}));
    }
    log::Capture capture;
    RawPeer peer(node.port);
    peer.send(cat({Bytes{kOpReserve}, be(3, 4), Bytes{'a', 0xff, 'b'}, be(64, 8)}));
    EXPECT_TRUE(peer.closed_by_node());
    ASSERT_TRUE(eventually([&] { return capture.count("remote-dram RPC connection ended") == 1; }));
    EXPECT_EQ(*capture.with_message("remote-dram RPC connection ended")[0].field("err"),
              "remote reserve key is not utf-8: invalid utf-8 sequence from index 1");
    EXPECT_EQ(node.state.metrics->remote_dram_reserve_total.get(), 1u);
}

// Lengths a peer announces are checked before anything is allocated for them; a frame that
// exceeds one ends the connection.
TEST_F(CacheNodeRpc, FrameBoundsEndTheConnection) {
    Node node(with_redis());
    const auto meta = record(kId, "k", 0, pattern(64, 0));
    const std::string big_json(kMaxMetadataJsonBytes + 1, ' ');
    struct Case {
        std::string name;
        Bytes frame;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"key over the limit", cat({Bytes{kOpReserve}, be(kMaxKeyBytes + 1, 4)}),
         fmt::format("remote-rpc reserve key length {} exceeds the limit of {}", kMaxKeyBytes + 1, kMaxKeyBytes)},
        {"write payload beyond the arena", RawPeer::header(kOpWrite, kId, 0, 4097),
         "remote-rpc write payload length 4097 exceeds the limit of 4096"},
        {"write-commit payload beyond the arena",
         cat({RawPeer::header(kOpWriteCommit, kId, 0, 1ull << 40), encode_metadata_part(meta, 60000)}),
         fmt::format("remote-rpc write-commit payload length {} exceeds the limit of 4096", 1ull << 40)},
        {"metadata record over the limit",
         cat({RawPeer::header(kOpWriteCommit, kId, 0, 64), be(60000, 8), be(big_json.size(), 8)}),
         fmt::format("remote-rpc write-commit metadata length {} exceeds the limit of {}", big_json.size(),
                     kMaxMetadataJsonBytes)},
        {"transport metadata over the limit",
         cat({RawPeer::header(kOpPullBind, kId, 0, 64), be(kMaxTransportMdBytes + 1, 8)}),
         fmt::format("remote-rpc pull-bind source length {} exceeds the limit of {}", kMaxTransportMdBytes + 1,
                     kMaxTransportMdBytes)},
        {"too many source regions", cat({RawPeer::header(kOpPullBind, kId, 0, 64), be(0, 8), be(kMaxSourceRegions + 1, 4)}),
         fmt::format("remote-rpc pull-bind source length {} exceeds the limit of {}", kMaxSourceRegions + 1,
                     kMaxSourceRegions)},
        {"pull-bind range overflowing 64 bits",
         cat({RawPeer::header(kOpPullBind, kId, UINT64_MAX - 8, 64), be(0, 8), be(0, 4)}),
         "pull-bind local arena offset overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::Capture capture;
        RawPeer peer(node.port);
        peer.send(c.frame);
        EXPECT_TRUE(peer.closed_by_node());
        ASSERT_TRUE(eventually([&] { return capture.count("remote-dram RPC connection ended") == 1; }));
        EXPECT_EQ(*capture.with_message("remote-dram RPC connection ended")[0].field("err"), c.err);
    }
    EXPECT_EQ(node.used(), 0u);
}

TEST_F(CacheNodeRpc, PullBindBeyondTheArenaIsRefusedAndTheConnectionStays) {
    Node node(with_redis());
    log::Capture capture;
    RawPeer peer(node.port);
    peer.send(cat({RawPeer::header(kOpPullBind, kId, 4096 - 32, 64), be(0, 8), be(0, 4)}));
    EXPECT_EQ(peer.status(), kStatusRefused);
    const auto warns = capture.with_message("remote-dram RPC pull-bind out of arena bounds");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(*warns[0].field("arena_len"), "4096");
    EXPECT_EQ(node.state.metrics->remote_dram_bind_failed_total.get(), 0u);
    EXPECT_EQ(std::get<0>(peer.reserve("k", 64)), kStatusOk);
}

// A full arena: without evictable slots RESERVE answers 1 at once; with them it evicts (at
// most 16 a request) until the slot fits.
TEST_F(CacheNodeRpc, FullArenaEvictsHostedSlotsOrAnswersNoRoom) {
    struct Case {
        std::string name;
        bool hosted;         // fill the arena with committed objects rather than bare reservations
        std::uint64_t request;
        std::uint8_t status;
        std::uint64_t evictions;
    };
    const std::vector<Case> cases = {
        {"only reservations", false, 64, kStatusNoRoom, 0},
        {"one eviction makes room", true, 64, kStatusOk, 1},
        {"sixteen evictions are not enough", true, 1280, kStatusNoRoom, 16},
        {"larger than the whole arena: refused at once", true, 1 << 20, kStatusNoRoom, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redis_->command({"FLUSHALL"});
        Node node(with_redis(1280));
        RawPeer peer(node.port);
        for (std::uint64_t i = 0; i < 20; ++i) {
            const auto key = "fill" + std::to_string(i);
            const auto off = peer.reserve_ok(key, 64);
            if (!c.hosted) continue;
            const auto bytes = pattern(64, static_cast<std::uint8_t>(i));
            ASSERT_EQ(peer.write_commit(kId + i, off, bytes, record(kId + i, key, off, bytes)).first, kStatusOk);
        }
        EXPECT_EQ(std::get<0>(peer.reserve("new", c.request)), c.status);
        const auto& m = *node.state.metrics;
        EXPECT_EQ(m.remote_dram_evictions_total.get(), c.evictions);
        EXPECT_EQ(m.remote_dram_reserve_no_space_total.get(), c.status == kStatusNoRoom ? 1u : 0u);
        if (!c.hosted) continue;
        // The victims went with their records; the others stay.
        std::uint64_t gone = 0;
        for (std::uint64_t i = 0; i < 20; ++i) {
            const bool bound = node.bound(kId + i);
            gone += bound ? 0 : 1;
            EXPECT_EQ(stored(node, "fill" + std::to_string(i)).has_value(), bound) << i;
        }
        EXPECT_EQ(gone, c.evictions);
    }
}

TEST_F(CacheNodeRpc, FreeOfEachKindOfSlot) {
    Node node(with_redis());
    auto& m = *node.state.metrics;
    RawPeer peer(node.port);

    // Never reserved: nothing happens.
    EXPECT_EQ(peer.free(1024, 64), kStatusOk);
    EXPECT_EQ(peer.release(kId, 1024, 64), kStatusOk);
    EXPECT_EQ(m.remote_dram_free_total.get(), 0u);

    // Hosted: a FREE names no object and is refused; a RELEASE naming another object leaves it.
    const auto off = peer.reserve_ok("k", 64);
    const auto bytes = pattern(64, 9);
    ASSERT_EQ(peer.write_commit(kId, off, bytes, record(kId, "k", off, bytes)).first, kStatusOk);
    EXPECT_EQ(peer.free(off, 64), kStatusRefused);
    EXPECT_EQ(peer.release(kId + 1, off, 64), kStatusOk);
    EXPECT_EQ(node.bytes(kId), bytes);
    EXPECT_EQ(hosted(node).size(), 1u);
    EXPECT_EQ(m.remote_dram_free_total.get(), 0u);

    // Released by its id while leased by a reader: answered and counted now, the range freed
    // once the lease is gone.
    auto lease = run(node.state.local_store.leased_object_ref(kId));
    ASSERT_TRUE(lease.has_value());
    EXPECT_EQ(peer.release(kId, off, 64), kStatusOk);
    EXPECT_EQ(m.remote_dram_free_total.get(), 1u);
    EXPECT_TRUE(hosted(node).empty());
    EXPECT_FALSE(node.bound(kId));
    EXPECT_EQ(node.used(), 64u);
    EXPECT_TRUE(run(node.state.local_store.range_in_use(off, 64)));
    lease.reset();
    EXPECT_TRUE(eventually([&] { return node.used() == 0; }));

    // The same slot once more: no longer known, nothing counted.
    EXPECT_EQ(peer.free(off, 64), kStatusOk);
    EXPECT_EQ(peer.release(kId, off, 64), kStatusOk);
    EXPECT_EQ(m.remote_dram_free_total.get(), 1u);

    // A RELEASE of a reservation no frame of its id wrote into names none of its objects:
    // answered, nothing freed; the FREE of its writer gives it back.
    const auto pending = peer.reserve_ok("p", 64);
    EXPECT_EQ(peer.release(kId + 2, pending, 64), kStatusOk);
    EXPECT_EQ(node.used(), 64u);
    EXPECT_EQ(m.remote_dram_free_total.get(), 1u);
    EXPECT_EQ(peer.free(pending, 64), kStatusOk);
    EXPECT_EQ(node.used(), 0u);
    EXPECT_EQ(m.remote_dram_free_total.get(), 2u);
}

// A writer that withdrew the record of a confirmed object sends RELEASE; the node's restore
// pass may have put the record back in between (the object was still hosted). The node takes
// the record out with the object, by compare-and-set on its id, before the bytes go.
TEST_F(CacheNodeRpc, AReleaseOfAConfirmedObjectTakesTheRecordARestorePassPutBack) {
    Node node(with_redis());
    RawPeer peer(node.port);
    const auto off = peer.reserve_ok("k", 64);
    const auto bytes = pattern(64, 4);
    ASSERT_EQ(peer.write_commit(kId, off, bytes, record(kId, "k", off, bytes)).first, kStatusOk);
    ASSERT_EQ(hosted(node).size(), 1u);
    redis_->command({"DEL", node.state.metadata->obj_key("k")});  // the writer's withdrawal
    auto pass = [](std::string id, std::shared_ptr<metadata::RedisMetadataStore> store,
                   std::shared_ptr<local_objects::LocalObjectTable> table) -> runtime::Task<bool> {
        co_return co_await client::lifecycle::restore_local_metadata_if_missing(std::move(id), std::move(store),
                                                                               std::move(table));
    };
    EXPECT_TRUE(run(pass("node-a", node.state.metadata, node.state.local_table)));
    ASSERT_TRUE(stored(node, "k").has_value());

    EXPECT_EQ(peer.release(kId, off, 64), kStatusOk);
    EXPECT_FALSE(node.bound(kId));
    EXPECT_TRUE(hosted(node).empty());
    EXPECT_FALSE(stored(node, "k").has_value());

    // A record of another object under the key is left alone.
    const auto off2 = peer.reserve_ok("k", 64);
    ASSERT_EQ(peer.write_commit(kId + 1, off2, bytes, record(kId + 1, "k", off2, bytes)).first, kStatusOk);
    redis_->command({"DEL", node.state.metadata->obj_key("k")});
    auto other = record(kId + 2, "k", off2, bytes);
    other.location.holder = "node-b";
    ASSERT_TRUE(commit(node, other).is_applied());
    EXPECT_EQ(peer.release(kId + 1, off2, 64), kStatusOk);
    EXPECT_FALSE(node.bound(kId + 1));
    ASSERT_TRUE(stored(node, "k").has_value());
    EXPECT_EQ(stored(node, "k")->object_id, kId + 2);
}

// Another writer's RELEASE naming a range that is still a reservation does not take it from
// the writer that reserved it: the reservation's own commit still goes through.
TEST_F(CacheNodeRpc, AnotherWritersReleaseLeavesAPendingReservation) {
    Node node(with_redis());
    RawPeer owner(node.port);
    RawPeer other(node.port);
    const auto s = owner.reserve_ok("c", 64);
    EXPECT_EQ(other.release(kId + 5, s, 64), kStatusOk);
    EXPECT_EQ(node.state.metrics->remote_dram_free_total.get(), 0u);
    EXPECT_EQ(node.used(), 64u);
    const auto bytes = pattern(64, 4);
    const auto rec = record(kId, "c", s, bytes);
    EXPECT_EQ(owner.write_commit(kId, s, bytes, rec).first, kStatusOk);
    EXPECT_EQ(node.bytes(kId), bytes);
    EXPECT_EQ(stored(node, "c"), rec);
}

// WRITE, BIND, PULL_BIND, WRITE_COMMIT and PULL_COMMIT act only on an exact pending
// reservation: a frame naming any other range is refused with status 2 and touches nothing,
// however its range relates to another writer's slot.
TEST_F(CacheNodeRpc, WritesNeedAnExactPendingReservation) {
    const transport::TransportSource source{text("peer-md"), {transport::RawRegion{0x1000, 64, 0, 0}}, nullptr};
    struct Frame {
        std::string name;
        std::function<Bytes(std::uint64_t offset, std::uint64_t size)> build;
    };
    const std::vector<Frame> frames = {
        {"write", [](auto off, auto size) { return cat({RawPeer::header(kOpWrite, kId, off, size), pattern(size, 5)}); }},
        {"bind", [](auto off, auto size) { return RawPeer::header(kOpBind, kId, off, size); }},
        {"pull-bind",
         [&](auto off, auto size) { return cat({RawPeer::header(kOpPullBind, kId, off, size), encode_transport_source(source)}); }},
        {"write-commit",
         [](auto off, auto size) {
             const auto bytes = pattern(size, 5);
             return cat({RawPeer::header(kOpWriteCommit, kId, off, size),
                         encode_metadata_part(record(kId, "late", off, bytes), 60000), bytes});
         }},
        {"pull-commit",
         [&](auto off, auto size) {
             return cat({RawPeer::header(kOpPullCommit, kId, off, size),
                         encode_metadata_part(record(kId, "late", off, pattern(size, 5)), 60000),
                         encode_transport_source(source)});
         }},
    };
    struct Situation {
        std::string name;
        // Given the other writer's 64-byte slot at `other`, the range the frame names.
        std::function<std::pair<std::uint64_t, std::uint64_t>(std::uint64_t other)> range;
    };
    const std::vector<Situation> situations = {
        {"never reserved", [](auto) { return std::pair<std::uint64_t, std::uint64_t>{2048, 64}; }},
        {"reaped and lent again at a smaller size", [](auto other) { return std::pair<std::uint64_t, std::uint64_t>{other, 128}; }},
        {"inside another writer's slot", [](auto other) { return std::pair<std::uint64_t, std::uint64_t>{other + 32, 32}; }},
    };
    for (const auto& f : frames) {
        for (const auto& s : situations) {
            SCOPED_TRACE(f.name + ", " + s.name);
            Node node(with_redis());
            RawPeer late(node.port);
            RawPeer other(node.port);
            // A late writer's reservation was reaped, and its range went to another writer.
            late.reserve_ok("late", 128);
            ASSERT_EQ(run(reap_expired_reservations(node.state, 0, UINT64_MAX)), 1u);
            const auto other_off = other.reserve_ok("other", 64);
            run(node.state.local_store.write_at_offset(other_off, pattern(64, 7)));

            log::Capture capture;
            const auto [off, size] = s.range(other_off);
            late.send(f.build(off, size));
            EXPECT_EQ(f.name.ends_with("commit") ? late.commit_reply().first : late.status(), kStatusRefused);
            EXPECT_EQ(capture.count("remote-dram RPC frame refused without a pending reservation"), 1u);
            EXPECT_FALSE(node.bound(kId));
            EXPECT_EQ(stored(node, "late"), std::nullopt);
            // The other writer's reservation and bytes are as they were, and it completes.
            EXPECT_EQ(other.bind(kId + 1, other_off, 64), kStatusOk);
            EXPECT_EQ(node.bytes(kId + 1), pattern(64, 7));
            // The refused peer's connection is still in step.
            EXPECT_EQ(std::get<0>(late.reserve("again", 64)), kStatusOk);
        }
    }
}

// A connection that closes in the middle of a frame gives the frame's reservation back.
TEST_F(CacheNodeRpc, ConnectionClosedMidFrameFreesThePendingSlot) {
    struct Case {
        std::string name;
        std::function<Bytes(std::uint64_t offset)> partial;
    };
    const std::vector<Case> cases = {
        {"write payload cut short", [](auto off) { return cat({RawPeer::header(kOpWrite, kId, off, 256), pattern(100, 1)}); }},
        {"write-commit without its payload",
         [](auto off) {
             return cat({RawPeer::header(kOpWriteCommit, kId, off, 256),
                         encode_metadata_part(record(kId, "k", off, pattern(256, 1)), 60000)});
         }},
        {"write-commit metadata cut short",
         [](auto off) { return cat({RawPeer::header(kOpWriteCommit, kId, off, 256), be(60000, 8), be(500, 8)}); }},
        {"pull-bind source cut short", [](auto off) { return cat({RawPeer::header(kOpPullBind, kId, off, 256), be(10, 8)}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node(with_redis());
        {
            RawPeer peer(node.port);
            const auto off = peer.reserve_ok("k", 256);
            peer.send(c.partial(off));
        }
        EXPECT_TRUE(eventually([&] { return node.used() == 0; }));
        EXPECT_TRUE(run(RemoteSlotLedger::reap_expired_pending(node.state.ledger, 0, UINT64_MAX)).empty());
        EXPECT_FALSE(node.bound(kId));
    }
}

// Each check of a commit frame that fails answers 2, logs why and gives the slot back; the
// record never reaches Redis.
TEST_F(CacheNodeRpc, WriteCommitChecksRefuseAndFreeTheSlot) {
    const auto payload = pattern(128, 11);
    struct Case {
        std::string name;
        std::function<void(model::ObjectMetadata&, std::uint64_t offset)> spoil;
        std::string message;
        std::string err;  // with {} for the slot's offset
    };
    using M = model::ObjectMetadata;
    const std::string validation = "remote-dram RPC write-commit metadata validation failed";
    const std::vector<Case> cases = {
        {"object id", [](M& m, auto) { m.object_id = 7; }, validation,
         fmt::format("metadata object_id 7 does not match request object_id {}", kId)},
        {"state", [](M& m, auto) { m.state = model::ObjectState::Pending; }, validation, "metadata state Pending is not Visible"},
        {"size", [](M& m, auto) { m.size = 64; }, validation, "metadata size 64 does not match request size 128"},
        {"holder", [](M& m, auto) { m.location.holder = "node-b"; }, validation,
         "metadata holder node-b does not match cache-node holder node-a"},
        {"tier", [](M& m, auto) { m.location.tier = model::Tier::SharedFs; }, validation,
         "metadata tier SharedFs does not match remote DRAM"},
        {"segment", [](M& m, auto) { m.location.segment_id = {"node-a", 3}; }, validation,
         "metadata segment node-a#3 does not match request segment node-a#0"},
        {"offset", [](M& m, auto off) { m.location.offset = off + 64; }, validation,
         "metadata offset {} does not match request offset {}"},
        {"location size", [](M& m, auto) { m.location.size = 256; }, validation,
         "metadata location size 256 does not match request size 128"},
        {"fingerprint", [](M& m, auto) { m.fingerprint = {1, 2, 3}; },
         "remote-dram RPC write-commit fingerprint validation failed", ""},
        {"key", [](M& m, auto) { m.key = "other"; }, validation,
         "metadata key \"other\" is not the key \"k\" the slot was reserved for"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redis_->command({"FLUSHALL"});
        Node node(with_redis());
        log::Capture capture;
        RawPeer peer(node.port);
        const auto off = peer.reserve_ok("k", 128);
        auto m = record(kId, "k", off, payload);
        c.spoil(m, off);
        EXPECT_EQ(peer.write_commit(kId, off, payload, m).first, kStatusRefused);
        const auto warns = capture.with_message(c.message);
        ASSERT_EQ(warns.size(), 1u);
        if (c.name == "offset") {
            EXPECT_EQ(*warns[0].field("err"), fmt::format("metadata offset {} does not match request offset {}", off + 64, off));
        } else if (c.name == "fingerprint") {
            EXPECT_EQ(*warns[0].field("key"), "k");
            EXPECT_EQ(*warns[0].field("err"),
                      fmt::format("payload fingerprint content mismatch (expected_len=3, observed_len={}, "
                                  "expected=[1, 2, 3], observed=[{}])",
                                  48, fmt::join(model::payload_fingerprint(payload, 48), ", ")));
            EXPECT_EQ(node.state.metrics->put_fingerprint_mismatch_total.get(), 1u);
        } else {
            EXPECT_EQ(*warns[0].field("err"), c.err);
        }
        EXPECT_EQ(node.state.metrics->remote_dram_bind_failed_total.get(), 1u);
        EXPECT_EQ(node.used(), 0u);
        EXPECT_FALSE(node.bound(kId));
        EXPECT_EQ(stored(node, "k"), std::nullopt);
        EXPECT_TRUE(hosted(node).empty());
    }
}

TEST_F(CacheNodeRpc, WriteCommitOutcomes) {
    Node node(with_redis());
    auto& metrics = *node.state.metrics;
    RawPeer peer(node.port);

    // An empty fingerprint is not checked.
    const auto a = peer.reserve_ok("a", 64);
    auto rec_a = record(kId, "a", a, pattern(64, 1));
    rec_a.fingerprint.clear();
    EXPECT_EQ(peer.write_commit(kId, a, pattern(64, 2), rec_a), (std::pair<std::uint8_t, std::uint64_t>{kStatusOk, 0}));
    EXPECT_EQ(stored(node, "a"), rec_a);
    EXPECT_EQ(metrics.remote_dram_bind_total.get(), 1u);

    // The key already holds another object: status 3 with its id, the slot is freed and unbound.
    constexpr std::uint64_t kOther = 0x8000000000000777ULL;
    ASSERT_TRUE(commit(node, record(kOther, "b", 0, pattern(64, 3))).is_applied());
    const auto used = node.used();
    const auto b = peer.reserve_ok("b", 64);
    EXPECT_EQ(peer.write_commit(kId + 1, b, pattern(64, 4), record(kId + 1, "b", b, pattern(64, 4))),
              (std::pair<std::uint8_t, std::uint64_t>{kStatusStale, kOther}));
    EXPECT_FALSE(node.bound(kId + 1));
    EXPECT_EQ(node.used(), used);
    EXPECT_EQ(node.ledger_stats().slots, 1u);
    EXPECT_EQ(metrics.remote_dram_bind_total.get(), 1u);
    EXPECT_EQ(metrics.remote_dram_bind_failed_total.get(), 0u);
    EXPECT_EQ(hosted(node), std::vector{rec_a});
}

TEST_F(CacheNodeRpc, TrackCommittedChecksTheRecord) {
    Node node(with_redis());
    log::Capture capture;
    RawPeer peer(node.port);
    const auto off = peer.reserve_ok("k", 64);
    ASSERT_EQ(peer.write(kId, off, pattern(64, 1)), kStatusOk);
    auto rec = record(kId, "k", off, pattern(64, 1));
    rec.location.holder = "node-b";
    peer.send(cat({RawPeer::header(kOpTrackCommitted, kId, off, 64), encode_metadata_part(rec, 0)}));
    EXPECT_EQ(peer.status(), kStatusRefused);
    EXPECT_EQ(capture.count("remote-dram RPC track-committed validation failed"), 1u);
    EXPECT_TRUE(hosted(node).empty());
    EXPECT_TRUE(node.bound(kId));
    EXPECT_EQ(node.ledger_stats().slots, 1u);

    // A record that does not parse ends the connection after the warning.
    const std::string junk = "{not json";
    peer.send(cat({RawPeer::header(kOpTrackCommitted, kId, off, 64), be(0, 8), be(junk.size(), 8), text(junk)}));
    EXPECT_TRUE(peer.closed_by_node());
    EXPECT_EQ(capture.count("remote-dram RPC track-committed metadata read failed"), 1u);
    EXPECT_TRUE(node.bound(kId));
}

// A TRACK_COMMITTED whose record does not describe what the slot holds (another key than the
// reservation's, or bytes its fingerprint does not match) is refused and its bytes released;
// the record its writer committed names them, so the node removes it, whether or not the
// writer is still there to withdraw it. That the removal comes before the bytes go is pinned
// by the next test: when it fails, the bytes stay.
TEST_F(CacheNodeRpc, ATrackCommittedOfAMismatchedRecordRemovesTheRecordBeforeTheBytes) {
    struct Case {
        std::string name;
        std::string key;
        std::uint8_t fill;  // the record's fingerprint is taken over this pattern
    };
    for (const auto& c : std::vector<Case>{{"another key", "other", 1}, {"other bytes", "k", 9}}) {
        SCOPED_TRACE(c.name);
        redis_->command({"FLUSHALL"});
        Node node(with_redis());
        log::Capture capture;
        const auto off = [&] {
            RawPeer writer(node.port);
            const auto at = writer.reserve_ok("k", 64);
            EXPECT_EQ(writer.write(kId, at, pattern(64, 1)), kStatusOk);
            return at;
        }();
        const auto rec = record(kId, c.key, off, pattern(64, c.fill));
        ASSERT_TRUE(commit(node, rec).is_applied());
        // The writer sends its TRACK and goes without withdrawing its record.
        {
            RawPeer writer(node.port);
            writer.send(cat({RawPeer::header(kOpTrackCommitted, kId, off, 64), encode_metadata_part(rec, 0)}));
            EXPECT_EQ(writer.status(), kStatusRefused);
        }
        EXPECT_EQ(capture.count("remote-dram RPC track-committed record does not match the slot"), 1u);
        EXPECT_EQ(stored(node, c.key), std::nullopt);
        EXPECT_FALSE(node.bound(kId));
        EXPECT_TRUE(hosted(node).empty());
    }
}

// The same refusal while the record cannot be removed (Redis refuses the script): the record
// may still name the bytes, so they stay bound, an ordinary entry under the record's key.
// Once Redis answers again, the eviction that lends the range removes that record first.
// (Were the bytes freed before the removal was tried, or whatever its outcome, they would be
// gone here.)
TEST_F(CacheNodeRpc, ARefusedTrackCommittedWhoseRecordStaysKeepsTheBytesUntilEvictionRemovesIt) {
    struct Case {
        std::string name;
        std::string key;
        std::uint8_t fill;
    };
    for (const auto& c : std::vector<Case>{{"another key", "other", 1}, {"other bytes", "k", 9}}) {
        SCOPED_TRACE(c.name);
        redis_->command({"FLUSHALL"});
        Node node(with_redis(64));
        log::Capture capture;
        RawPeer writer(node.port);
        const auto off = writer.reserve_ok("k", 64);
        ASSERT_EQ(writer.write(kId, off, pattern(64, 1)), kStatusOk);
        const auto rec = record(kId, c.key, off, pattern(64, c.fill));
        ASSERT_TRUE(commit(node, rec).is_applied());

        redis_->command({"ACL", "SETUSER", "default", "-eval", "-evalsha"});
        const auto refused = writer.track_committed(rec);
        redis_->command({"ACL", "SETUSER", "default", "+@all"});
        EXPECT_EQ(refused, kStatusRefused);
        EXPECT_EQ(capture.count("remote-dram RPC record removal failed"), 1u);
        EXPECT_EQ(stored(node, c.key), rec);
        EXPECT_TRUE(node.bound(kId));
        EXPECT_EQ(node.ledger_stats().slots, 1u);
        EXPECT_TRUE(hosted(node).empty());

        RawPeer other(node.port);
        EXPECT_EQ(other.reserve_ok("c", 64), off);
        EXPECT_EQ(node.state.metrics->remote_dram_evictions_total.get(), 1u);
        EXPECT_EQ(stored(node, c.key), std::nullopt);
        EXPECT_FALSE(node.bound(kId));
    }
}

// A commit that fails gives the slot back, unless its outcome is unknown (Redis stopped
// answering after the command was sent): then the record may name the bytes, so they stay.
TEST_F(CacheNodeRpc, CommitErrorsFreeTheSlotOnlyWhenTheCommitSurelyFailed) {
    struct Case {
        std::string name;
        bool outcome_unknown;
    };
    for (const auto& c : std::vector<Case>{{"redis refuses the command", false}, {"redis stops answering", true}}) {
        SCOPED_TRACE(c.name);
        kestrum::testing::RedisServer own_redis;
        NodeOptions o;
        o.redis_url = own_redis.url();
        Node node(o);
        log::Capture capture;
        RawPeer peer(node.port);
        const auto off = peer.reserve_ok("k", 64);
        const auto bytes = pattern(64, 1);
        if (c.outcome_unknown) {
            ::kill(own_redis.pid(), SIGSTOP);
        } else {
            own_redis.command({"SET", node.state.metadata->obj_key("k"), "not a hash"});
        }
        EXPECT_EQ(peer.write_commit(kId, off, bytes, record(kId, "k", off, bytes)).first, kStatusRefused);
        if (c.outcome_unknown) ::kill(own_redis.pid(), SIGCONT);
        EXPECT_EQ(capture.count("remote-dram RPC write-commit metadata commit failed"), 1u);
        EXPECT_EQ(node.state.metrics->remote_dram_bind_failed_total.get(), 1u);
        EXPECT_EQ(node.bound(kId), c.outcome_unknown);
        EXPECT_EQ(node.used(), c.outcome_unknown ? 64u : 0u);
        EXPECT_EQ(node.ledger_stats().slots, c.outcome_unknown ? 1u : 0u);
        EXPECT_TRUE(hosted(node).empty());
    }
}

// A slot written but not yet named by a committed record is no eviction victim: another
// writer's RESERVE under pressure takes a committed slot instead, and the first writer's
// commit then names bytes the node still holds.
TEST_F(CacheNodeRpc, ABoundSlotIsNoVictimBeforeItsRecordIsConfirmed) {
    Node node(with_redis(128));
    RawPeer writer(node.port);
    RawPeer other(node.port);
    const auto b = writer.reserve_ok("b", 64);
    const auto bytes_b = pattern(64, 2);
    ASSERT_EQ(writer.write_commit(kId + 1, b, bytes_b, record(kId + 1, "b", b, bytes_b)).first, kStatusOk);
    const auto a = writer.reserve_ok("a", 64);
    const auto bytes_a = pattern(64, 1);
    ASSERT_EQ(writer.write(kId, a, bytes_a), kStatusOk);

    const auto c = other.reserve_ok("c", 64);
    EXPECT_NE(c, a);
    EXPECT_EQ(c, b);
    EXPECT_EQ(stored(node, "b"), std::nullopt);  // the victim went with its record

    const auto rec_a = record(kId, "a", a, bytes_a);
    ASSERT_TRUE(commit(node, rec_a).is_applied());
    EXPECT_EQ(writer.track_committed(rec_a), kStatusOk);
    EXPECT_EQ(node.bytes(kId), bytes_a);
    EXPECT_EQ(stored(node, "a"), rec_a);
    EXPECT_EQ(hosted(node), std::vector{rec_a});
    const auto bytes_c = pattern(64, 3);
    EXPECT_EQ(other.write_commit(kId + 2, c, bytes_c, record(kId + 2, "c", c, bytes_c)).first, kStatusOk);
    EXPECT_EQ(node.bytes(kId), bytes_a);
    EXPECT_EQ(node.bytes(kId + 2), bytes_c);
}

// A writer that never confirms does not pin its slot for good: once the hold runs out the
// slot is evictable. Its late TRACK_COMMITTED then finds the slot gone: answered 2, and the
// record it committed is removed, so nothing names bytes the node does not hold.
TEST_F(CacheNodeRpc, ATrackCommittedForASlotNoLongerHeldIsNotCommitted) {
    Node node(with_redis(64));
    RawPeer writer(node.port);
    RawPeer other(node.port);
    const auto a = writer.reserve_ok("a", 64);
    const auto bytes_a = pattern(64, 1);
    ASSERT_EQ(writer.write(kId, a, bytes_a), kStatusOk);
    EXPECT_EQ(std::get<0>(other.reserve("c", 64)), kStatusNoRoom);  // held, not a victim

    run(reap_expired_reservations(node.state, 0, UINT64_MAX));  // the hold runs out
    const auto c = other.reserve_ok("c", 64);
    ASSERT_EQ(c, a);
    const auto rec_a = record(kId, "a", a, bytes_a);
    ASSERT_TRUE(commit(node, rec_a).is_applied());
    log::Capture capture;
    EXPECT_EQ(writer.track_committed(rec_a), kStatusRefused);
    EXPECT_EQ(capture.count("remote-dram RPC commit names a slot the node no longer holds"), 1u);
    EXPECT_EQ(stored(node, "a"), std::nullopt);
    EXPECT_TRUE(hosted(node).empty());
    const auto bytes_c = pattern(64, 3);
    EXPECT_EQ(other.write_commit(kId + 2, c, bytes_c, record(kId + 2, "c", c, bytes_c)).first, kStatusOk);
    EXPECT_EQ(node.bytes(kId + 2), bytes_c);
}

// A writer that committed its record and then died, or whose connection broke inside its
// TRACK_COMMITTED, never confirms. Its bound slot stays out of eviction's reach until the
// hold runs out; then it is an ordinary entry, and the eviction that lends its range to
// another writer removes its record first: no record names bytes the node freed.
TEST_F(CacheNodeRpc, AWriterGoneBetweenItsCommitAndItsTrackLeavesNoRecordOfFreedBytes) {
    const auto rec_a = record(kId, "a", 0, pattern(64, 1));
    struct Case {
        std::string name;
        Bytes last_words;  // what the writer sends after its commit, before it goes
    };
    const auto track = RawPeer::header(kOpTrackCommitted, kId, 0, 64);
    const std::vector<Case> cases = {
        {"the writer dies", {}},
        {"the connection breaks inside the TRACK_COMMITTED", Bytes(track.begin(), track.begin() + 20)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redis_->command({"FLUSHALL"});
        Node node(with_redis(64));
        RawPeer other(node.port);
        {
            RawPeer writer(node.port);
            ASSERT_EQ(writer.reserve_ok("a", 64), 0u);
            ASSERT_EQ(writer.write(kId, 0, pattern(64, 1)), kStatusOk);
            ASSERT_TRUE(commit(node, rec_a).is_applied());
            if (!c.last_words.empty()) writer.send(c.last_words);
        }
        EXPECT_EQ(std::get<0>(other.reserve("c", 64)), kStatusNoRoom);  // held: the record names it
        EXPECT_EQ(stored(node, "a"), rec_a);

        run(reap_expired_reservations(node.state, 0, UINT64_MAX));  // the hold runs out
        ASSERT_EQ(other.reserve_ok("c", 64), 0u);
        EXPECT_EQ(stored(node, "a"), std::nullopt);
        EXPECT_FALSE(node.bound(kId));
        const auto bytes_c = pattern(64, 3);
        EXPECT_EQ(other.write_commit(kId + 2, 0, bytes_c, record(kId + 2, "c", 0, bytes_c)).first, kStatusOk);
        EXPECT_EQ(node.bytes(kId + 2), bytes_c);
    }
}

// A writer whose slot was evicted and lent to another writer, and whose commit then lost to
// a third client's record of the key, gives its slot back: its FREE (a range only) and its
// RELEASE (its own object id) both leave the other writer's committed object alone.
TEST_F(CacheNodeRpc, AGiveBackAfterALostRaceLeavesTheOtherWritersObject) {
    Node node(with_redis(64));
    RawPeer writer(node.port);
    RawPeer other(node.port);
    const auto s = writer.reserve_ok("k", 64);
    const auto bytes_a = pattern(64, 1);
    ASSERT_EQ(writer.write(kId, s, bytes_a), kStatusOk);
    run(reap_expired_reservations(node.state, 0, UINT64_MAX));
    ASSERT_EQ(other.reserve_ok("c", 64), s);
    const auto bytes_c = pattern(64, 3);
    const auto rec_c = record(kId + 2, "c", s, bytes_c);
    ASSERT_EQ(other.write_commit(kId + 2, s, bytes_c, rec_c).first, kStatusOk);
    ASSERT_TRUE(commit(node, record(kId + 7, "k", 0, bytes_a)).is_applied());
    ASSERT_TRUE(commit(node, record(kId, "k", s, bytes_a)).is_stale());

    EXPECT_EQ(writer.free(s, 64), kStatusRefused);
    EXPECT_EQ(writer.release(kId, s, 64), kStatusOk);
    EXPECT_EQ(node.bytes(kId + 2), bytes_c);
    EXPECT_EQ(stored(node, "c"), rec_c);
    EXPECT_EQ(hosted(node), std::vector{rec_c});
    EXPECT_EQ(node.used(), 64u);
}

// Writers race for a small node under eviction pressure. Afterwards no object table entry
// names an object the node does not hold, no record in Redis names bytes the node does not
// hold, and every acknowledged object whose record is still there reads back exact.
TEST_F(CacheNodeRpc, ConcurrentWritersUnderEvictionLeaveNoGhosts) {
    constexpr std::uint64_t kSlots = 64;
    constexpr int kWriters = 8;
    constexpr int kRounds = 300;
    Node node(with_redis(kSlots * 64));
    struct Put {
        std::uint64_t id;
        std::string key;
        Bytes bytes;
        bool acked;
    };
    std::vector<std::vector<Put>> puts(kWriters);
    std::vector<std::string> errors(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            try {
                RawPeer peer(node.port);
                for (int r = 0; r < kRounds; ++r) {
                    const std::uint64_t id = kId + 0x1000 + static_cast<std::uint64_t>(w * kRounds + r);
                    auto key = fmt::format("w{}-{}", w, r);
                    auto bytes = pattern(64, static_cast<std::uint8_t>(w * 31 + r));
                    const auto [st, seg, off] = peer.reserve(key, 64);
                    if (st != kStatusOk) continue;
                    const auto reply = peer.write_commit(id, off, bytes, record(id, key, off, bytes));
                    puts[w].push_back(Put{id, std::move(key), std::move(bytes), reply.first == kStatusOk});
                }
            } catch (const std::exception& e) {
                errors[w] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");

    std::uint64_t ghosts = 0;
    for (const auto& m : hosted(node)) ghosts += node.bound(m.object_id) ? 0 : 1;
    EXPECT_EQ(ghosts, 0u);
    std::uint64_t acked = 0, records = 0, unheld = 0, wrong = 0;
    for (const auto& writer : puts) {
        for (const auto& p : writer) {
            acked += p.acked ? 1 : 0;
            const auto rec = stored(node, p.key);
            if (!rec) continue;
            ++records;
            EXPECT_EQ(rec->object_id, p.id);
            const auto held = node.bytes(p.id);
            if (!held) {
                ++unheld;
            } else if (*held != p.bytes) {
                ++wrong;
            }
        }
    }
    EXPECT_EQ(unheld, 0u);
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(acked, kSlots);  // eviction really ran
    EXPECT_GT(records, 0u);
}

// A writer whose reservation is gone (reaped, or lost when the node restarted with the same id
// and address) while another writer now holds a reservation sends its late frames. No late
// record is confirmed (the record's key must be the reservation's and its fingerprint must
// match the bytes in the slot), a reaped range is not lent again before the limit has passed,
// so after a reap the other writer's own BIND and confirmation go through, and a range a late
// FREE took from the other writer is not lent to a third one at once.
TEST_F(CacheNodeRpc, LateFramesOfAGoneReservationNeverActOnAnotherWritersRange) {
    enum class Gone { Reaped, Restarted };
    enum class Late { BindOwnKey, BindOtherKey, Free };
    struct Case {
        const char* name;
        Gone gone;
        Late late;
    };
    const std::vector<Case> cases = {
        {"reaped, late BIND with its own key", Gone::Reaped, Late::BindOwnKey},
        {"reaped, late BIND whose record carries the other key", Gone::Reaped, Late::BindOtherKey},
        {"reaped, late FREE", Gone::Reaped, Late::Free},
        {"restarted, late BIND with its own key", Gone::Restarted, Late::BindOwnKey},
        {"restarted, late BIND whose record carries the other key", Gone::Restarted, Late::BindOtherKey},
        {"restarted, late FREE", Gone::Restarted, Late::Free},
    };
    constexpr std::uint64_t kLimitMs = 60000;
    const std::uint64_t id_b = kId + 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        redis_->command({"FLUSHALL"});
        auto node = std::make_unique<Node>(with_redis(128));
        std::optional<RawPeer> a;
        a.emplace(node->port);
        const auto x = a->reserve_ok("a", 64);
        if (c.gone == Gone::Reaped) {
            const auto later = steady_ms(*runtime::system_time()) + kLimitMs;
            ASSERT_EQ(run(reap_expired_reservations(node->state, kLimitMs, later)), 1u);
        } else {
            auto o = with_redis(128);
            o.port = node->port;
            a.reset();
            node.reset();
            node = std::make_unique<Node>(o);
            a.emplace(node->port);
        }
        log::Capture capture;
        RawPeer b(node->port);
        const auto y = b.reserve_ok("b", 64);
        if (c.gone == Gone::Reaped) {
            EXPECT_NE(y, x);  // the reaped range sits out its quarantine
        } else {
            ASSERT_EQ(y, x);  // a fresh allocator lends the same range again
        }
        const auto bytes_b = pattern(64, 2);
        run(node->state.local_store.write_at_offset(y, bytes_b));  // B's push over the data plane

        if (c.late == Late::Free) {
            EXPECT_EQ(a->free(x, 64), kStatusOk);
        } else {
            // A binds, commits its record and asks for confirmation, as a writer does.
            const auto rec_a = record(kId, c.late == Late::BindOwnKey ? "a" : "b", x, pattern(64, 1));
            a->bind(kId, x, 64);
            commit(*node, rec_a);
            EXPECT_EQ(a->track_committed(rec_a), kStatusRefused);
            // Refused, the writer withdraws its record (the node already did when it no longer
            // held the object).
            auto withdraw = [](std::shared_ptr<metadata::RedisMetadataStore> st, std::string k) -> runtime::Task<void> {
                co_await st->remove_object(std::move(k), kId);
            };
            run(withdraw(node->state.metadata, rec_a.key));
        }
        for (const auto& m : hosted(*node)) EXPECT_NE(m.object_id, kId);
        EXPECT_FALSE(node->bound(kId));

        const auto rec_b = record(id_b, "b", y, bytes_b);
        if (c.gone == Gone::Reaped) {
            ASSERT_EQ(b.bind(id_b, y, 64), kStatusOk);
            ASSERT_TRUE(commit(*node, rec_b).is_applied());
            EXPECT_EQ(b.track_committed(rec_b), kStatusOk);
            EXPECT_EQ(node->bytes(id_b), bytes_b);
            EXPECT_EQ(hosted(*node), std::vector{rec_b});
        } else {
            // The restarted node cannot tell the writers' slot frames apart: B's reservation is
            // gone, B's put fails, and nothing names B's bytes.
            EXPECT_EQ(b.bind(id_b, y, 64), kStatusRefused);
            EXPECT_TRUE(hosted(*node).empty());
            RawPeer third(node->port);
            EXPECT_NE(std::get<2>(third.reserve("c", 64)), x);  // B's push may still be landing there
        }
    }
}

// Reservations age on the steady clock: a wall clock set a day forward reaps nothing, and the
// reaper's pass that reaps a reservation old enough leaves a younger one alone.
TEST_F(CacheNodeRpc, ReservationsAgeOnTheSteadyClock) {
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    auto o = with_redis();
    o.clock = clock;
    o.reaper = ReaperTiming{1000, 5};
    Node node(o);
    RawPeer peer(node.port);
    peer.reserve_ok("old", 64);
    clock->advance_ms(500);
    const auto young = peer.reserve_ok("young", 64);
    clock->set_wall_ms(clock->wall_ms() + 24 * 3600 * 1000ULL);
    clock->advance_ms(500);  // "old" is one time to live old on the steady clock, "young" half
    ASSERT_TRUE(eventually([&] { return node.state.metrics->remote_dram_reserve_reaped_total.get() >= 1; }));
    EXPECT_EQ(node.state.metrics->remote_dram_reserve_reaped_total.get(), 1u);
    EXPECT_EQ(peer.write(kId, young, pattern(64, 1)), kStatusOk);
}

// Writers race a reaper that takes every pending reservation it finds (some writers are
// always late). Every record the node confirmed names bytes it holds, exactly as written.
TEST_F(CacheNodeRpc, ConfirmedRecordsHoldTheirBytesWhileReservationsAreReaped) {
    constexpr int kWriters = 6;
    constexpr int kRounds = 150;
    Node node(with_redis(1 << 20));
    node.state.pending_quarantine = std::chrono::hours(1);
    std::atomic<bool> done{false};
    std::thread reaper([&] {
        while (!done.load()) {
            run(reap_expired_reservations(node.state, 0, UINT64_MAX));
            std::this_thread::sleep_for(std::chrono::microseconds(500));  // lets some writers through
        }
    });
    struct Put {
        std::uint64_t id;
        std::string key;
        Bytes bytes;
    };
    std::vector<std::vector<Put>> acked(kWriters);
    std::vector<std::string> errors(kWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            try {
                RawPeer peer(node.port);
                for (int r = 0; r < kRounds; ++r) {
                    const std::uint64_t id = kId + 0x1000 + static_cast<std::uint64_t>(w * kRounds + r);
                    auto key = fmt::format("w{}-{}", w, r);
                    auto bytes = pattern(64, static_cast<std::uint8_t>(w * 31 + r));
                    const auto [st, seg, off] = peer.reserve(key, 64);
                    if (st != kStatusOk) continue;
                    run(node.state.local_store.write_at_offset(off, bytes));
                    if (peer.bind(id, off, 64) != kStatusOk) continue;
                    const auto rec = record(id, key, off, bytes);
                    if (!commit(node, rec).is_applied()) continue;
                    if (peer.track_committed(rec) == kStatusOk) acked[w].push_back(Put{id, key, bytes});
                }
            } catch (const std::exception& e) {
                errors[w] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    done = true;
    reaper.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    std::uint64_t wrong = 0;
    for (const auto& writer : acked) {
        for (const auto& p : writer) {
            EXPECT_EQ(stored(node, p.key).value_or(model::ObjectMetadata{}).object_id, p.id);
            wrong += node.bytes(p.id) == p.bytes ? 0 : 1;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace kestrum::tier::cache_node
