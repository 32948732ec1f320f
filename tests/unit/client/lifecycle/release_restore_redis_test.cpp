// A release against the restore pass: an eviction or the holder's remove takes an object's
// record out of Redis and frees its slot later, while a restore pass puts back the records of
// the objects this node holds. Whichever way they interleave, no record may be left naming a
// slot the release freed; an object a release puts back after the pass withdrew its record has
// its record again; a demotion's rewrite is never taken for the pass's insert; a key put twice
// in one batch keeps its first object when a pass runs inside the batch's publication.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/lifecycle/restore.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/read/remove.hpp"
#include "kestrum/client/write/batch_reclaim.hpp"
#include "kestrum/client/write/publish.hpp"
#include "kestrum/client/write/reclaim_here.hpp"
#include "kestrum/runtime/task.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::client::testing {
namespace {

// Freed arena ranges become reusable at once, so one eviction makes room for one object.
const bool kNoQuarantine = [] { return ::setenv("KESTRUM_REMOTE_DRAM_REUSE_QUARANTINE_MS", "0", 1) == 0; }();

constexpr std::uint64_t kObject = 64 * 1024;
constexpr std::uint64_t kArena = 1 << 20;
constexpr std::size_t kFill = kArena / kObject;

runtime::Task<void> restore_pass(ClientPtr client) {
    co_await lifecycle::restore_local_metadata_if_missing(client->client_id(), client->metadata(),
                                                          client->local_table());
}

runtime::Task<void> nothing() { co_return; }

runtime::Task<void> open_gate_and_wait(std::shared_ptr<runtime::Event> gate, std::shared_ptr<runtime::Event> done) {
    gate->set();
    co_await done->wait();
}

// Reads `key` through `reader` into a buffer of `size` bytes: the bytes, or the error's text.
Result<std::vector<std::uint8_t>> read_back(const ClientPtr& reader, const std::string& key, std::size_t size) {
    std::vector<std::uint8_t> out(size, 0);
    auto results = run(get_raw_scatter_batch(reader, {{key, {{reinterpret_cast<std::uint64_t>(out.data()), size}}}},
                                             model::GetOptions::defaults()));
    if (!results.at(0).ok()) return results.at(0).error();
    out.resize(*results.at(0));
    return out;
}

// A restore pass on a thread of its own that takes its snapshot of the table, then waits for
// `gate`; `done` is set once it has ended. Its thread is joined at the latest when it goes.
struct PassAfterSnapshot {
    std::shared_ptr<runtime::Event> gate = std::make_shared<runtime::Event>();
    std::shared_ptr<runtime::Event> done = std::make_shared<runtime::Event>();
    std::shared_ptr<std::atomic<bool>> snapshot_taken = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;

    ~PassAfterSnapshot() {
        gate->set();  // a test that ended early still lets its pass end
        if (thread.joinable()) thread.join();
    }

    void start(ClientPtr client) {
        lifecycle::set_restore_pass_pause(
            [gate = gate, done = done, taken = snapshot_taken](bool starting) -> runtime::Task<void> {
                if (!starting) {
                    done->set();
                    return nothing();
                }
                taken->store(true);
                return gate->wait();
            });
        thread = std::thread([client] { run(restore_pass(client)); });
    }
};

class ReleaseRestoreTest : public SharedFsClientTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kNoQuarantine);
        start_client("h", kArena);
    }
    void TearDown() override {
        set_local_release_pause(nullptr);
        lifecycle::set_restore_pass_pause(nullptr);
        set_publication_pause(nullptr);
        set_remove_unpublished_pause(nullptr);
        set_reclaim_here_pause(nullptr);
        set_batch_reclaim_pause(nullptr);
        lifecycle::set_restore_round_pause(nullptr);
        if (other) run(stop(other));
        SharedFsClientTest::TearDown();
    }

    static std::string key_of(std::size_t i) { return "k" + std::to_string(i); }

    // Every record under `keys` that names this holder names an object its table holds, at
    // the record's slot, with no release under way.
    void expect_records_name_held_objects(const std::vector<std::string>& keys) {
        for (const auto& key : keys) {
            auto record = record_of(store, key);
            if (!record || record->location.holder != client->client_id()) continue;
            SCOPED_TRACE(key);
            auto entry = table_entry(client, record->object_id);
            ASSERT_TRUE(entry) << "a record names object " << record->object_id << ", which the holder released";
            EXPECT_EQ(entry->offset, record->location.offset);
            EXPECT_FALSE(entry->leaving);
        }
    }

    // A full arena of published objects, k0 the least recent, whose record Redis has lost (as
    // after a failover): k0's object id.
    std::uint64_t fill_published_losing_first_record() {
        std::vector<model::ObjectMetadata> placed;
        for (std::size_t i = 0; i < kFill; ++i) {
            placed.push_back(place_local(client, key_of(i), kObject));
            publish(store, placed.back());
        }
        server.command({"DEL", store->obj_key(key_of(0))});
        return placed.front().object_id;
    }

    // A second client on the same Redis (started on first use).
    const ClientPtr& other_client() {
        if (!other) {
            other = builder_for("w", open_store(server)).try_build();
            run(start(other));
        }
        return other;
    }

    ClientPtr other;
};

