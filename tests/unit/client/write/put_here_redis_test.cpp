// The put for a waiting thread (put_raw_gather_batch_blocking): a batch that local DRAM takes
// with room to spare runs on the caller's thread, a batch with an item that needs more goes on
// on the runtime, and either way the answers, the records in Redis and the bytes read back are
// those of the coroutine path, also while other threads put, evict and remove at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/read/remove.hpp"
#include "kestrum/client/write/publish.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::client::testing {
namespace {

// Freed arena ranges become reusable at once, so one eviction makes room for one object.
const bool kNoQuarantine = [] { return ::setenv("KESTRUM_REMOTE_DRAM_REUSE_QUARANTINE_MS", "0", 1) == 0; }();

constexpr std::uint64_t kArena = 256 * 1024;

class PutHereTest : public SharedFsClientTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(kNoQuarantine);
        start_client("h", kArena);
    }

    std::vector<Result<model::PutAck>> put_here(std::vector<PutItem> items) {
        return put_raw_gather_batch_blocking(kestrum::testing::test_runtime(), client, std::move(items));
    }

    // The key's object as a get answers it (none on a miss).
    std::optional<std::vector<std::uint8_t>> read_back(const std::string& key, std::size_t size) {
        std::vector<std::uint8_t> into(size, 0xEE);
        auto got = get_raw_scatter_batch_blocking(
            kestrum::testing::test_runtime(), client,
            {ScatterGetItem{key, {{reinterpret_cast<std::uint64_t>(into.data()), into.size()}}}},
            model::GetOptions::defaults());
        if (!got.at(0).ok()) return std::nullopt;
        EXPECT_EQ(got[0].value(), size) << key;
        return into;
    }
};

// With every runtime thread held, a batch local DRAM takes with room completes all the same:
// the calling thread reserved, copied and staged it. Its publication waits for the runtime;
// once released, the records are in Redis and the bytes read back. A batch with an item too
// large for the arena (it goes to the shared filesystem after a Redis probe) completes through
// the runtime, its local items kept as the caller's thread put them.
TEST_F(PutHereTest, ALocalBatchRunsOnTheCallersThreadAndOneNeedingRedisOnTheRuntime) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;  // an item larger than the arena goes to the shared filesystem
        bool here;
    };
    const std::vector<Case> cases{
        {"local items with room", {4096, 20000, 1}, true},
        {"a shared-filesystem item between local ones", {4096, 2 * kArena, 8192}, false},
    };
    std::size_t batch = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PutItem> items;
        std::vector<std::string> keys;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            keys.push_back(fmt::format("k{}-{}", batch, i));
            items.push_back(payloads.item(keys.back(), c.sizes[i], static_cast<std::uint8_t>(10 * batch + i)));
        }
        const auto first_buffer = payloads.buffers.size() - c.sizes.size();
        ++batch;
        const auto puts_before = client->metrics()->put_total.get();
        const auto local_before = client->metrics()->put_path_total.with_label_values({"local"}).get();
        std::vector<Result<model::PutAck>> acks;
        if (c.here) {
            HeldRuntime held;
            // Bounded: a put that waits for a runtime thread fails here instead of hanging.
            auto put = std::async(std::launch::async, [&] { return put_here(std::move(items)); });
            ASSERT_EQ(put.wait_for(std::chrono::seconds(30)), std::future_status::ready)
                << "the put waited for a runtime thread";
            acks = put.get();
            // Nothing reached Redis yet: the publication waits for a runtime thread.
            for (const auto& key : keys) EXPECT_EQ(server.command({"EXISTS", store->obj_key(key)}).integer, 0) << key;
        } else {
            acks = put_here(std::move(items));
        }
        ASSERT_EQ(acks.size(), keys.size());
        std::size_t local = 0;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            SCOPED_TRACE(keys[i]);
            ASSERT_TRUE(acks[i].ok()) << acks[i].error().message();
            EXPECT_EQ(acks[i]->key, keys[i]);
            EXPECT_EQ(acks[i]->version, 1u);
            std::optional<model::ObjectMetadata> record;
            ASSERT_TRUE(wait_until([&] { return (record = record_of(store, keys[i])).has_value(); }));
            EXPECT_EQ(record->object_id, acks[i]->object_id);
            EXPECT_EQ(record->location.tier, c.sizes[i] > kArena ? model::Tier::SharedFs : model::Tier::Dram);
            local += c.sizes[i] > kArena ? 0 : 1;
            EXPECT_EQ(read_back(keys[i], c.sizes[i]), payloads.buffers[first_buffer + i]);
        }
        EXPECT_EQ(client->metrics()->put_total.get() - puts_before, keys.size());
        EXPECT_EQ(client->metrics()->put_path_total.with_label_values({"local"}).get() - local_before, local);
    }
}

