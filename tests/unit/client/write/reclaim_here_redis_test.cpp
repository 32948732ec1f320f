// The reclaim of a single put into a full arena on the caller's thread (reclaim_local_dram_here):
// the victims it takes are judged as they stand when taken, their records go in the one script
// that also asks for the candidate's key, no slot is freed while a record may still name it, and
// whatever else happens (a record found, Redis down or slow, too few victims) the runtime's
// reclaim takes the put with nothing lost.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/read/remove.hpp"
#include "kestrum/client/write/reclaim_here.hpp"
#include "kestrum/model/clock.hpp"
#include "kestrum/model/json.hpp"
#include "kestrum/runtime/sync.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::client::testing {
namespace {

// Freed arena ranges become reusable at once, so one eviction makes room for one object.
const bool kNoQuarantine = [] { return ::setenv("KESTRUM_REMOTE_DRAM_REUSE_QUARANTINE_MS", "0", 1) == 0; }();

constexpr std::uint64_t kSlot = 4096;

using local_objects::LocalObjectState;

runtime::Task<void> no_pause() { co_return; }

runtime::Task<void> open_gate_and_wait(std::shared_ptr<std::atomic<bool>> reached, std::shared_ptr<runtime::Event> gate) {
    reached->store(true);
    co_await gate->wait();
}

class ReclaimHereTest : public SharedFsClientTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kNoQuarantine);
        start_client("rh", 4 * kSlot);
    }
    void TearDown() override {
        set_reclaim_here_pause(nullptr);
        set_reclaim_here_answered_pause(nullptr);
        set_local_release_pause(nullptr);
        SharedFsClientTest::TearDown();
    }

    std::vector<Result<model::PutAck>> put_here(std::vector<PutItem> items) {
        return put_raw_gather_batch_blocking(kestrum::testing::test_runtime(), client, std::move(items));
    }

    // Puts `count` published objects r0.. (least recent first); four fill the arena.
    std::vector<model::PutAck> fill(int count = 4) {
        std::vector<model::PutAck> acks;
        for (int i = 0; i < count; ++i) {
            auto r = put_here({payloads.item("r" + std::to_string(i), kSlot, static_cast<std::uint8_t>(i), 600000, false)});
            EXPECT_TRUE(r[0].ok()) << r[0].error().message();
            acks.push_back(*r[0]);
        }
        EXPECT_TRUE(wait_published(client, acks));
        return acks;
    }

    // The seams and the counts cleared, and the client stopped, for a fresh one.
    void stop_and_clear() {
        set_reclaim_here_pause(nullptr);
        set_reclaim_here_answered_pause(nullptr);
        set_local_release_pause(nullptr);
        taken.clear();
        watched.clear();
        freed_while_named = 0;
        run(stop(client));
    }

    // A fresh client with a full arena, for each case of a test that runs several.
    std::vector<model::PutAck> refill() {
        stop_and_clear();
        SetUp();
        return fill();
    }

    // The key's object as a get answers it (none on a miss).
    std::optional<std::vector<std::uint8_t>> read_back(const std::string& key, std::size_t size) {
        std::vector<std::uint8_t> into(size, 0xEE);
        auto got = get_raw_scatter_batch_blocking(
            kestrum::testing::test_runtime(), client,
            {ScatterGetItem{key, {{reinterpret_cast<std::uint64_t>(into.data()), into.size()}}}},
            model::GetOptions::defaults());
        if (!got.at(0).ok()) return std::nullopt;
        return into;
    }

    // Counts the reclaims made on the caller's thread (and checks that the thread is the
    // caller's, not the runtime's); `also` runs at the pause, victims taken, script not sent.
    void count_reclaims_here(std::function<void(const std::vector<std::uint64_t>&)> also = nullptr) {
        set_reclaim_here_pause([this, also](const std::vector<std::uint64_t>& victims) {
            EXPECT_FALSE(runtime::on_runtime_thread());
            {
                std::lock_guard lock(mu);
                taken.push_back(victims);
            }
            if (also) also(victims);
        });
    }

    // Every release of a local slot checks, at that moment, that Redis holds no record naming
    // its object: no slot is freed while a record may still name it.
    void check_every_release() {
        set_local_release_pause([this](std::uint64_t object_id) -> runtime::Task<void> {
            std::lock_guard lock(mu);
            for (const auto& [key, id] : watched) {
                if (id != object_id) continue;
                const auto stored = server.command({"HGET", store->obj_key(key), "data"});
                if (stored.type != kestrum::testing::AdminReply::Type::String) continue;
                auto record = model::deserialize<model::ObjectMetadata>(stored.str);
                if (!record.ok() || record.value().object_id == id) ++freed_while_named;
            }
            return no_pause();
        });
    }

    // Whether nothing a reclaim took is left behind: every entry is linked (none leaving), the
    // arena's allocated bytes are exactly its entries', and the object gauge counts them.
    bool nothing_left_taken() {
        auto entries = run(local_objects::LocalObjectTable::snapshot(client->local_table()));
        std::uint64_t bytes = 0;
        for (const auto& [id, entry] : entries) {
            if (entry.leaving || !entry.in_lru) return false;
            bytes += tier::LocalDramBackend::arena_bytes(entry.size);
        }
        return bytes == client->local_dram()->allocated_now() &&
               client->metrics()->local_objects_current.get() == static_cast<std::int64_t>(entries.size());
    }

    // A fresh full arena whose releases are checked and whose reclaims here are counted; with
    // `stored_elsewhere`, the key "fresh" is stored by another node (its record returned).
    std::pair<std::vector<model::PutAck>, std::optional<model::ObjectMetadata>> watched_full_arena(
        bool stored_elsewhere) {
        auto acks = refill();
        for (const auto& a : acks) watched.emplace_back(a.key, a.object_id);
        std::optional<model::ObjectMetadata> elsewhere;
        if (stored_elsewhere) {
            elsewhere = local_record(*client, "fresh", 777777, 0, kSlot, model::now_ms() + 600000);
            elsewhere->location.holder = "another-node";
            publish(store, *elsewhere);
        }
        count_reclaims_here();
        check_every_release();
        return {std::move(acks), std::move(elsewhere)};
    }

    // The body of the tests of Redis gone or silent, for a put of `items` objects.
    void redis_down_or_slow_during_the_script(std::size_t items) {
        // The put's items, each a slot's worth, their bytes from `fill` on.
        auto batch = [&](const std::string& key, std::uint8_t fill) {
            std::vector<PutItem> put;
            for (std::size_t j = 0; j < items; ++j) {
                put.push_back(payloads.item(key + "-" + std::to_string(j), kSlot,
                                            static_cast<std::uint8_t>(fill + j), 600000, false));
            }
            return put;
        };
        {
            SCOPED_TRACE("Redis killed");
            auto acks = refill();
            count_reclaims_here([&](const std::vector<std::uint64_t>& victims) {
                EXPECT_EQ(victims.size(), items);
                server.kill();
            });
            const auto allocated = client->local_dram()->allocated_now();
            auto r = put_here(batch("fresh", 56));
            EXPECT_FALSE(r[0].ok());
            EXPECT_EQ(taken.size(), 1u);
            for (const auto& a : acks) EXPECT_TRUE(table_entry(client, a.object_id)) << a.key;
            EXPECT_EQ(client->local_dram()->allocated_now(), allocated);
            EXPECT_EQ(client->metrics()->local_evictions_total.get(), 0u);
            EXPECT_TRUE(nothing_left_taken());
            server.start();
            // The failures opened the store's circuit breaker: it closes after its pause.
            ASSERT_TRUE(wait_until([&] { return !client->metadata()->breaker().is_open(); }));
        }
        {
            SCOPED_TRACE("Redis paused past the put's deadline");
            auto acks = refill();
            for (const auto& a : acks) watched.emplace_back(a.key, a.object_id);
            check_every_release();
            const auto allocated = client->local_dram()->allocated_now();
            std::atomic<bool> paused{false};
            count_reclaims_here([&](const std::vector<std::uint64_t>&) {
                // Longer than the put's deadline (KESTRUM_WRITE_TIMEOUT_MS, 3 s): the script is sent
                // and the put stops waiting for it before Redis runs it, if it ever does.
                if (!paused.exchange(true)) server.command({"CLIENT", "PAUSE", "3500", "ALL"});
            });
            const auto start = std::chrono::steady_clock::now();
            auto r = put_here(batch("fresh", 57));
            EXPECT_FALSE(r[0].ok());
            EXPECT_EQ(taken.size(), 1u);
            for (const auto& a : acks) EXPECT_TRUE(table_entry(client, a.object_id)) << a.key;
            EXPECT_EQ(client->local_dram()->allocated_now(), allocated);
            EXPECT_TRUE(nothing_left_taken());
            // Once Redis answers again, the victim's slot is still held, whether or not the script
            // ran late, and the next put evicts as usual.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(3600));
            for (std::size_t j = 0; j < items; ++j) EXPECT_TRUE(table_entry(client, acks[j].object_id));
            auto again = put_here(batch("again", 58));
            const auto n = payloads.buffers.size();
            for (std::size_t j = 0; j < items; ++j) {
                ASSERT_TRUE(again[j].ok()) << again[j].error().message();
                EXPECT_EQ(read_back("again-" + std::to_string(j), kSlot), payloads.buffers[n - items + j]);
            }
            EXPECT_EQ(freed_while_named, 0u);
            EXPECT_TRUE(nothing_left_taken());
        }
    }

    // Whether some slot of the arena holds exactly the bytes of a slot-sized payload of `fill`.
    bool arena_holds(std::uint8_t fill) const {
        std::vector<std::uint8_t> bytes(kSlot);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(fill + i % 7);
        const auto arena = client->local_dram()->arena_ptr_len();
        const auto* base = reinterpret_cast<const std::uint8_t*>(arena.ptr);
        for (std::uint64_t at = 0; at + kSlot <= arena.len; at += kSlot) {
            if (std::equal(bytes.begin(), bytes.end(), base + at)) return true;
        }
        return false;
    }

    // A fresh client whose arena of `slots` slots is full of published objects r0.. (each of
    // its own fill), its releases checked against their records.
    std::vector<model::PutAck> full_arena_of(int slots) {
        stop_and_clear();
        // Nothing of an earlier case's records (some made unusable on purpose) is left.
        server.command({"FLUSHALL"});
        start_client(fmt::format("rh{}-{}", slots, ++restarts), static_cast<std::uint64_t>(slots) * kSlot);
        auto acks = fill(slots);
        for (const auto& a : acks) watched.emplace_back(a.key, a.object_id);
        check_every_release();
        return acks;
    }

    // `count` new slot-sized items `prefix`0.. of fills from `fill` on.
    std::vector<PutItem> new_items(const std::string& prefix, std::size_t count, std::uint8_t fill) {
        std::vector<PutItem> items;
        for (std::size_t j = 0; j < count; ++j) {
            items.push_back(payloads.item(prefix + std::to_string(j), kSlot, static_cast<std::uint8_t>(fill + j), 600000,
                                          false));
        }
        return items;
    }

    std::mutex mu;
    int restarts = 0;
    std::vector<std::vector<std::uint64_t>> taken;  // the victims of each reclaim made here
    std::vector<std::pair<std::string, std::uint64_t>> watched;  // (key, object id) check_every_release looks at
    std::size_t freed_while_named = 0;
};

