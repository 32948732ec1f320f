// Client stop: it removes every key of the client and only the records that still name the
// client's own local DRAM objects, repeats harmlessly, succeeds with Redis down, and leaves no
// record behind of a put whose publication still ran when stop began.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/client/write/publish.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/sync.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::client::testing {
namespace {

constexpr const char* kCleaned = "cleaned local DRAM metadata on stop";
constexpr const char* kRegistrationWarn = "failed to remove client registration on stop";
constexpr const char* kCleanupWarn = "failed to clean local DRAM metadata on stop";
constexpr const char* kSegmentWarn = "failed to remove segment registration on stop";

class StopTest : public ::testing::Test {
protected:
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& e : server.command({"KEYS", "*"}).elements) out.push_back(e.str);
        std::sort(out.begin(), out.end());
        return out;
    }

    bool exists(const std::string& key) const { return server.command({"EXISTS", store->obj_key(key)}).integer == 1; }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
};

TEST_F(StopTest, RemovesEveryKeyOfTheClientAndOnlyItsOwnRecords) {
    auto other = builder_for("other", open_store(server)).try_build();
    run(start(other));
    auto client = builder_for("c1", store).try_build();
    run(start(client));

    auto ours = place_local(client, "ours");
    publish(store, ours);
    auto cached = place_local(client, "ours-cached");
    publish(store, cached);
    {
        auto fill = [](ClientPtr c, model::ObjectMetadata m) -> runtime::Task<void> {
            auto guard = co_await c->metadata_cache()->mu.lock();
            c->metadata_cache()->value.objects.insert(m.key, m);
        };
        run(fill(client, cached));
    }
    // The same key overwritten by another client's object, a pending object never published,
    // and a cache-only copy of a shared-filesystem object.
    auto lost = place_local(client, "lost");
    auto theirs = place_local(other, "lost");
    publish(store, theirs);
    place_local(client, "pending", 4096, LocalObjectState::Pending);
    auto copy = place_local(client, "cold", 4096, LocalObjectState::CacheOnly);
    auto cold = copy;
    cold.location.holder = "other";
    cold.location.tier = model::Tier::SharedFs;
    cold.location.storage_ref = "/shared/cold";
    publish(store, cold);

    log::Capture capture;
    run(stop(client));
    const std::vector<std::string> after_first = keys();
    for (const auto& key : after_first) EXPECT_EQ(key.find("c1"), std::string::npos) << key;
    EXPECT_FALSE(std::count(after_first.begin(), after_first.end(), store->obj_key("ours")));
    EXPECT_FALSE(std::count(after_first.begin(), after_first.end(), store->obj_key("ours-cached")));
    EXPECT_TRUE(std::count(after_first.begin(), after_first.end(), store->obj_key("lost")));
    EXPECT_TRUE(std::count(after_first.begin(), after_first.end(), store->obj_key("cold")));
    EXPECT_EQ(server.command({"ZSCORE", store->cache_node_index_key(), "c1"}).type,
              kestrum::testing::AdminReply::Type::Nil);
    auto cleaned = capture.with_message(kCleaned);
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(*cleaned[0].field("deleted"), "2");
    EXPECT_FALSE(run([](ClientPtr c) -> runtime::Task<bool> {
        auto guard = co_await c->metadata_cache()->mu.lock();
        co_return c->metadata_cache()->value.objects.get("ours-cached").has_value();
    }(client)));
    // The local state stays: the table still lists every object.
    EXPECT_TRUE(table_entry(client, ours.object_id).has_value());
    EXPECT_TRUE(table_entry(client, lost.object_id).has_value());

    // A second stop repeats the Redis steps and finds nothing of ours.
    capture.clear();
    run(stop(client));
    cleaned = capture.with_message(kCleaned);
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(*cleaned[0].field("deleted"), "0");
    EXPECT_EQ(keys(), after_first);
    EXPECT_EQ(capture.count(kRegistrationWarn) + capture.count(kCleanupWarn) + capture.count(kSegmentWarn), 0u);
    run(stop(other));
}

