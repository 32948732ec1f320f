// The gather batch put and the publication of its local-DRAM objects: answers in input order,
// the summary line, records in Redis after publication, same-key races across clients, and a
// publication that fails as a whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/client/write/publish.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/metadata/cas.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::client::testing {
namespace {

class PutTest : public ::testing::Test {
protected:
    void SetUp() override {
        c1 = builder_for("c1", store).try_build();
        c2 = builder_for("c2", store).try_build();
        run(start(c1));
        run(start(c2));
    }
    void TearDown() override {
        run(stop(c1));
        run(stop(c2));
    }

    long long pttl(const std::string& key) const { return server.command({"PTTL", store->obj_key(key)}).integer; }
    // Script calls (EVALSHA, or EVAL after an unknown digest) that Redis has run so far.
    static long long stat_field(const std::string& line, const std::string& name) {
        auto at = line.find("," + name);
        if (at == std::string::npos) at = line.find(":" + name);
        if (at == std::string::npos) return 0;
        return std::stoll(line.substr(at + 1 + name.size()));
    }

    long long script_calls() const {
        const auto info = server.command({"INFO", "commandstats"}).text();
        long long n = 0;
        // Script calls that ran: a first EVALSHA answered NOSCRIPT (the script was not loaded
        // yet) counts among the calls and among the failed calls, so it is taken back out.
        for (const std::string name : {"cmdstat_evalsha:", "cmdstat_eval:"}) {
            const auto at = info.find(name);
            if (at == std::string::npos) continue;
            const auto line = info.substr(at, info.find('\n', at) - at);
            n += stat_field(line, "calls=") - stat_field(line, "failed_calls=");
        }
        return n;
    }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    ClientPtr c1, c2;
    Payloads payloads;
};

TEST_F(PutTest, AnswersEachItemInOrderAndPublishesTheRecordsInOneRoundTrip) {
    log::Capture capture;
    const long long evals_before = script_calls();
    auto results = put_batch(c1, {payloads.item("a", 1000, 1, 5000), payloads.item("b", 3000, 2, 20000),
                                  payloads.item("c", 10, 3, 60000)});
    ASSERT_EQ(results.size(), 3u);
    const char* keys[] = {"a", "b", "c"};
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(results[i].ok()) << results[i].error().message();
        EXPECT_EQ(results[i]->key, keys[i]);
        EXPECT_EQ(results[i]->version, 1u);
    }
    auto summary = capture.with_message("put_raw_gather_batch");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0].target, "kestrum::client::put");
    EXPECT_EQ(*summary[0].field("items"), "3");
    EXPECT_EQ(*summary[0].field("committed"), "3");
    EXPECT_EQ(*summary[0].field("already_stored"), "0");
    EXPECT_EQ(*summary[0].field("failed"), "0");
    EXPECT_EQ(*summary[0].field("bytes"), "4010");

    ASSERT_TRUE(wait_until([&] {
        return published_entry(c1, results[0]->object_id) && published_entry(c1, results[1]->object_id) &&
               published_entry(c1, results[2]->object_id);
    }));
    const std::uint64_t ttls[] = {5000, 20000, 60000};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(keys[i]);
        auto record = record_of(store, keys[i]);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->object_id, results[i]->object_id);
        EXPECT_EQ(record->location.holder, "c1");
        const auto left = pttl(keys[i]);
        EXPECT_LE(left, static_cast<long long>(ttls[i] + 30000));
        EXPECT_GT(left, static_cast<long long>(ttls[i] + 30000) - 10000);
    }
    // The three inserts went out as one call of the batch commit script, nothing per item.
    EXPECT_EQ(script_calls() - evals_before, 1);
    EXPECT_EQ(c1->metrics()->put_total.get(), 3u);
    EXPECT_EQ(c1->metrics()->bytes_put_total.get(), 4010u);
}