// A put of one object into a full arena reclaims on the caller's thread: its victims (one, or
// two when it needs twice the room) go in one script, their slots, entries, cached records and
// counts with them, and no release frees a slot whose record is still in Redis. The object
// reads back, its record appears, and the other residents stay. A key another object holds
// already is answered with that object instead, and every victim stays where it was.
TEST_F(ReclaimHereTest, ASinglePutIntoAFullArenaReclaimsOnTheCallersThread) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::size_t victims;
        bool stored_elsewhere;
    };
    const std::vector<Case> cases{
        {"one victim", kSlot, 1, false},
        {"two victims in one script", 2 * kSlot, 2, false},
        {"the key is stored already", kSlot, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [acks, elsewhere] = watched_full_arena(c.stored_elsewhere);
        const auto evictions = client->metrics()->local_evictions_total.get();
        auto r = put_here({payloads.item("fresh", c.size, 50, 600000, false)});
        const auto expected = payloads.buffers.back();
        ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        EXPECT_EQ(freed_while_named, 0u);
        ASSERT_EQ(taken.size(), 1u) << "the reclaim did not run on the caller's thread";
        EXPECT_EQ(taken.front().size(), c.stored_elsewhere ? 1u : c.victims);

        if (c.stored_elsewhere) {
            EXPECT_EQ(r[0]->object_id, elsewhere->object_id);
            for (const auto& a : acks) EXPECT_TRUE(table_entry(client, a.object_id)) << a.key;
            EXPECT_EQ(client->metrics()->local_evictions_total.get(), evictions);
            EXPECT_TRUE(nothing_left_taken());
            continue;
        }
        EXPECT_EQ(client->metrics()->local_evictions_total.get() - evictions, c.victims);
        for (std::size_t i = 0; i < acks.size(); ++i) {
            const bool victim = i < c.victims;
            EXPECT_EQ(table_entry(client, acks[i].object_id).has_value(), !victim) << acks[i].key;
            EXPECT_EQ(record_of(store, acks[i].key).has_value(), !victim) << acks[i].key;
        }
        EXPECT_EQ(read_back("fresh", c.size), expected);
        EXPECT_FALSE(read_back("r0", kSlot));
        EXPECT_EQ(read_back("r3", kSlot), payloads.buffers[3]);
        std::optional<model::ObjectMetadata> record;
        ASSERT_TRUE(wait_until([&] { return (record = record_of(store, "fresh")).has_value(); }));
        EXPECT_EQ(record->object_id, r[0]->object_id);
        EXPECT_TRUE(nothing_left_taken());
        EXPECT_EQ(segment_used(client), client->local_dram()->allocated_now());
    }
}

