// Placement under pressure and the reclaim hooks: size-class padding, eviction of the least
// recent object with a compare-and-set, demotion to the shared filesystem, a lost demotion
// compare-and-set, the W-TinyLFU duel (never asked about an empty resident), and drops that
// never free a slot a record may name.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "kestrum/client/lifecycle/fixed_block.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "kestrum/client/read/remove.hpp"
#include "kestrum/client/write/batch_reclaim.hpp"
#include "kestrum/client/write/put.hpp"
#include "kestrum/client/write/reclaim.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/storage/write.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/rules.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::client::testing {
namespace {

// Freed arena ranges become reusable at once, so one eviction makes room for one object.
const bool kNoQuarantine = [] { return ::setenv("KESTRUM_REMOTE_DRAM_REUSE_QUARANTINE_MS", "0", 1) == 0; }();

constexpr std::uint64_t kSlot = 4096;

class ReclaimTest : public SharedFsClientTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kNoQuarantine);
        start_client("r", 4 * kSlot);
    }
    void TearDown() override {
        set_local_release_pause(nullptr);
        set_batch_reclaim_pause(nullptr);
        set_demotion_cache_pause(nullptr);
        SharedFsClientTest::TearDown();
    }

    // Puts `count` published objects r0.. (least recent first); four fill the arena.
    std::vector<model::PutAck> fill(int count = 4) {
        std::vector<model::PutAck> acks;
        for (int i = 0; i < count; ++i) {
            auto r = put_batch(client, {payloads.item("r" + std::to_string(i), kSlot, static_cast<std::uint8_t>(i))});
            EXPECT_TRUE(r[0].ok()) << r[0].error().message();
            acks.push_back(*r[0]);
        }
        EXPECT_TRUE(wait_published(client, acks));
        return acks;
    }

    // A fresh client with a full arena (or `count` residents), for each case of a test that
    // runs several.
    std::vector<model::PutAck> refill(int count = 4) {
        run(stop(client));
        SetUp();
        return fill(count);
    }

    // A full arena whose head, r2, wins every duel, with r0 and r1 behind it: a batch's reclaim
    // keeps r2 and takes r0 first. The caller's thread then leaves the batch's reclaim to the
    // runtime's shared settlement (its own reclaim stops at a protected head), whichever context
    // its calls happen to wait on and whatever connections this case's store has opened there.
    std::vector<model::PutAck> refill_behind_a_protected_head() {
        auto acks = refill();
        for (const int i : {0, 1, 3}) run(local_objects::LocalObjectTable::touch(client->local_table(), acks[i].object_id));
        policy->protected_residents = {"r2"};
        return acks;
    }
};

TEST_F(ReclaimTest, AnItemIsPaddedToItsSizeClassAndFingerprintedOverTheZeroTail) {
    run(set_fixed_block_classes_once(client, {4096, 8192}));
    log::Capture capture;
    auto item = payloads.item("padded", 5000, 11);
    auto r = put_batch(client, {item});
    ASSERT_TRUE(r[0].ok()) << r[0].error().message();
    auto entry = table_entry(client, r[0]->object_id);
    ASSERT_TRUE(entry);
    const auto& m = *entry->metadata;
    EXPECT_EQ(m.size, 8192u);
    EXPECT_EQ(m.location.size, 8192u);
    EXPECT_EQ(entry->size, 8192u);
    EXPECT_EQ(m.layout, model::SliceLayout::for_size(8192));
    EXPECT_EQ(m.layout.tail_size, 8192u);

    std::vector<std::uint8_t> stored(payloads.buffers.back());
    stored.resize(8192, 0);
    EXPECT_EQ(m.fingerprint, model::payload_fingerprint(stored, env::KESTRUM_FINGERPRINT_SAMPLE_BYTES.get()));
    auto bytes = run(client->local_dram()->read_cloned(m.object_id, client->local_dram_slot(entry->offset, 8192)));
    EXPECT_EQ(bytes, stored);
    EXPECT_EQ(*capture.with_message("put_raw_gather_batch")[0].field("bytes"), "8192");
}

// A full arena evicts its least recent object. The record goes by compare-and-set on the
// victim's id, so a newer object under the key keeps its record; the slot is freed either way.
TEST_F(ReclaimTest, AFullArenaEvictsTheLeastRecentObjectWithACompareAndSet) {
    for (const bool newer_record : {false, true}) {
        SCOPED_TRACE(newer_record ? "record names a newer object" : "record names the victim");
        auto acks = refill();
        auto newer = record_of(store, "r0").value();
        newer.object_id += 1000;
        if (newer_record) {
            server.command({"DEL", store->obj_key("r0")});
            publish(store, newer);
        }
        log::Capture capture;
        auto r = put_batch(client, {payloads.item("fresh", kSlot, 9)});
        ASSERT_TRUE(r[0].ok()) << r[0].error().message();

        EXPECT_FALSE(table_entry(client, acks[0].object_id));
        for (int i = 1; i < 4; ++i) EXPECT_TRUE(table_entry(client, acks[i].object_id));
        auto left = record_of(store, "r0");
        EXPECT_EQ(left.has_value(), newer_record);
        if (left) {
            EXPECT_EQ(left->object_id, newer.object_id);
        }
        auto lines = capture.with_message("evicted local object to free DRAM");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(*lines[0].field("key"), "r0");
        EXPECT_EQ(client->metrics()->local_evictions_total.get(), 1u);
        EXPECT_EQ(segment_used(client), 4 * kSlot);
    }
}

TEST_F(ReclaimTest, DemotionToTheSharedFilesystemRewritesTheRecordAndFreesTheLocalSlot) {
    policy->pressure = {PressureAction::DemoteToSharedFs};
    auto acks = fill();
    auto r = put_batch(client, {payloads.item("fresh", kSlot, 9)});
    ASSERT_TRUE(r[0].ok()) << r[0].error().message();

    EXPECT_FALSE(table_entry(client, acks[0].object_id));
    auto record = record_of(store, "r0");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->object_id, acks[0].object_id);
    EXPECT_EQ(record->location.tier, model::Tier::SharedFs);
    EXPECT_EQ(record->location.holder, "r");
    ASSERT_TRUE(record->location.storage_ref);
    EXPECT_TRUE(std::filesystem::exists(*record->location.storage_ref));
    EXPECT_EQ(std::filesystem::file_size(*record->location.storage_ref), kSlot);
    EXPECT_EQ(client->metrics()->shared_fs_demote_total.get(), 1u);
    EXPECT_GT(server.command({"PTTL", store->obj_key("r0")}).integer, 30000);
}

// A target tier whose reserve lets another writer replace the victim's record first. It
// records the slots it is asked to free.
class RivalTarget final : public tier::TierBackend {
public:
    RivalTarget(std::shared_ptr<metadata::RedisMetadataStore> store, model::ObjectMetadata rival)
        : store_(std::move(store)), rival_(std::move(rival)) {}

    std::string debug() const override { return "RivalTarget"; }
    tier::TierClass tier_class() const override { return inner_->tier_class(); }
    tier::TierCapabilities capabilities() const override { return inner_->capabilities(); }
    std::uint64_t capacity_total() const override { return inner_->capacity_total(); }
    runtime::Task<std::uint64_t> capacity_used() override { return inner_->capacity_used(); }
    runtime::Task<std::optional<tier::Slot>> reserve(tier::ReserveRequest request) override {
        auto drop = store_->remove_object(rival_.key, std::nullopt);
        co_await std::move(drop);
        auto commit = store_->commit_object(rival_, 600000);
        co_await std::move(commit);
        auto reserve = inner_->reserve(std::move(request));
        co_return co_await std::move(reserve);
    }
    runtime::Task<void> free(tier::Slot slot) override {
        freed.push_back(std::move(slot));
        co_return;
    }

    std::vector<tier::Slot> freed;
    runtime::Task<void> write_bytes(std::uint64_t id, tier::Slot slot, transport::Bytes payload) override {
        return inner_->write_bytes(id, std::move(slot), std::move(payload));
    }
    runtime::Task<void> write_gathered(std::uint64_t id, tier::Slot slot, std::vector<transport::MemRegion> regions,
                                       std::uint64_t stored_size) override {
        return inner_->write_gathered(id, std::move(slot), std::move(regions), stored_size);
    }
    runtime::Task<transport::Bytes> read_cloned(std::uint64_t id, tier::Slot slot) override {
        return inner_->read_cloned(id, std::move(slot));
    }
    runtime::Task<std::uint64_t> read_into(std::uint64_t id, tier::Slot slot, std::uint64_t dst,
                                           std::uint64_t len) override {
        return inner_->read_into(id, std::move(slot), dst, len);
    }
    runtime::Task<std::uint64_t> read_into_scatter(std::uint64_t id, tier::Slot slot,
                                                   std::vector<transport::MemRegion> regions) override {
        return inner_->read_into_scatter(id, std::move(slot), std::move(regions));
    }
    runtime::Task<std::optional<transport::MemRegion>> object_ref(std::uint64_t id) override {
        return inner_->object_ref(id);
    }

private:
    std::shared_ptr<metadata::RedisMetadataStore> store_;
    model::ObjectMetadata rival_;
    std::shared_ptr<tier::LocalDramBackend> inner_ = tier::LocalDramBackend::create_with(
        model::SegmentId{"peer", 0}, 1 << 16, false, std::chrono::milliseconds(0), runtime::system_time());
};

TEST_F(ReclaimTest, ALostDemotionCompareAndSetFreesTheTargetAndKeepsTheLocalObject) {
    auto acks = fill();
    auto rival = record_of(store, "r0").value();
    rival.object_id += 1000;
    auto target = std::make_shared<RivalTarget>(store, rival);
    auto entry = table_entry(client, acks[0].object_id).value();
    tier::LocalVictim victim{"r0", acks[0].object_id, VictimSlot{entry.offset, entry.size}};

    log::Capture capture;
    auto out = run(demote_victim_to_inner(client, victim, target, model::Tier::Dram, std::string("peer"),
                                          runtime::RequestDeadline::from_timeout_ms(30000)));
    EXPECT_FALSE(out.demoted);
    EXPECT_EQ(capture.count("demote CAS lost"), 1u);
    ASSERT_EQ(target->freed.size(), 1u);
    EXPECT_EQ(target->freed[0].segment_id, (model::SegmentId{"peer", 0}));
    EXPECT_TRUE(table_entry(client, acks[0].object_id));
    EXPECT_EQ(record_of(store, "r0")->object_id, rival.object_id);
}

// A remote-DRAM target whose node refuses to confirm the demoted copy, as a node does whose
// slot was taken meanwhile: it removes the record naming its slot and answers no.
class UnconfirmingTarget final : public tier::TierBackend {
public:
    explicit UnconfirmingTarget(std::shared_ptr<metadata::RedisMetadataStore> store) : store_(std::move(store)) {}

