// Locate and peer resolution: read plans by tier, holder and options; a peer resolved from
// Redis and then from the peer cache; failure marks that refuse a holder for 2 s; and the
// clean-up after a holder that is no longer registered.
#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <gtest/gtest.h>

#include "kestrum/client/read/locate.hpp"
#include "kestrum/client/read/peer_failures.hpp"
#include "kestrum/log/log.hpp"
#include "unit/client/read_test_support.hpp"

namespace kestrum::client::testing {
namespace {

model::GetOptions options(bool allow_remote = true, bool allow_cold_tier = true) {
    auto o = model::GetOptions::defaults();
    o.allow_remote = allow_remote;
    o.allow_cold_tier = allow_cold_tier;
    return o;
}

runtime::Task<bool> cache_state_task(ClientPtr c, std::string key, std::string holder, int which) {
    auto& cache = *c->metadata_cache();
    auto guard = co_await cache.mu.lock();
    if (which == 0) co_return cache.value.objects.get(key).has_value();
    if (which == 1) co_return cache.value.missing.get(key);
    co_return cache.value.peers.get(holder).has_value();
}

runtime::Task<std::size_t> marks_task(ClientPtr c) {
    auto& marks = *c->peer_failures();
    auto guard = co_await marks.mu.lock();
    co_return marks.value.size();
}

class LocateTest : public WriterReaderTest {
protected:
    Located locate_in(const ClientPtr& c, const model::ObjectMetadata& m, model::GetOptions o = options()) {
        return run(locate(c, m.key, m, o));
    }
    std::string locate_error(const ClientPtr& c, const model::ObjectMetadata& m, model::GetOptions o = options()) {
        try {
            locate_in(c, m, o);
        } catch (const Error& e) {
            return e.message();
        }
        return "no error";
    }
    // A Visible record of `holder`'s DRAM, expiring in 10 minutes of the reader's clock.
    model::ObjectMetadata record(std::string key, std::string holder, model::Tier tier = model::Tier::Dram) {
        auto m = local_record(*writer, std::move(key), 42, 0, 100, clock->wall_ms() + 600000);
        m.location.holder = std::move(holder);
        m.location.tier = tier;
        return m;
    }
    bool cached_object(const std::string& key) { return run(cache_state_task(reader, key, "", 0)); }
    bool cached_missing(const std::string& key) { return run(cache_state_task(reader, key, "", 1)); }
    bool cached_peer(const std::string& holder) { return run(cache_state_task(reader, "", holder, 2)); }
    // Makes the writer look crashed: its registration is gone, its records stay.
    void drop_writer_registration() { server.command({"DEL", store->client_key("writer"), store->client_live_key("writer")}); }
};

TEST_F(LocateTest, PlansFollowTierHolderAndOptions) {
    const auto remote = Located{Located::Remote{"writer", writer->data_plane_addr(), 42}};
    auto shared = record("k", "writer", model::Tier::SharedFs);
    shared.location.storage_ref = "/shared/k.bin";
    auto no_path = record("k", "writer", model::Tier::SharedFs);
    auto expired = record("k", "writer");
    expired.expire_at_ms = clock->wall_ms();

    struct Case {
        const char* what;
        model::ObjectMetadata metadata;
        model::GetOptions options;
        std::optional<Located> plan;
        std::string error;
    };
    std::vector<Case> cases = {
        {"held by the reader, remote reads off", record("k", "reader"), options(false, false),
         Located{Located::Local{42}}, ""},
        {"held by a peer", record("k", "writer"), options(), remote, ""},
        {"held by a peer, remote reads off", record("k", "writer"), options(false, true), std::nullopt,
         "no reachable location for k"},
        {"shared fs, remote reads off", shared, options(false, true), Located{Located::SharedFs{"/shared/k.bin"}}, ""},
        {"shared fs, cold tier off", shared, options(true, false), std::nullopt, "no reachable location for k"},
        {"shared fs without a path", no_path, options(), std::nullopt, "shared-fs object for k has no path"},
        {"expired", expired, options(), std::nullopt, "cache miss: k"},
    };
    for (auto tier : {model::Tier::LocalSsd, model::Tier::Gds, model::Tier::RemoteObject}) {
        cases.push_back({"other tiers are planned by their holder", record("k", "writer", tier), options(), remote, ""});
    }
    for (auto state : {model::ObjectState::Pending, model::ObjectState::Deleting, model::ObjectState::Expired}) {
        auto m = expired;  // the state is tested before anything else
        m.state = state;
        cases.push_back({"not visible", m, options(false, false), std::nullopt, "object k not visible"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.plan) {
            EXPECT_EQ(locate_in(reader, c.metadata, c.options), *c.plan);
        } else {
            EXPECT_EQ(locate_error(reader, c.metadata, c.options), c.error);
        }
    }
}

TEST_F(LocateTest, APeerIsResolvedFromRedisThenFromThePeerCacheForThreeSeconds) {
    const auto m = record("k", "writer");
    const auto gets = store_ops(reader, "get_client");
    EXPECT_EQ(locate_in(reader, m), (Located{Located::Remote{"writer", writer->data_plane_addr(), 42}}));
    EXPECT_EQ(store_ops(reader, "get_client"), gets + 1);

    // The registration is gone, but the cached one serves until it is 3 s old.
    drop_writer_registration();
    clock->advance_ms(2999);
    EXPECT_NO_THROW(locate_in(reader, m));
    EXPECT_EQ(store_ops(reader, "get_client"), gets + 1);

    clock->advance_ms(1);
    EXPECT_EQ(locate_error(reader, m), "holder writer not registered in Redis");
}

TEST_F(LocateTest, AFailureMarkRefusesTheHolderForTwoSeconds) {
    const auto m = record("k", "writer");
    run(note_peer_failure(reader, "writer"));
    const auto gets = store_ops(reader, "get_client");
    EXPECT_EQ(locate_error(reader, m), "holder writer is temporarily marked unavailable");
    // The refusal itself asks nothing; locate reads the registration once more to see whether
    // the holder is gone (it is not: nothing is cleaned up).
    EXPECT_EQ(store_ops(reader, "get_client"), gets + 1);
    EXPECT_FALSE(cached_missing("k"));

    clock->advance_ms(1999);
    EXPECT_EQ(locate_error(reader, m), "holder writer is temporarily marked unavailable");
    clock->advance_ms(1);
    EXPECT_NO_THROW(locate_in(reader, m));
    EXPECT_EQ(run(marks_task(reader)), 0u);  // the first resolve after its time removed the mark

    run(note_peer_failure(reader, "writer"));
    run(clear_peer_failure(reader, "writer"));
    EXPECT_NO_THROW(locate_in(reader, m));
}

// The plan a batch takes without waiting: only a fresh cached registration of a holder with no
// failure mark, both seen without waiting for their locks; anything else is left to locate.
TEST_F(LocateTest, APeerKnownInMemoryIsPlannedWithoutWaiting) {
    const auto m = record("k", "writer");
    const auto remote = Located{Located::Remote{"writer", writer->data_plane_addr(), 42}};
    EXPECT_EQ(remote_plan_from_memory_now(*reader, m), std::nullopt);  // not resolved yet
    locate_in(reader, m);
    EXPECT_EQ(remote_plan_from_memory_now(*reader, m), remote);
    {
        // Either lock held by someone else: no wait, no plan.
        auto cache_held = reader->metadata_cache()->mu.try_write();
        ASSERT_TRUE(cache_held);
        EXPECT_EQ(remote_plan_from_memory_now(*reader, m), std::nullopt);
    }
    {
        auto marks_held = reader->peer_failures()->mu.try_lock();
        ASSERT_TRUE(marks_held);
        EXPECT_EQ(remote_plan_from_memory_now(*reader, m), std::nullopt);
    }
    // A mark, live or past its time, leaves the holder to locate, which refuses or drops it.
    run(note_peer_failure(reader, "writer"));
    EXPECT_EQ(remote_plan_from_memory_now(*reader, m), std::nullopt);
    clock->advance_ms(2000);
    EXPECT_EQ(remote_plan_from_memory_now(*reader, m), std::nullopt);
    EXPECT_EQ(locate_in(reader, m), remote);
    EXPECT_EQ(remote_plan_from_memory_now(*reader, m), remote);
    // A registration as old as the cache's limit is not used.
    clock->advance_ms(3000);
    EXPECT_EQ(remote_plan_from_memory_now(*reader, m), std::nullopt);
}

TEST_F(LocateTest, AHolderThatIsGoneIsCleanedUpAfter) {
    auto records = put_published(writer, store, payloads, {"gone", "renewed"}, 1000, 5);
    // The reader has seen the records and the holder.
    lookup(reader, {"gone", "renewed"});
    EXPECT_NO_THROW(locate_in(reader, records[0]));
    ASSERT_TRUE(cached_peer("writer"));

    // The writer crashes: its registration is gone, its records stay behind in Redis. One key
    // is put again by another client meanwhile; its new record must survive.
    writer.reset();
    drop_writer_registration();
    auto newer = records[1];
    newer.object_id = 4242;
    server.command({"DEL", store->obj_key("renewed")});
    publish(store, newer);
    clock->advance_ms(3000);

    log::Capture capture;
    for (const auto& r : records) {
        SCOPED_TRACE(r.key);
        EXPECT_EQ(locate_error(reader, r), "holder writer not registered in Redis");
        EXPECT_FALSE(cached_object(r.key));
        EXPECT_TRUE(cached_missing(r.key));
        EXPECT_FALSE(cached_peer("writer"));
    }
    ASSERT_TRUE(wait_until([&] { return !record_of(store, "gone").has_value(); }));
    ASSERT_TRUE(wait_until([&] { return capture.count("removed object whose holder is no longer registered") == 2; }));
    ASSERT_TRUE(wait_until([&] { return reader->runtime()->follow_ups_running() == 0; }));
    auto kept = record_of(store, "renewed");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->object_id, 4242u);

    // A marked holder that is also gone: the mark's text, and the clean-up still runs.
    auto again = records[0];
    again.key = "marked";
    publish(store, again);
    run(note_peer_failure(reader, "writer"));
    EXPECT_EQ(locate_error(reader, again), "holder writer is temporarily marked unavailable");
    EXPECT_TRUE(cached_missing("marked"));
    ASSERT_TRUE(wait_until([&] { return !record_of(store, "marked").has_value(); }));
}

TEST_F(LocateTest, AStoppedHolderIsNotRegisteredAnyMore) {
    auto records = put_published(writer, store, payloads, {"k"}, 1000, 5);
    run(stop(writer));
    writer.reset();
    EXPECT_EQ(locate_error(reader, records[0]), "holder writer not registered in Redis");
    EXPECT_TRUE(cached_missing("k"));
}

}  // namespace
}  // namespace kestrum::client::testing