// A stream of such puts into an arena holding many objects: each put still evicts on its own
// thread, the publisher gathers their records into shared rounds, and every record appears in
// Redis naming its object, which reads back whole. An arena holding few objects publishes at
// once, so its stream's own pending objects never reach the head of the recency order.
TEST_F(ReclaimHereTest, AStreamOfEvictingPutsSharesItsCommitsAndPublishesEveryRecord) {
    struct Case {
        const char* name;
        int slots;
        bool gathers;
    };
    for (const auto& c : {Case{"a few objects", 4, false}, Case{"many objects", 72, true}}) {
        SCOPED_TRACE(c.name);
        run(stop(client));
        start_client(fmt::format("rs{}", c.slots), static_cast<std::uint64_t>(c.slots) * kSlot);
        const auto filled = fill(c.slots);
        count_reclaims_here();
        constexpr int kPuts = 40;
        std::vector<model::PutAck> acks;
        std::vector<std::vector<std::uint8_t>> expected;
        for (int i = 0; i < kPuts; ++i) {
            auto r = put_here({payloads.item(fmt::format("s{}", i), kSlot, static_cast<std::uint8_t>(100 + i),
                                             600000, false)});
            ASSERT_TRUE(r[0].ok()) << r[0].error().message();
            acks.push_back(*r[0]);
            expected.push_back(payloads.buffers.back());
        }
        // With many objects the head of the recency order is always published; with a few, a
        // put may find the previous put's object there still pending and leave it to the runtime.
        if (c.gathers) {
            EXPECT_EQ(taken.size(), static_cast<std::size_t>(kPuts)) << "not every put evicted on its own thread";
        } else {
            EXPECT_FALSE(taken.empty());
        }
        EXPECT_EQ(client->runtime()->publication_queue()->gathered_rounds() > 0, c.gathers);
        // The oldest objects made the room: the fill's first, then (with a few slots) the stream's.
        const auto kept = static_cast<std::size_t>(std::min(kPuts, c.slots));
        const std::vector<model::PutAck> survivors(acks.end() - static_cast<std::ptrdiff_t>(kept), acks.end());
        ASSERT_TRUE(wait_published(client, survivors));
        for (std::size_t i = 0; i < acks.size(); ++i) {
            const auto& ack = acks[i];
            const bool survives = i >= acks.size() - kept;
            auto record = record_of(store, ack.key);
            EXPECT_EQ(record.has_value(), survives) << ack.key;
            if (!survives) continue;
            EXPECT_EQ(record->object_id, ack.object_id) << ack.key;
            EXPECT_EQ(read_back(ack.key, kSlot), expected[i]) << ack.key;
        }
        for (int i = 0; i < kPuts && i < c.slots; ++i) EXPECT_FALSE(record_of(store, filled[i].key)) << filled[i].key;
        EXPECT_TRUE(nothing_left_taken());
        taken.clear();
    }
}