runtime::Task<void> no_pause(std::uint64_t) { co_return; }

// A write that would have to wait in the arena (here: a test pause is set on every write) is
// not done by the calling thread: that item's copy runs on the runtime, and the batch still
// answers every item with its bytes in place.
TEST_F(PutHereTest, AnArenaWriteThatWouldWaitRunsOnTheRuntime) {
    client->local_dram()->store().set_write_pause(no_pause);
    auto acks = put_here({payloads.item("paused-0", 4096, 3), payloads.item("paused-1", 5000, 4)});
    client->local_dram()->store().set_write_pause(nullptr);
    ASSERT_EQ(acks.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(acks[i].ok()) << acks[i].error().message();
        EXPECT_EQ(read_back(acks[i]->key, payloads.buffers[i].size()), payloads.buffers[i]);
    }
}

// A put into a full arena whose reclaim freed a slot, but whose copy would have to wait there,
// goes to the runtime with that reservation: the runtime's put writes into it, and nothing more
// is evicted for it.
TEST_F(PutHereTest, AFullArenaPutWhoseCopyWouldWaitIsWrittenByTheRuntimeIntoTheSlotItsReclaimFreed) {
    constexpr std::uint64_t kSlot = kArena / 4;
    for (std::uint8_t r = 0; r < 4; ++r) {
        auto acks = put_here({payloads.item(fmt::format("w-{}", r), kSlot, r, 600000, false)});
        ASSERT_TRUE(acks[0].ok()) << acks[0].error().message();
        ASSERT_TRUE(wait_until([&] { return record_of(store, fmt::format("w-{}", r)).has_value(); }));
    }
    client->local_dram()->store().set_write_pause(no_pause);
    auto acks = put_here({payloads.item("w-new", kSlot, 9, 600000, false)});
    client->local_dram()->store().set_write_pause(nullptr);
    ASSERT_TRUE(acks[0].ok()) << acks[0].error().message();
    EXPECT_EQ(read_back("w-new", kSlot), payloads.buffers.back());
    EXPECT_EQ(client->metrics()->local_evictions_total.get(), 1u);
    EXPECT_FALSE(read_back("w-0", kSlot));
    for (int r = 1; r < 4; ++r) EXPECT_TRUE(read_back(fmt::format("w-{}", r), kSlot)) << r;
}

