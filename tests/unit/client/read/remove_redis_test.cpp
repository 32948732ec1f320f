// Remove: a published key (record, access record and local copy go; the key reads absent),
// an unpublished local key, an absent key, a conflict with a newer object, a key another
// client holds, and Redis down; the counters and the latency histogram on every path.
#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <gtest/gtest.h>

#include "kestrum/client/read/remove.hpp"
#include "kestrum/log/log.hpp"
#include "unit/client/read_test_support.hpp"

namespace kestrum::client::testing {
namespace {

class RemoveTest : public WriterReaderTest {
protected:
    bool removed(const ClientPtr& c, std::string key) { return run(remove(c, std::move(key))); }
    std::string remove_error(const ClientPtr& c, std::string key) {
        try {
            run(remove(c, std::move(key)));
        } catch (const Error& e) {
            return e.message();
        }
        return "no error";
    }
    // (remove_total, remove_failed_total, latency samples) of `c`.
    static std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> counts(const ClientPtr& c) {
        const auto& m = *c->metrics();
        return {m.remove_total.get(), m.remove_failed_total.get(), m.remove_latency_us.count()};
    }
    bool exists(const std::string& redis_key) { return server.command({"EXISTS", redis_key}).integer == 1; }
};

TEST_F(RemoveTest, APublishedKeyGoesEverywhereAndASecondRemoveFindsNothing) {
    auto record = put_published(writer, store, payloads, {"k"}, 1000, 1)[0];
    server.command({"HSET", store->access_key("k"), "read_count", "3"});
    ASSERT_TRUE(writer->local_dram()->store().ptr_len_blocking(record.object_id).has_value());

    log::Capture capture;
    EXPECT_TRUE(removed(writer, "k"));
    EXPECT_EQ(counts(writer), std::make_tuple(1u, 0u, 1u));
    EXPECT_FALSE(exists(store->obj_key("k")));
    EXPECT_FALSE(exists(store->access_key("k")));
    EXPECT_FALSE(writer->local_dram()->store().ptr_len_blocking(record.object_id).has_value());
    EXPECT_FALSE(table_entry(writer, record.object_id).has_value());
    EXPECT_EQ(capture.count("remove"), 1u);
    // The key now reads absent from the negative cache.
    const auto ops = store_ops(writer, "get_objects");
    EXPECT_FALSE(lookup(writer, {"k"})[0]->has_value());
    EXPECT_EQ(store_ops(writer, "get_objects"), ops);

    EXPECT_FALSE(removed(writer, "k"));
    EXPECT_EQ(counts(writer), std::make_tuple(1u, 0u, 2u));
    EXPECT_EQ(capture.count("remove: key absent"), 1u);
}

TEST_F(RemoveTest, AnUnpublishedLocalKeyIsReleasedLocally) {
    auto pending = place_local(writer, "p", 4096, LocalObjectState::Pending);
    log::Capture capture;
    EXPECT_TRUE(removed(writer, "p"));
    EXPECT_EQ(capture.count("remove: unpublished local key"), 1u);
    EXPECT_EQ(counts(writer), std::make_tuple(0u, 0u, 1u));
    EXPECT_FALSE(table_entry(writer, pending.object_id).has_value());
    EXPECT_EQ(segment_used(writer), 0u);
}

// An object this node holds as published while Redis has no record of it (another client
// removed the record, or the answer to an earlier remove was lost): nothing names it, so the
// remove releases it at once.
TEST_F(RemoveTest, AHeldObjectWhoseRecordIsGoneIsReleased) {
    auto held = place_local(writer, "g", 4096, LocalObjectState::Published);
    EXPECT_TRUE(removed(writer, "g"));
    EXPECT_FALSE(exists(store->obj_key("g")));
    EXPECT_FALSE(table_entry(writer, held.object_id).has_value());
    EXPECT_EQ(segment_used(writer), 0u);
    EXPECT_EQ(counts(writer), std::make_tuple(1u, 0u, 1u));
}

TEST_F(RemoveTest, AConflictLeavesTheNewerObjectAlone) {
    auto record = put_published(writer, store, payloads, {"c"}, 1000, 2)[0];
    // Another object took the key between the read and the delete: the record's id is now 7.
    server.command({"HSET", store->obj_key("c"), "object_id", "7"});
    log::Capture capture;
    EXPECT_EQ(remove_error(writer, "c"), "remove conflict for key c: redis has object 7");
    EXPECT_EQ(counts(writer), std::make_tuple(0u, 1u, 1u));
    auto warned = capture.with_message("remove conflict");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("redis_object_id"), "7");
    EXPECT_TRUE(exists(store->obj_key("c")));
    EXPECT_TRUE(writer->local_dram()->store().ptr_len_blocking(record.object_id).has_value());
}

TEST_F(RemoveTest, AKeyAnotherClientHoldsLosesItsRecordAndOnlyOurCopies) {
    auto record = put_published(writer, store, payloads, {"theirs"}, 1000, 3)[0];
    auto copy = place_local(reader, "theirs", 4096, LocalObjectState::CacheOnly);
    EXPECT_TRUE(removed(reader, "theirs"));
    EXPECT_EQ(counts(reader), std::make_tuple(1u, 0u, 1u));
    EXPECT_FALSE(exists(store->obj_key("theirs")));
    EXPECT_FALSE(table_entry(reader, copy.object_id).has_value());
    // The holder's bytes are the holder's business.
    EXPECT_TRUE(writer->local_dram()->store().ptr_len_blocking(record.object_id).has_value());
}

runtime::Task<void> remove_dropping_answer(ClientPtr c, std::string key) {
    auto op = remove(std::move(c), std::move(key));
    co_await std::move(op);
}

// A remove cancelled while Redis holds back its record's removal (the object already marked):
// the removal and the release still run to their end once Redis answers, so nothing is left
// marked, and a later put of the key neither waits for the object nor is answered with it.
TEST_F(RemoveTest, ARemoveCancelledDuringItsRecordsRemovalStillSettlesTheObject) {
    auto record = put_published(writer, store, payloads, {"k"}, 4096, 1)[0];
    ASSERT_FALSE(server.command({"CLIENT", "PAUSE", "10000", "WRITE"}).is_error());
    auto removing = runtime::TaskHandle::spawn(kestrum::testing::test_runtime(), remove_dropping_answer(writer, "k"));
    const bool marked = wait_until([&] {
        auto entry = table_entry(writer, record.object_id);
        return entry && entry->leaving;
    });
    removing.abort();
    server.command({"CLIENT", "UNPAUSE"});
    run(removing.join());
    ASSERT_TRUE(marked) << "the remove never marked the object";
    EXPECT_TRUE(removing.failed());

    EXPECT_FALSE(exists(store->obj_key("k")));
    EXPECT_TRUE(wait_until([&] { return !table_entry(writer, record.object_id).has_value(); }));
    const auto started = std::chrono::steady_clock::now();
    auto again = put_batch(writer, {payloads.item("k", 4096, 2)});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_TRUE(again[0].ok()) << again[0].error().message();
    EXPECT_NE(again[0]->object_id, record.object_id);
    EXPECT_TRUE(wait_until([&] {
        auto now = record_of(store, "k");
        return now && now->object_id == again[0]->object_id;
    }));
}

TEST_F(RemoveTest, RedisDownFailsWithTheReadStepsErrorAndStillTimesTheCall) {
    place_local(writer, "p", 4096, LocalObjectState::Pending);
    server.stop();
    const auto message = remove_error(writer, "p");
    EXPECT_NE(message, "no error");
    EXPECT_EQ(counts(writer), std::make_tuple(0u, 0u, 1u));
    // Nothing local changed.
    EXPECT_EQ(segment_used(writer), 4096u);
}

}  // namespace
}  // namespace kestrum::client::testing