enum class PassStart {
    InsideRelease,  // the whole pass runs once the release has marked the object and removed its record
    BeforeRelease,  // the pass takes its snapshot first and inserts once the record is removed
};

struct Interleaving {
    const char* name;
    LocalObjectState victim_state;
    bool by_remove;  // the holder's remove of k0, or an eviction by a put that needs room
    PassStart pass;
};

// The release of k0 is paused (by the seam in the real eviction and remove paths) between
// "record removed" (or, for an object never published, "marked leaving") and "range freed"; a
// real restore pass runs in that gap, having taken its snapshot before the release started or
// inside the gap. Afterwards no record names a released object, and the key is usable again:
// the holder's new put of it is published and reads back through another client.
TEST_F(ReleaseRestoreTest, APassInsideAReleaseLeavesNoRecordOfTheFreedSlot) {
    const std::vector<Interleaving> cases = {
        {"eviction of a published object, pass inside", LocalObjectState::Published, false, PassStart::InsideRelease},
        {"eviction of a published object, pass before", LocalObjectState::Published, false, PassStart::BeforeRelease},
        {"eviction of a pending object, pass inside", LocalObjectState::Pending, false, PassStart::InsideRelease},
        {"eviction of a pending object, pass before", LocalObjectState::Pending, false, PassStart::BeforeRelease},
        {"remove of a published object, pass inside", LocalObjectState::Published, true, PassStart::InsideRelease},
        {"remove of a published object, pass before", LocalObjectState::Published, true, PassStart::BeforeRelease},
        {"remove of an unpublished object, pass inside", LocalObjectState::Pending, true, PassStart::InsideRelease},
        {"remove of an unpublished object, pass before", LocalObjectState::Pending, true, PassStart::BeforeRelease},
    };
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            set_local_release_pause(nullptr);
            lifecycle::set_restore_pass_pause(nullptr);
            run(stop(client));
            server.command({"FLUSHALL"});
            start_client("h", kArena);
        }
        first = false;

        // A full arena of kFill objects, k0 the least recent.
        std::vector<std::string> keys;
        std::vector<model::ObjectMetadata> placed;
        for (std::size_t i = 0; i < kFill; ++i) {
            keys.push_back(key_of(i));
            placed.push_back(place_local(client, key_of(i), kObject, c.victim_state));
            if (c.victim_state == LocalObjectState::Published) publish(store, placed.back());
        }
        keys.push_back("fresh");
        const auto victim = placed.front().object_id;

        PassAfterSnapshot held_pass;
        const auto& gate = held_pass.gate;
        const auto& pass_done = held_pass.done;
        auto paused_on = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto& pass_thread = held_pass.thread;
        if (c.pass == PassStart::BeforeRelease) {
            held_pass.start(client);
            ASSERT_TRUE(wait_until([&] { return held_pass.snapshot_taken->load(); }));
        }
        const auto pass_start = c.pass;
        set_local_release_pause([&, gate, pass_done, paused_on, pass_start](std::uint64_t id) -> runtime::Task<void> {
            std::uint64_t none = 0;
            if (!paused_on->compare_exchange_strong(none, id)) return nothing();
            if (pass_start == PassStart::InsideRelease) return restore_pass(client);
            return open_gate_and_wait(gate, pass_done);
        });

        if (c.by_remove) {
            EXPECT_TRUE(run(remove(client, key_of(0))));
        } else {
            auto r = put_batch(client, {payloads.item("fresh", kObject, 3)});
            ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        }
        if (pass_thread.joinable()) pass_thread.join();
        ASSERT_EQ(paused_on->load(), victim) << "the release of k0 never reached the seam";
        EXPECT_FALSE(table_entry(client, victim));
        expect_records_name_held_objects(keys);
        EXPECT_FALSE(record_of(store, key_of(0)));

        // The key is free for a new object: a put of it is published, and another client reads it.
        auto again = payloads.item(key_of(0), kObject, 77);
        const auto expected = payloads.buffers.back();
        auto put = put_batch(client, {again});
        ASSERT_TRUE(put[0].ok()) << put[0].error().message();
        ASSERT_TRUE(wait_until([&] { return client->runtime()->publications_running() == 0; }));
        auto record = record_of(store, key_of(0));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->object_id, put[0]->object_id);
        auto bytes = read_back(other_client(), key_of(0), kObject);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message();
        EXPECT_TRUE(*bytes == expected);
        run(stop(other));
        other.reset();
    }
}

