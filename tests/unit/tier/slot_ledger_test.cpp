// The cache node's remote slot ledger: window sizing, the frequency duel and protection,
// tracking and taking slots, reaping, statistics under random use, and the eviction and
// demotion matrix with a stand-in metadata store, a real arena and a real shared-filesystem
// tier in a temp dir.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "fixtures/test_support.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/storage/storage.hpp"
#include "kestrum/tier/cache_node/slot_ledger.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::tier::cache_node {
namespace {

using kestrum::testing::run;
using Ledger = RemoteSlotLedger::Handle;
using Kind = PoppedVictim::Kind;
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;

Ledger make_ledger(std::uint64_t window_bps, std::uint8_t promote_after = 2,
                   std::optional<std::uint8_t> floor = std::nullopt,
                   std::shared_ptr<observability::ProcessMetrics> metrics = nullptr) {
    LedgerState state;
    state.window_bps = window_bps;
    state.promote_after = promote_after;
    return RemoteSlotLedger::create(RemoteSlotLedger::Config{std::move(state), floor, std::move(metrics),
                                                             std::make_shared<runtime::ManualTimeSource>(kNow)});
}

SlotKey slot_of(std::uint64_t id, std::uint64_t size = 64) { return SlotKey{id * 4096, size, 0}; }

// A written slot for `id`, reserved under `key`.
void host(const Ledger& l, std::uint64_t id, std::string key, std::uint64_t size = 64) {
    run(RemoteSlotLedger::reserve_pending(l, slot_of(id, size), std::move(key)));
    run(RemoteSlotLedger::track_written(l, slot_of(id, size), id));
}

void touch(const Ledger& l, std::uint64_t id, int times) {
    for (int i = 0; i < times; ++i) run(RemoteSlotLedger::record_touch(l, id));
}

observability::RemoteSlotLedgerStats stats(const Ledger& l) { return run(RemoteSlotLedger::stats(l)); }

TEST(RemoteSlotLedger, WindowHoldsItsShareOfTheEntries) {
    struct Case {
        std::uint64_t entries, bps, window;
    };
    for (const auto& c : std::vector<Case>{{100, 500, 5}, {1, 500, 1}, {3, 0, 0}, {10, 10000, 10}, {21, 500, 2}}) {
        SCOPED_TRACE(::testing::Message() << c.entries << " entries at " << c.bps << " bps");
        auto l = make_ledger(c.bps);
        for (std::uint64_t id = 1; id <= c.entries; ++id) host(l, id, "k" + std::to_string(id));
        const auto st = stats(l);
        EXPECT_EQ(st.window_slots, c.window);
        EXPECT_EQ(st.main_slots, c.entries - c.window);
        EXPECT_EQ(st.window_percent_bps, c.bps);
    }
}

TEST(RemoteSlotLedger, WindowEntryDuelsTheOldestMainEntry) {
    struct Case {
        std::string name;
        int touch_main, touch_window;
        std::uint64_t victim;
        Kind kind;
        bool promoted;
    };
    const std::vector<Case> cases = {
        {"a tie keeps the resident", 0, 0, 2, Kind::WindowVictim, false},
        {"the more frequent window entry joins main", 0, 1, 1, Kind::MainVictim, true},
        {"the more frequent main entry stays", 2, 0, 2, Kind::WindowVictim, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 5000 bps over two entries: the older joins main, the newer stays in the window.
        auto l = make_ledger(5000, /*promote_after=*/0);
        host(l, 1, "main");
        host(l, 2, "window");
        ASSERT_EQ(stats(l).window_slots, 1u);
        touch(l, 1, c.touch_main);
        touch(l, 2, c.touch_window);
        auto v = run(RemoteSlotLedger::pop_victim(l, "candidate"));
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->object_id, c.victim);
        EXPECT_EQ(v->kind, c.kind);
        EXPECT_EQ(v->promoted, c.promoted);
        const auto st = stats(l);
        EXPECT_EQ(st.slots, 1u);
        EXPECT_EQ(st.window_slots, 0u);  // the loser left; a winner from the window is in main now
    }

    auto only_window = make_ledger(10000);
    host(only_window, 7, "w");
    auto v = run(RemoteSlotLedger::pop_victim(only_window, "candidate"));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->kind, Kind::WindowVictim);
    EXPECT_FALSE(run(RemoteSlotLedger::pop_victim(only_window, "candidate")).has_value());
}