    std::string debug() const override { return "UnconfirmingTarget"; }
    tier::TierClass tier_class() const override { return tier::TierClass::RemoteDram; }
    tier::TierCapabilities capabilities() const override { return inner_->capabilities(); }
    std::uint64_t capacity_total() const override { return inner_->capacity_total(); }
    runtime::Task<std::uint64_t> capacity_used() override { return inner_->capacity_used(); }
    runtime::Task<std::optional<tier::Slot>> reserve(tier::ReserveRequest request) override {
        return inner_->reserve(std::move(request));
    }
    runtime::Task<void> free(tier::Slot slot) override { return inner_->free(std::move(slot)); }
    runtime::Task<void> note_committed_object(tier::Slot, model::ObjectMetadata metadata) override {
        auto remove = store_->remove_object(metadata.key, metadata.object_id);
        co_await std::move(remove);
        throw Error("remote track-committed returned status 2");
    }
    runtime::Task<void> write_bytes(std::uint64_t id, tier::Slot slot, transport::Bytes payload) override {
        return inner_->write_bytes(id, std::move(slot), std::move(payload));
    }
    runtime::Task<void> write_gathered(std::uint64_t id, tier::Slot slot, std::vector<transport::MemRegion> regions,
                                       std::uint64_t stored_size) override {
        return inner_->write_gathered(id, std::move(slot), std::move(regions), stored_size);
    }
    runtime::Task<transport::Bytes> read_cloned(std::uint64_t id, tier::Slot slot) override {
        return inner_->read_cloned(id, std::move(slot));
    }
    runtime::Task<std::uint64_t> read_into(std::uint64_t id, tier::Slot slot, std::uint64_t dst,
                                           std::uint64_t len) override {
        return inner_->read_into(id, std::move(slot), dst, len);
    }
    runtime::Task<std::uint64_t> read_into_scatter(std::uint64_t id, tier::Slot slot,
                                                   std::vector<transport::MemRegion> regions) override {
        return inner_->read_into_scatter(id, std::move(slot), std::move(regions));
    }
    runtime::Task<std::optional<transport::MemRegion>> object_ref(std::uint64_t id) override {
        return inner_->object_ref(id);
    }

private:
    std::shared_ptr<metadata::RedisMetadataStore> store_;
    std::shared_ptr<tier::LocalDramBackend> inner_ = tier::LocalDramBackend::create_with(
        model::SegmentId{"peer", 0}, 1 << 16, false, std::chrono::milliseconds(0), runtime::system_time());
};

// A demotion to a cache node that does not confirm the copy fails: the local copy, the only
// sure one, stays, and the record names it again.
TEST_F(ReclaimTest, AnUnconfirmedRemoteDemotionKeepsTheLocalCopyAndItsRecord) {
    auto acks = fill();
    const auto before = record_of(store, "r0").value();
    auto target = std::make_shared<UnconfirmingTarget>(store);
    auto entry = table_entry(client, acks[0].object_id).value();
    tier::LocalVictim victim{"r0", acks[0].object_id, VictimSlot{entry.offset, entry.size}};

    EXPECT_THROW(run(demote_victim_to_inner(client, victim, target, model::Tier::Dram, std::string("peer"),
                                            runtime::RequestDeadline::from_timeout_ms(30000))),
                 Error);
    EXPECT_TRUE(table_entry(client, acks[0].object_id));
    EXPECT_EQ(record_of(store, "r0"), before);
    EXPECT_EQ(client->metrics()->shared_fs_demote_failed_total.get(), 1u);
    EXPECT_EQ(client->metrics()->shared_fs_demote_total.get(), 0u);
}

// A candidate colder than every resident never displaces one: the scan ends after its limit and
// the write goes past local DRAM when it may, or fails for want of space.
TEST_F(ReclaimTest, TheAdmissionDuelEndsInBypassOrNoSpaceWithoutLosingAResident) {
    policy->admit_candidates = false;
    policy->scan_limit = 2;
    auto acks = fill();
    struct Case {
        const char* key;
        bool allow_shared_fs;
    };
    for (const Case c : {Case{"cold-bypass", true}, Case{"cold-nospace", false}}) {
        SCOPED_TRACE(c.key);
        auto r = put_batch(client, {payloads.item(c.key, kSlot, 5, 600000, c.allow_shared_fs)});
        if (c.allow_shared_fs) {
            ASSERT_TRUE(r[0].ok()) << r[0].error().message();
            EXPECT_EQ(record_of(store, c.key)->location.tier, model::Tier::SharedFs);
        } else {
            ASSERT_FALSE(r[0].ok());
            EXPECT_EQ(r[0].error().message(), fmt::format("local segment full for key {}", c.key));
        }
        for (const auto& a : acks) {
            auto e = table_entry(client, a.object_id);
            ASSERT_TRUE(e);
            EXPECT_TRUE(e->in_lru);
            EXPECT_EQ(record_of(store, a.key)->object_id, a.object_id);
        }
    }
    EXPECT_EQ(client->metrics()->local_tinylfu_protected_total.get(), 4u);
    EXPECT_EQ(client->metrics()->local_admission_bypass_total.with_label_values({"shared_fs"}).get(), 1u);
}

// Empty residents never make a put fail that only evictions can serve. The duel is not asked
// about them (weighed as one byte, an empty resident beats any larger candidate seen as often,
// and would spend the scan's rejections); they are evicted like other victims, each giving its
// range back, while every non-empty resident the duel protects stays.
TEST_F(ReclaimTest, EmptyResidentsAreEvictedForAPutThatOnlyEvictionsCanServe) {
    constexpr int kEmpty = 16;  // as many as the scan may reject: before the fix it gave up on them
    policy->admit_candidates = false;
    std::vector<model::PutAck> empties;
    for (int i = 0; i < kEmpty; ++i) {
        auto r = put_batch(client, {payloads.item("empty" + std::to_string(i), 0, 0)});
        ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        empties.push_back(*r[0]);
    }
    // Three slots and one object of the rest: the arena is full, the empties the oldest.
    std::vector<model::PutAck> residents;
    for (const char* key : {"r0", "r1", "r2", "rest"}) {
        const auto size = std::string_view(key) == "rest" ? 4 * kSlot - client->local_dram()->allocated_now() : kSlot;
        auto r = put_batch(client, {payloads.item(key, size, 3)});
        ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        residents.push_back(*r[0]);
    }
    ASSERT_EQ(client->local_dram()->allocated_now(), 4 * kSlot);
    ASSERT_TRUE(wait_published(client, empties));

    auto r = put_batch(client, {payloads.item("fresh", kEmpty * 64, 9, 600000, false)});
    ASSERT_TRUE(r[0].ok()) << r[0].error().message();
    EXPECT_EQ(record_of(store, "fresh")->location.tier, model::Tier::Dram);
    for (const auto& a : empties) {
        EXPECT_FALSE(table_entry(client, a.object_id));
        EXPECT_FALSE(record_of(store, a.key));
    }
    for (const auto& a : residents) EXPECT_TRUE(table_entry(client, a.object_id)) << a.key;
    EXPECT_EQ(client->metrics()->local_evictions_total.get(), static_cast<std::uint64_t>(kEmpty));
    EXPECT_EQ(client->metrics()->local_tinylfu_protected_total.get(), 0u);
}

// A drop frees the slot only once no record names the victim; past the deadline nothing is
// reclaimed and the victim goes back to the end of the recency order.
TEST_F(ReclaimTest, ADropFreesTheSlotOnlyAfterTheRecordIsGone) {
    struct Case {
        const char* name;
        bool spent;
        bool dropped;
    };
    const Case cases[] = {{"deadline spent", true, false}, {"record removed", false, true}};
    auto acks = fill();
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto& a = acks[i];
        auto entry = table_entry(client, a.object_id).value();
        tier::LocalVictim victim{a.key, a.object_id, VictimSlot{entry.offset, entry.size}};
        auto hooks = std::make_shared<ClientReclaimHooks>(client);
        const auto before = client->local_dram()->allocated_now();
        auto deadline = c.spent ? spent_deadline() : runtime::RequestDeadline::from_timeout_ms(30000);
        std::optional<Error> failure;
        try {
            run(hooks->drop_victim(victim, deadline));
        } catch (const Error& e) {
            failure = e;
        }
        EXPECT_EQ(failure.has_value(), !c.dropped);
        EXPECT_EQ(table_entry(client, a.object_id).has_value(), !c.dropped);
        EXPECT_EQ(record_of(store, a.key).has_value(), !c.dropped);
        EXPECT_EQ(client->local_dram()->allocated_now(), c.dropped ? before - kSlot : before);
    }
}

runtime::Task<void> open_gate_and_wait(std::shared_ptr<std::atomic<bool>> reached, std::shared_ptr<runtime::Event> gate) {
    reached->store(true);
    co_await gate->wait();
}

runtime::Task<void> nothing_to_pause() { co_return; }

// Holds the first release of one object's slot at its start until `gate` is set; `reached`
// tells that it began.
struct ReleaseHold {
    std::shared_ptr<std::atomic<bool>> reached = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<runtime::Event> gate = std::make_shared<runtime::Event>();
};

ReleaseHold hold_release_of(std::uint64_t object_id) {
    ReleaseHold hold;
    set_local_release_pause([=](std::uint64_t id) -> runtime::Task<void> {
        if (id != object_id || hold.reached->load()) return nothing_to_pause();
        return open_gate_and_wait(hold.reached, hold.gate);
    });
    return hold;
}

// A put that must evict several objects (they cover its shortfall only together) removes their
// records in one pipeline, and frees no slot before every record is gone: held at the release
// of the first victim, both records are already deleted and the arena still holds all four.
// A reader's lease on a victim keeps its bytes where they are until it ends: the put then
// evicts one more object instead of writing over them.
TEST_F(ReclaimTest, APutNeedingSeveralVictimsRemovesTheirRecordsInOnePipelineBeforeFreeingASlot) {
    for (const bool leased : {false, true}) {
        SCOPED_TRACE(leased ? "a reader holds the first victim" : "no reader");
        auto acks = refill();
        std::optional<transport::LeasedObjectRef> lease;
        if (leased) lease = run(client->local_dram()->store().leased_object_ref(acks[0].object_id));
        auto [reached, gate] = hold_release_of(acks[0].object_id);
        auto big = payloads.item("big", 2 * kSlot, 42);
        const auto expected = payloads.buffers.back();
        auto put = std::async(std::launch::async, [&] {
            return put_raw_gather_batch_blocking(kestrum::testing::test_runtime(), client, {big});
        });
        ASSERT_TRUE(wait_until([&] { return reached->load(); })) << "the first victim's release never began";
        EXPECT_FALSE(record_of(store, "r0"));
        EXPECT_FALSE(record_of(store, "r1"));
        EXPECT_EQ(client->local_dram()->allocated_now(), 4 * kSlot);
        EXPECT_TRUE(table_entry(client, acks[0].object_id));
        gate->set();
        auto r = put.get();
        set_local_release_pause(nullptr);
        ASSERT_TRUE(r[0].ok()) << r[0].error().message();

        EXPECT_FALSE(table_entry(client, acks[0].object_id));
        EXPECT_FALSE(table_entry(client, acks[1].object_id));
        EXPECT_EQ(table_entry(client, acks[2].object_id).has_value(), !leased);
        EXPECT_TRUE(table_entry(client, acks[3].object_id));
        EXPECT_EQ(client->metrics()->local_evictions_total.get(), leased ? 3u : 2u);
        auto entry = table_entry(client, r[0]->object_id).value();
        EXPECT_EQ(run(client->local_dram()->read_cloned(r[0]->object_id, client->local_dram_slot(entry.offset, entry.size))),
                  expected);
        if (lease) {
            // Still the first victim's bytes, which the new object did not overlap.
            EXPECT_EQ(std::vector<std::uint8_t>(lease->data(), lease->data() + lease->len()), payloads.buffers[0]);
            EXPECT_TRUE(entry.offset >= kSlot);
            lease.reset();
            EXPECT_TRUE(wait_until([&] { return client->local_dram()->allocated_now() == 3 * kSlot; }));
        }
    }
}