runtime::Task<void> put_dropping_answers(ClientPtr client, std::vector<PutItem> items) {
    auto put = put_raw_gather_batch(std::move(client), std::move(items));
    co_await std::move(put);
}

runtime::Task<void> note_and_wait(std::shared_ptr<std::atomic<bool>> reached, std::shared_ptr<runtime::Event> gate) {
    reached->store(true);
    co_await gate->wait();
}

enum class PutBackBy {
    CallersThreadProbeFindsTheKey,  // the caller's-thread reclaim of a put whose key another node stores
    CancelledBatchReclaim,          // the runtime's shared reclaim of a batch its caller cancels
};

// A full arena whose least recent object, k0, lost its record (as after a failover). A release
// takes k0 as a victim; a restore pass inserts k0's record meanwhile, finds k0 leaving and
// withdraws its insert; then the release puts k0 back after all: the put's probe finds its key
// stored by another node, or the put is cancelled while its batch plans its next item. k0 is
// held, and its record comes back within a few seconds, readable with its bytes by another
// client.
TEST_F(ReleaseRestoreTest, AnObjectPutBackAfterAPassWithdrewItsRecordHasItAgain) {
    struct Case {
        const char* name;
        PutBackBy by;
    };
    const std::vector<Case> cases = {{"caller's-thread reclaim, the key stored", PutBackBy::CallersThreadProbeFindsTheKey},
                                     {"runtime batch reclaim cancelled", PutBackBy::CancelledBatchReclaim}};
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!first) {
            set_reclaim_here_pause(nullptr);
            set_batch_reclaim_pause(nullptr);
            lifecycle::set_restore_pass_pause(nullptr);
            if (other) run(stop(other));
            other.reset();
            run(stop(client));
            server.command({"FLUSHALL"});
            start_client("h", kArena);
        }
        first = false;
        const auto victim = fill_published_losing_first_record();

        // The pass takes its snapshot (k0 held) and waits until the release has taken k0.
        PassAfterSnapshot held_pass;
        const auto& gate = held_pass.gate;
        const auto& pass_done = held_pass.done;
        auto& pass_thread = held_pass.thread;
        held_pass.start(client);
        ASSERT_TRUE(wait_until([&] { return held_pass.snapshot_taken->load(); }));
        // Lets the pass go on and waits for its end: it inserted k0's record, found k0 leaving
        // and withdrew it.
        const auto run_pass_to_its_end = [&, gate, pass_done] {
            gate->set();
            EXPECT_TRUE(wait_until([&] { return pass_done->is_set(); }));
            lifecycle::set_restore_pass_pause(nullptr);
            EXPECT_FALSE(record_of(store, key_of(0)));
        };

        if (c.by == PutBackBy::CallersThreadProbeFindsTheKey) {
            auto elsewhere = local_record(*client, "fresh", 777777, 0, kObject, model::now_ms() + 600000);
            elsewhere.location.holder = "another-node";
            publish(store, elsewhere);
            std::atomic<int> reclaims{0};
            set_reclaim_here_pause([&](const std::vector<std::uint64_t>& victims) {
                if (reclaims++ != 0) return;
                EXPECT_EQ(victims, std::vector<std::uint64_t>{victim});
                run_pass_to_its_end();
            });
            auto r = put_raw_gather_batch_blocking(kestrum::testing::test_runtime(), client,
                                                   {payloads.item("fresh", kObject, 50, 600000, false)});
            pass_thread.join();
            ASSERT_EQ(reclaims.load(), 1) << "the put did not reclaim on its caller's thread";
            ASSERT_TRUE(r[0].ok()) << r[0].error().message();
            EXPECT_EQ(r[0]->object_id, 777777u);
        } else {
            auto reached = std::make_shared<std::atomic<bool>>(false);
            auto plan_gate = std::make_shared<runtime::Event>();
            set_batch_reclaim_pause([reached, plan_gate](BatchReclaimStep at) -> runtime::Task<void> {
                if (at != BatchReclaimStep::PlanItem || reached->load()) return nothing();
                return note_and_wait(reached, plan_gate);
            });
            std::vector<PutItem> items;
            for (int i = 0; i < 3; ++i) {
                items.push_back(payloads.item("n" + std::to_string(i), kObject, static_cast<std::uint8_t>(30 + i)));
            }
            auto put = runtime::TaskHandle::spawn(kestrum::testing::test_runtime(),
                                                  put_dropping_answers(client, std::move(items)));
            ASSERT_TRUE(wait_until([&] { return reached->load(); })) << "the batch never planned its next item";
            ASSERT_TRUE(table_entry(client, victim)->leaving) << "k0 is not the first item's victim";
            run_pass_to_its_end();
            pass_thread.join();
            put.abort();
            run(put.join());
            plan_gate->set();
        }

        // Held, linked, and its record back, naming it.
        std::optional<model::ObjectMetadata> record;
        EXPECT_TRUE(wait_until([&] { return (record = record_of(store, key_of(0))).has_value(); },
                               std::chrono::seconds(10)))
            << "k0 is held without its record";
        ASSERT_TRUE(record);
        EXPECT_EQ(record->object_id, victim);
        auto entry = table_entry(client, victim);
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->leaving);
        EXPECT_TRUE(entry->in_lru);
        auto bytes = read_back(other_client(), key_of(0), kObject);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message();
        EXPECT_TRUE(*bytes == std::vector<std::uint8_t>(kObject, 0x5a));
    }
}