// A batch into a full arena asks Redis whether its keys exist in one pipeline, not one probe
// per item, and each item's outcome is the one its own probe at its turn gives: a key another
// node holds answers with that node's object; a key whose local object the batch itself evicts
// (it was found ahead, its record deleted by the eviction) is stored anew; the new keys evict
// and are stored here.
TEST_F(PutHereTest, ABatchIntoAFullArenaSendsItsProbesInOnePipeline) {
    constexpr std::uint64_t kSlot = kArena / 4;
    std::vector<std::string> old;
    for (std::uint8_t r = 0; r < 4; ++r) {
        old.push_back(fmt::format("old-{}", r));
        auto acks = put_here({payloads.item(old.back(), kSlot, r, 600000, false)});
        ASSERT_TRUE(acks[0].ok()) << acks[0].error().message();
    }
    for (const auto& key : old) ASSERT_TRUE(wait_until([&] { return record_of(store, key).has_value(); })) << key;
    const auto evicted_id = record_of(store, "old-0")->object_id;
    auto theirs = local_record(*client, "taken", 777, 0, kSlot, model::now_ms() + 600000);
    theirs.creator_client = theirs.location.holder = "elsewhere";
    theirs.location.segment_id = model::SegmentId{"elsewhere", 0};
    publish(store, theirs);

    auto probes = [&] {
        auto& ops = client->metrics()->redis_op_latency_us;
        return ops.with_label_values({"get_objects"}).count() + ops.with_label_values({"probe_remove_objects"}).count();
    };
    const auto probes_before = probes();
    // new-0 evicts old-0 (the least recent), so old-0 is no longer held when its turn comes.
    const std::vector<std::string> keys{"new-0", "old-0", "taken", "new-1", "new-2"};
    std::vector<PutItem> items;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        items.push_back(payloads.item(keys[i], kSlot, static_cast<std::uint8_t>(40 + i), 600000, false));
    }
    const auto first_buffer = payloads.buffers.size() - keys.size();
    auto acks = put_here(std::move(items));
    // The probes go in pipelines, with the evictions' removals: new-0's alone (old-0's object is
    // being evicted for it, so old-0 waits for its turn), then old-0's with the keys after it as
    // far as the least recent objects cover them, then the last key's. One probe per item would be
    // five.
    EXPECT_EQ(probes() - probes_before, 3u);
    ASSERT_EQ(acks.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        ASSERT_TRUE(acks[i].ok()) << acks[i].error().message();
        if (keys[i] == "taken") {
            EXPECT_EQ(acks[i]->object_id, 777u);
            continue;
        }
        EXPECT_NE(acks[i]->object_id, 777u);
        EXPECT_NE(acks[i]->object_id, evicted_id);
        std::optional<model::ObjectMetadata> record;
        ASSERT_TRUE(wait_until([&] { return (record = record_of(store, keys[i])).has_value(); }));
        EXPECT_EQ(record->object_id, acks[i]->object_id);
    }
    // The four stored evicted the four old objects: each reads back its own bytes.
    for (std::size_t i : {0, 1, 3, 4}) EXPECT_EQ(read_back(keys[i], kSlot), payloads.buffers[first_buffer + i]) << keys[i];
    EXPECT_EQ(client->metrics()->put_path_total.with_label_values({"local"}).get(), old.size() + 4);
}

