// The daemon's batch put of byte payloads against a real redis-server: fixed-block
// normalisation, answers in input order with local items finished after the last write, the
// batch's metrics and summary line, answers that come before the records reach Redis, and
// items committed by the shared-filesystem tier before the answer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "daemon/put_batch.hpp"
#include "kestrum/client/lifecycle/fixed_block.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::daemon {
namespace {

using client::ClientPtr;
using namespace client::testing;

BytePutItem item(std::string key, std::size_t size, std::uint8_t fill = 7, std::uint64_t ttl_ms = 600000) {
    return BytePutItem{std::move(key), Bytes(size, fill), model::PutConfig{ttl_ms, model::Tier::Dram, true}};
}

std::vector<Result<model::PutAck>> put_all(const ClientPtr& c, std::vector<BytePutItem> items) {
    return run(put_batch(c, std::move(items)));
}

runtime::Task<Bytes> local_bytes_task(ClientPtr c, std::string key) {
    auto lookup = client::lookup_local_object(c, key);
    auto found = co_await std::move(lookup);
    if (!found) throw Error("no local object under " + key);
    auto read = c->local_dram()->read_cloned(found->object_id, tier::Slot::from_location(found->location));
    co_return co_await std::move(read);
}

class PutBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        c1 = builder_for("c1", store).try_build();
        run(client::start(c1));
    }
    void TearDown() override { run(client::stop(c1)); }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    ClientPtr c1;
};