TEST(RemoteSlotLedger, WithAnEmptyWindowTheCandidateMustBeatTheOldestMainEntry) {
    struct Case {
        std::string name;
        int candidate_touches;  // on a resident entry under the candidate's key (it starts at 1)
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"an equal candidate is kept out", 0, Kind::Protected},
        {"a more frequent candidate evicts", 1, Kind::MainVictim},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = make_ledger(0);
        host(l, 1, "resident");
        host(l, 2, "candidate");
        touch(l, 2, c.candidate_touches);
        auto v = run(RemoteSlotLedger::pop_victim(l, "candidate"));
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->object_id, 1u);
        EXPECT_EQ(v->kind, c.kind);
        EXPECT_EQ(v->victim_frequency, 1);
    }
}

TEST(RemoteSlotLedger, ARoundGivesUpAfterProtectingEveryEntryOnce) {
    auto metrics = observability::ProcessMetrics::create("test");
    auto l = make_ledger(0, 2, std::nullopt, metrics);
    for (std::uint64_t id = 1; id <= 3; ++id) {
        host(l, id, "hot" + std::to_string(id));
        touch(l, id, 3);
    }
    // Never reaches the metadata store or the arena: every choice is protected.
    auto evicted = run(RemoteSlotLedger::evict_one_lru_for_candidate(l, "cold", EvictionContext{}));
    EXPECT_EQ(evicted, std::nullopt);
    EXPECT_EQ(metrics->remote_dram_tinylfu_protected_total.get(), 3u);
    EXPECT_EQ(stats(l).slots, 3u);
}

TEST(RemoteSlotLedger, TrackingAndTakingSlots) {
    auto l = make_ledger(10000);
    // Without a reservation the key is the decimal object id.
    run(RemoteSlotLedger::track_written(l, slot_of(42), 42));
    EXPECT_EQ(run(RemoteSlotLedger::estimate_frequency(l, "42")), 1);

    // Another id written over the same range replaces the older entry.
    run(RemoteSlotLedger::track_written(l, slot_of(42), 43));
    EXPECT_EQ(stats(l).slots, 1u);
    EXPECT_EQ(run(RemoteSlotLedger::take_by_slot(l, slot_of(42))), (TakenSlot{TakenSlot::Kind::Hosted, 43, 64}));

    // The same id tracked at a new range moves.
    host(l, 5, "five");
    run(RemoteSlotLedger::track_written(l, slot_of(6, 128), 5));
    EXPECT_EQ(run(RemoteSlotLedger::take_by_slot(l, slot_of(5))), TakenSlot{});
    EXPECT_EQ(stats(l).bytes, 128u);

    // A pending slot is taken without touching the entries.
    run(RemoteSlotLedger::reserve_pending(l, slot_of(9), "nine"));
    EXPECT_EQ(run(RemoteSlotLedger::take_by_slot(l, slot_of(9))), (TakenSlot{TakenSlot::Kind::Pending, 0, 0}));
    EXPECT_EQ(stats(l).slots, 1u);
    run(RemoteSlotLedger::forget_by_slot(l, slot_of(6, 128)));
    EXPECT_EQ(stats(l), (observability::RemoteSlotLedgerStats{10000, 0, 0, 0, 0, 0, 0}));
}