// Puts on several threads at once (most on their own thread, those that must evict on the
// runtime) while keys are removed: every object read back afterwards holds the bytes of its
// own key, never another object's, and the table and its gauge agree.
TEST_F(PutHereTest, ConcurrentPutsEvictionsAndRemovesReadBackEveryObjectsOwnBytes) {
    constexpr std::size_t kThreads = 4, kBatches = 12, kItems = 4, kSize = 16 * 1024;
    auto key_of = [](std::size_t t, std::size_t b, std::size_t i) { return fmt::format("c{}-{}-{}", t, b, i); };
    auto fill_of = [](std::size_t t, std::size_t b, std::size_t i) {
        return static_cast<std::uint8_t>(t * 61 + b * 7 + i * 3);
    };
    std::vector<std::vector<std::vector<std::uint8_t>>> buffers(kThreads);
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> acked(kThreads);  // (batch, item)
    std::atomic<bool> putting{true};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        for (std::size_t b = 0; b < kBatches; ++b) {
            for (std::size_t i = 0; i < kItems; ++i) buffers[t].emplace_back(kSize, fill_of(t, b, i));
        }
        threads.emplace_back([&, t] {
            for (std::size_t b = 0; b < kBatches; ++b) {
                std::vector<PutItem> items;
                for (std::size_t i = 0; i < kItems; ++i) {
                    const auto& buf = buffers[t][b * kItems + i];
                    items.push_back(PutItem{key_of(t, b, i), {{reinterpret_cast<std::uint64_t>(buf.data()), kSize}},
                                            model::PutConfig{600000, model::Tier::Dram, false}});
                }
                auto acks = put_here(std::move(items));
                for (std::size_t i = 0; i < kItems; ++i) {
                    if (acks[i].ok()) acked[t].emplace_back(b, i);
                }
            }
        });
    }
    std::thread remover([&] {
        std::size_t n = 0;
        while (putting.load()) {
            const auto t = n % kThreads, b = (n / kThreads) % kBatches;
            run(remove(client, key_of(t, b, n % kItems)));
            ++n;
            std::this_thread::yield();
        }
    });
    for (auto& th : threads) th.join();
    putting = false;
    remover.join();

    std::size_t acknowledged = 0, read = 0;
    for (std::size_t t = 0; t < kThreads; ++t) {
        for (const auto& [b, i] : acked[t]) {
            ++acknowledged;
            // An acknowledged object may have been evicted or removed since: a miss is fine,
            // other bytes never are.
            const auto key = key_of(t, b, i);
            if (auto bytes = read_back(key, kSize)) {
                ++read;
                EXPECT_EQ(*bytes, std::vector<std::uint8_t>(kSize, fill_of(t, b, i))) << key;
            }
        }
    }
    EXPECT_GT(acknowledged, 0u);
    EXPECT_GT(read, 0u);
    EXPECT_TRUE(wait_until([&] {
        const auto entries = run(local_objects::LocalObjectTable::snapshot(client->local_table()));
        return static_cast<std::int64_t>(entries.size()) == client->metrics()->local_objects_current.get();
    }));
}

// Puts of mixed sizes into a full arena on several threads (a large one evicts several objects
// at once) while another thread reads what was acknowledged: every read that hits returns the
// bytes of its own key, during the loop and afterwards.
TEST_F(PutHereTest, PutsEvictingSeveralObjectsWhileReadersReadGiveEveryReaderItsOwnBytes) {
    constexpr std::size_t kThreads = 3, kPuts = 24;
    const std::size_t sizes[] = {16 * 1024, 48 * 1024, 16 * 1024, 64 * 1024};
    auto key_of = [](std::size_t t, std::size_t p) { return fmt::format("m{}-{}", t, p); };
    auto fill_of = [](std::size_t t, std::size_t p) { return static_cast<std::uint8_t>(t * 89 + p * 5 + 1); };
    auto size_of = [&](std::size_t t, std::size_t p) { return sizes[(t + p) % std::size(sizes)]; };
    std::atomic<std::size_t> wrong{0}, hits{0};
    auto check = [&](std::size_t t, std::size_t p) {
        const auto size = size_of(t, p);
        if (auto bytes = read_back(key_of(t, p), size)) {
            ++hits;
            if (*bytes != std::vector<std::uint8_t>(size, fill_of(t, p))) ++wrong;
        }
    };
    ConcurrentPuts puts(kThreads, kPuts, [&](std::size_t t, std::size_t p) {
        std::vector<std::uint8_t> buf(size_of(t, p), fill_of(t, p));
        return put_here({PutItem{key_of(t, p), {{reinterpret_cast<std::uint64_t>(buf.data()), buf.size()}},
                                 model::PutConfig{600000, model::Tier::Dram, false}}})[0]
            .ok();
    });
    std::thread reader([&] {
        for (std::size_t n = 0; puts.running(); ++n) {
            if (auto pick = puts.pick(n)) check(pick->first, pick->second);
            std::this_thread::yield();
        }
    });
    const auto acked = puts.join();
    reader.join();
    for (const auto& [t, p] : acked) check(t, p);
    EXPECT_FALSE(acked.empty());
    EXPECT_GT(hits.load(), 0u);
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(client->metrics()->local_evictions_total.get(), 0u);
}

}  // namespace
}  // namespace kestrum::client::testing