// Whether nothing a reclaim took is left behind: every entry of the table is linked (none
// marked leaving, none unlinked), the arena's allocated bytes are exactly its entries', and the
// object gauge counts them.
bool nothing_left_taken(const ClientPtr& client) {
    auto entries = run(local_objects::LocalObjectTable::snapshot(client->local_table()));
    std::uint64_t bytes = 0;
    for (const auto& [id, entry] : entries) {
        if (entry.leaving || !entry.in_lru) return false;
        bytes += tier::LocalDramBackend::arena_bytes(entry.size);
    }
    return bytes == client->local_dram()->allocated_now() &&
           client->metrics()->local_objects_current.get() == static_cast<std::int64_t>(entries.size());
}

// Victims dropped together are settled one by one: a victim whose record is gone (removed, or
// replaced by another object, which keeps its record) is freed; one whose removal failed (an
// error reply for its record alone, or Redis cut off for all) stays held, its record untouched,
// and the drop fails. The same holds when the write candidate's probe rides with the removals,
// which then also answers that the candidate's key has no record (or, cut off, the error).
TEST_F(ReclaimTest, ARemovalPipelineThatPartlyFailsFreesOnlyTheVictimsWhoseRecordsAreGone) {
    for (const bool riding : {false, true}) {
        SCOPED_TRACE(riding ? "the probe rides with the removals" : "removals alone");
        auto acks = refill();
        auto victims = [&](std::vector<std::size_t> which) {
            std::vector<tier::LocalVictim> out;
            for (auto i : which) {
                auto entry = table_entry(client, acks[i].object_id).value();
                out.push_back(
                    tier::LocalVictim{acks[i].key, acks[i].object_id, VictimSlot{entry.offset, entry.size}, kSlot});
            }
            return out;
        };
        auto hooks = std::make_shared<ClientReclaimHooks>(client);
        if (riding) hooks->ride_probe("fresh", "probe");
        const auto deadline = runtime::RequestDeadline::from_timeout_ms(30000);

        // r0's record names a newer object; r1's record key holds a string, so its removal fails.
        auto newer = record_of(store, "r0").value();
        newer.object_id += 1000;
        server.command({"DEL", store->obj_key("r0")});
        publish(store, newer);
        server.command({"DEL", store->obj_key("r1")});
        server.command({"SET", store->obj_key("r1"), "not a record"});
        auto before = client->local_dram()->allocated_now();
        EXPECT_THROW(run(hooks->drop_victims(victims({0, 1, 2}), deadline)), Error);
        EXPECT_FALSE(table_entry(client, acks[0].object_id));
        EXPECT_EQ(record_of(store, "r0")->object_id, newer.object_id);
        EXPECT_TRUE(table_entry(client, acks[1].object_id));
        EXPECT_EQ(server.command({"GET", store->obj_key("r1")}).str, "not a record");
        EXPECT_FALSE(table_entry(client, acks[2].object_id));
        EXPECT_FALSE(record_of(store, "r2"));
        EXPECT_EQ(client->local_dram()->allocated_now(), before - 2 * kSlot);
        if (riding) {
            auto answer = hooks->take_probe_answer();
            ASSERT_TRUE(answer && answer->ok());
            EXPECT_FALSE(**answer);
            hooks->ride_probe("fresh", "probe");
        }

        // Redis cut off: nothing is freed.
        before = client->local_dram()->allocated_now();
        server.kill();
        EXPECT_THROW(run(hooks->drop_victims(victims({1, 3}), deadline)), Error);
        server.start();
        EXPECT_TRUE(table_entry(client, acks[1].object_id));
        EXPECT_TRUE(table_entry(client, acks[3].object_id));
        EXPECT_EQ(client->local_dram()->allocated_now(), before);
        EXPECT_TRUE(nothing_left_taken(client));
        if (riding) {
            auto answer = hooks->take_probe_answer();
            ASSERT_TRUE(answer);
            EXPECT_FALSE(answer->ok());
        }
    }
}

// The bytes of the key's object read back through a get, or none when the get fails.
std::optional<std::vector<std::uint8_t>> read_back(const ClientPtr& client, const std::string& key, std::size_t size) {
    std::vector<std::uint8_t> out(size, 0);
    std::vector<ScatterGetItem> items{{key, {{reinterpret_cast<std::uint64_t>(out.data()), out.size()}}}};
    auto r = get_raw_scatter_batch_blocking(kestrum::testing::test_runtime(), client, std::move(items),
                                            model::GetOptions::defaults());
    if (!r[0]) return std::nullopt;
    return out;
}

runtime::Task<bool> cached_task(ClientPtr c, std::string key) {
    auto& cache = *c->metadata_cache();
    auto guard = co_await cache.mu.lock();
    co_return cache.value.objects.get(key).has_value();
}

// Whether the client's metadata cache holds a record of the key.
bool cached(const ClientPtr& c, const std::string& key) { return run(cached_task(c, key)); }

// Runs `fn` on a new thread whose calls wait on a runtime context where `store` has no Redis
// connection yet, as a caller's first put finds it: such a thread cannot send its batch's Redis
// exchange itself and leaves the reclaim to the runtime. Which context a new thread waits on is
// the runtime's next in turn (a count kept across cases), so threads are tried until one fits.
template <class Fn>
auto async_without_redis_here(std::shared_ptr<metadata::RedisMetadataStore> store, Fn fn)
    -> std::future<decltype(fn())> {
    using R = decltype(fn());
    auto& rt = kestrum::testing::test_runtime();
    for (std::size_t tries = 0; tries < 4 * rt.context_count(); ++tries) {
        std::promise<bool> fits;
        auto answer = fits.get_future();
        auto ran = std::async(std::launch::async, [&rt, store, fn, &fits]() -> std::optional<R> {
            const bool free = !store->conn_of(rt.home_context()).valid();
            fits.set_value(free);
            if (!free) return std::nullopt;
            return fn();
        });
        if (answer.get()) {
            return std::async(std::launch::deferred, [ran = std::move(ran)]() mutable { return *ran.get(); });
        }
        ran.get();
    }
    throw Error("every runtime context has a Redis connection of the store");
}

// Three new objects of one slot each, put as one batch on the caller's thread, as the bench
// and the Python module do.
std::vector<Result<model::PutAck>> put_three_here(const ClientPtr& client, Payloads& payloads,
                                                  std::vector<std::string> keys, bool allow_shared_fs = true) {
    std::vector<PutItem> items;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        items.push_back(payloads.item(keys[i], kSlot, static_cast<std::uint8_t>(20 + i), 600000, allow_shared_fs));
    }
    return put_raw_gather_batch_blocking(kestrum::testing::test_runtime(), client, std::move(items));
}

// A put from a thread outside the runtime whose last item must evict alone (the batch's only
// item, or the one after items that had room) waits once for the runtime, which reclaims; the
// caller's thread then copies and finishes the batch. Held at the victim's release, the
// victim's record is gone while its slot and entry are still there and no new record exists;
// released, every item reads back its bytes, its record names its object, and the victim is
// gone from the table, the cache and the gauges. A copy above the inline bound is made as
// well; a key put twice in the batch ends with its first object.
TEST_F(ReclaimTest, APutWhoseLastItemEvictsAloneWaitsOnlyForItsReclaim) {
    struct Case {
        const char* name;
        int residents;
        std::vector<std::string> keys;
        bool copy_on_pool;  // no copy runs inline on a runtime thread
    };
    const std::vector<Case> cases{
        {"one item into a full arena", 4, {"n"}, false},
        {"its copy above the inline bound", 4, {"n"}, true},
        {"a batch whose last item finds the arena full", 3, {"m0", "m1"}, false},
        {"a key put twice, the second copy evicting", 3, {"d", "d"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto acks = refill(c.residents);
        const auto evictions = client->metrics()->local_evictions_total.get();
        if (c.copy_on_pool) transport::set_inline_copy_max_bytes(0);
        std::vector<PutItem> items;
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            items.push_back(payloads.item(c.keys[i], kSlot, static_cast<std::uint8_t>(60 + i)));
        }
        const auto first_buffer = payloads.buffers.size() - c.keys.size();
        auto [reached, gate] = hold_release_of(acks[0].object_id);
        auto put = std::async(std::launch::async, [&] {
            return put_raw_gather_batch_blocking(kestrum::testing::test_runtime(), client, std::move(items));
        });
        ASSERT_TRUE(wait_until([&] { return reached->load(); })) << "the victim's release never began";
        EXPECT_FALSE(record_of(store, "r0"));
        EXPECT_TRUE(table_entry(client, acks[0].object_id));
        EXPECT_EQ(client->local_dram()->allocated_now(), 4 * kSlot);
        for (const auto& key : c.keys) EXPECT_FALSE(record_of(store, key)) << key;
        gate->set();
        auto r = put.get();
        set_local_release_pause(nullptr);
        transport::set_inline_copy_max_bytes(transport::kInlineCopyMaxBytes);

        ASSERT_EQ(r.size(), c.keys.size());
        for (std::size_t i = 0; i < r.size(); ++i) ASSERT_TRUE(r[i].ok()) << r[i].error().message();
        // The first item of each key is the key's object.
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            if (i > 0 && c.keys[i] == c.keys[i - 1]) continue;
            SCOPED_TRACE(c.keys[i]);
            std::optional<model::ObjectMetadata> record;
            ASSERT_TRUE(wait_until([&] { return (record = record_of(store, c.keys[i])).has_value(); }));
            EXPECT_EQ(record->object_id, r[i]->object_id);
            EXPECT_EQ(read_back(client, c.keys[i], kSlot), payloads.buffers[first_buffer + i]);
            EXPECT_TRUE(wait_until([&] { return published_entry(client, r[i]->object_id); }));
        }
        EXPECT_FALSE(table_entry(client, acks[0].object_id));
        EXPECT_FALSE(cached(client, "r0"));
        for (std::size_t i = 1; i < acks.size(); ++i) EXPECT_TRUE(table_entry(client, acks[i].object_id)) << i;
        EXPECT_EQ(client->metrics()->local_evictions_total.get() - evictions, 1u);
        const auto objects = static_cast<std::uint64_t>(c.residents - 1) + std::set(c.keys.begin(), c.keys.end()).size();
        EXPECT_TRUE(wait_until([&] { return client->local_dram()->allocated_now() == objects * kSlot; }));
        EXPECT_EQ(client->metrics()->local_objects_current.get(), static_cast<std::int64_t>(objects));
        EXPECT_EQ(segment_used(client), objects * kSlot);
    }
}

