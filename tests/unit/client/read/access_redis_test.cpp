// The access records of shared-filesystem reads: one sender per client takes every record
// queued since its last round, so reads that come while it works wake nobody, and every read is
// still counted exactly once in Redis.
#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "kestrum/client/read/access.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/clock.hpp"
#include "unit/client/read_test_support.hpp"

namespace kestrum::client::testing {
namespace {

// Holds every round of the access-record sender at its pause seam, after it took the queued
// records.
struct SenderHold : SeamHold {
    SenderHold() : SeamHold(set_access_record_pause) {}
};

class AccessRecordTest : public ::testing::Test {
protected:
    void SetUp() override { run(start(reader)); }
    void TearDown() override { run(stop(reader)); }

    std::uint64_t field(const std::string& key, const std::string& name) {
        auto reply = server.command({"HGET", store->access_key(key), name});
        return reply.type == kestrum::testing::AdminReply::Type::Nil ? 0 : std::stoull(reply.text());
    }
    // Whether the access records of `keys` count exactly `reads` reads of `bytes` bytes each.
    bool recorded(const std::vector<std::string>& keys, std::uint64_t reads, std::uint64_t bytes) {
        for (const auto& key : keys) {
            if (field(key, "read_count") != reads || field(key, "bytes_read") != reads * bytes) return false;
        }
        return true;
    }
    const AccessRecordQueue& queue() const { return *reader->runtime()->access_records(); }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    ClientPtr reader = builder_for("reader", open_store(server)).try_build();
};

// Reads on several threads while the sender is held at its first round: they only queue, and
// once it is released every one of them is recorded, by one more round for all of them.
TEST_F(AccessRecordTest, ReadsWhileTheSenderIsHeldShareItsNextRoundAndEachIsCountedOnce) {
    SenderHold hold;
    report_shared_fs_access(*reader, "first", 100);
    ASSERT_TRUE(wait_until([&] { return hold.entered.load() == 1; }));

    constexpr int kThreads = 4;
    constexpr int kReadsEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kReadsEach; ++i) report_shared_fs_access(*reader, "k" + std::to_string(t), 10);
        });
    }
    for (auto& t : threads) t.join();
    // Still one round: the sender was busy, so no read started another.
    EXPECT_EQ(queue().rounds(), 1u);
    EXPECT_EQ(field("k0", "read_count"), 0u);

    hold.held = false;
    std::vector<std::string> keys;
    for (int t = 0; t < kThreads; ++t) keys.push_back("k" + std::to_string(t));
    ASSERT_TRUE(wait_until([&] { return recorded(keys, kReadsEach, 10) && recorded({"first"}, 1, 100); }));
    EXPECT_EQ(queue().rounds(), 2u);
    EXPECT_EQ(hold.entered.load(), 2);
    EXPECT_EQ(reader->metrics()->shared_fs_read_total.get(), 1u + kThreads * kReadsEach);
    // Every count settled: nothing is recorded twice afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(recorded(keys, kReadsEach, 10));
}

// At most AccessRecordQueue::kLimit records wait for the sender; the reads beyond are counted
// in the metrics but their records are dropped with the DEBUG line of a follow-up that was not
// started.
TEST_F(AccessRecordTest, RecordsBeyondTheLimitAreDroppedWhileTheSenderIsHeld) {
    log::Capture capture;
    SenderHold hold;
    report_shared_fs_access(*reader, "taken", 1);
    ASSERT_TRUE(wait_until([&] { return hold.entered.load() == 1; }));
    constexpr std::size_t kOver = 5;
    for (std::size_t i = 0; i < AccessRecordQueue::kLimit + kOver; ++i) report_shared_fs_access(*reader, "many", 1);
    const auto dropped = capture.with_message("background follow-up not started");
    ASSERT_EQ(dropped.size(), kOver);
    EXPECT_EQ(*dropped[0].field("kind"), "shared-fs access record");

    hold.held = false;
    ASSERT_TRUE(wait_until([&] { return recorded({"many"}, AccessRecordQueue::kLimit, 1); }));
    EXPECT_TRUE(recorded({"taken"}, 1, 1));
    EXPECT_EQ(reader->metrics()->shared_fs_read_total.get(), 1 + AccessRecordQueue::kLimit + kOver);
}