// A batch into a full arena reclaims on the caller's thread too, for all its items at once: their
// victims are taken in one plan and their probes and removals go to Redis in one exchange, no slot is freed
// while its record may remain, and every object reads back. A key another node stores already is answered
// with that object, and its victim stays.
TEST_F(ReclaimHereTest, ABatchIntoAFullArenaReclaimsOnTheCallersThreadInOneExchange) {
    const std::vector<std::string> keys{"b0", "fresh", "b2"};
    for (const bool stored_elsewhere : {false, true}) {
        SCOPED_TRACE(stored_elsewhere ? "the middle key is stored already" : "three new keys");
        auto [acks, elsewhere] = watched_full_arena(stored_elsewhere);
        const auto evictions = client->metrics()->local_evictions_total.get();
        std::vector<PutItem> items;
        for (std::size_t j = 0; j < keys.size(); ++j) {
            items.push_back(payloads.item(keys[j], kSlot, static_cast<std::uint8_t>(60 + j), 600000, false));
        }
        const auto first = payloads.buffers.size() - keys.size();
        auto r = put_here(std::move(items));
        // One plan for the three items, hence one exchange.
        ASSERT_EQ(taken.size(), 1u) << "the reclaim did not run on the caller's thread";
        EXPECT_EQ(taken.front().size(), keys.size());
        EXPECT_EQ(freed_while_named, 0u);
        for (std::size_t j = 0; j < keys.size(); ++j) {
            SCOPED_TRACE(keys[j]);
            ASSERT_TRUE(r[j].ok()) << r[j].error().message();
            const bool theirs = stored_elsewhere && j == 1;
            // Victims in item order: r0 for b0, r1 for fresh, r2 for b2.
            EXPECT_EQ(table_entry(client, acks[j].object_id).has_value(), theirs);
            EXPECT_EQ(record_of(store, acks[j].key).has_value(), theirs);
            if (theirs) {
                EXPECT_EQ(r[j]->object_id, elsewhere->object_id);
                continue;
            }
            EXPECT_EQ(read_back(keys[j], kSlot), payloads.buffers[first + j]);
            std::optional<model::ObjectMetadata> record;
            ASSERT_TRUE(wait_until([&] { return (record = record_of(store, keys[j])).has_value(); }));
            EXPECT_EQ(record->object_id, r[j]->object_id);
        }
        EXPECT_EQ(client->metrics()->local_evictions_total.get() - evictions, stored_elsewhere ? 2u : 3u);
        EXPECT_EQ(read_back("r3", kSlot), payloads.buffers[3]);
        EXPECT_TRUE(nothing_left_taken());
        EXPECT_EQ(segment_used(client), client->local_dram()->allocated_now());
    }
}