// A batch whose items each need a victim of the full arena removes all their records in one
// pipeline, and frees no slot before every record is gone: held at the release of the first
// victim, the three victims' records are already deleted and the arena still holds all four
// residents. A reader's lease on a victim keeps its bytes where they are: the item left without
// room evicts one more object on its own instead of writing over them.
TEST_F(ReclaimTest, ABatchIntoAFullArenaRemovesItsVictimsRecordsInOnePipelineBeforeFreeingASlot) {
    for (const bool leased : {false, true}) {
        SCOPED_TRACE(leased ? "a reader holds the second victim" : "no reader");
        auto acks = refill();
        const auto leased_offset = table_entry(client, acks[1].object_id)->offset;
        std::optional<transport::LeasedObjectRef> lease;
        if (leased) lease = run(client->local_dram()->store().leased_object_ref(acks[1].object_id));
        auto [reached, gate] = hold_release_of(acks[0].object_id);
        auto put = async_without_redis_here(store, [&] { return put_three_here(client, payloads, {"n0", "n1", "n2"}); });
        ASSERT_TRUE(wait_until([&] { return reached->load(); })) << "the first victim's release never began";
        for (const char* key : {"r0", "r1", "r2"}) EXPECT_FALSE(record_of(store, key)) << key;
        EXPECT_TRUE(record_of(store, "r3"));
        EXPECT_EQ(client->local_dram()->allocated_now(), 4 * kSlot);
        gate->set();
        auto r = put.get();
        set_local_release_pause(nullptr);

        const auto n = payloads.buffers.size();
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(r[i].ok()) << r[i].error().message();
            auto entry = table_entry(client, r[i]->object_id).value();
            EXPECT_EQ(read_back(client, r[i]->key, kSlot), payloads.buffers[n - 3 + i]) << r[i]->key;
            // No new object was written over the leased victim's bytes.
            if (leased) {
                EXPECT_TRUE(entry.offset + kSlot <= leased_offset || entry.offset >= leased_offset + kSlot);
            }
        }
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_FALSE(table_entry(client, acks[i].object_id)) << acks[i].key;
            EXPECT_FALSE(cached(client, acks[i].key)) << acks[i].key;
        }
        EXPECT_EQ(table_entry(client, acks[3].object_id).has_value(), !leased);
        EXPECT_EQ(cached(client, acks[3].key), !leased);
        EXPECT_EQ(client->metrics()->local_evictions_total.get(), leased ? 4u : 3u);
        // Every victim's entry and bytes are counted out of the gauges, the new objects in.
        EXPECT_EQ(client->metrics()->local_objects_current.get(), leased ? 3 : 4);
        EXPECT_EQ(segment_used(client), (leased ? 3 : 4) * kSlot);
        if (lease) {
            EXPECT_EQ(std::vector<std::uint8_t>(lease->data(), lease->data() + lease->len()), payloads.buffers[1]);
            lease.reset();
            EXPECT_TRUE(wait_until([&] { return client->local_dram()->allocated_now() == 3 * kSlot; }));
        }
    }
}

// One victim whose removal fails in a batch's pipeline keeps its slot, its record untouched, and
// fails only the item it was taken for, as that item's own reclaim would have; the victims of
// the other items, removed in the same pipeline (held at the first release, the last item's
// victim is already gone), are freed for them.
TEST_F(ReclaimTest, ABatchWhoseRemovalPipelinePartlyFailsFreesOnlyTheVictimsWhoseRecordsAreGone) {
    auto acks = fill();
    server.command({"DEL", store->obj_key("r1")});
    server.command({"SET", store->obj_key("r1"), "not a record"});
    auto [reached, gate] = hold_release_of(acks[0].object_id);
    auto put = async_without_redis_here(store, [&] { return put_three_here(client, payloads, {"n0", "n1", "n2"}); });
    ASSERT_TRUE(wait_until([&] { return reached->load(); })) << "the first victim's release never began";
    EXPECT_FALSE(record_of(store, "r2"));
    gate->set();
    auto r = put.get();
    set_local_release_pause(nullptr);

    ASSERT_TRUE(r[0].ok()) << r[0].error().message();
    ASSERT_FALSE(r[1].ok());
    EXPECT_EQ(r[1].error().message().rfind("failed to make space for key n1: ", 0), 0u) << r[1].error().message();
    ASSERT_TRUE(r[2].ok()) << r[2].error().message();
    EXPECT_TRUE(table_entry(client, acks[1].object_id));
    EXPECT_EQ(server.command({"GET", store->obj_key("r1")}).str, "not a record");
    EXPECT_FALSE(table_entry(client, acks[0].object_id));
    EXPECT_FALSE(table_entry(client, acks[2].object_id));
    EXPECT_TRUE(table_entry(client, acks[3].object_id));
    EXPECT_EQ(client->local_dram()->allocated_now(), 4 * kSlot);
    EXPECT_EQ(read_back(client, "n0", kSlot), payloads.buffers[payloads.buffers.size() - 3]);
    EXPECT_EQ(read_back(client, "n2", kSlot), payloads.buffers.back());
}

// Whether an object is bound (or retiring) over the arena range at `offset`; once it is bound,
// its bytes are there to read.
bool bound_at(const ClientPtr& client, std::uint64_t offset) {
    return run(client->local_dram()->store().range_in_use(offset, kSlot));
}

// The arena bytes at `offset`.
std::vector<std::uint8_t> arena_bytes(const ClientPtr& client, std::uint64_t offset) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(client->local_dram()->store().arena_ptr_len().ptr);
    return {base + offset, base + offset + kSlot};
}

// A batch's reclaim hands each item's slot out as soon as it is reserved: held at the release
// of the second item's victim, the caller has already copied the first item into the slot its
// victim left (bound there with its bytes), while the later victims keep their entries and
// their slots. Released, the batch ends as before: every item reads back, every victim is gone.
TEST_F(ReclaimTest, ABatchCopiesItsFirstItemWhileALaterVictimIsStillBeingFreed) {
    auto acks = fill();
    std::vector<std::uint64_t> offsets;
    for (const auto& a : acks) offsets.push_back(table_entry(client, a.object_id)->offset);
    auto [reached, gate] = hold_release_of(acks[1].object_id);
    const auto n = payloads.buffers.size();
    auto put = async_without_redis_here(store, [&] { return put_three_here(client, payloads, {"n0", "n1", "n2"}); });
    ASSERT_TRUE(wait_until([&] { return reached->load(); })) << "the second victim's release never began";
    EXPECT_TRUE(wait_until([&] { return bound_at(client, offsets[0]); }))
        << "the first item was not copied while the second victim was held";
    EXPECT_EQ(arena_bytes(client, offsets[0]), payloads.buffers[n]);
    for (std::size_t i : {1, 2}) {
        EXPECT_TRUE(table_entry(client, acks[i].object_id)) << acks[i].key;
        EXPECT_EQ(arena_bytes(client, offsets[i]), payloads.buffers[i]) << acks[i].key;
        EXPECT_FALSE(record_of(store, acks[i].key)) << acks[i].key;
    }
    EXPECT_EQ(client->local_dram()->allocated_now(), 4 * kSlot);
    gate->set();
    auto r = put.get();
    set_local_release_pause(nullptr);

    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(r[i].ok()) << r[i].error().message();
        EXPECT_EQ(read_back(client, r[i]->key, kSlot), payloads.buffers[n + i]) << r[i]->key;
        EXPECT_FALSE(table_entry(client, acks[i].object_id)) << acks[i].key;
    }
    EXPECT_EQ(client->local_dram()->allocated_now(), 4 * kSlot);
    EXPECT_EQ(client->metrics()->local_evictions_total.get(), 3u);
}

runtime::Task<void> put_dropping_answers(ClientPtr client, std::vector<PutItem> items) {
    auto put = put_raw_gather_batch(std::move(client), std::move(items));
    co_await std::move(put);
}

// A batch that ends early (cancelled here) while its reclaim is still freeing the victims of its
// later items: the reclaim goes on to its end on its own, so every victim whose record is gone
// is freed, and the slots the batch took or never took are all given back once, none freed
// twice; no record is left naming a freed slot. Held at the release of the last item's victim,
// once the first item is written, the put is cancelled, then the release goes on.
TEST_F(ReclaimTest, ABatchEndedWhileItsReclaimStillFreesVictimsLeavesNoSlotBehind) {
    auto acks = fill();
    const auto r0_offset = table_entry(client, acks[0].object_id)->offset;
    log::Capture capture;
    auto [reached, gate] = hold_release_of(acks[2].object_id);
    std::vector<PutItem> items;
    for (int i = 0; i < 3; ++i) items.push_back(payloads.item("n" + std::to_string(i), kSlot, static_cast<std::uint8_t>(30 + i)));
    auto put = runtime::TaskHandle::spawn(kestrum::testing::test_runtime(), put_dropping_answers(client, std::move(items)));
    ASSERT_TRUE(wait_until([&] { return reached->load(); })) << "the last victim's release never began";
    // Cancelled once the first item is written (or, should it never be while the release is
    // held, after a while anyway): what is checked below holds wherever the cancellation lands.
    wait_until([&] { return bound_at(client, r0_offset); }, std::chrono::seconds(5));
    put.abort();
    run(put.join());
    EXPECT_TRUE(put.failed());
    gate->set();

    // Only r3 is left: its slot, entry and record; nothing else holds a slot or names one.
    EXPECT_TRUE(wait_until([&] { return client->local_dram()->allocated_now() == kSlot; }))
        << client->local_dram()->allocated_now();
    EXPECT_TRUE(wait_until([&] { return client->metrics()->local_objects_current.get() == 1; }));
    set_local_release_pause(nullptr);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(table_entry(client, acks[i].object_id)) << acks[i].key;
        EXPECT_FALSE(record_of(store, acks[i].key)) << acks[i].key;
        EXPECT_FALSE(record_of(store, "n" + std::to_string(i)));
    }
    EXPECT_EQ(record_of(store, "r3")->object_id, acks[3].object_id);
    EXPECT_EQ(read_back(client, "r3", kSlot), payloads.buffers[3]);
    EXPECT_EQ(capture.count("local DRAM free ignored: slot already free (double-free guarded)"), 0u);
    EXPECT_EQ(client->metrics()->local_evictions_total.get(), 3u);
}

