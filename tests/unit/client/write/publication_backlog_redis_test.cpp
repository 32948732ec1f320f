// Puts that outpace the publication of their records: rounds stay within their bound, a put
// waits for the publisher rather than staging an unbounded backlog (or fails with the backlog's
// own error), and a put into an arena whose oldest objects are still unpublished waits for their
// publication instead of releasing them unpublished or failing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kestrum/client/write/publish.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/tier/local_dram.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::client::testing {
namespace {

using local_objects::LocalObjectState;
using local_objects::LocalObjectTable;
using kestrum::testing::SlowRedis;

// Holds each publication round at the pause before its commit until the test lets it go:
// round i (counting from 1) passes once released >= i. The counters live apart from the gate,
// so a round still waiting when a test ends early never reads a destroyed gate.
class RoundGate {
    struct Counters {
        std::atomic<int> entered{0};
        std::atomic<int> released{0};
    };

public:
    RoundGate() : counters_(std::make_shared<Counters>()), entered(counters_->entered), released(counters_->released) {
        set_publication_pause([c = counters_] { return pass(c); });
    }
    ~RoundGate() {
        set_publication_pause(nullptr);
        counters_->released = 1 << 30;
    }
    RoundGate(const RoundGate&) = delete;
    RoundGate& operator=(const RoundGate&) = delete;

private:
    static runtime::Task<void> pass(std::shared_ptr<Counters> c) {
        const int round = c->entered.fetch_add(1) + 1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (c->released.load() < round && std::chrono::steady_clock::now() < end) {
            co_await runtime::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::shared_ptr<Counters> counters_;

public:
    std::atomic<int>& entered;
    std::atomic<int>& released;
};

class PublicationBacklogTest : public ::testing::Test {
protected:
    void start_client(std::uint64_t arena) {
        client = builder_for("w1", store, nullptr, arena).placement_policy(policy).try_build();
        run(start(client));
    }
    void TearDown() override {
        if (client) run(stop(client));
    }

    PublicationQueue& queue() { return *client->runtime()->publication_queue(); }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    std::shared_ptr<ScriptedPolicy> policy = std::make_shared<ScriptedPolicy>();
    ClientPtr client;
    Payloads payloads;
};

// One writer on the caller's thread puts 32 x 4 KiB per call, far faster than a Redis kept busy
// by 250 ms scripts publishes: each round carries at most its bound, no round fails (Redis
// answers every command in time), every put is stored or fails with the backlog's error, and
// afterwards every acknowledged object has its record (none was released unpublished).
TEST_F(PublicationBacklogTest, AWriterFasterThanASlowRedisWaitsForBoundedRounds) {
    start_client(64ull << 20);
    queue().set_bounds(64, 512);
    log::Capture capture;
    std::vector<std::uint8_t> bytes(4096, 7);
    std::set<std::string> acked;
    std::size_t puts = 0, behind = 0, other = 0;
    std::string other_error;
    {
        SlowRedis slow(server, std::chrono::milliseconds(250));
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        for (int call = 0; std::chrono::steady_clock::now() < end; ++call) {
            std::vector<PutItem> items;
            for (int i = 0; i < 32; ++i) {
                PutItem item;
                item.key = "k" + std::to_string(call) + "-" + std::to_string(i);
                item.regions.push_back({reinterpret_cast<std::uint64_t>(bytes.data()), bytes.size()});
                item.config = model::PutConfig{600000, model::Tier::Dram, false};
                items.push_back(std::move(item));
            }
            auto keys = items;
            auto results =
                put_raw_gather_batch_blocking(kestrum::testing::test_runtime(), client, std::move(items));
            puts += results.size();
            for (std::size_t i = 0; i < results.size(); ++i) {
                if (results[i].ok()) {
                    acked.insert(keys[i].key);
                } else if (results[i].error().message().find("metadata publication is behind") !=
                           std::string::npos) {
                    ++behind;
                } else {
                    ++other;
                    other_error = results[i].error().message();
                }
            }
        }
    }
    EXPECT_EQ(other, 0u) << other_error;
    EXPECT_EQ(acked.size() + behind, puts);
    ASSERT_FALSE(acked.empty());
    EXPECT_GT(client->metrics()->put_publication_waits_total.get(), 0u);
    ASSERT_TRUE(wait_until([&] { return queue().waiting() == 0; }));
    EXPECT_EQ(client->metrics()->publication_waiting_objects.get(), 0);
    EXPECT_LE(queue().largest_round(), 64u);
    EXPECT_EQ(capture.count("async metadata publish failed; keeping pending local objects"), 0u);
    EXPECT_EQ(capture.count("put_raw_gather failed: local segment full"), 0u);
    // Every acknowledged object is held and published, its record naming it: the arena never
    // filled, so nothing was evicted and nothing may be missing.
    EXPECT_EQ(client->metrics()->local_evictions_total.get(), 0u);
    auto held = run(LocalObjectTable::snapshot(client->local_table()));
    std::size_t published = 0;
    for (const auto& [id, entry] : held) {
        if (entry.state != LocalObjectState::Published) continue;
        ++published;
        auto record = record_of(store, entry.key);
        ASSERT_TRUE(record) << entry.key;
        EXPECT_EQ(record->object_id, id);
    }
    EXPECT_EQ(published, acked.size());
}

// The backlog bound counts rounds' worth of records: once a round Redis answered slowly has
// halved the rounds, the bound is halved too, so a put that finds more than half the setting
// waiting waits (here until its deadline, with the backlog's error). Before, the bound stayed
// the setting's count whatever the pace of Redis, and with several writers their last records
// reached Redis well over a second after their last puts.
TEST_F(PublicationBacklogTest, TheBacklogBoundShrinksWithTheRoundsOfASlowRedis) {
    start_client(64ull << 20);
    queue().set_bounds(256, 1024);
    RoundGate gate;
    std::set<std::string> acked;
    auto put_32 = [&](int call, std::optional<runtime::RequestDeadline> within) {
        std::vector<PutItem> items;
        for (int i = 0; i < 32; ++i) items.push_back(payloads.item(fmt::format("k{}-{}", call, i), 4096, 3));
        auto results = within ? put_batch_within(client, std::move(items), *within) : put_batch(client, std::move(items));
        for (std::size_t i = 0; i < results.size(); ++i) {
            if (results[i].ok()) acked.insert(fmt::format("k{}-{}", call, i));
        }
        return results;
    };
    for (const auto& r : put_32(0, std::nullopt)) ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(wait_until([&] { return gate.entered.load() >= 1; }));
    // 608 objects wait, under the bound of 1024: none of these puts waits.
    for (int call = 1; call <= 18; ++call) {
        for (const auto& r : put_32(call, std::nullopt)) ASSERT_TRUE(r.ok()) << r.error().message();
    }
    EXPECT_EQ(client->metrics()->put_publication_waits_total.get(), 0u);
    // The first round takes more than a quarter of the operation limit: the next is 128 records
    // and the bound 512, under the 576 objects the second round's take holds.
    std::this_thread::sleep_for(env::redis_op_timeout() / 2);
    gate.released = 1;
    ASSERT_TRUE(wait_until([&] { return gate.entered.load() >= 2; }));

    auto late = put_32(19, runtime::RequestDeadline::from_timeout_ms(300));
    for (const auto& r : late) {
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find("metadata publication is behind"), std::string::npos)
            << r.error().message();
    }
    EXPECT_GT(client->metrics()->put_publication_waits_total.get(), 0u);

    gate.released = 1 << 30;
    ASSERT_TRUE(wait_until([&] { return queue().waiting() == 0; }));
    EXPECT_EQ(acked.size(), 19u * 32u);
    for (const auto& key : acked) EXPECT_TRUE(record_of(store, key)) << key;
}

// Slow rounds shrank the bound under the backlog of the moment before. A put that has waited
// half its time goes on as soon as a round commits, though the backlog is still above the new
// bound: publication goes on, at Redis's pace, and the put must not fail only because the
// backlog has not drained to the bound yet. (A put whose rounds stay held still fails at its
// deadline, see TheBacklogBoundShrinksWithTheRoundsOfASlowRedis.) Before, this put waited until
// its deadline and failed.
TEST_F(PublicationBacklogTest, APutThatWaitedHalfItsTimeGoesOnOnceARoundCommits) {
    start_client(64ull << 20);
    queue().set_bounds(64, 1024);
    RoundGate gate;
    auto put_32 = [&](int call, std::optional<runtime::RequestDeadline> within) {
        std::vector<PutItem> items;
        for (int i = 0; i < 32; ++i) items.push_back(payloads.item(fmt::format("k{}-{}", call, i), 4096, 3));
        return within ? put_batch_within(client, std::move(items), *within) : put_batch(client, std::move(items));
    };
    for (const auto& r : put_32(0, std::nullopt)) ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(wait_until([&] { return gate.entered.load() >= 1; }));
    for (int call = 1; call <= 18; ++call) {
        for (const auto& r : put_32(call, std::nullopt)) ASSERT_TRUE(r.ok()) << r.error().message();
    }
    // A slow first round: the next ones carry 32 records and the bound is 512, under the 576
    // objects the second round's take holds.
    std::this_thread::sleep_for(env::redis_op_timeout() / 2);
    gate.released = 1;
    ASSERT_TRUE(wait_until([&] { return gate.entered.load() >= 2; }));
    ASSERT_TRUE(queue().behind());

    auto waiting_put = std::async(std::launch::async, [&] { return put_32(19, runtime::RequestDeadline::from_timeout_ms(4000)); });
    ASSERT_EQ(waiting_put.wait_for(std::chrono::milliseconds(3000)), std::future_status::timeout);
    // Past half its time: the second round commits, leaving 544 objects waiting.
    gate.released = 2;
    for (const auto& r : waiting_put.get()) EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_GE(queue().waiting(), 512u);

    gate.released = 1 << 30;
    ASSERT_TRUE(wait_until([&] { return queue().waiting() == 0; }));
    for (int call = 0; call <= 19; ++call) {
        for (int i = 0; i < 32; ++i) EXPECT_TRUE(record_of(store, fmt::format("k{}-{}", call, i))) << call << "-" << i;
    }
}

// The arena is full of objects whose publication is held back: a batch that needs their room
// waits for their publication, then evicts them as published objects. Before, it released them
// unpublished (acknowledged objects that never got a record) or failed with "every placement
// and pressure action exhausted".
TEST_F(PublicationBacklogTest, ABatchIntoAnArenaOfUnpublishedObjectsWaitsForTheirPublication) {
    constexpr std::uint64_t kSize = 128 * 1024;
    start_client(1 << 20);
    const auto fits = client->local_dram()->capacity_total() / tier::LocalDramBackend::arena_bytes(kSize);
    ASSERT_GE(fits, 4u);
    log::Capture capture;
    SeamHold hold(set_publication_pause);
    // One slot short of full, so that this batch needs no room of its own.
    const auto firsts = fits - 1;
    std::vector<PutItem> first;
    for (std::uint64_t i = 0; i < firsts; ++i) {
        first.push_back(payloads.item("a" + std::to_string(i), kSize, 1));
    }
    auto filled = put_batch(client, std::move(first));
    for (const auto& r : filled) ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(wait_until([&] { return hold.entered.load() >= 1; }));

    std::vector<PutItem> second;
    for (int i = 0; i < 4; ++i) second.push_back(payloads.item("b" + std::to_string(i), kSize, 2));
    auto putting = std::async(std::launch::async, [&] { return put_batch(client, std::move(second)); });
    // The batch may or may not have reached its wait yet: either way it must not take the
    // unpublished objects' room before their publication.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    hold.held = false;
    auto results = putting.get();
    for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(capture.count("reserve failed: every placement and pressure action exhausted"), 0u);

    ASSERT_TRUE(wait_until([&] { return queue().waiting() == 0; }));
    // Each first object is either still held with its record, or was evicted after its
    // publication (its eviction counted); none vanished without a record.
    std::uint64_t with_record = 0;
    for (std::uint64_t i = 0; i < firsts; ++i) {
        with_record += record_of(store, "a" + std::to_string(i)) ? 1 : 0;
    }
    EXPECT_GE(client->metrics()->local_evictions_total.get(), 3u);
    EXPECT_EQ(with_record + client->metrics()->local_evictions_total.get(), firsts);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(record_of(store, "b" + std::to_string(i))) << i;
}

// A round that fails (here: Redis holds every command past the operation limit) hands its
// objects to the restore side, but they still wait for their records: they keep counting as
// waiting, so the puts that come meanwhile are held back by the backlog's bound instead of
// filling the arena with unpublished objects, until the restore has put every record back.
TEST_F(PublicationBacklogTest, AFailedRoundsObjectsWaitUntilTheirRecordsAreRestored) {
    constexpr std::uint64_t kSize = 4096;
    start_client(64 << 20);
    queue().set_bounds(64, 128);
    log::Capture capture;
    SeamHold hold(set_publication_pause);
    std::vector<PutItem> items;
    for (int i = 0; i < 96; ++i) items.push_back(payloads.item("f" + std::to_string(i), kSize, 1));
    for (const auto& r : put_batch(client, std::move(items))) ASSERT_TRUE(r.ok()) << r.error().message();
    // The first round's commit goes out while Redis holds every command for longer than the
    // operation limit.
    ASSERT_TRUE(wait_until([&] { return hold.entered.load() >= 1; }));
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(env::redis_op_timeout());
    server.command({"CLIENT", "PAUSE", std::to_string(limit.count() + 1500), "ALL"});
    hold.held = false;
    ASSERT_TRUE(wait_until(
        [&] { return capture.count("async metadata publish failed; keeping pending local objects") >= 1; }));
    // The failed round was at least four times too large for Redis's pace: the next rounds
    // (the restore's too) start from the smallest.
    EXPECT_EQ(queue().next_round_records(), 16u);
    // The failed rounds' objects are not published yet: they still count.
    EXPECT_GT(queue().waiting(), 0u);
    EXPECT_TRUE(queue().behind() || queue().waiting() >= 64u);

    ASSERT_TRUE(wait_until([&] { return queue().waiting() == 0; }));
    for (int i = 0; i < 96; ++i) EXPECT_TRUE(record_of(store, "f" + std::to_string(i))) << i;
}

}  // namespace
}  // namespace kestrum::client::testing
