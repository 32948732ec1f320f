// A release against the restore pass: an eviction or the holder's remove takes an object's
// record out of Redis and frees its slot later, while a restore pass puts back the records of
// the objects this node holds. Whichever way they interleave, no record may be left naming a
// slot the release freed; a key put twice in one batch keeps its first object when a pass runs
// inside the batch's publication.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/lifecycle/restore.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/read/remove.hpp"
#include "kestrum/client/write/publish.hpp"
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

        auto gate = std::make_shared<runtime::Event>();
        auto pass_done = std::make_shared<runtime::Event>();
        auto paused_on = std::make_shared<std::atomic<std::uint64_t>>(0);
        std::atomic<bool> snapshot_taken{false};
        std::thread pass_thread;
        if (c.pass == PassStart::BeforeRelease) {
            lifecycle::set_restore_pass_pause([&, gate, pass_done](bool starting) -> runtime::Task<void> {
                if (!starting) {
                    pass_done->set();
                    return nothing();
                }
                snapshot_taken = true;
                return gate->wait();
            });
            pass_thread = std::thread([&] { run(restore_pass(client)); });
            ASSERT_TRUE(wait_until([&] { return snapshot_taken.load(); }));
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