// A demotion of k0 to the shared filesystem racing a pass: the pass inserts k0's record (Redis
// had lost it), the demotion rewrites that record to name its shared-filesystem copy and lets
// the local slot go, and only then does the pass find k0 gone. Its withdrawal leaves the
// demoted record, which another client reads.
TEST_F(ReleaseRestoreTest, ADemotionRacingAPassKeepsTheDemotedRecord) {
    policy->pressure = {PressureAction::DemoteToSharedFs};
    const auto victim = fill_published_losing_first_record();

    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<runtime::Event>();
    lifecycle::set_restore_round_pause([reached, gate]() -> runtime::Task<void> {
        if (reached->load()) return nothing();
        return note_and_wait(reached, gate);
    });
    std::thread pass_thread([&] { run(restore_pass(client)); });
    ASSERT_TRUE(wait_until([&] { return reached->load(); }));
    ASSERT_EQ(record_of(store, key_of(0))->location.tier, model::Tier::Dram);

    auto r = put_batch(client, {payloads.item("fresh", kObject, 9)});
    ASSERT_TRUE(r[0].ok()) << r[0].error().message();
    EXPECT_FALSE(table_entry(client, victim));
    gate->set();
    pass_thread.join();

    auto record = record_of(store, key_of(0));
    ASSERT_TRUE(record) << "the pass's withdrawal took the demoted record";
    EXPECT_EQ(record->object_id, victim);
    EXPECT_EQ(record->location.tier, model::Tier::SharedFs);
    auto reader = builder_for("r", open_store(server))
                      .shared_fs(storage::SharedFsConfig{root.str(), storage::SharedFsBackendKind::Posix})
                      .try_build();
    run(start(reader));
    auto bytes = read_back(reader, key_of(0), kObject);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_TRUE(*bytes == std::vector<std::uint8_t>(kObject, 0x5a));
    run(stop(reader));
}

// The holder's remove of a key Redis has no record of yet, when the object is published (here
// by a restore pass) after the remove asked Redis and before it looks at its table: the remove
// finds the record on a second look and takes it out before the slot is freed.
TEST_F(ReleaseRestoreTest, AnObjectPublishedWhileItsRemoveFoundNoRecordGoesWithItsRecord) {
    const auto pending = place_local(client, "p", kObject, LocalObjectState::Pending);
    std::atomic<int> pauses{0};
    set_remove_unpublished_pause([&](std::string key) -> runtime::Task<void> {
        if (key != "p" || pauses++ != 0) return nothing();
        return restore_pass(client);
    });
    EXPECT_TRUE(run(remove(client, "p")));
    EXPECT_EQ(pauses.load(), 1);
    EXPECT_FALSE(record_of(store, "p"));
    EXPECT_FALSE(table_entry(client, pending.object_id));
    EXPECT_EQ(client->metrics()->remove_total.get(), 1u);  // removed as a published key
    expect_records_name_held_objects({"p"});
}