TEST_F(PutBatchTest, PayloadsGrowToTheirSizeClassWithZeros) {
    struct Case {
        std::vector<std::uint64_t> classes;  // empty: fixed-block mode off
        std::size_t payload;
        std::uint64_t stored;  // 0: the item fails with `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {{}, 100, 100, ""},
        {{}, 0, 0, ""},
        {{4096}, 100, 4096, ""},
        {{4096}, 4096, 4096, ""},
        {{4096}, 5000, 0, "payload is 5000 bytes but fixed block size is 4096 bytes"},
        {{4096, 65536}, 5000, 65536, ""},
        {{65536, 4096}, 4096, 4096, ""},
        {{4096, 65536}, 70000, 0, "payload is 70000 bytes but the largest of 2 fixed block classes is 65536 bytes"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "fb" + std::to_string(n++);
        auto client = builder_for(id, store).try_build();
        run(client::start(client));
        if (!c.classes.empty()) run(client::set_fixed_block_classes_once(client, c.classes));
        log::Capture capture;
        auto results = put_all(client, {item("k", c.payload, 0x5a)});
        ASSERT_EQ(results.size(), 1u);
        const auto summary = capture.with_message("put_batch");
        ASSERT_EQ(summary.size(), 1u);
        if (c.stored == 0 && !c.error.empty()) {
            ASSERT_FALSE(results[0].ok());
            EXPECT_EQ(results[0].error().message(), c.error);
            const auto warn = capture.with_message("put failed: invalid payload for fixed-block mode");
            ASSERT_EQ(warn.size(), 1u);
            EXPECT_EQ(*warn[0].field("err"), c.error);
            EXPECT_EQ(*warn[0].field("key"), "k");
            EXPECT_EQ(*summary[0].field("bytes"), "0");
        } else {
            ASSERT_TRUE(results[0].ok()) << results[0].error().message();
            const auto bytes = run(local_bytes_task(client, "k"));
            ASSERT_EQ(bytes.size(), c.stored) << id;
            Bytes expected(c.payload, 0x5a);
            expected.resize(c.stored, 0);
            EXPECT_EQ(bytes, expected) << id;
            EXPECT_EQ(*summary[0].field("bytes"), std::to_string(c.stored));
        }
        run(client::stop(client));
    }
}

TEST_F(PutBatchTest, EmptyBatchChangesNothing) {
    log::Capture capture;
    EXPECT_TRUE(put_all(c1, {}).empty());
    EXPECT_EQ(c1->metrics()->put_total.get(), 0u);
    EXPECT_EQ(capture.count("put_batch"), 0u);
}

TEST_F(PutBatchTest, SameKeyTwiceInOneBatchStoresBothAndAnswersInOrder) {
    auto results = put_all(c1, {item("dup", 10, 1), item("other", 20, 2), item("dup", 30, 3)});
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(results[0]->key, "dup");
    EXPECT_EQ(results[1]->key, "other");
    EXPECT_EQ(results[2]->key, "dup");
    EXPECT_NE(results[0]->object_id, results[2]->object_id);
    EXPECT_EQ(c1->metrics()->put_path_total.with_label_values({"local"}).get(), 3u);
    EXPECT_EQ(c1->metrics()->put_bytes_total.with_label_values({"local"}).get(), 60u);
    // Readers find the first object, the one the publication keeps, before and after it
    // releases the other.
    EXPECT_EQ(run(local_bytes_task(c1, "dup")), Bytes(10, 1));
    ASSERT_TRUE(wait_until([&] { return !table_entry(c1, results[2]->object_id); }));
    EXPECT_EQ(record_of(store, "dup")->object_id, results[0]->object_id);
    EXPECT_EQ(run(local_bytes_task(c1, "dup")), Bytes(10, 1));
    // A later batch finds the key held locally and answers with the object it holds.
    auto again = put_all(c1, {item("other", 99)});
    ASSERT_TRUE(again[0].ok());
    EXPECT_EQ(again[0]->object_id, results[1]->object_id);
}

TEST_F(PutBatchTest, CountsEveryItemAndOnlyErrorsAsFailed) {
    run(client::set_fixed_block_classes_once(c1, {4096}));
    put_all(c1, {item("held", 10)});
    const auto put_before = c1->metrics()->put_total.get();
    const auto failed_before = c1->metrics()->put_failed_total.get();
    const auto bytes_before = c1->metrics()->bytes_put_total.get();
    const auto latencies_before = c1->metrics()->put_latency_us.count();
    log::Capture capture;

    auto results = put_all(c1, {item("a", 100), item("too-big", 5000), item("held", 20), item("b", 4096)});
    ASSERT_EQ(results.size(), 4u);
    EXPECT_TRUE(results[0].ok());
    EXPECT_FALSE(results[1].ok());
    EXPECT_TRUE(results[2].ok());  // answered by the object already held
    EXPECT_TRUE(results[3].ok());

    EXPECT_EQ(c1->metrics()->put_total.get() - put_before, 4u);
    EXPECT_EQ(c1->metrics()->put_failed_total.get() - failed_before, 1u);
    EXPECT_EQ(c1->metrics()->bytes_put_total.get() - bytes_before, 8192u);
    EXPECT_EQ(c1->metrics()->put_latency_us.count() - latencies_before, 1u);
    const auto summary = capture.with_message("put_batch");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].level, log::Level::info);
    EXPECT_EQ(*summary[0].field("client_id"), "c1");
    EXPECT_EQ(*summary[0].field("items"), "4");
    // The item answered by the object already held is acknowledged: counted apart, not failed.
    EXPECT_EQ(*summary[0].field("committed"), "2");
    EXPECT_EQ(*summary[0].field("already_stored"), "1");
    EXPECT_EQ(*summary[0].field("failed"), "1");
    EXPECT_EQ(*summary[0].field("bytes"), "8192");
    EXPECT_NE(summary[0].field("elapsed_us"), nullptr);
    EXPECT_NE(summary[0].field("throughput_mib_s"), nullptr);
    EXPECT_EQ(capture.count("put committed locally"), 2u);
}