// Holds a batch's shared reclaim the first time it reaches `step`, until `gate` is set.
ReleaseHold hold_batch_step(BatchReclaimStep step) {
    ReleaseHold hold;
    set_batch_reclaim_pause([=](BatchReclaimStep at) -> runtime::Task<void> {
        if (at != step || hold.reached->load()) return nothing_to_pause();
        return open_gate_and_wait(hold.reached, hold.gate);
    });
    return hold;
}

// A batch cancelled before its settlement has freed its victims leaves none of them taken.
// Cancelled while it plans a later item's victims (the first item's victim already popped),
// the victims go back to the recency order, records and bytes untouched; cancelled before
// their records are removed, the removal still runs and every victim is freed. No new object
// is written either way, and every slot is an entry's again.
TEST_F(ReclaimTest, ABatchCancelledBeforeItsVictimsAreFreedLeavesNoneTaken) {
    struct Case {
        const char* name;
        BatchReclaimStep step;
        bool evicted;
    };
    for (const Case c : {Case{"while planning", BatchReclaimStep::PlanItem, false},
                         Case{"before the removal", BatchReclaimStep::RemoveRecords, true}}) {
        SCOPED_TRACE(c.name);
        auto acks = refill();
        auto [reached, gate] = hold_batch_step(c.step);
        std::vector<PutItem> items;
        for (int i = 0; i < 3; ++i) {
            items.push_back(payloads.item("n" + std::to_string(i), kSlot, static_cast<std::uint8_t>(30 + i)));
        }
        auto put =
            runtime::TaskHandle::spawn(kestrum::testing::test_runtime(), put_dropping_answers(client, std::move(items)));
        ASSERT_TRUE(wait_until([&] { return reached->load(); })) << "the batch never reached the step";
        put.abort();
        run(put.join());
        EXPECT_TRUE(put.failed());
        gate->set();

        EXPECT_TRUE(wait_until([&] { return nothing_left_taken(client); }, std::chrono::seconds(20)));
        set_batch_reclaim_pause(nullptr);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(table_entry(client, acks[i].object_id).has_value(), !c.evicted) << acks[i].key;
            EXPECT_EQ(record_of(store, acks[i].key).has_value(), !c.evicted) << acks[i].key;
            if (!c.evicted) {
                EXPECT_EQ(read_back(client, acks[i].key, kSlot), payloads.buffers[i]) << acks[i].key;
            }
            EXPECT_FALSE(record_of(store, "n" + std::to_string(i)));
        }
        EXPECT_EQ(read_back(client, "r3", kSlot), payloads.buffers[3]);
        EXPECT_EQ(client->local_dram()->allocated_now(), (c.evicted ? 1 : 4) * kSlot);
        EXPECT_EQ(client->metrics()->local_evictions_total.get(), c.evicted ? 3u : 0u);
    }
}

// Starts a put of `items` on the runtime, waits until it reaches the step `hold` holds, aborts
// it, and lets the step go on once the put has ended or a while has passed (a put that waits for
// its held step does not end before); then waits for the put's end. Whether the put failed.
bool put_aborted_at(const ClientPtr& client, std::vector<PutItem> items, const ReleaseHold& hold) {
    auto put = runtime::TaskHandle::spawn(kestrum::testing::test_runtime(),
                                          put_dropping_answers(client, std::move(items)));
    if (!wait_until([&] { return hold.reached->load(); })) {
        ADD_FAILURE() << "the held release never began";
        hold.gate->set();
        run(put.join());
        return put.failed();
    }
    put.abort();
    wait_until([&] { return put.finished(); }, std::chrono::seconds(2));
    hold.gate->set();
    run(put.join());
    return put.failed();
}

// A put that drops its victims outside a batch's shared reclaim (one victim, or two dropped
// together), cancelled once their records are gone and before the first slot is freed: the
// drop goes on to its end, so every victim is freed and forgotten, the put writes nothing, and
// nothing else is left taken.
TEST_F(ReclaimTest, APutCancelledWhileItDropsItsVictimsStillFreesThem) {
    for (const std::size_t victims : {1u, 2u}) {
        SCOPED_TRACE(victims == 1 ? "one victim" : "two victims");
        auto acks = refill();
        // Held at the first victim's release.
        EXPECT_TRUE(put_aborted_at(client, {payloads.item("big", victims * kSlot, 50)},
                                   hold_release_of(acks[0].object_id)));

        EXPECT_TRUE(wait_until([&] { return nothing_left_taken(client); }, std::chrono::seconds(20)));
        set_local_release_pause(nullptr);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(table_entry(client, acks[i].object_id).has_value(), i >= victims) << acks[i].key;
            EXPECT_EQ(record_of(store, acks[i].key).has_value(), i >= victims) << acks[i].key;
        }
        EXPECT_FALSE(record_of(store, "big"));
        EXPECT_EQ(client->local_dram()->allocated_now(), (4 - victims) * kSlot);
        EXPECT_EQ(client->metrics()->local_evictions_total.get(), victims);
    }
}

// A put whose victims cover its shortfall only together, cancelled while its second pop is
// releasing a pending object that lay in its way: the reclaim's step goes on to its end, so the
// first victim is dropped (record, slot and entry) and the pending object released. Nothing is
// left taken (before, both stayed unlinked and marked leaving, their slots held), and the put
// writes nothing.
TEST_F(ReclaimTest, APutCancelledWhileItPopsItsSecondVictimLeavesNoneTaken) {
    run(stop(client));
    SetUp();
    auto p0 = place_local(client, "p0", kSlot, LocalObjectState::Published);
    publish(store, p0);
    auto q1 = place_local(client, "q1", kSlot, LocalObjectState::Pending);
    std::vector<model::ObjectMetadata> kept;
    for (const char* key : {"p2", "p3"}) {
        kept.push_back(place_local(client, key, kSlot, LocalObjectState::Published));
        publish(store, kept.back());
    }
    // Held at the pending object's release, in the put's second pop.
    EXPECT_TRUE(put_aborted_at(client, {payloads.item("big", 2 * kSlot, 50)}, hold_release_of(q1.object_id)));

    EXPECT_TRUE(wait_until([&] { return nothing_left_taken(client); }, std::chrono::seconds(20)));
    set_local_release_pause(nullptr);
    EXPECT_FALSE(table_entry(client, p0.object_id));
    EXPECT_FALSE(record_of(store, "p0"));
    EXPECT_FALSE(table_entry(client, q1.object_id));
    for (const auto& k : kept) {
        EXPECT_TRUE(table_entry(client, k.object_id)) << k.key;
        EXPECT_TRUE(record_of(store, k.key)) << k.key;
    }
    EXPECT_FALSE(record_of(store, "big"));
    EXPECT_EQ(client->local_dram()->allocated_now(), 2 * kSlot);
}

runtime::Task<void> put_keeping_answers(ClientPtr client, std::vector<PutItem> items,
                                        std::shared_ptr<std::vector<Result<model::PutAck>>> answers) {
    auto put = put_raw_gather_batch(std::move(client), std::move(items));
    *answers = co_await std::move(put);
}

// Puts into a full arena, single items and batches, cancelled at random points (while they
// plan, remove their victims' records, free victims, copy or publish): afterwards nothing is
// left taken, and every object a put acknowledged reads back its own bytes, or is gone with its
// record (evicted by a later put).
TEST_F(ReclaimTest, PutsCancelledAtRandomPointsIntoAFullArenaLeaveNothingTaken) {
    fill();
    constexpr int kRounds = 60;
    std::mt19937 rng(std::random_device{}());
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> acked;
    // The cancellations land anywhere up to twice as late as an uncancelled batch of three ends,
    // however fast this machine runs now.
    const auto started = std::chrono::steady_clock::now();
    auto timed = put_three_here(client, payloads, {"t0", "t1", "t2"});
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    for (std::size_t j = 0; j < timed.size(); ++j) {
        if (timed[j]) acked.emplace_back(timed[j]->key, payloads.buffers[payloads.buffers.size() - 3 + j]);
    }
    for (int round = 0; round < kRounds; ++round) {
        const int n = round % 3 == 0 ? 1 : 3;
        std::vector<PutItem> items;
        for (int j = 0; j < n; ++j) {
            items.push_back(payloads.item("c" + std::to_string(round) + "-" + std::to_string(j), kSlot,
                                          static_cast<std::uint8_t>(round * 3 + j)));
        }
        auto answers = std::make_shared<std::vector<Result<model::PutAck>>>();
        auto put = runtime::TaskHandle::spawn(kestrum::testing::test_runtime(),
                                              put_keeping_answers(client, std::move(items), answers));
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % (2 * span.count() + 1)));
        put.abort();
        run(put.join());
        if (put.failed()) continue;
        const auto first = payloads.buffers.size() - static_cast<std::size_t>(n);
        for (int j = 0; j < n; ++j) {
            const auto& r = (*answers)[static_cast<std::size_t>(j)];
            if (r) acked.emplace_back(r->key, payloads.buffers[first + static_cast<std::size_t>(j)]);
        }
    }
    EXPECT_TRUE(wait_until([&] { return nothing_left_taken(client); }, std::chrono::seconds(20)));
    for (const auto& [key, bytes] : acked) {
        auto back = read_back(client, key, kSlot);
        if (back) {
            EXPECT_EQ(*back, bytes) << key;
        } else {
            EXPECT_TRUE(wait_until([&] { return !record_of(store, key).has_value(); })) << key;
        }
    }
}

// A put of `items` begun on a thread of its own, on the caller's thread's path (`here`) or on
// the runtime.
std::future<std::vector<Result<model::PutAck>>> put_async(const ClientPtr& client, std::vector<PutItem> items,
                                                          bool here) {
    return std::async(std::launch::async, [client, items = std::move(items), here] {
        auto& rt = kestrum::testing::test_runtime();
        return here ? put_raw_gather_batch_blocking(rt, client, items) : run(put_raw_gather_batch(client, items));
    });
}

// Whether the entry of `object_id` comes to be marked removing.
bool marked_removing(const ClientPtr& client, std::uint64_t object_id) {
    return wait_until([&] {
        auto entry = table_entry(client, object_id);
        return entry && entry->removing;
    });
}

// A put of a victim's key stored a new object: not the victim (which is gone from the table),
// reading back the put's bytes, its record naming it; and nothing the reclaim took is left.
void expect_put_anew(const ClientPtr& client, const std::shared_ptr<metadata::RedisMetadataStore>& store,
                     const Result<model::PutAck>& put, std::uint64_t victim_id, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(put.ok()) << put.error().message();
    EXPECT_NE(put->object_id, victim_id);
    EXPECT_FALSE(table_entry(client, victim_id));
    EXPECT_EQ(read_back(client, put->key, kSlot), bytes);
    EXPECT_TRUE(wait_until([&] {
        auto record = record_of(store, put->key);
        return record && record->object_id == put->object_id;
    }));
    EXPECT_TRUE(wait_until([&] { return nothing_left_taken(client); }, std::chrono::seconds(20)));
}