// A local batch finishes on the context it runs on: with every other runtime thread held
// busy, it still completes. (Finishing on another context handed each batch to another thread
// and back, and here it could not finish until that thread was free again.)
TEST_F(PutTest, ALocalBatchFinishesOnItsOwnContext) {
    auto& rt = kestrum::testing::test_runtime();
    ASSERT_GE(rt.context_count(), 2u);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch holding(static_cast<std::ptrdiff_t>(rt.context_count() - 1));
    for (std::size_t i = 1; i < rt.context_count(); ++i) {
        boost::asio::post(rt.context(i), [&holding, released] {
            holding.count_down();
            // Bounded: the test ends (and fails) even if the put never completes.
            released.wait_for(std::chrono::seconds(60));
        });
    }
    holding.wait();
    // Several batches in a row: a finish handed to "the next context" in turn would reach one
    // of the held threads within a few batches.
    constexpr std::size_t kBatches = 8;
    auto puts = [](ClientPtr c, std::vector<std::vector<PutItem>> batches) -> runtime::Task<std::size_t> {
        std::size_t ok = 0;
        for (auto& items : batches) {
            for (const auto& r : co_await put_raw_gather_batch(c, std::move(items))) ok += r.ok() ? 1 : 0;
        }
        co_return ok;
    };
    std::vector<std::vector<PutItem>> batches;
    for (std::size_t b = 0; b < kBatches; ++b) {
        batches.push_back({payloads.item(fmt::format("own-{}-a", b), 4096, 1),
                           payloads.item(fmt::format("own-{}-b", b), 4096, 2)});
    }
    auto put = boost::asio::co_spawn(rt.context(0).get_executor(), puts(c1, std::move(batches)), boost::asio::use_future);
    const bool finished = put.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(finished) << "a put waited for another runtime thread";
    EXPECT_EQ(put.get(), 2 * kBatches);
    EXPECT_EQ(segment_used(c1), 2 * kBatches * 4096u);
}

TEST_F(PutTest, AnEmptyBatchAnswersNothingAndLogsNothing) {
    log::Capture capture;
    EXPECT_TRUE(put_batch(c1, {}).empty());
    EXPECT_EQ(capture.count("put_raw_gather_batch"), 0u);
    EXPECT_EQ(c1->metrics()->put_total.get(), 0u);
}

TEST_F(PutTest, AnItemAnsweredFromAnExistingLocalObjectCountsAsAlreadyStored) {
    auto first = put_batch(c1, {payloads.item("k", 100, 1)});
    ASSERT_TRUE(first[0].ok());
    log::Capture capture;
    auto again = put_batch(c1, {payloads.item("k", 100, 9), payloads.item("m", 100, 2)});
    ASSERT_TRUE(again[0].ok());
    EXPECT_EQ(again[0]->object_id, first[0]->object_id);
    ASSERT_TRUE(again[1].ok());
    auto summary = capture.with_message("put_raw_gather_batch");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(*summary[0].field("committed"), "1");
    EXPECT_EQ(*summary[0].field("already_stored"), "1");
    EXPECT_EQ(*summary[0].field("failed"), "0");
}

TEST_F(PutTest, TheSecondClientToPublishAKeyLosesAndFreesItsSlot) {
    auto won = put_batch(c1, {payloads.item("shared", 4096, 1)});
    ASSERT_TRUE(won[0].ok());
    ASSERT_TRUE(wait_until([&] { return published_entry(c1, won[0]->object_id); }));

    log::Capture capture;
    auto lost = put_batch(c2, {payloads.item("shared", 4096, 2)});
    ASSERT_TRUE(lost[0].ok());  // answered before the publication settles the race
    EXPECT_NE(lost[0]->object_id, won[0]->object_id);
    // The release ends with the segment's bookkeeping, after the table entry has gone.
    ASSERT_TRUE(wait_until([&] {
        return !table_entry(c2, lost[0]->object_id) && segment_used(c2) == 0 &&
               c2->metrics()->local_objects_current.get() == 0;
    }));

    auto lines = capture.with_message("async immutable publish skipped because key already exists");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("staged_object_id"), std::to_string(lost[0]->object_id));
    EXPECT_EQ(*lines[0].field("existing_object_id"), std::to_string(won[0]->object_id));
    EXPECT_EQ(segment_used(c2), 0u);
    EXPECT_EQ(c2->metrics()->local_objects_current.get(), 0);
    EXPECT_EQ(c2->metrics()->local_bytes_current.get(), 0);
    EXPECT_EQ(c2->local_dram()->allocated_now(), 0u);
    EXPECT_EQ(record_of(store, "shared")->object_id, won[0]->object_id);
    EXPECT_TRUE(published_entry(c1, won[0]->object_id));
}