TEST_F(PutBatchTest, LocalItemsAreAnsweredBeforeTheirRecordsReachRedis) {
    // Writes are held back by Redis for a while: the batch must not wait for them.
    ASSERT_FALSE(server.command({"CLIENT", "PAUSE", "1500", "WRITE"}).is_error());
    auto results = put_all(c1, {item("early-1", 100), item("early-2", 200)});
    for (const auto& r : results) ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(server.command({"EXISTS", store->obj_key("early-1")}).integer, 0);
    // The store's connection is held up behind the publication, so look through the fixture's.
    EXPECT_TRUE(wait_until([&] { return server.command({"EXISTS", store->obj_key("early-2")}).integer == 1; }));
    const auto record = record_of(store, "early-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->object_id, results[0]->object_id);
    EXPECT_EQ(record->fingerprint.size(), 48u);
}

TEST_F(PutBatchTest, SharedFsItemsAreCommittedBeforeTheAnswer) {
    kestrum::testing::TempDir root{true};
    auto policy = std::make_shared<ScriptedPolicy>();
    policy->placement = {TierClass::SharedFs};
    auto fs = builder_for("fs", store)
                  .shared_fs(storage::SharedFsConfig{root.str(), storage::SharedFsBackendKind::Posix})
                  .placement_policy(policy)
                  .try_build();
    run(client::start(fs));
    auto results = put_all(fs, {item("cold", 5000, 9)});
    ASSERT_TRUE(results[0].ok()) << results[0].error().message();
    const auto record = record_of(store, "cold");  // no wait
    ASSERT_TRUE(record);
    EXPECT_EQ(record->object_id, results[0]->object_id);
    EXPECT_EQ(record->location.tier, model::Tier::SharedFs);
    EXPECT_EQ(fs->metrics()->put_path_total.with_label_values({"shared_fs"}).get(), 1u);
    EXPECT_EQ(fs->metrics()->put_bytes_total.with_label_values({"shared_fs"}).get(), 5000u);
    run(client::stop(fs));
}

runtime::Task<std::vector<Result<model::PutAck>>> put_one_task(ClientPtr c, std::string key, Bytes payload) {
    auto op = put(std::move(c), std::move(key), std::move(payload), model::PutConfig{1000, model::Tier::Dram, true});
    std::vector<Result<model::PutAck>> out;
    out.push_back(co_await std::move(op));
    co_return out;
}

// A write that stops inside the arena until its call is cancelled; counts the writes it stopped.
struct WriteGate {
    std::atomic<int> reached{0};
    runtime::Event never;
};

runtime::Task<void> hold_write(std::shared_ptr<WriteGate> gate) {
    ++gate->reached;
    auto waiting = gate->never.wait();
    co_await std::move(waiting);
}

runtime::Task<void> put_and_forget(ClientPtr c, std::vector<BytePutItem> items) {
    auto op = put_batch(std::move(c), std::move(items));
    co_await std::move(op);
}

// A batch cancelled part-way (the SDK call's client went away) gives back every local slot it
// reserved or wrote: the arena then takes an object as large as itself. Cut off at its first
// item's write, and at its second item's write after the first was written and staged.
TEST_F(PutBatchTest, ACancelledBatchGivesBackItsLocalSlots) {
    constexpr std::size_t kArena = 16384;
    auto small = builder_for("small", open_store(server), nullptr, kArena).try_build();
    run(client::start(small));
    struct Case {
        std::string name;
        std::vector<std::size_t> sizes;  // the last item's write is held until the cancellation
    };
    const std::vector<Case> cases = {{"first item", {kArena}}, {"second item", {4096, 8192}}};
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int repeat = 0; repeat < 3; ++repeat) {
            auto gate = std::make_shared<WriteGate>();
            const int hold_at = static_cast<int>(c.sizes.size());
            auto writes = std::make_shared<std::atomic<int>>(0);
            small->local_dram()->store().set_write_pause([gate, writes, hold_at](std::uint64_t) -> runtime::Task<void> {
                if (++*writes == hold_at) return hold_write(gate);
                return []() -> runtime::Task<void> { co_return; }();
            });
            std::vector<BytePutItem> items;
            for (auto size : c.sizes) items.push_back(item("cut-" + std::to_string(round++), size));
            auto call = runtime::TaskHandle::spawn(kestrum::testing::test_runtime().executor(),
                                                   put_and_forget(small, std::move(items)));
            ASSERT_TRUE(wait_until([&] { return gate->reached.load() == 1; }));
            call.abort();
            run(call.join());
            small->local_dram()->store().set_write_pause({});
            ASSERT_TRUE(wait_until([&] { return small->local_dram()->allocated_now() == 0; }))
                << small->local_dram()->allocated_now() << " bytes still allocated";
        }
    }
    auto full = put_all(small, {item("full", kArena)});
    ASSERT_TRUE(full[0].ok()) << full[0].error().message();
    run(client::stop(small));
}