// A batch's first items are answered apart from the rest: their victims are freed and their
// bytes copied into the slots freed while Redis runs the rest's probes and removals, which are
// answered after. Each slot is written only once its victim's record is gone, and every object
// reads back.
TEST_F(ReclaimHereTest, ABatchCopiesWhatTheFirstAnswerFreesWhileRedisRunsTheRest) {
    auto acks = full_arena_of(8);
    count_reclaims_here();
    std::vector<std::size_t> answers;
    bool first_copied_before_the_rest = false;
    set_reclaim_here_answered_pause([&](std::size_t first) {
        answers.push_back(first);
        // The rest's answer: the first two items (a quarter of eight) are in their slots
        // already, the later ones not yet, and the rest's victims are still resident.
        if (first == 2) {
            first_copied_before_the_rest = arena_holds(80) && arena_holds(81) && !arena_holds(82) &&
                                           table_entry(client, acks[2].object_id).has_value();
        }
    });
    const auto evictions = client->metrics()->local_evictions_total.get();
    auto r = put_here(new_items("n", 8, 80));
    ASSERT_EQ(taken.size(), 1u) << "the reclaim did not run on the caller's thread";
    EXPECT_EQ(answers, (std::vector<std::size_t>{0, 2}));
    EXPECT_TRUE(first_copied_before_the_rest);
    EXPECT_EQ(client->metrics()->local_evictions_total.get() - evictions, 8u);
    const auto first = payloads.buffers.size() - 8;
    for (std::size_t j = 0; j < 8; ++j) {
        ASSERT_TRUE(r[j].ok()) << r[j].error().message();
        EXPECT_EQ(read_back("n" + std::to_string(j), kSlot), payloads.buffers[first + j]) << j;
    }
    EXPECT_EQ(freed_while_named, 0u);
    EXPECT_TRUE(nothing_left_taken());
}