TEST_F(StopTest, RedisDownStillSucceedsWithWarnings) {
    struct Case {
        bool objects;
        std::vector<const char*> warnings;
        std::size_t cleaned_lines;
    };
    const Case cases[] = {
        {true, {kRegistrationWarn, kCleanupWarn, kSegmentWarn}, 0},
        // With nothing to look up the clean-up never reaches Redis.
        {false, {kRegistrationWarn, kSegmentWarn}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.objects);
        if (!server.running()) server.start();
        auto case_store = open_store(server);
        auto client = builder_for("c1", case_store).try_build();
        run(start(client));
        if (c.objects) publish(case_store, place_local(client, "obj"));
        server.stop();

        log::Capture capture;
        EXPECT_NO_THROW(run(stop(client)));
        for (const char* warning : {kRegistrationWarn, kCleanupWarn, kSegmentWarn}) {
            const bool expected = std::count(c.warnings.begin(), c.warnings.end(), warning) > 0;
            auto lines = capture.with_message(warning);
            ASSERT_EQ(lines.size(), expected ? 1u : 0u) << warning;
            if (expected) {
                EXPECT_EQ(lines[0].level, log::Level::warn);
                EXPECT_EQ(*lines[0].field("client_id"), "c1");
                EXPECT_NE(lines[0].field("err"), nullptr);
            }
        }
        EXPECT_EQ(capture.count(kCleaned), c.cleaned_lines);
    }
}

// A publication held at its commit: counts its entry, waits for the gate, and counts an abort.
runtime::Task<void> held_publication(std::shared_ptr<runtime::Event> gate, std::shared_ptr<std::atomic<int>> entered,
                                     std::shared_ptr<std::atomic<int>> aborted) {
    ++*entered;
    try {
        co_await gate->wait();
    } catch (...) {
        ++*aborted;
        throw;
    }
}

// A put answers before its record is published. When stop begins while that publication
// still runs, stop waits for it (its record is then cleaned up with the others), or, past its
// bound, aborts it: either way no record of the stopped client exists once stop has returned,
// and none is written later.
TEST_F(StopTest, APublicationRunningAtStopLeavesNoRecordBehind) {
    constexpr const char* kWaiting = "waiting for metadata publications before stop clean-up";
    constexpr const char* kAborted = "aborted metadata publications still running at stop";
    struct Case {
        const char* name;
        bool released_while_stop_waits;
    };
    const Case cases[] = {{"released", true}, {"held past the bound", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = builder_for("c1", open_store(server)).try_build();
        run(start(client));
        auto gate = std::make_shared<runtime::Event>();
        auto entered = std::make_shared<std::atomic<int>>(0);
        auto aborted = std::make_shared<std::atomic<int>>(0);
        set_publication_pause([=] { return held_publication(gate, entered, aborted); });
        Payloads payloads;
        auto acks = put_batch(client, {payloads.item("held", 4096, 1)});
        ASSERT_TRUE(acks[0].ok()) << acks[0].error().message();
        ASSERT_TRUE(wait_until([&] { return entered->load() == 1; }));

        log::Capture capture;
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            run(stop(client));
            stopped = true;
        });
        if (c.released_while_stop_waits) {
            // Released once stop waits for it (or, were stop not to wait, once it has returned).
            ASSERT_TRUE(wait_until([&] { return capture.count(kWaiting) > 0 || stopped.load(); }));
            gate->set();
            stopper.join();
            // It ran to its end (unless a loaded machine kept it past stop's bound: then it was
            // aborted and wrote nothing).
            if (aborted->load() == 0) {
                ASSERT_TRUE(wait_until([&] {
                    auto entry = table_entry(client, acks[0]->object_id);
                    return entry && entry->state == LocalObjectState::Published;
                }));
            }
        } else {
            stopper.join();
            EXPECT_EQ(aborted->load(), 1);  // it can no longer write anything
            auto lines = capture.with_message(kAborted);
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(*lines[0].field("aborted"), "1");
            gate->set();
            EXPECT_EQ(table_entry(client, acks[0]->object_id)->state, LocalObjectState::Pending);
        }
        EXPECT_EQ(capture.count(kWaiting), 1u);
        EXPECT_FALSE(exists("held"));
        for (const auto& key : keys()) EXPECT_EQ(key.find("c1"), std::string::npos) << key;
        set_publication_pause(nullptr);

        // Until the next start the stopped client takes no put: it is refused before any work,
        // so nothing is staged and nothing published.
        auto late = put_batch(client, {payloads.item("late", 4096, 2)});
        ASSERT_FALSE(late[0].ok());
        EXPECT_EQ(late[0].error().message(), "client c1 is stopped: it takes no calls until it is started again");
        EXPECT_EQ(client->runtime()->publications_running(), 0u);
        EXPECT_FALSE(exists("late"));
    }
}

}  // namespace
}  // namespace kestrum::client::testing