// A payload of `size` bytes, each byte set by its seed and position, cut into three uneven
// pieces of one buffer, as a request's payload arrives in gRPC's slices.
Payload patterned(std::size_t size, std::uint8_t seed) {
    auto bytes = std::make_shared<Bytes>(size);
    for (std::size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 4093);
    std::vector<Piece> pieces{Piece(bytes->data(), size / 5),
                              Piece(bytes->data() + size / 5, size / 2 - size / 5),
                              Piece(bytes->data() + size / 2, size - size / 2)};
    return Payload(std::move(pieces), bytes);
}

BytePutItem patterned_item(std::string key, std::size_t size, std::uint8_t seed) {
    return BytePutItem{std::move(key), patterned(size, seed),
                       model::PutConfig{600000, model::Tier::Dram, true}};
}

// Claims `len` bytes of the arena at `offset` as an earlier write still under way.
runtime::Task<std::shared_ptr<transport::ArenaWrite>> claim_range(ClientPtr c, std::uint64_t offset,
                                                                  std::uint64_t len) {
    auto begin = c->local_dram()->store().begin_write_at_offset(offset, len);
    auto write = co_await std::move(begin);
    co_return std::make_shared<transport::ArenaWrite>(std::move(write));
}

std::uint64_t arena_bytes(std::size_t size) {
    return (std::max<std::size_t>(size, 1) + 63) / 64 * 64;
}

using Answers = std::vector<Result<model::PutAck>>;

// A batch of several MiB that local DRAM takes with room is put on the calling thread (a gRPC
// thread in the daemon): empty, tiny and large items, a key given twice and a key already held.
// Every item is answered in order, every stored object holds its own bytes, and a key given
// twice keeps its first object.
TEST_F(PutBatchTest, ABatchPutOnTheCallersThreadStoresEveryItemExact) {
    auto big = builder_for("big", open_store(server), nullptr, 64 << 20).try_build();
    run(client::start(big));
    auto held = put_all(big, {patterned_item("held", 5000, 90)});
    ASSERT_TRUE(held[0].ok());
    struct Case {
        std::string key;
        std::size_t size;
    };
    const std::vector<Case> cases = {
        {"held", 6000}, {"empty", 0}, {"a", (1 << 20) + 3}, {"b", 4096},           {"dup", 700000},
        {"c", 2 << 20}, {"d", 1},     {"dup", 300000},      {"e", (3 << 20) + 17}, {"f", 65536},
    };
    std::vector<BytePutItem> items;
    std::vector<Payload> sent;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        items.push_back(patterned_item(cases[i].key, cases[i].size, static_cast<std::uint8_t>(i)));
        sent.push_back(items.back().payload);
    }
    log::Capture capture;
    auto started = start_put_batch(kestrum::testing::test_runtime(), big, std::move(items));
    ASSERT_TRUE(std::holds_alternative<PutBatchAnswered>(started)) << "the batch went to the runtime";
    const auto& answers = std::get<PutBatchAnswered>(started).results;
    ASSERT_EQ(answers.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(answers[i].ok()) << cases[i].key << ": " << answers[i].error().message();
        EXPECT_EQ(answers[i]->key, cases[i].key);
    }
    EXPECT_EQ(answers[0]->object_id, held[0]->object_id);
    EXPECT_NE(answers[4]->object_id, answers[7]->object_id);
    EXPECT_EQ(big->metrics()->put_path_total.with_label_values({"local"}).get(), 1u + cases.size() - 1);
    const auto summary = capture.with_message("put_batch");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(*summary[0].field("committed"), std::to_string(cases.size() - 1));
    EXPECT_EQ(run(local_bytes_task(big, "held")), patterned(5000, 90).to_bytes(5000));
    for (std::size_t i = 1; i < cases.size(); ++i) {
        if (i == 7) continue;  // the key's first object is the one kept
        EXPECT_EQ(run(local_bytes_task(big, cases[i].key)), sent[i].to_bytes(sent[i].size())) << cases[i].key;
    }
    run(client::stop(big));
}