// A loser released while a reader holds its bytes gives its slot back only when the reader
// leaves, but counts as released at once, as every other release does: the segment's `used`
// and "kestrum_local_bytes_current" come back down then, and only once.
TEST_F(PutTest, ALoserReleasedUnderAReadLowersTheSegmentsUsedOnce) {
    const auto theirs = place_local(c1, "shared", 4096);
    publish(store, theirs);
    const auto mine = place_local(c2, "shared", 4096, LocalObjectState::Pending);
    ASSERT_EQ(segment_used(c2), 4096u);
    auto lease = run(c2->local_dram()->store().leased_object_ref(mine.object_id));
    ASSERT_TRUE(lease);

    run(publish_staged_metadata(PublicationContext::of(*c2), {StagedPut{mine.clone(), 0, 600000, 4096}}));
    EXPECT_FALSE(table_entry(c2, mine.object_id));
    EXPECT_EQ(segment_used(c2), 0u);
    EXPECT_EQ(c2->metrics()->local_bytes_current.get(), 0);
    EXPECT_NE(c2->local_dram()->allocated_now(), 0u);  // the reader still holds the range

    lease.reset();
    ASSERT_TRUE(wait_until([&] { return c2->local_dram()->allocated_now() == 0; }));
    EXPECT_EQ(segment_used(c2), 0u);
    EXPECT_EQ(c2->metrics()->local_bytes_current.get(), 0);
    EXPECT_EQ(record_of(store, "shared")->object_id, theirs.object_id);
}

// Two items of one batch under one key are both stored; the publication keeps the first and
// releases the second. A get of the key from the put's answer on is a hit all along and reads
// the first value: readers are never sent to the copy that the publication releases.
TEST_F(PutTest, AKeyPutTwiceInOneBatchIsReadableThroughoutItsPublication) {
    constexpr std::size_t kSize = 4096;
    const std::uint8_t fills[] = {1, 2};
    const auto value_of = [](std::uint8_t fill) {
        std::vector<std::uint8_t> v(kSize);
        for (std::size_t i = 0; i < kSize; ++i) v[i] = static_cast<std::uint8_t>(fill + i % 7);
        return v;
    };
    const std::vector<std::uint8_t> first = value_of(fills[0]);
    const std::vector<std::uint8_t> second = value_of(fills[1]);
    std::vector<std::uint8_t> out(kSize);
    const auto get = [&](const std::string& key) {
        std::fill(out.begin(), out.end(), 0);
        auto results = run(get_raw_scatter_batch(c1, {{key, {{reinterpret_cast<std::uint64_t>(out.data()), kSize}}}},
                                                 model::GetOptions::defaults()));
        return std::move(results.at(0));
    };

    for (int round = 0; round < 200; ++round) {
        const std::string key = "twice-" + std::to_string(round);
        SCOPED_TRACE(key);
        auto acks = put_batch(c1, {payloads.item(key, kSize, fills[0]), payloads.item(key, kSize, fills[1])});
        ASSERT_TRUE(acks[0].ok()) << acks[0].error().message();
        ASSERT_TRUE(acks[1].ok()) << acks[1].error().message();
        ASSERT_NE(acks[0]->object_id, acks[1]->object_id);
        const auto loser = acks[1]->object_id;
        // Read while the publication runs, until it has released the loser's copy.
        int gets = 0;
        bool settled = false;
        while (!settled) {
            settled = !table_entry(c1, loser).has_value();
            auto got = get(key);
            ++gets;
            ASSERT_TRUE(got.ok()) << "get " << gets << ": " << got.error().message();
            ASSERT_EQ(*got, kSize);
            ASSERT_TRUE(out == first) << "get " << gets << (out == second ? " read the second value" : " read neither value");
            ASSERT_LT(gets, 100000) << "the publication never released the second object";
        }
        ASSERT_TRUE(published_entry(c1, acks[0]->object_id));
        EXPECT_EQ(record_of(store, key)->object_id, acks[0]->object_id);
    }
}