// A RELEASE takes a reservation only when a frame of its object id put it back: another
// writer's RELEASE of the range leaves it to its owner.
TEST(RemoteSlotLedger, AReleaseTakesOnlyAReservationItsOwnFramePutBack) {
    auto l = make_ledger(10000);
    run(RemoteSlotLedger::reserve_pending(l, slot_of(3), "c"));
    EXPECT_EQ(run(RemoteSlotLedger::take_hosted_if(l, slot_of(3), 7)), TakenSlot{});
    auto claimed = run(RemoteSlotLedger::claim_pending(l, slot_of(3)));
    ASSERT_TRUE(claimed.has_value());
    claimed->frame_object_ids.push_back(3);
    run(RemoteSlotLedger::restore_pending(l, slot_of(3), std::move(*claimed)));
    EXPECT_EQ(run(RemoteSlotLedger::take_hosted_if(l, slot_of(3), 7)), TakenSlot{});
    // The owner's RELEASE takes it out in the same hold and hands it over; put back as
    // expired, the reaper takes it with its ids.
    auto taken = run(RemoteSlotLedger::take_hosted_if(l, slot_of(3), 3));
    EXPECT_EQ(taken.kind, TakenSlot::Kind::Pending);
    ASSERT_TRUE(taken.reservation.has_value());
    EXPECT_EQ(taken.reservation->frame_object_ids, std::vector<std::uint64_t>{3});
    EXPECT_FALSE(run(RemoteSlotLedger::claim_pending(l, slot_of(3))).has_value());
    run(RemoteSlotLedger::restore_expired(l, slot_of(3), std::move(*taken.reservation)));
    const auto reaped = run(RemoteSlotLedger::reap_expired_pending(l, 1000, 1000));
    ASSERT_EQ(reaped.size(), 1u);
    EXPECT_EQ(reaped[0].frame_object_ids, std::vector<std::uint64_t>{3});
}

TEST(RemoteSlotLedger, ReapsReservationsOnceTheirTimeIsUp) {
    auto l = make_ledger(500);
    run(RemoteSlotLedger::reserve_pending(l, SlotKey{4096, 10, 0}, "a"));
    run(RemoteSlotLedger::reserve_pending(l, slot_of(2), "b"));
    run(RemoteSlotLedger::track_written(l, slot_of(2), 2));
    // Reservations age on the steady clock.
    const auto now = steady_ms(runtime::ManualTimeSource(kNow));
    EXPECT_TRUE(run(RemoteSlotLedger::reap_expired_pending(l, 100, now + 99)).empty());
    EXPECT_EQ(run(RemoteSlotLedger::reap_expired_pending(l, 100, now + 100)),
              (std::vector<ExpiredPendingReservation>{{"a", 4096, 10, 0, {}}}));
    // A clock behind the reservation counts as no time passed.
    EXPECT_TRUE(run(RemoteSlotLedger::reap_expired_pending(l, 1, now - 5)).empty());
}

TEST(RemoteSlotLedger, TouchPromotesAWindowEntryOnceFrequentEnough) {
    auto metrics = observability::ProcessMetrics::create("test");
    struct Case {
        std::uint8_t promote_after;
        int touches;
        std::uint64_t stays_in_window;  // 1 when the touched entry is still a window entry
    };
    for (const auto& c : std::vector<Case>{{2, 1, 0}, {3, 1, 1}, {3, 2, 0}, {0, 5, 1}}) {
        SCOPED_TRACE(::testing::Message() << "promote_after " << int(c.promote_after) << ", " << c.touches << " touches");
        auto l = make_ledger(10000, c.promote_after, std::nullopt, metrics);
        host(l, 1, "a");
        host(l, 2, "b");
        touch(l, 1, c.touches);
        EXPECT_EQ(stats(l).window_slots, 1 + c.stays_in_window);
        // Promoted or not, the touched entry is the newest: the victim is the other one.
        auto v = run(RemoteSlotLedger::pop_victim(l, "x"));
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(v->object_id, 2u);
    }
}