// A key that an earlier item of its batch evicted is put anew, not answered with the victim:
// in the batch [n0, r0], r0 is n0's victim. Held once n0's slot is handed out and before the
// victims' entries leave the table, the put goes on as far as it may (before the fix it looked
// r0 up there, found the victim's entry and answered with it, though its record was gone and
// its slot freed); released, r0 is a new object that reads back its bytes.
TEST_F(ReclaimTest, AKeyAnEarlierItemOfItsBatchEvictedIsPutAnew) {
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "on the caller's thread" : "on the runtime");
        auto acks = refill_behind_a_protected_head();
        auto [reached, gate] = hold_batch_step(BatchReclaimStep::ForgetVictims);
        std::vector<PutItem> items{payloads.item("n0", kSlot, 40), payloads.item("r0", kSlot, 41)};
        const auto r0_bytes = payloads.buffers.back();
        auto put = std::async(std::launch::async, [&] {
            auto& rt = kestrum::testing::test_runtime();
            return here ? put_raw_gather_batch_blocking(rt, client, items) : run(put_raw_gather_batch(client, items));
        });
        ASSERT_TRUE(wait_until([&] { return reached->load(); })) << "the settlement never reached its victims' entries";
        // Until n0 is staged, or a while when the put waits for the settlement instead.
        wait_until([&] { return local_objects::LocalObjectTable::lookup_local_now(client->local_table(), "n0").has_value(); },
                   std::chrono::seconds(2));
        gate->set();
        auto r = put.get();
        set_batch_reclaim_pause(nullptr);

        ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        expect_put_anew(client, store, r[1], acks[0].object_id, r0_bytes);
    }
}

// A separate put of a key whose object another put's reclaim is evicting (the victim's record
// is gone, its entry stays until the reclaim forgets it) is not answered with that object,
// whose key would miss from then on: it waits for the reclaim to end and stores the key anew.
// On the caller's thread and on the runtime alike.
TEST_F(ReclaimTest, AKeyWhoseObjectAnotherPutIsEvictingIsPutAnew) {
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "on the caller's thread" : "on the runtime");
        auto acks = refill_behind_a_protected_head();
        auto [reached, gate] = hold_batch_step(BatchReclaimStep::ForgetVictims);
        auto& rt = kestrum::testing::test_runtime();
        std::vector<PutItem> evicting{payloads.item("n0", kSlot, 40), payloads.item("n1", kSlot, 41)};
        auto evict = std::async(std::launch::async, [&] { return put_raw_gather_batch_blocking(rt, client, evicting); });
        ASSERT_TRUE(wait_until([&] { return reached->load(); })) << "the settlement never reached its victims' entries";
        EXPECT_FALSE(record_of(store, "r0"));
        ASSERT_TRUE(table_entry(client, acks[0].object_id));

        std::vector<PutItem> again{payloads.item("r0", kSlot, 42)};
        const auto r0_bytes = payloads.buffers.back();
        auto put = put_async(client, again, here);
        // Long enough for a put answered from the victim's entry to have answered.
        put.wait_for(std::chrono::milliseconds(300));
        gate->set();
        auto evicted = evict.get();
        auto r = put.get();
        set_batch_reclaim_pause(nullptr);

        for (const auto& e : evicted) ASSERT_TRUE(e.ok()) << e.error().message();
        expect_put_anew(client, store, r[0], acks[0].object_id, r0_bytes);
    }
}

// Holds every file write of the shared filesystem (a demotion's) at its start until open().
class FileWriteHold {
public:
    FileWriteHold() {
        storage::set_object_write_pause_for_testing([this](const std::filesystem::path&) {
            std::unique_lock lock(mu_);
            reached_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return open_; });
        });
    }
    ~FileWriteHold() {
        open();
        storage::set_object_write_pause_for_testing(nullptr);
    }
    // Whether a write reached the hold within ten seconds.
    bool wait_reached() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reached_; });
    }
    void open() {
        {
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool reached_ = false;
    bool open_ = false;
};

// A demotion keeps its victim's object (its record is rewritten with the same id): a put of
// the victim's key while the demotion's file write is held is answered with that object at
// once, not made to wait for the demotion. On the caller's thread and on the runtime alike.
TEST_F(ReclaimTest, APutOfAKeyWhoseObjectIsBeingDemotedIsAnsweredWithItAtOnce) {
    policy->pressure = {PressureAction::DemoteToSharedFs};
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "on the caller's thread" : "on the runtime");
        auto acks = refill();
        FileWriteHold writes;
        auto& rt = kestrum::testing::test_runtime();
        std::vector<PutItem> fresh{payloads.item("fresh", kSlot, 40)};
        auto demoting = std::async(std::launch::async, [&] { return put_raw_gather_batch_blocking(rt, client, fresh); });
        ASSERT_TRUE(writes.wait_reached()) << "the demotion never wrote its file";
        std::vector<PutItem> again{payloads.item("r0", kSlot, 41)};
        auto put = put_async(client, again, here);
        const auto status = put.wait_for(std::chrono::seconds(2));
        writes.open();
        EXPECT_EQ(status, std::future_status::ready) << "the put waited for the demotion";
        auto r = put.get();
        auto demoted = demoting.get();

        ASSERT_TRUE(demoted[0].ok()) << demoted[0].error().message();
        ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        EXPECT_EQ(r[0]->object_id, acks[0].object_id);
        EXPECT_EQ(record_of(store, "r0")->object_id, acks[0].object_id);
        EXPECT_EQ(read_back(client, "r0", kSlot), payloads.buffers[0]);
        // The next case's r0 is a new object: the demoted record would take its key first.
        server.command({"DEL", store->obj_key("r0")});
    }
}

// A remove of a key whose object a demotion has taken (its file write held) deletes the record
// and frees the object: a put of the key while that remove is held after its record's deletion
// waits for it and stores the key anew, rather than being answered with the object the remove
// is freeing. On the caller's thread and on the runtime alike.
TEST_F(ReclaimTest, APutOfAKeyARemoveTakesFromADemotionWaitsForTheRemoveAndIsPutAnew) {
    policy->pressure = {PressureAction::DemoteToSharedFs};
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "on the caller's thread" : "on the runtime");
        auto acks = refill();
        FileWriteHold writes;
        auto& rt = kestrum::testing::test_runtime();
        std::vector<PutItem> fresh{payloads.item(here ? "fresh-here" : "fresh", kSlot, 40)};
        auto demoting = std::async(std::launch::async, [&] { return put_raw_gather_batch_blocking(rt, client, fresh); });
        ASSERT_TRUE(writes.wait_reached()) << "the demotion never wrote its file";
        auto hold = hold_release_of(acks[0].object_id);
        auto removing = std::async(std::launch::async, [&] { return run(remove(client, "r0")); });
        ASSERT_TRUE(wait_until([&] { return hold.reached->load(); })) << "the remove never released r0";
        EXPECT_FALSE(record_of(store, "r0"));

        std::vector<PutItem> again{payloads.item("r0", kSlot, 41)};
        const auto r0_bytes = payloads.buffers.back();
        auto put = put_async(client, again, here);
        EXPECT_EQ(put.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
            << "the put did not wait for the remove";
        hold.gate->set();
        EXPECT_TRUE(removing.get());
        set_local_release_pause(nullptr);
        writes.open();
        auto r = put.get();
        auto demoted = demoting.get();

        EXPECT_TRUE(demoted[0].ok()) << demoted[0].error().message();
        expect_put_anew(client, store, r[0], acks[0].object_id, r0_bytes);
    }
}

// A remove of a key whose object a demotion has moved, run whole between the demotion's rewrite
// of the record and its caching of that record: the remove deletes the rewritten record, and
// the demotion, which began before the remove ended, caches nothing of the key. Before the fix
// the holder's cache named the demoted copy afterwards, and its reads answered from it.
TEST_F(ReclaimTest, ADemotionCachesNoRecordOfAKeyRemovedWhileItRan) {
    policy->pressure = {PressureAction::DemoteToSharedFs};
    auto acks = fill();
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<runtime::Event>();
    set_demotion_cache_pause([=](std::string key) -> runtime::Task<void> {
        if (key != "r0") return nothing_to_pause();
        return open_gate_and_wait(reached, gate);
    });
    std::vector<PutItem> fresh{payloads.item("fresh", kSlot, 40)};
    auto demoting = std::async(std::launch::async, [&] { return put_batch(client, fresh); });
    ASSERT_TRUE(wait_until([&] { return reached->load(); })) << "the demotion never reached its cache insert";
    const auto moved = record_of(store, "r0");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->object_id, acks[0].object_id);
    EXPECT_EQ(moved->location.tier, model::Tier::SharedFs);

    EXPECT_TRUE(run(remove(client, "r0")));
    EXPECT_FALSE(record_of(store, "r0"));
    gate->set();
    auto demoted = demoting.get();
    set_demotion_cache_pause(nullptr);
    ASSERT_TRUE(demoted[0].ok()) << demoted[0].error().message();

    EXPECT_FALSE(cached(client, "r0"));
    auto found = lookup_objects_blocking(kestrum::testing::test_runtime(), client, {"r0"});
    ASSERT_TRUE(found[0].ok()) << found[0].error().message();
    EXPECT_FALSE(found[0]->has_value()) << "the removed key is still found";
}

// Notes `id` when its release begins while it is still pending (an eviction may take an object
// whose publication has not run yet: it goes without a record and without the eviction's log line).
runtime::Task<void> note_pending_release(ClientPtr client, std::uint64_t id, std::shared_ptr<std::mutex> mu,
                                         std::shared_ptr<std::set<std::uint64_t>> pending) {
    auto entry = co_await entry_task(client, id);
    if (entry && entry->state == LocalObjectState::Pending) {
        std::lock_guard lock(*mu);
        pending->insert(id);
    }
}