// A batch that stages one key twice keeps its first object, even when a restore pass runs
// while the batch's publication is on its way to Redis: the pass re-publishes only the copy
// the table's key row names, and the publication takes the record the pass wrote as its own.
TEST_F(ReleaseRestoreTest, AKeyStagedTwiceKeepsItsFirstObjectWhenAPassRunsInsideThePublication) {
    std::atomic<int> pauses{0};
    set_publication_pause([&]() -> runtime::Task<void> {
        if (pauses++ == 0) return restore_pass(client);
        return nothing();
    });
    auto first = payloads.item("twice", 4096, 1);
    const auto first_bytes = payloads.buffers.back();
    auto second = payloads.item("twice", 4096, 2);
    auto acks = put_batch(client, {first, second});
    ASSERT_TRUE(acks[0].ok() && acks[1].ok());
    const auto first_id = acks[0]->object_id;
    ASSERT_TRUE(wait_until([&] { return client->runtime()->publications_running() == 0; }));
    EXPECT_EQ(pauses.load(), 1);

    auto record = record_of(store, "twice");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->object_id, first_id);
    auto entry = table_entry(client, first_id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->state, LocalObjectState::Published);
    EXPECT_FALSE(table_entry(client, acks[1]->object_id));
    auto bytes = read_back(other_client(), "twice", 4096);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_TRUE(*bytes == first_bytes);
}

// Real evictions (every put past the arena's sixteenth object evicts), removes and restore
// passes at once, as a lapsed marker or a failed publication has the maintenance loop run
// them. Afterwards every record naming the holder names an object it holds, and each key put
// again through another client reads back through a third, with the bytes of whichever object
// its record names.
TEST_F(ReleaseRestoreTest, EvictionsRemovesAndPassesAtOnceLeaveNoRecordOfAFreedSlot) {
    constexpr std::size_t kPuts = 600;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kPuts; ++i) keys.push_back(key_of(i));
    std::map<std::string, std::vector<std::uint8_t>> written;  // the holder's bytes of each key
    std::atomic<std::size_t> put_so_far{0};
    std::atomic<bool> done{false};

    std::thread passes([&] {
        while (!done.load()) run(restore_pass(client));
    });
    std::thread removes([&] {
        std::mt19937 rng(52);
        while (!done.load()) {
            const auto n = put_so_far.load();
            if (n == 0) {
                std::this_thread::yield();
                continue;
            }
            // A recent key, whose object is most likely still held. Only even keys: the odd
            // ones stay until evicted, so the puts evict however fast the removes run.
            const auto back = std::min<std::size_t>(n, kFill);
            const auto i = (n - 1 - std::uniform_int_distribution<std::size_t>(0, back - 1)(rng)) & ~std::size_t{1};
            try {
                run(remove(client, key_of(i)));
            } catch (const Error&) {
                // A conflict with the eviction of the same object: nothing to check here.
            }
        }
    });
    for (std::size_t i = 0; i < kPuts; ++i) {
        auto item = payloads.item(key_of(i), kObject, static_cast<std::uint8_t>(i));
        written[key_of(i)] = payloads.buffers.back();
        auto r = put_batch(client, {item});
        EXPECT_TRUE(r[0].ok()) << r[0].error().message();
        put_so_far = i + 1;
        payloads.buffers.clear();  // the put has copied them: keep the test's memory small
    }
    done = true;
    passes.join();
    removes.join();
    ASSERT_TRUE(wait_until([&] { return client->runtime()->publications_running() == 0; }));
    run(restore_pass(client));  // one more pass on a quiet table: it must not undo anything either

    expect_records_name_held_objects(keys);
    EXPECT_GT(client->metrics()->local_evictions_total.get(), 0u);

    auto reader = builder_for("r", open_store(server)).try_build();
    run(start(reader));
    for (std::size_t i = 0; i < kPuts; ++i) {
        const auto key = key_of(i);
        SCOPED_TRACE(key);
        auto again = payloads.item(key, kObject, static_cast<std::uint8_t>(i + 101));
        const auto fresh = payloads.buffers.back();
        auto put = put_batch(other_client(), {again});
        ASSERT_TRUE(put[0].ok()) << put[0].error().message();
        ASSERT_TRUE(wait_until([&] { return record_of(store, key).has_value(); }));
        auto record = record_of(store, key);
        ASSERT_TRUE(record);
        auto bytes = read_back(reader, key, kObject);
        ASSERT_TRUE(bytes.ok()) << bytes.error().message();
        // The holder's object when it still holds one, else the new one.
        EXPECT_TRUE(*bytes == (record->location.holder == client->client_id() ? written[key] : fresh));
        payloads.buffers.clear();
    }
    run(stop(reader));
}

}  // namespace
}  // namespace kestrum::client::testing