TEST(RemoteSlotLedger, StatisticsStayConsistentUnderRandomUse) {
    std::mt19937_64 rng(7);
    auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
    auto l = make_ledger(2500, 2);
    std::map<std::uint64_t, std::uint64_t> sizes;       // live id -> size
    std::map<std::uint64_t, SlotKey> slots;             // live id -> slot
    for (int step = 0; step < 2000; ++step) {
        const std::uint64_t id = 1 + pick(30);
        switch (pick(4)) {
            case 0: {
                // A fresh range per id keeps slots distinct.
                const SlotKey s{id * 4096, 1 + pick(4000), 0};
                run(RemoteSlotLedger::track_written(l, s, id));
                sizes[id] = s.size;
                slots[id] = s;
                break;
            }
            case 1:
                if (slots.count(id)) {
                    run(RemoteSlotLedger::forget_by_slot(l, slots[id]));
                    slots.erase(id);
                    sizes.erase(id);
                }
                break;
            case 2:
                run(RemoteSlotLedger::record_touch(l, id));
                break;
            case 3: {
                auto v = run(RemoteSlotLedger::pop_victim(l, "cand" + std::to_string(pick(5))));
                if (!v) break;
                if (v->kind == Kind::Protected || pick(2) == 0) {
                    run(RemoteSlotLedger::reattach_tail(l, v->object_id, v->entry));
                } else {
                    slots.erase(v->object_id);
                    sizes.erase(v->object_id);
                }
                break;
            }
        }
        const auto st = stats(l);
        std::uint64_t bytes = 0;
        for (const auto& [i, s] : sizes) bytes += s;
        ASSERT_EQ(st.slots, sizes.size()) << "step " << step;
        ASSERT_EQ(st.bytes, bytes);
        ASSERT_LE(st.window_slots, st.slots);
        ASSERT_LE(st.window_bytes, st.bytes);
        ASSERT_EQ(st.main_slots + st.window_slots, st.slots);
        ASSERT_EQ(st.main_bytes + st.window_bytes, st.bytes);
    }
}

// ---- eviction and demotion ----

// An in-memory metadata store with compare-and-set semantics and failure knobs.
class StandInStore final : public LedgerMetadataStore {
public:
    std::map<std::string, model::ObjectMetadata> records;
    bool fail_get = false, fail_update = false, fail_remove = false;
    std::optional<model::ObjectMetadata> replace_before_update;  // another writer wins the race
    int gets = 0;
    // Awaited inside remove_object once the record is gone: a pause in the eviction between
    // "record removed" and "range freed".
    std::function<runtime::Task<void>()> after_remove;

    runtime::Task<std::optional<model::ObjectMetadata>> get_object(std::string key) override {
        ++gets;
        if (fail_get) throw Error("redis operation timed out after 1000 ms");
        auto it = records.find(key);
        co_return it == records.end() ? std::nullopt : std::optional(it->second);
    }
    runtime::Task<metadata::CommitOutcome> update_object_if_current(model::ObjectMetadata m, std::uint64_t expected,
                                                                    std::uint64_t ttl_ms) override {
        if (fail_update) throw Error("connection reset by peer");
        if (replace_before_update) records[m.key] = *replace_before_update;
        auto it = records.find(m.key);
        if (it == records.end() || it->second.object_id != expected) {
            co_return metadata::CommitOutcome::stale(it == records.end() ? 0 : it->second.object_id);
        }
        last_ttl = ttl_ms;
        it->second = std::move(m);
        co_return metadata::CommitOutcome::applied();
    }
    runtime::Task<metadata::CommitOutcome> remove_object(std::string key, std::uint64_t expected) override {
        if (fail_remove) throw Error("redis operation timed out after 1000 ms");
        auto it = records.find(key);
        if (it != records.end() && it->second.object_id != expected) {
            co_return metadata::CommitOutcome::stale(it->second.object_id);
        }
        if (it != records.end()) records.erase(it);
        if (after_remove) co_await after_remove();
        co_return metadata::CommitOutcome::applied();
    }
    std::uint64_t last_ttl = 0;
};

constexpr std::uint64_t kVictim = 0x8000000000000007ULL;
constexpr std::uint64_t kSize = 8192;
const model::SegmentId kNode{"node-a", 0};