// A publication settles each staged object by what Redis holds under its key. A stale answer
// that names the staged object itself (its commit was resent after a failover, or a restore
// came first) is the object's own record: it stays.
TEST_F(PutTest, APublicationKeepsObjectsWhoseRecordNamesThemAndReleasesLosers) {
    enum class InRedis { Nothing, OwnRecord, OtherObject };
    struct Case {
        const char* name;
        InRedis before;
        bool kept;
    };
    const Case cases[] = {{"absent", InRedis::Nothing, true},
                          {"own record (resend)", InRedis::OwnRecord, true},
                          {"another object", InRedis::OtherObject, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = std::string("pub-") + c.name;
        auto record = place_local(c1, key, 4096, LocalObjectState::Pending);
        if (c.before == InRedis::OwnRecord) publish(store, record);
        if (c.before == InRedis::OtherObject) {
            auto other = record;
            other.object_id = record.object_id + 1000;
            publish(store, other);
        }
        StagedPut staged{record, 0, 630000, record.size};
        run(publish_staged_metadata(PublicationContext::of(*c1), {staged}));
        auto entry = table_entry(c1, record.object_id);
        if (c.kept) {
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->state, LocalObjectState::Published);
            EXPECT_EQ(record_of(store, key)->object_id, record.object_id);
        } else {
            EXPECT_FALSE(entry);
            EXPECT_NE(record_of(store, key)->object_id, record.object_id);
        }
    }
    EXPECT_EQ(segment_used(c1), 2u * 4096u);
}

TEST_F(PutTest, AStagedObjectThatVanishedBeforePublicationIsNotCommitted) {
    auto record = place_local(c1, "gone", 4096, LocalObjectState::Pending);
    StagedPut staged{record, 0, 630000, record.size};
    run(release_local_object(c1, record.object_id, record.location.offset, record.size));
    const long long evals_before = script_calls();
    run(publish_staged_metadata(PublicationContext::of(*c1), {staged}));
    EXPECT_EQ(script_calls(), evals_before);
    EXPECT_FALSE(record_of(store, "gone"));
}

runtime::Task<void> nothing_more() { co_return; }

// A local put finishes its objects and publishes their records on the context it runs on, so
// neither step wakes another worker. Several puts in a row: were either step started on the
// next context in turn, some publication would run on another thread than its put.
TEST_F(PutTest, ALocalPutFinishesAndPublishesOnItsOwnThread) {
    std::mutex mu;
    std::vector<std::thread::id> publishers;
    set_publication_pause([&] {
        std::lock_guard lock(mu);
        publishers.push_back(std::this_thread::get_id());
        return nothing_more();
    });
    constexpr std::size_t kPuts = 8;
    for (std::size_t i = 0; i < kPuts; ++i) {
        SCOPED_TRACE(i);
        auto key = "own-thread-" + std::to_string(i);
        auto put_on = [](ClientPtr c, std::vector<PutItem> items) -> runtime::Task<std::thread::id> {
            const auto here = std::this_thread::get_id();
            auto put = put_raw_gather_batch(std::move(c), std::move(items));
            auto acks = co_await std::move(put);
            if (acks.size() != 1 || !acks[0].ok()) throw Error("put failed");
            co_return here;
        };
        const auto put_thread = run(put_on(c1, {payloads.item(key, 4096, static_cast<std::uint8_t>(i))}));
        ASSERT_TRUE(wait_until([&] {
            std::lock_guard lock(mu);
            return publishers.size() == i + 1;
        }));
        std::lock_guard lock(mu);
        EXPECT_EQ(publishers.back(), put_thread);
    }
    set_publication_pause(nullptr);
    for (std::size_t i = 0; i < kPuts; ++i) {
        EXPECT_TRUE(wait_until([&] { return record_of(store, "own-thread-" + std::to_string(i)).has_value(); }));
    }
}