// The calling thread looks up a batch's keys in one hold of the table's lock and stops where its
// put stops: at an item the put refuses, which it and every later item leave to the runtime. Each
// item keeps its own outcome in its place: held keys answer with their objects on either side
// of the refused item, new keys are stored, the refused item fails alone.
TEST_F(PutBatchTest, ABatchLookedUpTogetherOnTheCallersThreadKeepsEachItemsOutcome) {
    run(client::set_fixed_block_classes_once(c1, {4096}));
    const auto held = put_all(c1, {patterned_item("held", 4096, 3), patterned_item("held-2", 100, 4)});
    ASSERT_TRUE(held[0].ok() && held[1].ok());
    std::vector<BytePutItem> items;
    items.push_back(patterned_item("held", 10, 5));
    items.push_back(patterned_item("a", 100, 6));
    items.push_back(patterned_item("too-big", 5000, 7));
    items.push_back(patterned_item("b", 4096, 8));
    items.push_back(patterned_item("held-2", 20, 9));
    const auto a = items[1].payload;
    const auto b = items[3].payload;
    auto started = start_put_batch(kestrum::testing::test_runtime(), c1, std::move(items));
    ASSERT_TRUE(std::holds_alternative<runtime::Task<Answers>>(started)) << "the refused item was answered here";
    const auto answers = run(std::get<runtime::Task<Answers>>(std::move(started)));
    ASSERT_EQ(answers.size(), 5u);
    ASSERT_TRUE(answers[0].ok());
    EXPECT_EQ(answers[0]->object_id, held[0]->object_id);
    ASSERT_TRUE(answers[1].ok()) << answers[1].error().message();
    ASSERT_FALSE(answers[2].ok());
    EXPECT_EQ(answers[2].error().message(), "payload is 5000 bytes but fixed block size is 4096 bytes");
    ASSERT_TRUE(answers[3].ok()) << answers[3].error().message();
    ASSERT_TRUE(answers[4].ok());
    EXPECT_EQ(answers[4]->object_id, held[1]->object_id);
    EXPECT_EQ(run(local_bytes_task(c1, "held")), patterned(4096, 3).to_bytes(4096));
    EXPECT_EQ(run(local_bytes_task(c1, "a")), a.to_bytes(4096));
    EXPECT_EQ(run(local_bytes_task(c1, "b")), b.to_bytes(4096));
    EXPECT_EQ(c1->metrics()->put_failed_total.get(), 1u);
}

