// Empty objects beside ordinary ones in a client with the default placement policy and no tier
// past local DRAM: they are stored and read like any other object, then evicted when larger
// puts need the room, and no put fails and no release is refused on their account.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/log/log.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::client::testing {
namespace {

constexpr std::uint64_t kArena = 64ULL << 20;
constexpr std::size_t kEmpty = 1000;

// A put item of `n` bytes of `buffer` (which outlives the put) under `key`.
PutItem item_of(std::string key, const std::vector<std::uint8_t>& buffer, std::size_t n) {
    PutItem it;
    it.key = std::move(key);
    if (n > 0) it.regions.push_back({reinterpret_cast<std::uint64_t>(buffer.data()), n});
    it.config = model::PutConfig{600000, model::Tier::Dram, false};
    return it;
}

std::string empty_key(std::size_t i) { return "empty/" + std::to_string(i); }

// Reads every empty object through `reader`. Each must read back empty, or, with `evicted_ok`,
// be a clean miss; returns how many were read back.
std::size_t read_empties(const ClientPtr& reader, bool evicted_ok) {
    std::vector<ScatterGetItem> items;
    for (std::size_t i = 0; i < kEmpty; ++i) items.push_back({empty_key(i), {}});
    auto results = run(get_raw_scatter_batch(reader, std::move(items), model::GetOptions::defaults()));
    std::size_t read = 0;
    for (std::size_t i = 0; i < kEmpty; ++i) {
        if (results[i].ok()) {
            EXPECT_EQ(*results[i], 0u) << empty_key(i);
            ++read;
        } else {
            EXPECT_TRUE(evicted_ok && results[i].error().is_cache_miss())
                << empty_key(i) << ": " << results[i].error().message();
        }
    }
    return read;
}

class EmptyObjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        writer = builder_for("writer", open_store(server), nullptr, kArena).try_build();
        run(start(writer));
    }
    void TearDown() override {
        for (const auto& c : {late_reader, early_reader, writer}) {
            if (c) run(stop(c));
        }
    }
    ClientPtr reader(const char* id) {
        auto c = builder_for(id, open_store(server)).try_build();
        run(start(c));
        return c;
    }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    ClientPtr writer, early_reader, late_reader;
};

// 1,000 empty objects, then 200 puts of 1 MiB into a 64 MiB arena and 300 of 750 bytes: every
// put succeeds (the empty residents are evicted, never protected by their size), no release
// is refused, and every empty object reads back empty or is a clean miss.
TEST_F(EmptyObjectsTest, EmptyObjectsNeitherBlockReleasesNorFailLaterPuts) {
    log::Capture capture;
    const std::vector<std::uint8_t> bytes(1 << 20, 0x6b);
    // A batch of them, as the daemon's PutBatch takes them.
    std::vector<PutItem> empties;
    for (std::size_t i = 0; i < kEmpty; ++i) empties.push_back(item_of(empty_key(i), bytes, 0));
    for (const auto& ack : put_batch(writer, std::move(empties))) ASSERT_TRUE(ack.ok()) << ack.error().message();
    ASSERT_TRUE(wait_until([&] { return record_of(store, empty_key(kEmpty - 1)).has_value(); }));
    EXPECT_EQ(read_empties(writer, false), kEmpty);
    early_reader = reader("early");
    EXPECT_EQ(read_empties(early_reader, false), kEmpty);

    // Each put gets a deadline far beyond what it needs, so a loaded machine cannot fail it.
    auto put_one = [&](std::string key, std::size_t n) {
        auto acks = put_batch_within(writer, {item_of(key, bytes, n)}, runtime::RequestDeadline::from_timeout_ms(120000));
        EXPECT_TRUE(acks[0].ok()) << key << ": " << acks[0].error().message();
    };
    for (int i = 0; i < 200; ++i) put_one("mib/" + std::to_string(i), 1 << 20);
    for (int i = 0; i < 300; ++i) put_one("small/" + std::to_string(i), 750);
    EXPECT_GT(writer->metrics()->local_evictions_total.get(), 0u);

    for (const auto& e : capture.events()) {
        if (e.level < log::Level::warn) continue;
        const bool release = e.message.find("release") != std::string::npos ||
                             (e.field("err") && e.field("err")->find("cannot free") != std::string::npos);
        EXPECT_FALSE(release) << e.target << ": " << e.message << " " << (e.field("err") ? *e.field("err") : "");
    }
    read_empties(writer, true);
    late_reader = reader("late");
    read_empties(late_reader, true);
}

}  // namespace
}  // namespace kestrum::client::testing