// A publication that fails as a whole leaves its objects pending and asks the maintenance loop
// to re-publish them, so acknowledged puts do not stay invisible until they expire.
TEST_F(PutTest, AFailedPublicationIsRepublishedByTheMaintenanceLoop) {
    auto record = place_local(c1, "retry", 4096, LocalObjectState::Pending);
    StagedPut staged{record, 0, 630000, record.size};
    auto ctx = PublicationContext::of(*c1);
    RedisServer down;
    ctx.metadata = open_store(down);
    down.stop();

    log::Capture capture;
    run(publish_staged_metadata(ctx, {staged}));
    auto lines = capture.with_message("async metadata publish failed; keeping pending local objects");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].field("items"), "1");
    EXPECT_EQ(table_entry(c1, record.object_id)->state, LocalObjectState::Pending);

    ASSERT_TRUE(wait_until([&] { return record_of(store, "retry").has_value(); }));
    EXPECT_EQ(record_of(store, "retry")->object_id, record.object_id);
    EXPECT_TRUE(wait_until([&] { return published_entry(c1, record.object_id); }));
}

}  // namespace
}  // namespace kestrum::client::testing

namespace kestrum::client::testing {
namespace {

// A publication whose answer was lost may still have been applied: the record names the object
// while its entry stays pending. The republication settles such an entry as published.
TEST_F(PutTest, ARepublicationSettlesAnEntryWhoseRecordIsAlreadyInRedis) {
    auto record = place_local(c1, "lost-answer", 4096, LocalObjectState::Pending);
    publish(store, record);
    c1->restore_requested()->store(true);
    EXPECT_TRUE(wait_until([&] { return published_entry(c1, record.object_id); }));
    EXPECT_EQ(record_of(store, "lost-answer")->object_id, record.object_id);
}

}  // namespace
}  // namespace kestrum::client::testing