// A copy refused on the calling thread (part of its range still claimed by an earlier write)
// sends its item and every later one to the runtime, though the later ones were already
// reserved: those give their ranges back, and the runtime puts them all again. Every
// item ends stored exact, and the arena holds the batch's objects and nothing else of it but the
// refused item's first range, which is never freed while another write holds part of it.
TEST_F(PutBatchTest, ACopyRefusedOnTheCallersThreadSendsItAndTheRestToTheRuntime) {
    auto big = builder_for("refused", open_store(server), nullptr, 32 << 20).try_build();
    run(client::start(big));
    const std::vector<std::size_t> sizes = {1 << 20,        (1 << 20) + 5, 1 << 20,
                                            (2 << 20) + 64, 1 << 20,       512 << 10};
    constexpr std::size_t kRefused = 2;
    // A fresh arena hands out ranges one after another: the refused item's starts here.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < kRefused; ++i) offset += arena_bytes(sizes[i]);
    auto claim = run(claim_range(big, offset + 100, 1));
    std::vector<BytePutItem> items;
    std::vector<Payload> sent;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        items.push_back(patterned_item("r" + std::to_string(i), sizes[i], static_cast<std::uint8_t>(40 + i)));
        sent.push_back(items.back().payload);
        total += arena_bytes(sizes[i]);
    }
    auto started = start_put_batch(kestrum::testing::test_runtime(), big, std::move(items));
    ASSERT_TRUE(std::holds_alternative<runtime::Task<Answers>>(started)) << "every copy was taken";
    claim->finish();
    auto answers = run(std::get<runtime::Task<Answers>>(std::move(started)));
    ASSERT_EQ(answers.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        ASSERT_TRUE(answers[i].ok()) << i << ": " << answers[i].error().message();
        EXPECT_EQ(run(local_bytes_task(big, "r" + std::to_string(i))), sent[i].to_bytes(sent[i].size())) << i;
    }
    EXPECT_EQ(big->metrics()->put_path_total.with_label_values({"local"}).get(), sizes.size());
    const auto expected = total + arena_bytes(sizes[kRefused]);
    ASSERT_TRUE(wait_until([&] { return big->local_dram()->allocated_now() == expected; }))
        << big->local_dram()->allocated_now() << " bytes allocated, " << expected << " expected";
    run(client::stop(big));
}