// The record a peer committed for the victim hosted at `slot`.
model::ObjectMetadata victim_record(const Slot& slot) {
    model::ObjectMetadata m;
    m.object_id = kVictim;
    m.key = "victim";
    m.size = kSize;
    m.layout = model::SliceLayout::for_size(kSize);
    m.creator_client = "writer";
    m.location = model::ObjectLocation{kNode.client_id, kNode, model::Tier::Dram, slot.offset, kSize, std::nullopt};
    m.created_at_ms = kNow - 1000;
    m.expire_at_ms = kNow + 60000;
    m.version = 5;
    return m;
}

runtime::Task<std::optional<Slot>> reserve_in(std::shared_ptr<TierBackend> b, std::uint64_t size) {
    // A named request: g++ 12 destroys a class temporary inside a co_await expression twice.
    ReserveRequest request{"victim", kVictim, size, 0};
    co_return co_await b->reserve(std::move(request));
}
runtime::Task<void> write_into(std::shared_ptr<TierBackend> b, Slot slot, Bytes bytes) {
    co_await b->write_bytes(kVictim, slot, std::move(bytes));
}

std::size_t object_files(const std::filesystem::path& root) {
    std::size_t n = 0;
    if (!std::filesystem::exists(root)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && e.path().string().find("/.spare") == std::string::npos) ++n;
    }
    return n;
}

// A node hosting one victim: its arena, object table, ledger, shared-filesystem tier and
// the record the victim's writer committed.
struct Node {
    kestrum::testing::TempDir dir{std::getenv("TMPDIR") == nullptr};
    std::filesystem::path root = dir.path() / "shared";
    std::shared_ptr<observability::ProcessMetrics> metrics = observability::ProcessMetrics::create("test");
    std::shared_ptr<LocalDramBackend> dram = LocalDramBackend::create_with(
        kNode, 1 << 20, false, std::chrono::milliseconds(0), std::make_shared<runtime::ManualTimeSource>(kNow));
    std::shared_ptr<local_objects::LocalObjectTable> table = local_objects::LocalObjectTable::create();
    std::shared_ptr<StandInStore> store = std::make_shared<StandInStore>();
    std::shared_ptr<TierBackend> shared_fs = std::make_shared<shared_fs::SharedFsBackend>(
        kNode, storage::SharedFsStorage::new_inner(storage::SharedFsConfig{root.string(), storage::SharedFsBackendKind::Posix},
                                                   std::nullopt));
    Bytes payload = Bytes(kSize);
    Slot slot;
    Ledger ledger;

    explicit Node(std::optional<std::uint8_t> floor) {
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
        ledger = make_ledger(500, 2, floor, metrics);
        std::shared_ptr<TierBackend> as_tier = dram;
        slot = *run(reserve_in(as_tier, kSize));
        run(write_into(as_tier, slot, payload));
        store->records["victim"] = victim_record(slot);
        run(local_objects::LocalObjectTable::track(table, victim_record(slot), local_objects::LocalObjectState::Hosted));
        const SlotKey hosted{slot.offset, kSize, 0};
        run(RemoteSlotLedger::reserve_pending(ledger, hosted, "victim"));
        run(RemoteSlotLedger::track_written(ledger, hosted, kVictim));
    }

    EvictionContext ctx() const { return EvictionContext{store, table, dram, shared_fs}; }
};

// Holds the process's file size limit below the victim's size while alive: writes into the
// shared filesystem fail as on a full disk.
struct FileSizeLimit {
    rlimit saved{};
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit lim = saved;
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &saved); }
};