namespace kestrum::client::testing {
namespace {

// Holds every publication at the pause seam (just before its commit) while `held` is set,
// counting the publications that reach it.
struct PublicationHold : SeamHold {
    PublicationHold() : SeamHold(set_publication_pause) {}
};

runtime::Task<std::optional<model::SharedObjectMetadata>> cached_record(ClientPtr c, std::string key) {
    auto& cache = *c->metadata_cache();
    auto guard = co_await cache.mu.lock();
    co_return cache.value.objects.get(key);
}

// A local put keeps one record in three places: its table entry, its cache entry and its
// publication. They share it, and neither the publication (which re-caches it once committed)
// nor the table (which marks the entry published) changes it: what they hold afterwards is the
// record the put made, as Redis stores it. Both put paths (caller's thread and runtime).
TEST_F(PutTest, APutsRecordIsSharedByTableCacheAndPublicationAndChangedByNone) {
    auto& rt = kestrum::testing::test_runtime();
    const auto blocking = put_raw_gather_batch_blocking(rt, c1, {payloads.item("shared-here", 4096, 1, 7000)});
    const auto coroutine = put_batch(c1, {payloads.item("shared-rt", 4096, 2, 9000)});
    for (const auto& [key, acks] : {std::pair{"shared-here", &blocking}, std::pair{"shared-rt", &coroutine}}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(acks->at(0).ok());
        const auto id = acks->at(0)->object_id;
        // Before the publication settles (or after it; either way they must agree).
        const auto staged_entry = table_entry(c1, id);
        ASSERT_TRUE(staged_entry);
        const model::ObjectMetadata made = staged_entry->metadata.clone();
        ASSERT_TRUE(wait_until([&] { return published_entry(c1, id); }));
        const auto entry = table_entry(c1, id);
        const auto cached = run(cached_record(c1, key));
        ASSERT_TRUE(entry);
        ASSERT_TRUE(cached);
        EXPECT_TRUE(entry->metadata.shares_with(*cached));
        EXPECT_TRUE(entry->metadata.shares_with(staged_entry->metadata));
        EXPECT_EQ(*entry->metadata, made);
        EXPECT_EQ(made.key, key);
        EXPECT_EQ(made.object_id, id);
        EXPECT_EQ(made.state, model::ObjectState::Visible);
        EXPECT_EQ(made.location.holder, "c1");
        const auto stored = record_of(store, key);
        ASSERT_TRUE(stored);
        EXPECT_EQ(*stored, made);
    }
}

std::vector<std::uint8_t> read_back(const ClientPtr& c, const std::string& key, std::size_t size) {
    std::vector<std::uint8_t> out(size, 0);
    auto got = run(get_raw_scatter_batch(c, {{key, {{reinterpret_cast<std::uint64_t>(out.data()), size}}}},
                                         model::GetOptions::defaults()));
    if (!got.at(0).ok()) throw got.at(0).error();
    return out;
}

// A put only appends its objects to the client's publisher. With a publication held at its
// commit, puts from many threads (on the caller's thread and on the runtime) all answer, and
// no second publication starts beside the held one; once it is let go, the next publication
// takes everything queued meanwhile in one pipeline. Every record appears and every object reads
// back; a key staged twice in one batch ends with its first object; the held object, released
// while its commit waited, has its fresh record withdrawn.
TEST_F(PutTest, PutsFromManyThreadsQueueBehindAHeldPublicationAndShareTheNextOne) {
    constexpr std::size_t kSize = 4096;
    constexpr int kThreads = 6;
    constexpr int kPutsPerThread = 8;
    auto& rt = kestrum::testing::test_runtime();
    log::Capture capture;
    PublicationHold hold;

    const auto held = put_batch(c1, {payloads.item("held", kSize, 1)});
    ASSERT_TRUE(held[0].ok());
    ASSERT_TRUE(wait_until([&] { return hold.entered.load() == 1; }));
    const auto rounds_before = c1->runtime()->publication_queue()->rounds();

    // Payloads made before the threads start: the buffers must not move while they run.
    std::vector<std::vector<PutItem>> work(kThreads);
    std::vector<std::string> keys;
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kPutsPerThread; ++k) {
            keys.push_back(fmt::format("queued-{}-{}", t, k));
            work[t].push_back(payloads.item(keys.back(), kSize, static_cast<std::uint8_t>(t * 16 + k)));
        }
    }
    auto twice = std::vector<PutItem>{payloads.item("twice", kSize, 101), payloads.item("twice", kSize, 102)};
    const auto first_of_twice = payloads.buffers[payloads.buffers.size() - 2];
    std::vector<std::future<std::size_t>> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(std::async(std::launch::async, [&, t] {
            std::size_t ok = 0;
            for (auto& item : work[t]) {
                std::vector<PutItem> one;
                one.push_back(item);
                // Half the threads take the caller's-thread path, half the runtime's.
                auto acks = t % 2 == 0 ? put_raw_gather_batch_blocking(rt, c1, std::move(one))
                                       : run(put_raw_gather_batch(c1, std::move(one)));
                ok += acks.at(0).ok() ? 1 : 0;
            }
            return ok;
        }));
    }
    std::size_t acked = 0;
    bool answered = true;
    for (auto& f : threads) {
        if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            answered = false;
            break;
        }
        acked += f.get();
    }
    const auto twice_acks = answered ? put_batch(c1, std::move(twice)) : std::vector<Result<model::PutAck>>{};
    const long long scripts_before = script_calls();
    const int entered_while_held = hold.entered.load();
    // The held object goes while its commit waits: its record, once written, is withdrawn.
    const auto held_entry = table_entry(c1, held[0]->object_id);
    ASSERT_TRUE(held_entry);
    run(release_local_object(c1, held[0]->object_id, held_entry->offset, held_entry->size));
    hold.held = false;

    ASSERT_TRUE(answered) << "a put waited for the held publication";
    EXPECT_EQ(acked, keys.size());
    EXPECT_EQ(entered_while_held, 1) << "another publication started beside the held one";
    ASSERT_EQ(twice_acks.size(), 2u);
    ASSERT_TRUE(twice_acks[0].ok());
    ASSERT_TRUE(twice_acks[1].ok());
    keys.push_back("twice");
    ASSERT_TRUE(wait_until([&] {
        for (const auto& key : keys) {
            if (!record_of(store, key)) return false;
        }
        return !table_entry(c1, twice_acks[1]->object_id).has_value();
    }));
    // The held publication, then one for everything queued behind it: three script calls, the
    // held object's commit, its withdrawal, and one call of the batch commit script for all the
    // queued objects (fewer than one call takes).
    ASSERT_TRUE(wait_until([&] { return c1->runtime()->publications_running() == 0; }));
    EXPECT_EQ(c1->runtime()->publication_queue()->rounds() - rounds_before, 1u);
    EXPECT_EQ(hold.entered.load(), 2);
    ASSERT_LT(keys.size(), metadata::kCommitsPerScriptCall);
    EXPECT_EQ(script_calls() - scripts_before, 3);

    EXPECT_FALSE(record_of(store, "held"));
    EXPECT_EQ(capture.count("removed metadata published after local pending object disappeared"), 1u);
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kPutsPerThread; ++k) {
            const auto key = fmt::format("queued-{}-{}", t, k);
            SCOPED_TRACE(key);
            EXPECT_EQ(record_of(store, key)->location.holder, "c1");
            const auto& source = work[t][k].regions.at(0);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(source.ptr);
            EXPECT_EQ(read_back(c1, key, kSize), std::vector<std::uint8_t>(bytes, bytes + kSize));
        }
    }
    EXPECT_EQ(record_of(store, "twice")->object_id, twice_acks[0]->object_id);
    EXPECT_TRUE(published_entry(c1, twice_acks[0]->object_id));
    EXPECT_EQ(read_back(c1, "twice", kSize), first_of_twice);
    EXPECT_EQ(c1->metrics()->local_objects_current.get(), static_cast<std::int64_t>(keys.size()));
}

