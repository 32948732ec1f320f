// The cache node's bookkeeping around the RPC server, without Redis: the reaper's timing and
// ticks (a manual clock ages the reservations), the clean-up after a failed commit, hosted
// tracking, the touch hooks, and stopping the server.

#include <gtest/gtest.h>

#include <limits>

#include "cache_node_harness.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/tier/cache_node/hosted.hpp"

namespace kestrum::tier::cache_node {
namespace {

using namespace testing;
using namespace remote_rpc;

constexpr std::uint64_t kId = 0x8000000000000001ULL;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr const char* kReaped = "cache-node ledger: reclaimed expired remote-DRAM reservations";

TEST(CacheNodeReaper, TimingFromTheLimits) {
    struct Case {
        std::uint64_t pending, write, io;
        ReaperTiming timing;
    };
    const std::vector<Case> cases = {
        {30000, 3000, 1000, {30000, 15000}},   // the defaults
        {1000, 3000, 1000, {10000, 5000}},     // a writer's limits outlast a short setting
        {100000, 3000, 1000, {100000, 30000}}, // the tick is capped
        {0, kMax, 1, {kMax, 30000}},           // sums saturate
        {0, 0, kMax, {kMax, 30000}},           // and so does the doubling
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.pending << " " << c.write << " " << c.io);
        EXPECT_EQ(reaper_timing(c.pending, c.write, c.io), c.timing);
    }
}

// Ticks stay on the grid laid from the start, whatever a pass takes: a pass that ends before
// the next tick does not push it back, and one that runs past ticks gets one tick at once.
TEST(CacheNodeReaper, TicksStayOnAFixedGrid) {
    using namespace std::chrono;
    const steady_clock::time_point t0{seconds(100)};
    const milliseconds period(1000);
    struct Case {
        milliseconds pass_ended;  // after t0, where the tick that ran was due
        milliseconds next;        // after t0
    };
    const std::vector<Case> cases = {
        {milliseconds(0), milliseconds(1000)},     // an instant pass
        {milliseconds(700), milliseconds(1000)},   // a long pass: the next tick is not delayed
        {milliseconds(999), milliseconds(1000)},
        {milliseconds(1000), milliseconds(1000)},  // ended on the next tick: due now
        {milliseconds(1300), milliseconds(1000)},  // ran past one tick: it fires at once
        {milliseconds(3500), milliseconds(3000)},  // ran past three: one tick at once, on the grid
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pass_ended.count());
        EXPECT_EQ(next_reaper_tick(t0, t0 + c.pass_ended, period), t0 + c.next);
    }
}

TEST(CacheNodeReaper, ReapsWhatIsAtLeastOneTtlOldAndStaysQuietOtherwise) {
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    NodeOptions o;
    o.clock = clock;
    Node node(o);
    RawPeer peer(node.port);
    const auto a = peer.reserve_ok("a", 64);
    clock->advance_ms(10);
    peer.reserve_ok("b", 128);
    const auto now = steady_ms(*clock);
    auto& metrics = *node.state.metrics;
    metrics.remote_dram_capacity_bytes.set(-1);

    log::Capture capture;
    EXPECT_EQ(run(reap_expired_reservations(node.state, 1000, now + 989)), 0u);
    EXPECT_EQ(capture.count(kReaped), 0u);
    EXPECT_EQ(metrics.remote_dram_capacity_bytes.get(), -1);  // gauges left alone

    // Exactly one time to live old: reaped.
    EXPECT_EQ(run(reap_expired_reservations(node.state, 1000, now + 990)), 1u);
    EXPECT_EQ(node.used(), 128u);
    EXPECT_EQ(metrics.remote_dram_reserve_reaped_total.get(), 1u);
    EXPECT_EQ(metrics.remote_dram_capacity_bytes.get(), 4096);
    const auto info = capture.with_message(kReaped);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(*info[0].field("reclaimed"), "1");
    EXPECT_EQ(*info[0].field("reclaimed_bytes"), "64");
    EXPECT_EQ(*info[0].field("ttl_ms"), "1000");
    // The writer's late frame for the reaped slot is refused.
    EXPECT_EQ(peer.write(kId, a, pattern(64, 1)), kStatusRefused);
}