// Readers on many threads against a running sender, which starts and stops as the reads come
// and go: every read is counted once in Redis, whichever round took it.
TEST_F(AccessRecordTest, ConcurrentReadsAreEachCountedOnce) {
    constexpr int kThreads = 6;
    constexpr int kRounds = 4;
    constexpr int kReadsEach = 8;  // kThreads * kReadsEach stays under the queue's limit
    std::vector<std::string> keys;
    for (int t = 0; t < kThreads; ++t) keys.push_back("c" + std::to_string(t));
    for (int r = 0; r < kRounds; ++r) {
        SCOPED_TRACE(r);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kReadsEach; ++i) {
                    report_shared_fs_access(*reader, keys[t], 4096);
                    if (i % 3 == t % 3) std::this_thread::yield();
                }
            });
        }
        for (auto& t : threads) t.join();
        const std::uint64_t reads = static_cast<std::uint64_t>(r + 1) * kReadsEach;
        ASSERT_TRUE(wait_until([&] { return recorded(keys, reads, 4096); }));
    }
}

// A round of many records, sent together on the sender's connection: every record is counted
// once and observed once under its op's latency; and a round whose connection the server cut
// before it was sent still counts each of its records exactly once (each retried on its own on
// a new connection), with nothing logged as failed.
TEST_F(AccessRecordTest, ARoundOfManyRecordsCountsEachOnceEvenWhenItsConnectionIsCut) {
    constexpr int kRecords = 40;
    auto latencies = [&] {
        return reader->metrics()->redis_op_latency_us.with_label_values({"record_shared_fs_access"}).count();
    };
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "connection cut" : "connection up");
        log::Capture capture;
        const auto prefix = std::string(cut ? "cut" : "up");
        const auto observed = latencies();
        SenderHold hold;
        report_shared_fs_access(*reader, prefix + "-first", 7);
        ASSERT_TRUE(wait_until([&] { return hold.entered.load() == 1; }));
        std::vector<std::string> keys;
        for (int i = 0; i < kRecords; ++i) {
            keys.push_back(prefix + std::to_string(i));
            report_shared_fs_access(*reader, keys.back(), 3);
        }
        // Every connection but the fixture's own: the reader's, the store's and the test's.
        if (cut) {
            ASSERT_FALSE(server.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}).is_error());
        }
        hold.held = false;
        ASSERT_TRUE(wait_until([&] { return recorded(keys, 1, 3) && recorded({prefix + "-first"}, 1, 7); }));
        ASSERT_TRUE(wait_until([&] { return latencies() == observed + kRecords + 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(recorded(keys, 1, 3));
        EXPECT_TRUE(recorded({prefix + "-first"}, 1, 7));
        EXPECT_EQ(latencies(), observed + kRecords + 1);
        EXPECT_EQ(capture.count("failed to record shared-fs access"), 0u);
    }
}

// Each record carries the time of its own read, however long it waited for its round: a read
// queued before a held round and one queued while it is held both get their own times.
TEST_F(AccessRecordTest, EachRecordCarriesTheTimeOfItsOwnRead) {
    SenderHold hold;
    auto timed_read = [&](const std::string& key) {
        const auto before = model::now_ms();
        report_shared_fs_access(*reader, key, 5);
        return std::pair{before, model::now_ms()};
    };
    const auto first = timed_read("first-read");
    ASSERT_TRUE(wait_until([&] { return hold.entered.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const auto queued = timed_read("queued-read");
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    hold.held = false;
    ASSERT_TRUE(wait_until([&] { return recorded({"first-read", "queued-read"}, 1, 5); }));
    for (const auto& [key, window] : {std::pair{"first-read", first}, std::pair{"queued-read", queued}}) {
        SCOPED_TRACE(key);
        const auto at = field(key, "last_access_ms");
        EXPECT_GE(at, window.first);
        EXPECT_LE(at, window.second);
    }
}

// A client that is stopped and destroyed while its sender is held drops the queued records and
// leaves nothing running.
TEST_F(AccessRecordTest, DestroyingTheClientWithAHeldSenderEndsIt) {
    auto other = builder_for("other", open_store(server)).try_build();
    run(start(other));
    {
        SenderHold hold;
        report_shared_fs_access(*other, "held", 1);
        ASSERT_TRUE(wait_until([&] { return hold.entered.load() == 1; }));
        report_shared_fs_access(*other, "held", 1);
        auto runtime = other->runtime();
        run(stop(other));
        other.reset();
        ASSERT_TRUE(runtime->wait_torn_down(std::chrono::seconds(60)));
        EXPECT_TRUE(wait_until([&] { return runtime->follow_ups_running() == 0; }));
    }
    EXPECT_EQ(field("held", "read_count"), 0u);
}

}  // namespace
}  // namespace kestrum::client::testing