// Threads putting and removing a few keys at once, on the caller's thread and on the runtime,
// while fresh keys keep the small arena evicting: no release is left unfinished (no entry
// stays taken, a last put of each key does not wait), a key's record names an object a put of
// it was acknowledged with and reads back one of those puts' bytes, and a key put after its
// last remove is not lost without an eviction: with no record left, an object of a put that
// ended after that remove began was evicted (its eviction logged, or its release begun while it
// was still pending). Puts of one key that run alongside each other may each be acknowledged
// with an object of their own; the first published wins and the others lose their publication.
TEST_F(ReclaimTest, PutsAndRemovesOfAFewKeysAtOnceWhileTheArenaEvictsLeaveNoKeyBehind) {
    fill();
    constexpr int kRounds = 40;
    const std::vector<std::string> keys{"k0", "k1", "k2"};
    auto bytes_of = [](std::uint8_t fill) {
        std::vector<std::uint8_t> b(kSlot);
        for (std::size_t i = 0; i < kSlot; ++i) b[i] = static_cast<std::uint8_t>(fill + i % 7);
        return b;
    };
    auto put_one = [&](const std::string& key, const std::vector<std::uint8_t>& b, bool here) {
        PutItem it;
        it.key = key;
        it.regions.push_back({reinterpret_cast<std::uint64_t>(b.data()), b.size()});
        it.config = model::PutConfig{600000, model::Tier::Dram, false};
        std::vector<PutItem> items{it};
        auto& rt = kestrum::testing::test_runtime();
        return (here ? put_raw_gather_batch_blocking(rt, client, std::move(items))
                     : run(put_raw_gather_batch(client, std::move(items))))[0];
    };
    struct Acked {
        std::uint64_t started;  // the put's start and end in `order`
        std::uint64_t ended;
        std::uint64_t object_id;
        std::uint8_t fill;
    };
    std::mutex mu;
    std::atomic<std::uint64_t> order{0};
    std::map<std::string, std::vector<Acked>> acked;      // guarded by mu
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> last_remove;  // start, end; guarded by mu
    log::Capture capture;
    auto pending_mu = std::make_shared<std::mutex>();
    auto released_pending = std::make_shared<std::set<std::uint64_t>>();
    set_local_release_pause([c = client, pending_mu, released_pending](std::uint64_t id) {
        return note_pending_release(c, id, pending_mu, released_pending);
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                const auto& key = keys[static_cast<std::size_t>(r + t) % keys.size()];
                const auto fill = static_cast<std::uint8_t>(1 + t * kRounds + r);
                const auto b = bytes_of(fill);
                const auto started = order.fetch_add(1);
                auto ack = put_one(key, b, r % 2 == t);
                std::lock_guard lock(mu);
                if (ack) acked[key].push_back({started, order.fetch_add(1), ack->object_id, fill});
            }
        });
    }
    threads.emplace_back([&] {
        for (int r = 0; r < kRounds; ++r) {
            const auto& key = keys[static_cast<std::size_t>(r) % keys.size()];
            const auto started = order.fetch_add(1);
            try {
                run(remove(client, key));
            } catch (const Error&) {
                // A conflict with a put that replaced the object meanwhile.
            }
            std::lock_guard lock(mu);
            last_remove[key] = {started, order.fetch_add(1)};
        }
    });
    threads.emplace_back([&] {
        const auto b = bytes_of(200);
        for (int r = 0; r < kRounds; ++r) put_one("f" + std::to_string(r), b, r % 2 == 0);
    });
    for (auto& th : threads) th.join();

    EXPECT_TRUE(wait_until([&] { return nothing_left_taken(client); }, std::chrono::seconds(20)));
    // Publication runs after a put answers: every object still held is published (or lost its
    // key to another) before the records are read.
    EXPECT_TRUE(wait_until([&] {
        for (const auto& [id, e] : run(local_objects::LocalObjectTable::snapshot(client->local_table()))) {
            if (e.state == LocalObjectState::Pending) return false;
        }
        return true;
    }, std::chrono::seconds(20)));
    set_local_release_pause(nullptr);
    std::set<std::uint64_t> evicted;
    for (const auto& e : capture.with_message("evicted local object to free DRAM")) {
        evicted.insert(std::stoull(*e.field("object_id")));
    }
    {
        std::lock_guard lock(*pending_mu);
        evicted.insert(released_pending->begin(), released_pending->end());
    }
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        // The fills of every put acknowledged with `object_id` (the one that stored it among them).
        auto fills_of = [&](std::uint64_t object_id) {
            std::set<std::uint8_t> fills;
            for (const auto& a : acked[key]) {
                if (a.object_id == object_id) fills.insert(a.fill);
            }
            return fills;
        };
        auto record = record_of(store, key);
        if (record) {
            const auto fills = fills_of(record->object_id);
            EXPECT_FALSE(fills.empty()) << "recorded " << record->object_id << ", acknowledged to no put";
            auto back = read_back(client, key, kSlot);
            ASSERT_TRUE(back) << "recorded " << record->object_id << " reads nothing";
            EXPECT_TRUE(std::any_of(fills.begin(), fills.end(), [&](std::uint8_t f) { return *back == bytes_of(f); }));
            continue;
        }
        const auto [remove_started, remove_ended] = last_remove[key];
        const bool put_after = std::any_of(acked[key].begin(), acked[key].end(),
                                           [&](const Acked& a) { return a.started > remove_ended; });
        if (!put_after) continue;
        const bool was_evicted = std::any_of(acked[key].begin(), acked[key].end(), [&](const Acked& a) {
            return a.ended > remove_started && evicted.count(a.object_id) > 0;
        });
        EXPECT_TRUE(was_evicted) << "put after its last remove, no record and no eviction";
    }
    // Only now: a put into the full arena evicts, maybe an object checked above.
    for (const auto& key : keys) {
        SCOPED_TRACE(key);
        const auto started = std::chrono::steady_clock::now();
        const auto b = bytes_of(250);
        auto again = put_one(key, b, false);
        EXPECT_TRUE(again.ok()) << again.error().message();
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    }
}

// The caller's thread copies into the slots a full arena's reclaim made for a batch; an item
// it cannot copy into without a wait (here: a write held at its start) goes to the runtime's put
// with its slot, and the later items with the slots already reserved for them. Held at that
// first write, the three victims' records are gone and their slots are the three new items'
// (no slot freed twice, none reserved again); released, every item reads back its own bytes and
// the untouched resident stays.
TEST_F(ReclaimTest, ABatchItemTheCallerCannotCopyTakesItsReclaimedSlotAndTheLaterItemsToTheRuntime) {
    auto acks = fill();
    const auto evictions = client->metrics()->local_evictions_total.get();
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<runtime::Event>();
    client->local_dram()->store().set_write_pause([=](std::uint64_t) -> runtime::Task<void> {
        if (reached->load()) return nothing_to_pause();
        return open_gate_and_wait(reached, gate);
    });
    auto put = async_without_redis_here(store, [&] { return put_three_here(client, payloads, {"n0", "n1", "n2"}); });
    ASSERT_TRUE(wait_until([&] { return reached->load(); })) << "no write reached the arena";
    for (const char* key : {"r0", "r1", "r2"}) EXPECT_FALSE(record_of(store, key)) << key;
    EXPECT_TRUE(record_of(store, "r3"));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(wait_until([&] { return !table_entry(client, acks[i].object_id); })) << acks[i].key;
    }
    EXPECT_EQ(client->local_dram()->allocated_now(), 4 * kSlot);
    gate->set();
    auto r = put.get();
    client->local_dram()->store().set_write_pause({});

    const auto n = payloads.buffers.size();
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(r[i].ok()) << r[i].error().message();
        EXPECT_EQ(read_back(client, r[i]->key, kSlot), payloads.buffers[n - 3 + i]) << r[i]->key;
    }
    EXPECT_TRUE(table_entry(client, acks[3].object_id));
    EXPECT_EQ(client->local_dram()->allocated_now(), 4 * kSlot);
    EXPECT_EQ(client->metrics()->local_evictions_total.get() - evictions, 3u);
}

// A batch item whose W-TinyLFU duel loses keeps the outcome it has alone (past local DRAM when
// it may go there, else no space) and takes no victim; the items before and after it take
// exactly the victims their own turns take: the residents its duel protected stay, with their
// records, and the item after it evicts the next least recent one.
TEST_F(ReclaimTest, ABatchItemThatLosesItsDuelTakesNoVictimWhileTheOthersTakeTheirOwn) {
    policy->scan_limit = 2;
    for (const bool allow_shared_fs : {true, false}) {
        SCOPED_TRACE(allow_shared_fs ? "may bypass" : "local only");
        auto acks = refill();
        // A key of its own per case: the first case's object stays on the shared filesystem.
        const std::string cold = allow_shared_fs ? "cold-bypass" : "cold-nospace";
        policy->losing_candidates = {cold};
        auto r = put_three_here(client, payloads, {"n0", cold, "n2"}, allow_shared_fs);
        policy->losing_candidates.clear();

        ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        ASSERT_TRUE(r[2].ok()) << r[2].error().message();
        EXPECT_EQ(record_of(store, "n0")->location.tier, model::Tier::Dram);
        EXPECT_EQ(record_of(store, "n2")->location.tier, model::Tier::Dram);
        if (allow_shared_fs) {
            ASSERT_TRUE(r[1].ok()) << r[1].error().message();
            EXPECT_EQ(record_of(store, cold)->location.tier, model::Tier::SharedFs);
        } else {
            ASSERT_FALSE(r[1].ok());
            EXPECT_EQ(r[1].error().message(), "local segment full for key " + cold);
        }
        for (std::size_t i : {0, 3}) {
            EXPECT_FALSE(table_entry(client, acks[i].object_id)) << acks[i].key;
            EXPECT_FALSE(record_of(store, acks[i].key)) << acks[i].key;
        }
        for (std::size_t i : {1, 2}) {
            EXPECT_TRUE(table_entry(client, acks[i].object_id)) << acks[i].key;
            EXPECT_EQ(record_of(store, acks[i].key)->object_id, acks[i].object_id);
        }
        EXPECT_EQ(client->metrics()->local_evictions_total.get(), 2u);
        EXPECT_EQ(client->metrics()->local_tinylfu_protected_total.get(), 2u);
    }
}

// Batches evicting from a full arena while readers read: a read never returns bytes other than
// its object's, and afterwards every acknowledged object either reads back its own bytes or is
// gone with its record.
TEST_F(ReclaimTest, PutsEvictingWhileReadersReadNeverServeAnotherObjectsBytes) {
    fill();
    constexpr int kRounds = 24;
    std::mutex mu;
    std::vector<std::pair<std::string, std::uint8_t>> acked;  // key and fill, guarded by mu
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    auto expected = [](std::uint8_t fill) {
        std::vector<std::uint8_t> bytes(kSlot);
        for (std::size_t i = 0; i < kSlot; ++i) bytes[i] = static_cast<std::uint8_t>(fill + i % 7);
        return bytes;
    };
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&, t] {
            for (std::size_t n = 0; !done.load(); ++n) {
                std::pair<std::string, std::uint8_t> pick;
                {
                    std::lock_guard lock(mu);
                    if (acked.empty()) continue;
                    pick = acked[(n * 7 + static_cast<std::size_t>(t)) % acked.size()];
                }
                auto bytes = read_back(client, pick.first, kSlot);
                if (bytes && *bytes != expected(pick.second)) wrong.fetch_add(1);
            }
        });
    }
    // Batches of three, and single items that evict alone.
    for (int round = 0; round < kRounds; ++round) {
        const int n = round % 2 == 0 ? 3 : 1;
        std::vector<PutItem> items;
        for (int j = 0; j < n; ++j) {
            const auto fill = static_cast<std::uint8_t>(round * 3 + j);
            items.push_back(payloads.item("b" + std::to_string(round) + "-" + std::to_string(j), kSlot, fill));
        }
        auto r = put_raw_gather_batch_blocking(kestrum::testing::test_runtime(), client, std::move(items));
        std::lock_guard lock(mu);
        for (int j = 0; j < n; ++j) {
            if (r[j]) acked.emplace_back(r[j]->key, static_cast<std::uint8_t>(round * 3 + j));
        }
    }
    done.store(true);
    for (auto& t : readers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // A put may fail for want of space while readers' leases hold back several victims at once.
    EXPECT_FALSE(acked.empty());
    for (const auto& [key, fill] : acked) {
        auto bytes = read_back(client, key, kSlot);
        if (bytes) {
            EXPECT_EQ(*bytes, expected(fill)) << key;
        } else {
            EXPECT_TRUE(wait_until([&] { return !record_of(store, key).has_value(); })) << key;
        }
    }
    EXPECT_LE(client->local_dram()->allocated_now(), 4 * kSlot);
}

}  // namespace
}  // namespace kestrum::client::testing