// The running reaper: nothing before a time to live has passed, then both abandoned
// reservations in one tick with one INFO line.
TEST(CacheNodeReaper, BackgroundReaperReclaimsAbandonedReservationsOnce) {
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    NodeOptions o;
    o.clock = clock;
    o.reaper = ReaperTiming{1000, 5};
    log::Capture capture;
    Node node(o);
    {
        RawPeer peer(node.port);
        peer.reserve_ok("a", 64);
        peer.reserve_ok("b", 128);
        peer.close();  // the writer is gone
    }
    auto& metrics = *node.state.metrics;
    const auto ticks_seen = [&] { return capture.count(kReaped) + metrics.remote_dram_reserve_reaped_total.get(); };
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // some ticks with nothing to do
    EXPECT_EQ(ticks_seen(), 0u);
    EXPECT_EQ(node.used(), 192u);

    clock->advance_ms(1000);
    ASSERT_TRUE(eventually([&] { return node.used() == 0; }));
    ASSERT_TRUE(eventually([&] { return capture.count(kReaped) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto info = capture.with_message(kReaped);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(*info[0].field("reclaimed"), "2");
    EXPECT_EQ(*info[0].field("reclaimed_bytes"), "192");
    EXPECT_EQ(metrics.remote_dram_reserve_reaped_total.get(), 2u);
}

// The clean-up after a failed commit frame gives back only what still belongs to the frame.
TEST(CacheNodeHosted, CleanupReleasesOnlyTheFramesOwnObject) {
    struct Case {
        std::string name;
        std::uint64_t held_by;  // the object bound at the slot
        bool in_ledger;         // hosted in the ledger (else unknown to it)
        bool pending;           // the slot is another writer's reservation instead
        bool released;
    };
    const std::vector<Case> cases = {
        {"hosted under the frame's id", kId, true, false, true},
        {"hosted under another id", kId + 1, true, false, false},
        {"unknown to the ledger, bound under the frame's id", kId, false, false, true},
        {"unknown to the ledger, bound under another id", kId + 1, false, false, false},
        {"another writer's reservation", 0, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        RawPeer peer(node.port);
        const auto off = peer.reserve_ok("k", 64);
        if (!c.pending) {
            if (c.in_ledger) {
                ASSERT_EQ(peer.write(c.held_by, off, pattern(64, 1)), kStatusOk);
            } else {
                auto claimed = run(RemoteSlotLedger::claim_pending(node.state.ledger, SlotKey{off, 64, 0}));
                ASSERT_TRUE(claimed.has_value());
                run(node.state.local_store.insert(c.held_by, off, pattern(64, 1)));
            }
        }
        run(cleanup_remote_slot(node.state, node.state.slot(0, off, 64), kId));
        if (c.pending) {
            EXPECT_EQ(node.used(), 64u);
            EXPECT_EQ(run(RemoteSlotLedger::reap_expired_pending(node.state.ledger, 0, kMax)).size(), 1u);
            continue;
        }
        EXPECT_EQ(node.bound(c.held_by), !c.released);
        EXPECT_EQ(node.used(), c.released ? 0u : 64u);
        EXPECT_EQ(node.ledger_stats().slots, c.in_ledger && !c.released ? 1u : 0u);
    }
}

TEST(CacheNodeHosted, TrackingCountsEachObjectOnce) {
    Node node;
    auto& current = node.state.metrics->local_objects_current;
    auto rec = record(kId, "k", 0, pattern(64, 1));
    run(track_remote_hosted(node.state, rec));
    rec.version = 2;
    run(track_remote_hosted(node.state, rec));  // replaces the entry
    EXPECT_EQ(current.get(), 1);
    auto entries = run(local_objects::LocalObjectTable::snapshot(node.state.local_table));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].second.metadata->version, 2u);
    EXPECT_EQ(entries[0].second.state, local_objects::LocalObjectState::Hosted);
    run(untrack_remote_hosted(node.state, kId + 1));
    EXPECT_EQ(current.get(), 1);
    run(untrack_remote_hosted(node.state, kId));
    EXPECT_EQ(current.get(), 0);
}

// A peer's TOUCH reaches the ledger (which promotes a window entry read often enough) and
// the local object table, until the server stops.
TEST(CacheNodeHosted, TouchHooksFeedTheLedgerUntilTheServerStops) {
    Node node;
    RawPeer peer(node.port);
    const auto off = peer.reserve_ok("k", 64);
    ASSERT_EQ(peer.write(kId, off, pattern(64, 1)), kStatusOk);
    ASSERT_EQ(peer.track_committed(record(kId, "k", off, pattern(64, 1))), kStatusOk);
    ASSERT_EQ(node.ledger_stats().window_slots, 1u);
    node.state.local_store.touch(kId);
    ASSERT_TRUE(eventually([&] { return node.state.metrics->remote_dram_window_promotions_total.get() == 1; }));
    EXPECT_EQ(node.ledger_stats().window_slots, 0u);

    run(RemoteDramRpcServer::stop(node.server));
    const auto count = [&] { return run(RemoteSlotLedger::estimate_frequency(node.state.ledger, "k")); };
    const auto before = count();
    node.state.local_store.touch(kId);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count(), before);
}

// A WRITE or BIND that the arena refuses answers 2 and keeps the reservation, which the
// writer can retry or FREE.
TEST(CacheNodeServer, ARefusedWriteKeepsItsReservation) {
    struct Case {
        std::string name;
        std::function<std::uint8_t(RawPeer&, std::uint64_t offset)> send;
        std::string warning;
    };
    const std::vector<Case> cases = {
        {"write", [](RawPeer& p, auto off) { return p.write(kId, off, pattern(64, 1)); }, "remote-dram RPC write_bytes failed"},
        {"bind", [](RawPeer& p, auto off) { return p.bind(kId, off, 64); }, "remote-dram RPC bind failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node node;
        log::Capture capture;
        RawPeer peer(node.port);
        const auto off = peer.reserve_ok("k", 64);
        {
            // A transfer still writing into the range keeps the arena from binding it.
            auto fence = node.state.local_store.fence_range(off, 64);
            EXPECT_EQ(c.send(peer, off), kStatusRefused);
        }
        EXPECT_EQ(capture.count(c.warning), 1u);
        EXPECT_EQ(node.state.metrics->remote_dram_bind_failed_total.get(), 1u);
        EXPECT_FALSE(node.bound(kId));
        EXPECT_EQ(c.send(peer, off), kStatusOk);  // the retry finds its reservation
        EXPECT_TRUE(node.bound(kId));
    }
}

// Stopping ends the accept loop, open connections (one of them in the middle of a frame) and
// the reaper, and lets go of the arena.
TEST(CacheNodeServer, StopEndsEverythingAndReleasesTheArena) {
    auto node = std::make_unique<Node>();
    std::weak_ptr<LocalDramBackend> backend = node->state.local_backend;
    RawPeer idle(node->port);
    RawPeer busy(node->port);
    const auto off = busy.reserve_ok("k", 256);
    busy.send(cat({RawPeer::header(kOpWrite, kId, off, 256), pattern(10, 1)}));  // the rest never comes
    EXPECT_EQ(std::get<0>(idle.reserve("j", 64)), kStatusOk);

    run(RemoteDramRpcServer::stop(node->server));
    run(RemoteDramRpcServer::stop(node->server));  // idempotent
    EXPECT_TRUE(idle.closed_by_node());
    EXPECT_TRUE(busy.closed_by_node());
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket late(io);
    boost::system::error_code ec;
    late.connect({boost::asio::ip::address_v4::loopback(), node->port}, ec);
    EXPECT_TRUE(ec);

    node.reset();
    EXPECT_TRUE(eventually([&] { return backend.expired(); }));
}

// A FREE or a reaper tick that meets a data-plane WRITE_AT still arriving into the range
// cannot free it then; the reservation stays pending, so once the stalled writer is gone a
// second FREE or tick frees it and, once the freed range has sat out its quarantine, the
// whole arena can be reserved again.
TEST(CacheNodeServer, AFreeRefusedDuringADataPlaneWriteKeepsTheReservation) {
    for (const bool by_reaper : {false, true}) {
        SCOPED_TRACE(by_reaper ? "reaper" : "free");
        auto clock = std::make_shared<runtime::ManualTimeSource>();
        NodeOptions o;
        o.clock = clock;
        Node node(o);
        const auto endpoint = run(node.state.transport->serve_local("127.0.0.1:0", node.state.local_store));
        const auto data_port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
        RawPeer rpc(node.port);
        const auto off = rpc.reserve_ok("k", 4096);
        auto in_use = [&] { return run(node.state.local_store.range_in_use(off, 4096)); };
        {
            RawPeer stalled(data_port);
            stalled.send(cat({Bytes{0x02}, be(off, 8), be(4096, 8), pattern(100, 1)}));
            ASSERT_TRUE(eventually(in_use));
            if (by_reaper) {
                EXPECT_EQ(run(reap_expired_reservations(node.state, 0, kMax)), 0u);
            } else {
                EXPECT_EQ(rpc.free(off, 4096), kStatusRefused);
            }
        }
        ASSERT_TRUE(eventually([&] { return !in_use(); }));
        if (by_reaper) {
            EXPECT_EQ(run(reap_expired_reservations(node.state, 0, kMax)), 1u);
        } else {
            EXPECT_EQ(rpc.free(off, 4096), kStatusOk);
        }
        EXPECT_EQ(node.used(), 0u);
        if (!by_reaper) {
            // The writer's FREE cannot tell a late one: the range sits out the quarantine.
            EXPECT_EQ(std::get<0>(rpc.reserve("again", 4096)), kStatusNoRoom);
            clock->advance_ms(o.reaper.ttl_ms);
        }
        EXPECT_EQ(std::get<0>(rpc.reserve("again", 4096)), kStatusOk);
        run(node.state.transport->stop_serving());
    }
}

// A commit frame refused while a data-plane write into its range is still arriving cannot
// free the range: the reservation goes back, expired, and the reaper frees it once the write
// is gone, instead of the range staying allocated with nothing left to free it.
TEST(CacheNodeServer, ARefusedCommitDuringADataPlaneWriteKeepsTheReservationForTheReaper) {
    Node node;
    const auto endpoint = run(node.state.transport->serve_local("127.0.0.1:0", node.state.local_store));
    const auto data_port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    RawPeer rpc(node.port);
    const auto off = rpc.reserve_ok("k", 4096);
    auto in_use = [&] { return run(node.state.local_store.range_in_use(off, 4096)); };
    {
        RawPeer stalled(data_port);
        stalled.send(cat({Bytes{0x02}, be(off, 8), be(4096, 8), pattern(100, 1)}));
        ASSERT_TRUE(eventually(in_use));
        const auto bytes = pattern(4096, 2);
        auto m = record(kId, "k", off, bytes);
        m.state = model::ObjectState::Pending;  // refused by the frame's checks
        EXPECT_EQ(rpc.write_commit(kId, off, bytes, m).first, kStatusRefused);
    }
    ASSERT_TRUE(eventually([&] { return !in_use(); }));
    EXPECT_EQ(run(reap_expired_reservations(node.state, 1000000, 1000000)), 1u);
    EXPECT_EQ(node.used(), 0u);
    run(node.state.transport->stop_serving());
}

}  // namespace
}  // namespace kestrum::tier::cache_node