// The first item of a batch is answered and copied while the rest of the exchange goes wrong:
// a victim of the rest whose removal fails (its record's key holds another type by then), or a
// call of the rest that fails as a whole (a probed key of another type). A victim whose record
// may remain is never freed nor written over; the first item is acknowledged and its record
// published; the rest go on on their own, each acknowledged only with its record or failed;
// and nothing is left taken or unaccounted in the arena. An item that goes on alone takes
// victims for itself only, not for a later item whose slot is reserved already.
TEST_F(ReclaimHereTest, AnItemCopiedWhileTheRestOfTheExchangeFailsEndsSound) {
    struct Case {
        const char* name;
        bool victim_fails;  // else the rest's call fails
    };
    for (const auto& c : {Case{"a victim's removal fails", true}, Case{"the rest's call fails", false}}) {
        SCOPED_TRACE(c.name);
        // Five slots: the batch of four takes r0..r3, one each; r4 is left for an item that goes
        // on alone.
        auto acks = full_arena_of(5);
        if (!c.victim_fails) server.command({"SET", store->obj_key("n2"), "plain"});
        // The first reclaim takes the four victims; the items it leaves go on from the next
        // reclaim here, by which time the first item is in its slot.
        int reclaims = 0;
        bool first_copied = false;
        count_reclaims_here([&](const std::vector<std::uint64_t>& victims) {
            if (++reclaims == 1) {
                EXPECT_EQ(victims.size(), 4u);
                if (c.victim_fails) server.command({"SET", store->obj_key("r2"), "plain"});
            } else if (reclaims == 2) {
                first_copied = arena_holds(90);
                // Only the kept victim's item needs room: the last item has its slot already.
                if (c.victim_fails) {
                    EXPECT_EQ(victims.size(), 1u);
                }
            }
        });
        auto r = put_here(new_items("n", 4, 90));
        EXPECT_GE(reclaims, 2);
        EXPECT_TRUE(first_copied);
        const auto first = payloads.buffers.size() - 4;
        std::vector<model::PutAck> acked;
        for (std::size_t j = 0; j < 4; ++j) {
            SCOPED_TRACE(j);
            const auto key = "n" + std::to_string(j);
            // With a victim kept every item is stored. With the rest's call failed, the first
            // item is; the one whose key holds a string cannot be; the others may fail too (the
            // failures open the store's circuit breaker).
            const bool must = c.victim_fails || j == 0;
            if (!c.victim_fails && j == 2) {
                EXPECT_FALSE(r[j].ok());
            }
            if (must) {
                EXPECT_TRUE(r[j].ok()) << r[j].error().message();
            }
            if (!r[j].ok()) {
                EXPECT_FALSE(read_back(key, kSlot).has_value());
                continue;
            }
            acked.push_back(*r[j]);
            EXPECT_EQ(read_back(key, kSlot), payloads.buffers[first + j]);
        }
        // Each acknowledged object is published once Redis takes records again.
        EXPECT_TRUE(wait_published(client, acked));
        if (c.victim_fails) {
            // r2's record may remain: r2 keeps its slot and its bytes.
            auto kept = table_entry(client, acks[2].object_id);
            ASSERT_TRUE(kept.has_value());
            EXPECT_FALSE(kept->leaving);
            EXPECT_TRUE(arena_holds(2));
        }
        EXPECT_EQ(freed_while_named, 0u);
        ASSERT_TRUE(wait_until([&] { return nothing_left_taken(); }));
        EXPECT_EQ(segment_used(client), client->local_dram()->allocated_now());
    }
}

// Each victim is judged as it stands when it is taken. A resident read since it was put is no
// longer the least recent and stays. One whose remove is under way (held at its release) is out
// of the recency order, so the put evicts the next one. One a reader holds a lease on is evicted
// (its record removed) but its bytes stay until the lease ends: the put evicts another object
// rather than write over them. And while one put's victims wait for their script, a second put
// takes other victims, never the same: each object is evicted once.
TEST_F(ReclaimHereTest, EachVictimIsJudgedAsItStandsWhenItIsTaken) {
    {
        SCOPED_TRACE("the least recent object was read meanwhile");
        auto acks = refill();
        EXPECT_EQ(read_back("r0", kSlot), payloads.buffers[0]);
        count_reclaims_here();
        auto r = put_here({payloads.item("fresh", kSlot, 51, 600000, false)});
        ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        EXPECT_TRUE(table_entry(client, acks[0].object_id));
        EXPECT_FALSE(table_entry(client, acks[1].object_id));
        EXPECT_EQ(read_back("r0", kSlot), payloads.buffers[0]);
    }
    {
        SCOPED_TRACE("its remove is under way");
        auto acks = refill();
        auto reached = std::make_shared<std::atomic<bool>>(false);
        auto gate = std::make_shared<runtime::Event>();
        const auto held = acks[0].object_id;
        set_local_release_pause([=](std::uint64_t id) -> runtime::Task<void> {
            if (id != held) return no_pause();
            return open_gate_and_wait(reached, gate);
        });
        auto removing = std::async(std::launch::async, [&] { run(remove(client, "r0")); });
        ASSERT_TRUE(wait_until([&] { return reached->load(); }));
        count_reclaims_here();
        auto r = put_here({payloads.item("fresh", kSlot, 52, 600000, false)});
        gate->set();
        removing.get();
        ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        EXPECT_FALSE(table_entry(client, acks[1].object_id));
        EXPECT_EQ(taken, std::vector<std::vector<std::uint64_t>>{{acks[1].object_id}});
        EXPECT_FALSE(table_entry(client, acks[0].object_id));
        EXPECT_EQ(read_back("fresh", kSlot), payloads.buffers.back());
        EXPECT_TRUE(nothing_left_taken());
    }
    {
        SCOPED_TRACE("a reader holds a lease on it");
        auto acks = refill();
        auto lease = client->local_dram()->store().lease_now(acks[0].object_id);
        ASSERT_TRUE(lease);
        const auto leased_offset = table_entry(client, acks[0].object_id)->offset;
        count_reclaims_here();
        auto r = put_here({payloads.item("fresh", kSlot, 53, 600000, false)});
        ASSERT_TRUE(r[0].ok()) << r[0].error().message();
        EXPECT_EQ(std::vector<std::uint8_t>(lease->data(), lease->data() + lease->len()), payloads.buffers[0]);
        auto entry = table_entry(client, r[0]->object_id).value();
        EXPECT_NE(entry.offset, leased_offset);
        EXPECT_FALSE(record_of(store, "r0"));
        EXPECT_EQ(read_back("fresh", kSlot), payloads.buffers.back());
        lease.reset();
        EXPECT_TRUE(wait_until([&] { return nothing_left_taken(); }));
    }
    {
        SCOPED_TRACE("a second put reclaims while the first one's script waits");
        auto acks = refill();
        std::future<std::vector<Result<model::PutAck>>> second;
        auto second_item = payloads.item("second", kSlot, 55, 600000, false);
        count_reclaims_here([&](const std::vector<std::uint64_t>&) {
            if (second.valid()) return;
            // The second put runs to its end (its own reclaim here) while this one is held.
            set_reclaim_here_pause(nullptr);
            second = std::async(std::launch::async, [&] { return put_here({second_item}); });
            second.wait();
        });
        auto first = put_here({payloads.item("first", kSlot, 54, 600000, false)});
        ASSERT_TRUE(second.valid());
        auto other = second.get();
        ASSERT_TRUE(first[0].ok()) << first[0].error().message();
        ASSERT_TRUE(other[0].ok()) << other[0].error().message();
        EXPECT_FALSE(table_entry(client, acks[0].object_id));
        EXPECT_FALSE(table_entry(client, acks[1].object_id));
        EXPECT_TRUE(table_entry(client, acks[2].object_id));
        EXPECT_EQ(client->metrics()->local_evictions_total.get(), 2u);
        EXPECT_EQ(read_back("first", kSlot), payloads.buffers[payloads.buffers.size() - 1]);
        EXPECT_EQ(read_back("second", kSlot), payloads.buffers[payloads.buffers.size() - 2]);
        EXPECT_TRUE(nothing_left_taken());
    }
}