// A publication that fails as a whole keeps its objects pending and has the maintenance loop
// re-publish them, as before; the queued puts behind it are one publication of their own, which
// fails the same way. Once Redis is back every record appears.
TEST_F(PutTest, AFailedPublicationOfQueuedPutsIsRepublishedOnceRedisIsBack) {
    constexpr std::size_t kSize = 4096;
    log::Capture capture;
    PublicationHold hold;
    const auto first = put_batch(c1, {payloads.item("down-0", kSize, 1)});
    ASSERT_TRUE(first[0].ok());
    ASSERT_TRUE(wait_until([&] { return hold.entered.load() == 1; }));
    std::vector<std::uint64_t> ids{first[0]->object_id};
    for (int k = 1; k <= 4; ++k) {
        auto acks = put_batch(c1, {payloads.item(fmt::format("down-{}", k), kSize, static_cast<std::uint8_t>(k))});
        ASSERT_TRUE(acks[0].ok());
        ids.push_back(acks[0]->object_id);
    }
    server.stop();
    hold.held = false;
    const auto failures = [&] {
        return capture.with_message("async metadata publish failed; keeping pending local objects");
    };
    ASSERT_TRUE(wait_until([&] { return failures().size() == 2; }));
    EXPECT_EQ(*failures()[0].field("items"), "1");
    EXPECT_EQ(*failures()[1].field("items"), "4");
    for (const auto id : ids) EXPECT_EQ(table_entry(c1, id)->state, LocalObjectState::Pending);

    server.start();
    for (int k = 0; k <= 4; ++k) {
        const auto key = fmt::format("down-{}", k);
        SCOPED_TRACE(key);
        ASSERT_TRUE(wait_until([&] { return record_of(store, key).has_value(); }));
        EXPECT_EQ(record_of(store, key)->object_id, ids[k]);
        EXPECT_TRUE(wait_until([&] { return published_entry(c1, ids[k]); }));
    }
}

}  // namespace
}  // namespace kestrum::client::testing