namespace kestrum::client::testing {
namespace {

runtime::Task<bool> missing_cached(ClientPtr c, std::string key) {
    auto& cache = *c->metadata_cache();
    auto guard = co_await cache.mu.lock();
    co_return cache.value.missing.get(key);
}

runtime::Task<void> cache_missing(ClientPtr c, std::string key) {
    auto& cache = *c->metadata_cache();
    auto guard = co_await cache.mu.lock();
    cache.value.missing.insert(std::move(key));
}

// Before giving up local space or evicting anything, the reservation asks Redis whether the key
// already holds an object; when it does, the put answers with it and writes nothing. Under
// pressure the probe rides with the first victim's removal, which then does not happen: every
// resident keeps its record and its place, from the runtime's put or the caller's thread.
TEST_F(ReclaimTest, AReservationThatHasToProbeAnswersWithAnExistingObject) {
    struct Case {
        const char* key;
        std::uint64_t size;
        bool here;
    };
    auto acks = fill();
    for (const Case c : {Case{"oversized", 8 * kSlot, false}, Case{"under-pressure", kSlot, false},
                         Case{"under-pressure-here", kSlot, true}}) {
        SCOPED_TRACE(c.key);
        auto theirs = local_record(*client, c.key, 0x8000000000000777ULL, 0, 64, model::now_ms() + 600000);
        theirs.location.holder = "someone";
        publish(store, theirs);
        run(cache_missing(client, c.key));
        const auto files = files_under(root.path());
        auto item = payloads.item(c.key, c.size, 3);
        auto r = c.here ? put_raw_gather_batch_blocking(kestrum::testing::test_runtime(), client, {item})
                        : put_batch(client, {item});
        ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        EXPECT_EQ(r[0]->object_id, theirs.object_id);
        EXPECT_FALSE(run(missing_cached(client, c.key)));
        EXPECT_EQ(files_under(root.path()), files);
        for (const auto& a : acks) {
            EXPECT_TRUE(table_entry(client, a.object_id)) << a.key;
            EXPECT_TRUE(record_of(store, a.key)) << a.key;
        }
        EXPECT_TRUE(nothing_left_taken(client));
        EXPECT_EQ(client->metrics()->local_evictions_total.get(), 0u);
    }
}

// A put into a full arena that evicts one object asks Redis once before it writes: its probe and
// its victim's removal travel in one request, whether the put runs on the runtime or on the
// caller's thread.
TEST_F(ReclaimTest, APutThatEvictsAsksItsProbeWithItsVictimsRemovalInOneRequest) {
    // The store keeps the metrics of the first client that used it: this one's.
    const auto metrics = client->metrics();
    auto ops = [&](std::string_view op) { return metrics->redis_op_latency_us.with_label_values({op}).count(); };
    for (const bool here : {false, true}) {
        SCOPED_TRACE(here ? "caller's thread" : "runtime");
        auto acks = refill();
        const auto gets = ops("get_objects");
        const auto removals = ops("remove_object");
        const auto together = ops("probe_remove_objects");
        auto item = payloads.item(here ? "n-here" : "n", kSlot, 5);
        auto r = here ? put_raw_gather_batch_blocking(kestrum::testing::test_runtime(), client, {item})
                      : put_batch(client, {item});
        ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        EXPECT_EQ(ops("get_objects") - gets, 0u);
        EXPECT_EQ(ops("remove_object") - removals, 0u);
        EXPECT_EQ(ops("probe_remove_objects") - together, 1u);
        EXPECT_FALSE(table_entry(client, acks[0].object_id));
        EXPECT_FALSE(record_of(store, "r0"));
        EXPECT_EQ(read_back(client, item.key, kSlot), payloads.buffers.back());
    }
}

// While a lone put's one request (its probe with its victim's removal) is held back by Redis,
// a put of the victim's key is not answered with the victim, whose record that request
// deletes: it waits for the drop to end and stores the key anew. On the caller's thread and on
// the runtime alike.
TEST_F(ReclaimTest, APutOfAVictimsKeyWhileTheProbeAndRemovalRequestIsHeldIsPutAnew) {
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "on the caller's thread" : "on the runtime");
        auto acks = refill();
        auto& rt = kestrum::testing::test_runtime();
        ASSERT_FALSE(server.command({"CLIENT", "PAUSE", "10000", "WRITE"}).is_error());
        std::vector<PutItem> evicting{payloads.item("n", kSlot, 50)};
        auto evict = std::async(std::launch::async, [&] { return put_raw_gather_batch_blocking(rt, client, evicting); });
        const bool removing = marked_removing(client, acks[0].object_id);

        std::vector<PutItem> again{payloads.item("r0", kSlot, 51)};
        const auto r0_bytes = payloads.buffers.back();
        auto put = put_async(client, again, here);
        const auto answered_early = put.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
        server.command({"CLIENT", "UNPAUSE"});
        auto evicted = evict.get();
        auto r = put.get();

        ASSERT_TRUE(removing) << "the drop never marked its victim before its request";
        EXPECT_FALSE(answered_early) << "answered while its object's record was being removed";
        ASSERT_TRUE(evicted[0].ok()) << evicted[0].error().message();
        expect_put_anew(client, store, r[0], acks[0].object_id, r0_bytes);
    }
}

// A put whose local lookup finds nothing (the key's row lost, the object still held) asks Redis,
// which may still hold the record of an object this client is removing (here the remove's
// deletion is held back by Redis): that record is no answer. The put waits for the remove to end,
// asks again and stores the key anew. On the caller's thread and on the runtime alike.
TEST_F(ReclaimTest, APutWhoseProbeFindsAnObjectBeingRemovedWaitsAndIsPutAnew) {
    policy->pressure = {PressureAction::DemoteToSharedFs};  // its probe is asked alone, not with a drop
    for (const bool here : {true, false}) {
        SCOPED_TRACE(here ? "on the caller's thread" : "on the runtime");
        auto acks = refill();
        const auto victim = acks[1].object_id;
        run(local_objects::LocalObjectTable::forget_keys(client->local_table(), {victim}));
        ASSERT_FALSE(server.command({"CLIENT", "PAUSE", "10000", "WRITE"}).is_error());
        auto removing = std::async(std::launch::async, [&] { return run(remove(client, "r1")); });
        const bool marked = marked_removing(client, victim);

        std::vector<PutItem> again{payloads.item("r1", kSlot, 52)};
        const auto r1_bytes = payloads.buffers.back();
        auto put = put_async(client, again, here);
        const auto answered_early = put.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready;
        server.command({"CLIENT", "UNPAUSE"});
        const bool removed = removing.get();
        auto r = put.get();

        ASSERT_TRUE(marked) << "the remove never marked its object";
        EXPECT_FALSE(answered_early) << "answered with a record whose object was being removed";
        EXPECT_TRUE(removed);
        expect_put_anew(client, store, r[0], victim, r1_bytes);
        // The next case's r0 is a new object: a demoted record would take its key first.
        server.command({"DEL", store->obj_key("r0")});
    }
}

// Larger than the arena with no tier past local DRAM allowed: no space, and nothing is evicted.
TEST_F(ReclaimTest, AnOversizedObjectWithNoOtherTierFailsForWantOfSpace) {
    auto acks = fill();
    log::Capture capture;
    auto r = put_batch(client, {payloads.item("huge", 8 * kSlot, 3, 600000, false)});
    ASSERT_FALSE(r[0].ok());
    EXPECT_EQ(r[0].error().message(), "local segment full for key huge");
    EXPECT_EQ(capture.count("reserve failed: object exceeds local arena and no non-local tier accepted it"), 1u);
    for (const auto& a : acks) EXPECT_TRUE(table_entry(client, a.object_id));
}

}  // namespace
}  // namespace kestrum::client::testing

namespace kestrum::client::testing {
namespace {

// Without a write candidate, the pop takes the head of the recency order: hot-cache copies are
// released on the way, a pending object is released and reported as freed bytes, and a
// published object is offered as the victim.
TEST_F(ReclaimTest, APlainPopReleasesCopiesAndPendingObjectsAndOffersAPublishedOne) {
    auto copy = place_local(client, "copy", 1024, LocalObjectState::CacheOnly);
    auto pending = place_local(client, "pending", 2048, LocalObjectState::Pending);
    auto published = place_local(client, "published", 1024, LocalObjectState::Published);
    auto hooks = std::make_shared<ClientReclaimHooks>(client);
    const tier::ReclaimCtx plain{nullptr, 0, tier::AdmissionScan::with_limit(16), true};

    auto first = run(hooks->pop_local_published_victim(plain));
    EXPECT_EQ(first.kind, tier::VictimPop::Kind::Released);
    EXPECT_EQ(first.released_bytes, 2048u);
    EXPECT_FALSE(table_entry(client, copy.object_id));
    EXPECT_FALSE(table_entry(client, pending.object_id));

    auto second = run(hooks->pop_local_published_victim(plain));
    ASSERT_EQ(second.kind, tier::VictimPop::Kind::Victim);
    EXPECT_EQ(second.victim->object_id, published.object_id);
    auto entry = table_entry(client, published.object_id);
    ASSERT_TRUE(entry);  // still found by reads while an action works on it
    EXPECT_FALSE(entry->in_lru);

    run(hooks->reattach_victim_at_tail(*second.victim));
    EXPECT_TRUE(table_entry(client, published.object_id)->in_lru);
    EXPECT_EQ(run(hooks->pop_local_published_victim(plain)).kind, tier::VictimPop::Kind::Victim);
    EXPECT_EQ(run(hooks->pop_local_published_victim(plain)).kind, tier::VictimPop::Kind::None);
}

}  // namespace
}  // namespace kestrum::client::testing
