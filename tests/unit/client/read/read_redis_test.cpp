// Reads of one located object into caller regions: from a peer over the TCP descriptor fetch
// and over a one-sided read with the holder's published transport metadata (true bytes, a
// failing read that falls back, wrong bytes that the fingerprint catches), byte ranges and
// their checks, this client's own arena, and a holder that went away.
#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/read/peer_failures.hpp"
#include "kestrum/log/log.hpp"
#include "unit/client/one_sided_double.hpp"
#include "unit/client/read_test_support.hpp"

namespace kestrum::client::testing {
namespace {

constexpr std::size_t kSize = 3000;
// With 48 sampled bytes a 3000-byte object is sampled in four 12-byte windows, at 0, 996, 1992
// and 2988.
constexpr std::uint64_t kWindow2 = 996;

runtime::Task<bool> peer_cached_task(ClientPtr c, std::string holder) {
    auto& cache = *c->metadata_cache();
    auto guard = co_await cache.mu.lock();
    co_return cache.value.peers.get(holder).has_value();
}

runtime::Task<bool> object_cached_task(ClientPtr c, std::string key) {
    auto& cache = *c->metadata_cache();
    auto guard = co_await cache.mu.lock();
    co_return cache.value.objects.get(key).has_value();
}

runtime::Task<std::string> locate_error_task(ClientPtr c, model::ObjectMetadata m) {
    std::optional<std::string> message;
    try {
        co_await locate(c, m.key, m, model::GetOptions::defaults());
    } catch (const Error& e) {
        message = e.message();
    }
    co_return message.value_or("no error");
}

class ReadTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& c : {writer, md_writer, reader}) run(start(c));
    }
    void TearDown() override {
        for (const auto& c : {writer, md_writer, reader}) {
            if (c) run(stop(c));
        }
    }

    model::ObjectMetadata put_on(const ClientPtr& c, const std::string& key, std::uint8_t fill) {
        return put_published(c, store, payloads, {key}, kSize, fill)[0];
    }
    bool peer_cached(const std::string& holder) { return run(peer_cached_task(reader, holder)); }
    const observability::ProcessMetrics& metrics() const { return *reader->metrics(); }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    std::shared_ptr<OneSidedDouble> reader_transport = std::make_shared<OneSidedDouble>();
    ClientPtr writer = builder_for("writer", open_store(server)).try_build();
    ClientPtr md_writer = builder_for("md-writer", open_store(server), std::make_shared<OneSidedDouble>()).try_build();
    ClientPtr reader = builder_for("reader", open_store(server), reader_transport).try_build();
    Payloads payloads;
};