// Several callers' threads put large batches at once: every item acknowledged reads back with
// its own bytes.
TEST_F(PutBatchTest, ConcurrentBatchesOnCallersThreadsStoreEveryItemExact) {
    auto big = builder_for("concurrent", open_store(server), nullptr, 64 << 20).try_build();
    run(client::start(big));
    constexpr int kThreads = 4;
    constexpr int kBatches = 5;
    constexpr int kItems = 8;
    std::vector<std::vector<std::pair<std::string, Payload>>> acked(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int b = 0; b < kBatches; ++b) {
                std::vector<BytePutItem> items;
                for (int i = 0; i < kItems; ++i) {
                    const auto key =
                        "t" + std::to_string(t) + "-" + std::to_string(b) + "-" + std::to_string(i);
                    items.push_back(patterned_item(key, 200000 + 4099 * i,
                                                   static_cast<std::uint8_t>(t * 31 + b * 7 + i)));
                }
                std::vector<std::pair<std::string, Payload>> sent;
                for (const auto& item : items) sent.emplace_back(item.key, item.payload);
                auto started = start_put_batch(kestrum::testing::test_runtime(), big, std::move(items));
                auto answers = std::holds_alternative<PutBatchAnswered>(started)
                                   ? std::get<PutBatchAnswered>(std::move(started)).results
                                   : run(std::get<runtime::Task<Answers>>(std::move(started)));
                for (std::size_t i = 0; i < answers.size(); ++i) {
                    if (answers[i].ok()) acked[t].push_back(sent[i]);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::size_t checked = 0;
    for (const auto& mine : acked) {
        for (const auto& [key, payload] : mine) {
            EXPECT_EQ(run(local_bytes_task(big, key)), payload.to_bytes(payload.size())) << key;
            ++checked;
        }
    }
    EXPECT_EQ(checked, std::size_t{kThreads * kBatches * kItems});
    run(client::stop(big));
}

// A batch answered on the calling thread leaves its publication to that thread, to start once
// it has answered: no record reaches Redis before, every record does after, whether the caller
// starts it or drops it unstarted; the items come back as given, so their buffers live until the
// caller lets them go.
TEST_F(PutBatchTest, ABatchAnsweredOnTheCallersThreadIsPublishedOnlyOnceTheCallerLetsItGo) {
    enum class Then { Start, Drop };
    for (const auto then : {Then::Start, Then::Drop}) {
        const std::string prefix = then == Then::Start ? "started-" : "dropped-";
        std::vector<BytePutItem> items;
        std::vector<const std::uint8_t*> buffers;
        for (int i = 0; i < 3; ++i) {
            items.push_back(
                patterned_item(prefix + std::to_string(i), 70000 + i, static_cast<std::uint8_t>(i)));
            buffers.push_back(items.back().payload.pieces().front().data());
        }
        std::optional<StartedPutBatch> started(
            start_put_batch(kestrum::testing::test_runtime(), c1, std::move(items)));
        ASSERT_TRUE(std::holds_alternative<PutBatchAnswered>(*started)) << "the batch went to the runtime";
        auto& answered = std::get<PutBatchAnswered>(*started);
        ASSERT_EQ(answered.results.size(), 3u);
        ASSERT_EQ(answered.items.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(answered.results[i].ok()) << answered.results[i].error().message();
            EXPECT_EQ(answered.items[i].payload.pieces().front().data(), buffers[i]);
            // Already readable here while unpublished.
            EXPECT_EQ(run(local_bytes_task(c1, prefix + std::to_string(i))).size(), 70000 + i);
        }
        // Nothing else starts the publication: it has not reached Redis.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(server.command({"EXISTS", store->obj_key(prefix + std::to_string(i))}).integer, 0)
                << prefix << i;
        }
        if (then == Then::Start) {
            answered.publication.start();
        } else {
            started.reset();
        }
        for (int i = 0; i < 3; ++i) {
            const auto key = prefix + std::to_string(i);
            EXPECT_TRUE(wait_until([&] {
                return server.command({"EXISTS", store->obj_key(key)}).integer == 1;
            })) << key;
        }
    }
}

// A put of a key whose object a release is removing (a remove, an eviction that drops it) is
// not answered while the release is under way: the object may be gone when it ends. Put back,
// the object is the put's answer. An object a release only holds (a demotion keeps its id) is
// the answer at once. On the calling thread and on the runtime alike.
TEST_F(PutBatchTest, APutOfAKeyWhoseObjectIsBeingRemovedWaitsForItsRelease) {
    for (const bool removing : {true, false}) {
        for (const bool here : {true, false}) {
            const std::string key = std::string(removing ? "removing" : "held") + (here ? "-here" : "-runtime");
            SCOPED_TRACE(key);
            auto held = put_all(c1, {item(key, 4096, 1)});
            ASSERT_TRUE(held[0].ok()) << held[0].error().message();
            const auto id = held[0]->object_id;
            if (removing) {
                ASSERT_EQ(run(local_objects::LocalObjectTable::begin_removal(c1->local_table(), id)),
                          local_objects::LocalObjectTable::Removal::Marked);
            } else {
                ASSERT_TRUE(run(local_objects::LocalObjectTable::begin_release(c1->local_table(), id)));
            }
            auto put = std::async(std::launch::async, [&] {
                std::vector<BytePutItem> again;
                again.push_back(item(key, 4096, 2));
                if (!here) return put_all(c1, std::move(again));
                auto started = start_put_batch(kestrum::testing::test_runtime(), c1, std::move(again));
                if (auto* answered = std::get_if<PutBatchAnswered>(&started)) return std::move(answered->results);
                return run(std::get<runtime::Task<std::vector<Result<model::PutAck>>>>(std::move(started)));
            });
            const auto status = put.wait_for(std::chrono::milliseconds(removing ? 300 : 5000));
            EXPECT_EQ(status, removing ? std::future_status::timeout : std::future_status::ready);
            run(local_objects::LocalObjectTable::reattach_lru_tail(c1->local_table(), id));
            auto r = put.get();
            ASSERT_TRUE(r[0].ok()) << r[0].error().message();
            EXPECT_EQ(r[0]->object_id, id);
        }
    }
}

TEST_F(PutBatchTest, PutIsABatchOfOne) {
    log::Capture capture;
    auto results = run(put_one_task(c1, "single", Bytes(64, 1)));
    auto& ack = results.at(0);
    ASSERT_TRUE(ack.ok());
    EXPECT_EQ(capture.count("put_batch"), 1u);
    EXPECT_EQ(ack->key, "single");
    EXPECT_EQ(ack->version, 1u);
    EXPECT_EQ(c1->metrics()->put_total.get(), 1u);
}

}  // namespace
}  // namespace kestrum::daemon