// Redis gone or silent while the victims wait for their script, for a single put and for a
// batch (whose victims are all in one exchange): nothing is freed while its record may remain.
// Killed, the put fails, every victim is back in the recency order and the arena keeps all its
// bytes. Paused past the put's deadline (the outcome unknown), the same, and the victims' slots
// stay held until a later reclaim frees them, after no record names them.
TEST_F(ReclaimHereTest, RedisDownOrSlowDuringTheScriptFreesNothingWhoseRecordMayRemain) {
    redis_down_or_slow_during_the_script(1);
}

TEST_F(ReclaimHereTest, RedisDownOrSlowDuringABatchsScriptFreesNothingWhoseRecordMayRemain) {
    redis_down_or_slow_during_the_script(2);
}

// The reclaim refuses before any work a client that is stopped, a spent deadline and a process
// forked from the client's: it takes no victim, counts no access and sends nothing.
TEST_F(ReclaimHereTest, TheReclaimRefusesAStoppedClientASpentDeadlineAndAFork) {
    auto acks = fill();
    auto& rt = kestrum::testing::test_runtime();
    const auto live = runtime::RequestDeadline::from_timeout_ms(30000);
    auto unchanged = [&] {
        for (const auto& a : acks) {
            auto e = table_entry(client, a.object_id);
            if (!e || e->leaving) return false;
        }
        return true;
    };
    bool recorded = true;
    EXPECT_FALSE(reclaim_local_dram_here(rt, client, "fresh", client->next_object_id(), kSlot, false, spent_deadline(),
                                         recorded));
    EXPECT_FALSE(recorded);
    EXPECT_TRUE(unchanged());

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(60);
        runtime::RuntimeOptions options;
        options.threads = 1;
        auto* own = new runtime::Runtime(std::move(options));  // left to the process's end
        bool child_recorded = true;
        const bool reclaimed = reclaim_local_dram_here(*own, client, "fresh", 1, kSlot, false, live, child_recorded)
                                   .has_value();
        ::_exit(reclaimed || child_recorded ? 3 : 0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(unchanged());

    run(stop(client));
    recorded = true;
    EXPECT_FALSE(reclaim_local_dram_here(rt, client, "fresh", client->next_object_id(), kSlot, false, live, recorded));
    EXPECT_FALSE(recorded);
    EXPECT_TRUE(taken.empty());
}

// Many threads putting into a full arena (single objects, each put evicting on its own thread
// or, when its case is not simple, on the runtime; or batches of three, each reclaiming for its
// items at once) while another thread reads and removes: every acknowledged object reads back
// its own bytes or is gone, never another's; every record naming this client names an object
// its table holds; nothing is left taken.
TEST_F(ReclaimHereTest, ManyThreadsPuttingIntoAFullArenaKeepEveryAcknowledgedObjectWhole) {
    constexpr std::size_t kThreads = 4, kPuts = 40;
    struct Case {
        int slots;
        std::size_t items;
    };
    // Single objects and batches of three, in a small arena and in one holding enough objects
    // that the publisher gathers records.
    const Case cases[] = {{4, 1}, {72, 1}, {4, 3}, {72, 3}};
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const auto [slots, items] = cases[n];
        SCOPED_TRACE(fmt::format("{} slots, {}", slots, items == 1 ? "single objects" : "batches"));
        run(stop(client));
        start_client(fmt::format("rm{}", n), static_cast<std::uint64_t>(slots) * kSlot);
        taken.clear();
        // Keys of their own per case: the records of an earlier case's client stay in Redis.
        auto key_of = [n](std::size_t t, std::size_t p, std::size_t j) {
            return fmt::format("k{}-{}-{}-{}", n, t, p, j);
        };
        auto fill_of = [](std::size_t t, std::size_t p, std::size_t j) {
            return static_cast<std::uint8_t>(t * 37 + p * 11 + j * 5 + 1);
        };
        // Now and then a single object needs two slots, so a put evicts two victims.
        auto size_of = [items](std::size_t t, std::size_t p) {
            return items == 1 && (t + p) % 5 == 0 ? 2 * kSlot : kSlot;
        };
        std::atomic<std::size_t> wrong{0}, hits{0};
        auto check = [&](std::size_t t, std::size_t p) {
            const auto size = size_of(t, p);
            for (std::size_t j = 0; j < items; ++j) {
                if (auto bytes = read_back(key_of(t, p, j), size)) {
                    ++hits;
                    if (*bytes != std::vector<std::uint8_t>(size, fill_of(t, p, j))) ++wrong;
                }
            }
        };
        count_reclaims_here();
        fill(slots);
        // A put is acknowledged when all its items are.
        ConcurrentPuts puts(kThreads, kPuts, [&](std::size_t t, std::size_t p) {
            std::vector<std::vector<std::uint8_t>> bufs;
            std::vector<PutItem> put;
            for (std::size_t j = 0; j < items; ++j) {
                const auto& buf = bufs.emplace_back(size_of(t, p), fill_of(t, p, j));
                put.push_back(PutItem{key_of(t, p, j),
                                      {{reinterpret_cast<std::uint64_t>(buf.data()), buf.size()}},
                                      model::PutConfig{600000, model::Tier::Dram, false}});
            }
            auto acks = put_here(std::move(put));
            return std::all_of(acks.begin(), acks.end(), [](const auto& a) { return a.ok(); });
        });
        std::thread other([&] {
            for (std::size_t i = 0; puts.running(); ++i) {
                const auto pick = puts.pick(i);
                if (pick && i % 5 == 4) {
                    run(remove(client, key_of(pick->first, pick->second, i % items)));
                } else if (pick) {
                    check(pick->first, pick->second);
                }
                std::this_thread::yield();
            }
        });
        const auto acked = puts.join();
        other.join();

        for (const auto& [t, p] : acked) check(t, p);
        // Batches of three contend for an arena of four slots: more of them find no room (a
        // batch does not take the room of another put's objects before their publication), and
        // the objects left at the end may all be of batches some item of which failed.
        EXPECT_GT(acked.size(), kThreads * kPuts / (items == 1 ? 2 : 12));
        if (items == 1) {
            EXPECT_GT(hits.load(), 0u);
        }
        EXPECT_EQ(wrong.load(), 0u);
        EXPECT_FALSE(taken.empty());
        ASSERT_TRUE(wait_until([&] { return nothing_left_taken(); }));
        // A record naming an object the table no longer holds may exist only while its
        // publication withdraws it.
        for (const auto& [t, p] : acked) {
            for (std::size_t j = 0; j < items; ++j) {
                EXPECT_TRUE(wait_until([&] {
                    auto record = record_of(store, key_of(t, p, j));
                    return !record || record->location.holder != client->client_id() ||
                           table_entry(client, record->object_id).has_value();
                })) << key_of(t, p, j);
            }
        }
    }
}

}  // namespace
}  // namespace kestrum::client::testing