TEST_F(ReadTest, APeersObjectArrivesOverTcpInTwoRegions) {
    auto m = put_on(writer, "r", 7);
    Destination dst({1000, 2500});
    log::Capture capture;
    const auto transport_reads = metrics().transport_read_latency_us.count();
    EXPECT_EQ(read_object(reader, m, dst), (ReadOutcome{kSize, GetOutcome::Remote}));
    EXPECT_EQ(dst.joined(kSize), expected_payload(kSize, 7));
    EXPECT_TRUE(std::all_of(dst.buffers[1].begin() + 2000, dst.buffers[1].end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(metrics().get_hit_remote_total.get(), 1u);
    EXPECT_EQ(metrics().transport_read_latency_us.count(), transport_reads + 1);
    EXPECT_EQ(reader_transport->one_sided_reads.load(), 0);
    auto hits = capture.with_message("remote scatter hit");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(*hits[0].field("path"), "tcp");
    EXPECT_EQ(*hits[0].field("holder"), writer->data_plane_addr());
    EXPECT_EQ(*hits[0].field("bytes"), "3000");
    ASSERT_TRUE(wait_until([&] { return reader->runtime()->follow_ups_running() == 0; }));  // the holder touch
    EXPECT_EQ(capture.count("remote touch failed"), 0u);

    // A record whose size differs from what the holder sends is never a short or long hit.
    auto wrong_size = m;
    wrong_size.size = kSize + 1;
    Destination big({kSize + 10});
    EXPECT_EQ(read_error(reader, wrong_size, big), "read of r returned 3000 bytes, expected 3001");
    EXPECT_EQ(metrics().get_hit_remote_total.get(), 1u);
}

TEST_F(ReadTest, OneSidedReadsAreCheckedAndFallBackToTcp) {
    struct Case {
        const char* key;
        OneSidedDouble::Mode mode;
        bool moved_meanwhile;  // another object took the key before the read
        std::string error;     // empty: success
        std::string path_or_warning;
    };
    const Case cases[] = {
        {"true", OneSidedDouble::Mode::TrueBytes, false, "", "redis-md"},
        {"failing", OneSidedDouble::Mode::Fail, false, "", "tcp-fallback"},
        {"reused", OneSidedDouble::Mode::WrongBytes, false, "fingerprint mismatch for reused: holder slot reuse detected",
         "read fingerprint mismatch: removed stale metadata and serving as miss for recompute"},
        {"moved", OneSidedDouble::Mode::WrongBytes, true, "fingerprint mismatch for moved: holder slot reuse detected",
         "read fingerprint mismatch: metadata already moved to a newer object; serving as miss for recompute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto m = put_on(md_writer, c.key, 11);
        ASSERT_FALSE(m.fingerprint.empty());
        m = metadata_of(reader, c.key);  // through the reader's cache, so its removal shows
        if (c.moved_meanwhile) server.command({"HSET", store->obj_key(c.key), "object_id", "99"});
        reader_transport->mode = c.mode;
        const auto mismatches = metrics().get_fingerprint_mismatch_total.get();
        const auto one_sided = reader_transport->one_sided_reads.load();
        log::Capture capture;
        Destination dst({kSize});

        if (c.error.empty()) {
            EXPECT_EQ(read_object(reader, m, dst), (ReadOutcome{kSize, GetOutcome::Remote}));
            EXPECT_EQ(dst.joined(kSize), expected_payload(kSize, 11));
            auto hits = capture.with_message("remote scatter hit");
            ASSERT_EQ(hits.size(), 1u);
            EXPECT_EQ(*hits[0].field("path"), c.path_or_warning);
        } else {
            EXPECT_EQ(read_error(reader, m, dst), c.error);
            EXPECT_EQ(metrics().get_fingerprint_mismatch_total.get(), mismatches + 1);
            EXPECT_EQ(capture.count(c.path_or_warning), 1u);
            EXPECT_FALSE(run(object_cached_task(reader, c.key)));
            // The record goes only while it names the object that was read.
            EXPECT_EQ(record_of(store, c.key).has_value(), c.moved_meanwhile);
        }
        EXPECT_EQ(reader_transport->one_sided_reads.load(), one_sided + 1);
        if (c.mode == OneSidedDouble::Mode::Fail) {
            auto warned = capture.with_message("redis-md scatter failed; falling back to TCP fetch_descriptor");
            ASSERT_EQ(warned.size(), 1u);
            EXPECT_EQ(*warned[0].field("err"), "one-sided read refused");
        }
    }
}

TEST_F(ReadTest, RangesAreBoundedFirstAndCheckedOnTheWindowsTheyCover) {
    auto m = put_on(md_writer, "ranged", 21);
    const auto whole = expected_payload(kSize, 21);
    const auto slice = [&](std::uint64_t at, std::uint64_t n) {
        return std::vector<std::uint8_t>(whole.begin() + at, whole.begin() + at + n);
    };

    // Out-of-range requests fail before any transfer.
    struct Bad {
        std::uint64_t offset, len;
        std::string error;
    };
    const Bad bad[] = {
        {kSize, 1, "range 3000..3001 exceeds object ranged size 3000"},
        {10, kSize, "range 10..3010 exceeds object ranged size 3000"},
        {std::numeric_limits<std::uint64_t>::max(), 1, "range offset overflow"},
    };
    for (const auto& b : bad) {
        Destination dst({16});
        EXPECT_EQ(read_error(reader, m, dst, std::make_pair(b.offset, b.len)), b.error);
    }
    EXPECT_EQ(reader_transport->one_sided_reads.load() + reader_transport->descriptor_reads.load(), 0);

    // Wrong one-sided bytes: a range that covers a sampled window catches them...
    reader_transport->mode = OneSidedDouble::Mode::WrongBytes;
    Destination covered({10, 10});
    EXPECT_EQ(read_error(reader, m, covered, std::make_pair(kWindow2 - 6, 20)),
              "fingerprint mismatch for ranged: holder slot reuse detected");
    EXPECT_EQ(reader_transport->one_sided_reads.load(), 1);

    // ... and a range that covers none is read by object id over the descriptor fetch. A
    // failure mark on the holder is cleared by the hit; a range read touches nobody.
    auto plan = run(locate(reader, "ranged", m, model::GetOptions::defaults()));
    run(note_peer_failure(reader, "md-writer"));
    log::Capture capture;
    Destination uncovered({60, 40});
    EXPECT_EQ(run(read_located_range_into_scatter(reader, "ranged", m, plan, 100, 100, uncovered.regions())),
              (ReadOutcome{100, GetOutcome::Remote}));
    EXPECT_EQ(uncovered.joined(100), slice(100, 100));
    EXPECT_EQ(reader_transport->one_sided_reads.load(), 1);
    EXPECT_EQ(reader_transport->descriptor_reads.load(), 1);
    auto hits = capture.with_message("remote range scatter hit");
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(*hits[0].field("path"), "tcp-range");
    EXPECT_EQ(*hits[0].field("range_offset"), "100");
    EXPECT_EQ(reader->runtime()->follow_ups_running(), 0u);
    EXPECT_NO_THROW(run(resolve_peer(reader, "md-writer")));

    // True one-sided bytes over a window pass the check.
    reader_transport->mode = OneSidedDouble::Mode::TrueBytes;
    Destination good({20});
    EXPECT_EQ(read_object(reader, m, good, std::make_pair(kWindow2 - 6, 20)), (ReadOutcome{20, GetOutcome::Remote}));
    EXPECT_EQ(good.joined(20), slice(kWindow2 - 6, 20));
    EXPECT_EQ(reader_transport->one_sided_reads.load(), 2);
}

TEST_F(ReadTest, OwnObjectsAreCopiedFromTheArena) {
    auto m = put_on(reader, "mine", 31);
    const auto whole = expected_payload(kSize, 31);
    Destination dst({100, kSize});
    EXPECT_EQ(read_object(reader, m, dst), (ReadOutcome{kSize, GetOutcome::Local}));
    EXPECT_EQ(dst.joined(kSize), whole);
    EXPECT_EQ(metrics().get_hit_local_total.get(), 1u);

    struct Range {
        std::uint64_t offset, len;
        std::vector<std::size_t> regions;
    };
    const Range ranges[] = {{0, 0, {}}, {kSize, 0, {4}}, {1234, 1000, {1, 999, 7}}, {0, kSize, {kSize}}};
    for (const auto& r : ranges) {
        Destination part(r.regions);
        EXPECT_EQ(read_object(reader, m, part, std::make_pair(r.offset, r.len)), (ReadOutcome{r.len, GetOutcome::Local}));
        EXPECT_EQ(part.joined(r.len), std::vector<std::uint8_t>(whole.begin() + r.offset, whole.begin() + r.offset + r.len));
    }
    Destination small({kSize - 1});
    EXPECT_EQ(read_error(reader, m, small), "object is 3000 bytes, total dst capacity is 2999");
    EXPECT_EQ(read_error(reader, m, small, std::make_pair(0, kSize)), "range is 3000 bytes, total dst capacity is 2999");

    auto wrong_size = m;
    wrong_size.size = kSize - 1;
    EXPECT_EQ(read_error(reader, wrong_size, dst), "read of mine returned 3000 bytes, expected 2999");

    // The arena lost the object: the entry is repaired and the record removed in the background.
    run(tier::LocalDramBackend::release_bound_object(reader->local_dram(), m.object_id,
                                                     tier::Slot::from_location(m.location)));
    EXPECT_EQ(read_error(reader, m, dst), "local object missing for mine");
    EXPECT_FALSE(table_entry(reader, m.object_id).has_value());
    EXPECT_TRUE(wait_until([&] { return !record_of(store, "mine").has_value(); }));
}

// A read that fails for its own reason — the live holder answers that it no longer holds the
// object (evicted or removed since the record was read), or the caller's regions are too small
// — fails alone: the holder is neither marked nor forgotten, so its other objects stay
// readable at once. Both holders: over the descriptor fetch and with one-sided metadata.
TEST_F(ReadTest, AReadFailingForItsOwnReasonLeavesTheHolderUsable) {
    struct Case {
        const char* holder;
        bool gone;
        std::size_t dst;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
        std::string error;  // a part of it
    };
    const Case cases[] = {
        {"writer", true, kSize, std::nullopt, "does not hold object"},
        {"writer", false, kSize - 1, std::nullopt, " is 3000 bytes, total dst capacity is 2999"},
        {"writer", false, 0, std::nullopt, " is 3000 bytes, total dst capacity is 0"},
        {"writer", false, 9, std::make_pair(std::uint64_t{5}, std::uint64_t{10}),
         "range is 10 bytes, total dst capacity is 9"},
        {"md-writer", false, 100, std::nullopt, " is 3000 bytes, total dst capacity is 100"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.holder << " case " << n);
        const auto& holder = std::string(c.holder) == "writer" ? writer : md_writer;
        auto m = put_on(holder, "r" + std::to_string(n), 43);
        auto other = put_on(holder, "s" + std::to_string(n), 44);
        ++n;
        Destination warm({kSize});
        read_object(reader, m, warm);
        ASSERT_TRUE(peer_cached(c.holder));
        const auto one_sided = reader_transport->one_sided_reads.load();

        auto target = m;
        if (c.gone) target.object_id = m.object_id ^ 0x5a5a5a;
        Destination dst({c.dst});
        auto error = read_error(reader, target, dst, c.range);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        EXPECT_FALSE(run(peer_marked_failed(reader, c.holder)));
        EXPECT_TRUE(peer_cached(c.holder));
        if (!c.gone) {
            EXPECT_EQ(reader_transport->one_sided_reads.load(), one_sided);  // refused before any transfer
        }
        Destination next({kSize});
        EXPECT_EQ(read_object(reader, other, next), (ReadOutcome{kSize, GetOutcome::Remote}));
        EXPECT_EQ(next.joined(kSize), expected_payload(kSize, 44));
    }
}

TEST_F(ReadTest, AHolderThatStopsAnsweringIsMarkedAndDropped) {
    auto m = put_on(writer, "r", 41);
    Destination dst({kSize});
    read_object(reader, m, dst);
    ASSERT_TRUE(peer_cached("writer"));

    const auto endpoint = writer->data_plane_addr();
    auto plan = run(locate(reader, "r", m, model::GetOptions::defaults()));
    writer.reset();
    ASSERT_TRUE(wait_until([&] { return !accepts_connections(endpoint); }));
    const auto transport_reads = metrics().transport_read_latency_us.count();
    EXPECT_THROW(run(read_located_into_scatter(reader, "r", m, plan, dst.regions(), model::GetOptions::defaults())),
                 Error);
    EXPECT_EQ(metrics().transport_read_latency_us.count(), transport_reads + 1);
    EXPECT_FALSE(peer_cached("writer"));
    EXPECT_EQ(run(locate_error_task(reader, m)), "holder writer is temporarily marked unavailable");
}

// A holder killed and started again under the same id and address: the records of its earlier
// incarnation name objects the new one does not hold. One read of each answers with the
// holder's refusal, never bytes, and removes that record, so the next read is a clean miss; a
// put of each key then stores it anew and reads back. Before the fix every read failed until
// the records' time to live, and the puts were answered with the dead objects.
TEST_F(ReadTest, ARestartedHoldersEarlierRecordsMissAfterOneReadAndArePutAnew) {
    const std::vector<std::string> keys{"i0", "i1", "i2"};
    const auto old = put_published(writer, store, payloads, keys, kSize, 60);
    const auto address = writer->data_plane_addr();
    writer.reset();  // killed, not stopped: its records stay
    ASSERT_TRUE(wait_until([&] { return !accepts_connections(address); }));
    writer = KestrumClientBuilder("writer", "host-writer", address, open_store(server),
                                  std::make_shared<transport::tcp::TcpTransport>(), 1 << 20)
                 .try_build();
    run(start(writer));
    ASSERT_EQ(writer->data_plane_addr(), address);

    std::vector<std::vector<std::uint8_t>> got(keys.size(), std::vector<std::uint8_t>(kSize, 0));
    const auto get_all = [&] {
        std::vector<ScatterGetItem> items;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            items.push_back({keys[i], {{reinterpret_cast<std::uint64_t>(got[i].data()), kSize}}});
        }
        return run(get_raw_scatter_batch(reader, std::move(items), model::GetOptions::defaults()));
    };
    const auto first = get_all();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_FALSE(first[i].ok()) << keys[i] << " read bytes of a dead object";
        if (!first[i].error().is_cache_miss()) {
            EXPECT_NE(first[i].error().message().find("does not hold object"), std::string::npos)
                << first[i].error().message();
        }
    }
    const auto second = get_all();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_FALSE(second[i].ok()) << keys[i];
        EXPECT_TRUE(second[i].error().is_cache_miss()) << keys[i] << ": " << second[i].error().message();
        EXPECT_FALSE(record_of(store, keys[i])) << keys[i];
    }

    const auto fresh = put_published(writer, store, payloads, keys, kSize, 70);
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_NE(fresh[i].object_id, old[i].object_id) << keys[i];
    // Once the reader's negative cache has let the keys go (half a second).
    std::vector<Result<std::uint64_t>> again;
    ASSERT_TRUE(wait_until([&] {
        again = get_all();
        return std::all_of(again.begin(), again.end(), [](const auto& r) { return r.ok(); });
    })) << "the keys put anew never read back";
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(got[i], expected_payload(kSize, 70)) << keys[i];
}

}  // namespace
}  // namespace kestrum::client::testing