TEST(RemoteSlotLedger, EvictionAndDemotionMatrix) {
    enum class Record { Demoted, Removed, Untouched, Other };
    struct Case {
        std::string name;
        std::optional<std::uint8_t> floor;
        std::function<void(Node&)> setup;
        std::optional<std::uint64_t> evicted;  // what the round answers
        Record record;                          // the victim key's record afterwards
        std::uint64_t demoted, demote_failed;
        std::string warning;                    // a WARN the case must log, if any
    };
    auto other_record = [](Node& n) {
        auto m = victim_record(n.slot);
        m.object_id = 0x8000000000000099ULL;
        return m;
    };
    const std::vector<Case> cases = {
        {"record matches: demoted", 0, [](Node&) {}, kSize, Record::Demoted, 1, 0, ""},
        {"no demotion configured: evicted", std::nullopt, [](Node&) {}, kSize, Record::Removed, 0, 0, ""},
        {"frequency below the floor: evicted", 5, [](Node&) {}, kSize, Record::Removed, 0, 0, ""},
        {"record vanished: evicted", 0, [](Node& n) { n.store->records.clear(); }, kSize, Record::Removed, 0, 0, ""},
        {"record names another object: evicted, record kept", 0,
         [&](Node& n) { n.store->records["victim"] = other_record(n); }, kSize, Record::Other, 0, 0, ""},
        {"record expired: evicted", 0, [](Node& n) { n.store->records["victim"].expire_at_ms = kNow; }, kSize,
         Record::Removed, 0, 0, ""},
        {"record names another range: evicted", 0,
         [](Node& n) { n.store->records["victim"].location.offset += 64; }, kSize, Record::Removed, 0, 0, ""},
        {"another writer wins the publish: evicted, file freed", 0,
         [&](Node& n) { n.store->replace_before_update = other_record(n); }, kSize, Record::Other, 0, 0, ""},
        {"publish fails: evicted, file freed", 0, [](Node& n) { n.store->fail_update = true; }, kSize,
         Record::Removed, 0, 1, "cache-node ledger: SharedFs metadata publish failed for remote victim"},
        {"fetch fails: the victim stays", 0, [](Node& n) { n.store->fail_get = true; }, std::nullopt,
         Record::Untouched, 0, 0, "cache-node ledger: metadata fetch failed before SharedFs demote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Node n(c.floor);
        c.setup(n);
        const auto before = n.store->records;
        log::Capture capture;
        auto evicted = run(RemoteSlotLedger::evict_one_lru_for_candidate(n.ledger, "newcomer", n.ctx()));
        EXPECT_EQ(evicted, c.evicted);
        EXPECT_EQ(n.metrics->shared_fs_demote_total.get(), c.demoted);
        EXPECT_EQ(n.metrics->shared_fs_demote_failed_total.get(), c.demote_failed);
        if (!c.warning.empty()) {
            EXPECT_GE(capture.count(c.warning), 1u);
        }

        const bool gone = c.evicted.has_value();
        EXPECT_EQ(stats(n.ledger).slots, gone ? 0u : 1u);
        EXPECT_EQ(n.dram->allocated_now(), gone ? 0u : kSize);
        EXPECT_EQ(n.metrics->remote_dram_evictions_total.get(), gone ? 1u : 0u);
        EXPECT_EQ(run(local_objects::LocalObjectTable::snapshot(n.table)).size(), gone ? 0u : 1u);
        EXPECT_EQ(object_files(n.root), c.record == Record::Demoted ? 1u : 0u);

        switch (c.record) {
            case Record::Demoted: {
                const auto& m = n.store->records.at("victim");
                ASSERT_TRUE(m.location.storage_ref.has_value());
                EXPECT_EQ(m.location, (model::ObjectLocation{"node-a", {"node-a", 4294967295u}, model::Tier::SharedFs, 0,
                                                             kSize, m.location.storage_ref}));
                EXPECT_EQ(m.version, 5u);
                EXPECT_EQ(m.object_id, kVictim);
                EXPECT_EQ(n.store->last_ttl, 60000u + 30000u);
                std::ifstream in(*m.location.storage_ref, std::ios::binary);
                EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), n.payload);
                break;
            }
            case Record::Removed:
                EXPECT_EQ(n.store->records.count("victim"), 0u);
                break;
            case Record::Untouched:
                EXPECT_EQ(n.store->records, before);
                break;
            case Record::Other:
                EXPECT_EQ(n.store->records.at("victim").object_id, 0x8000000000000099ULL);
                break;
        }
    }
}

// An eviction whose release of the victim fails (here the arena binds the victim over another
// range than the ledger's) puts the range back as an expired reservation naming the victim,
// so the reaper's next pass releases or frees it: no range is left that nothing names.
TEST(RemoteSlotLedger, AVictimWhoseReleaseFailsGoesBackToTheReaper) {
    Node n(std::nullopt);
    const SlotKey skewed{n.slot.offset, kSize - 64, 0};
    run(RemoteSlotLedger::track_written(n.ledger, skewed, kVictim));
    EXPECT_THROW(run(RemoteSlotLedger::evict_one_lru_for_candidate(n.ledger, "candidate", n.ctx())), Error);
    EXPECT_EQ(run(RemoteSlotLedger::reap_expired_pending(n.ledger, 1, UINT64_MAX)),
              (std::vector<ExpiredPendingReservation>{
                  {std::to_string(kVictim), skewed.offset, skewed.size, 0, {kVictim}}}));
}

// The hosted victim is leaving the node's object table before its record is removed: a
// restore pass that puts the record back between the removal and the release finds the object
// not held (and leaves it out of its snapshot), so it withdraws the record rather than leave
// it naming the freed range. A victim whose removal fails is held and linked again.
TEST(RemoteSlotLedger, AHostedVictimIsLeavingOnceItsRecordIsRemoved) {
    using local_objects::LocalObjectTable;
    for (const bool removal_fails : {false, true}) {
        SCOPED_TRACE(removal_fails ? "the removal fails" : "the removal is applied");
        Node n(std::nullopt);
        n.store->fail_remove = removal_fails;
        std::optional<bool> held_after_removal;
        std::optional<std::size_t> snapshot_after_removal;
        auto table = n.table;
        n.store->after_remove = [&, table]() -> runtime::Task<void> {
            held_after_removal = co_await LocalObjectTable::holds(table, kVictim);
            snapshot_after_removal = (co_await LocalObjectTable::held_metadata_snapshot(table)).size();
        };
        auto evicted = run(RemoteSlotLedger::evict_one_lru_for_candidate(n.ledger, "newcomer", n.ctx()));
        if (removal_fails) {
            EXPECT_EQ(evicted, std::nullopt);
            EXPECT_TRUE(run(LocalObjectTable::holds(n.table, kVictim)));
            auto popped = run(LocalObjectTable::pop_lru(n.table));
            ASSERT_TRUE(popped.has_value());
            EXPECT_EQ(popped->first, kVictim);
            continue;
        }
        EXPECT_EQ(evicted, kSize);
        ASSERT_TRUE(held_after_removal.has_value());
        EXPECT_FALSE(*held_after_removal);
        EXPECT_EQ(snapshot_after_removal, 0u);
        EXPECT_TRUE(run(LocalObjectTable::snapshot(n.table)).empty());
    }
}

TEST(RemoteSlotLedger, AFullDemotionTargetFallsBackToEviction) {
    Node n(0);
    log::Capture capture;
    std::optional<std::uint64_t> evicted;
    {
        FileSizeLimit limit(kSize / 2);
        evicted = run(RemoteSlotLedger::evict_one_lru_for_candidate(n.ledger, "newcomer", n.ctx()));
    }
    EXPECT_EQ(evicted, kSize);
    EXPECT_EQ(n.metrics->shared_fs_demote_failed_total.get(), 1u);
    EXPECT_EQ(n.metrics->shared_fs_demote_total.get(), 0u);
    EXPECT_EQ(capture.count("cache-node ledger: SharedFs write failed for remote victim"), 1u);
    EXPECT_EQ(n.store->records.count("victim"), 0u);
    EXPECT_EQ(n.dram->allocated_now(), 0u);
    EXPECT_EQ(object_files(n.root), 0u);
}

}  // namespace
}  // namespace kestrum::tier::cache_node
