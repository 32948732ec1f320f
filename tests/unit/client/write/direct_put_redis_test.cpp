// Direct-tier items of the gather put on the shared filesystem: committed before the put
// answers, failed with their text (and their files removed) when the deadline is gone, and the
// writer's commit settling stale, own-id and unknown outcomes. A blocking put of one such
// object writes its file on the caller's thread with the same outcome as the runtime's put.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/write/direct_put.hpp"
#include "kestrum/storage/write.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/metadata/redis_connection.hpp"
#include "kestrum/tier/remote_dram.hpp"
#include "kestrum/tier/remote_rpc/wire.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"
#include "kestrum/storage/layout.hpp"
#include "unit/client/write_test_support.hpp"
#include "unit/storage/storage_test_util.hpp"
#include "kestrum/tier/cache_node/reaper.hpp"
#include "unit/tier/cache_node_harness.hpp"

namespace kestrum::client::testing {
namespace {

constexpr std::uint64_t kArena = 16384;

class DirectPutTest : public ::testing::Test {
protected:
    void SetUp() override {
        policy->placement = {TierClass::LocalDram, TierClass::SharedFs};
        client = builder_for("fs", store, nullptr, kArena)
                     .shared_fs(storage::SharedFsConfig{root.str(), storage::SharedFsBackendKind::Posix})
                     .placement_policy(policy)
                     .try_build();
        other = builder_for("other", store).try_build();
        run(start(client));
        run(start(other));
        files_before = files_under(root.path());
    }
    void TearDown() override {
        run(stop(client));
        run(stop(other));
    }

    std::optional<model::ObjectMetadata> cached(const std::string& key) {
        return run(cached_task(client, key));
    }
    static runtime::Task<std::optional<model::ObjectMetadata>> cached_task(ClientPtr c, std::string key) {
        auto& cache = *c->metadata_cache();
        auto guard = co_await cache.mu.lock();
        co_return cache.value.objects.get(key);
    }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    kestrum::testing::TempDir root{true};
    std::shared_ptr<ScriptedPolicy> policy = std::make_shared<ScriptedPolicy>();
    ClientPtr client, other;
    std::size_t files_before = 0;
    Payloads payloads;
};

TEST_F(DirectPutTest, SharedFsItemsAreCommittedBeforeThePutAnswers) {
    // Larger than the arena: placed on the shared filesystem without a probe.
    auto results = put_batch(client, {payloads.item("big-1", kArena + 1, 1), payloads.item("small", 100, 2),
                                      payloads.item("big-2", 2 * kArena, 3)});
    ASSERT_EQ(results.size(), 3u);
    for (auto i : {0, 2}) {
        ASSERT_TRUE(results[i].ok()) << results[i].error().message();
        auto record = record_of(store, results[i]->key);  // no wait: committed before the answer
        ASSERT_TRUE(record);
        EXPECT_EQ(record->object_id, results[i]->object_id);
        EXPECT_EQ(record->location.tier, model::Tier::SharedFs);
        ASSERT_TRUE(record->location.storage_ref);
        EXPECT_TRUE(std::filesystem::exists(*record->location.storage_ref));
        EXPECT_EQ(cached(results[i]->key), record);
    }
    ASSERT_TRUE(results[1].ok());
    EXPECT_TRUE(table_entry(client, results[1]->object_id));  // the local item is staged as usual
    EXPECT_EQ(client->metrics()->put_path_total.with_label_values({"shared_fs"}).get(), 2u);
}

TEST_F(DirectPutTest, ASpentDeadlineFailsSharedFsItemsAndRemovesTheirFilesWhileLocalItemsSucceed) {
    log::Capture capture;
    auto results = put_batch_within(client,
                                    {payloads.item("cold-1", kArena + 1, 1), payloads.item("warm", 100, 2),
                                     payloads.item("cold-2", kArena + 100, 3)},
                                    spent_deadline());
    ASSERT_EQ(results.size(), 3u);
    for (auto i : {0, 2}) {
        ASSERT_FALSE(results[i].ok());
        const auto key = i == 0 ? "cold-1" : "cold-2";
        EXPECT_TRUE(results[i].error().message().starts_with(fmt::format("failed to publish key {}: ", key)))
            << results[i].error().message();
        EXPECT_FALSE(record_of(store, key));
    }
    ASSERT_TRUE(results[1].ok()) << results[1].error().message();
    EXPECT_EQ(files_under(root.path()), files_before);
    EXPECT_EQ(capture.count("put_raw_gather failed: direct tier commit"), 2u);
    EXPECT_EQ(client->metrics()->put_failed_total.get(), 2u);
    auto summary = capture.with_message("put_raw_gather_batch");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(*summary[0].field("committed"), "1");
    EXPECT_EQ(*summary[0].field("failed"), "2");
}

// The shared-filesystem items of one put are written as one batch of files: each file holds
// its item's bytes whole (aligned or not), and an item whose write fails (its shard directory
// is taken by a plain file) fails alone, its slot freed, while the others are committed.
TEST_F(DirectPutTest, ABatchOfSharedFsItemsWritesEachFileWholeAndFailsOnlyTheItemWhoseWriteFails) {
    log::Capture capture;
    const auto canonical = std::filesystem::canonical(root.path());
    const auto blocked_dir = storage::layout::object_path(canonical, "blocked", 1, 1).parent_path();
    const std::vector<std::pair<std::string, std::size_t>> sizes = {
        {"fs-a", kArena + 1}, {"fs-b", 2 * kArena}, {"blocked", kArena + 7}, {"fs-c", 3 * kArena + 5}};
    for (const auto& [key, size] : sizes) {
        if (key != "blocked") {
            ASSERT_NE(storage::layout::object_path(canonical, key, 1, 1).parent_path(), blocked_dir);
        }
    }
    storage::test::write_file(blocked_dir, {1, 2, 3});
    std::vector<PutItem> items;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        items.push_back(payloads.item(sizes[i].first, sizes[i].second, static_cast<std::uint8_t>(i + 1)));
    }
    auto results = put_batch(client, std::move(items));
    ASSERT_EQ(results.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i].first);
        if (sizes[i].first == "blocked") {
            ASSERT_FALSE(results[i].ok());
            EXPECT_FALSE(record_of(store, "blocked"));
            continue;
        }
        ASSERT_TRUE(results[i].ok()) << results[i].error().message();
        auto record = record_of(store, sizes[i].first);
        ASSERT_TRUE(record && record->location.storage_ref);
        EXPECT_EQ(storage::test::slurp(*record->location.storage_ref), payloads.buffers[i]);
    }
    EXPECT_EQ(capture.count("put_raw_gather: caller copy failed"), 1u);
    EXPECT_EQ(client->metrics()->put_path_total.with_label_values({"shared_fs"}).get(), 3u);
    // The three object files and the plain file in the failed item's place; nothing else.
    EXPECT_EQ(files_under(root.path()), files_before + 4);
}

// Caller memory for one put item, 4096-aligned before `offset`: the object's bytes (a pattern
// of `fill`) in one region, or in two split at `split`.
struct SourceBuffer {
    SourceBuffer(std::size_t size, std::size_t offset, std::uint8_t fill)
        : base(static_cast<std::uint8_t*>(std::aligned_alloc(4096, (size + offset + 4095) / 4096 * 4096 + 4096))),
          data(base + offset),
          size(size) {
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(fill + i % 13);
    }
    ~SourceBuffer() { std::free(base); }
    SourceBuffer(const SourceBuffer&) = delete;
    SourceBuffer& operator=(const SourceBuffer&) = delete;

    PutItem item(std::string key, std::size_t split = 0) const {
        PutItem it;
        it.key = std::move(key);
        const auto at = reinterpret_cast<std::uint64_t>(data);
        if (split == 0) {
            it.regions.push_back({at, size});
        } else {
            it.regions.push_back({at, split});
            it.regions.push_back({at + split, size - split});
        }
        it.config = model::PutConfig{600000, model::Tier::Dram, true};
        return it;
    }
    std::vector<std::uint8_t> bytes() const { return {data, data + size}; }

    std::uint8_t* base;
    std::uint8_t* data;
    std::size_t size;
};

// The message with the run's key put back to a placeholder, so two runs' texts compare.
std::string without_key(std::string message, const std::string& key) {
    for (auto at = message.find(key); at != std::string::npos; at = message.find(key)) message.replace(at, key.size(), "<key>");
    return message;
}

// A blocking put of one object bound for the shared filesystem writes its file on the caller's
// thread, and ends as the runtime's put of the same object does: the same answer, bytes,
// record, cached record, counters, log lines and files. Each case runs both ways under its own
// key: aligned and unaligned object sizes, aligned and unaligned caller memory, split regions,
// a direct open the filesystem refuses (the buffered fall-back), a write that fails (its shard
// directory is a plain file: no file and no record are left), a key another client holds, and
// a commit that comes after the write deadline (its file is removed, no record is left).
TEST_F(DirectPutTest, ASingleSharedFsObjectIsWrittenOnTheCallersThreadAsTheRuntimesPutWritesIt) {
    constexpr std::size_t kAligned = kArena + 4096;
    enum class Change { None, BlockedDir, Taken, LateCommit };
    struct Case {
        const char* name;
        std::string key;
        std::size_t size;
        std::size_t offset;
        std::size_t split;
        std::uint64_t direct_refusals;
        Change change;
        bool committed;
    };
    const std::vector<Case> cases{
        {"aligned size from aligned memory", "fs-aligned", kAligned, 0, 0, 0, Change::None, true},
        {"aligned size from unaligned memory", "fs-unaligned-memory", kAligned, 1, 0, 0, Change::None, true},
        {"unaligned size", "fs-odd", kArena + 7, 0, 0, 0, Change::None, true},
        {"direct open refused", "fs-buffered", kAligned, 0, 0, 1, Change::None, true},
        {"split regions", "fs-split", kAligned, 0, 3000, 0, Change::None, true},
        {"the write fails", "fs-blocked", kAligned, 0, 0, 0, Change::BlockedDir, false},
        {"the key is taken", "fs-taken", kAligned, 0, 0, 0, Change::Taken, false},
        {"the commit comes after the deadline", "fs-late", kAligned, 0, 0, 0, Change::LateCommit, false},
    };
    const auto canonical = std::filesystem::canonical(root.path());
    const auto shared_fs_puts = [&] { return client->metrics()->put_path_total.with_label_values({"shared_fs"}).get(); };

    struct Run {
        std::optional<Result<model::PutAck>> result;
        std::optional<model::ObjectMetadata> record;
        std::optional<model::ObjectMetadata> cached;
        std::vector<std::uint8_t> file;
        std::optional<std::thread::id> writer;
        std::uint64_t shared_fs_puts = 0, failed = 0;
        std::size_t files = 0, copy_failures = 0, commit_failures = 0;
        std::optional<std::uint64_t> theirs;
    };
    const auto run_case = [&](const Case& c, bool here) {
        const auto key = c.key + (here ? "-here" : "-runtime");
        Run out;
        if (c.change == Change::BlockedDir) {
            storage::test::write_file(storage::layout::object_path(canonical, key, 1, 1).parent_path(), {1, 2, 3});
        }
        if (c.change == Change::Taken) {
            auto theirs = put_batch(other, {payloads.item(key, 100, 9)});
            EXPECT_TRUE(theirs.at(0).ok());
            EXPECT_TRUE(wait_until([&] { return record_of(store, key).has_value(); }));
            out.theirs = theirs[0]->object_id;
        }
        const SourceBuffer source(c.size, c.offset, static_cast<std::uint8_t>(c.size));
        const auto started = std::chrono::steady_clock::now();
        std::mutex mu;
        storage::set_object_write_pause_for_testing([&](const std::filesystem::path&) {
            {
                std::lock_guard lock(mu);
                out.writer = std::this_thread::get_id();
            }
            // Past the put's write deadline (KESTRUM_WRITE_TIMEOUT_MS, 3 s by default).
            if (c.change == Change::LateCommit) std::this_thread::sleep_until(started + std::chrono::milliseconds(3300));
        });
        storage::inject_direct_write_failures(c.direct_refusals);
        log::Capture capture;
        const auto files_before_run = files_under(root.path());
        const auto puts_before = shared_fs_puts();
        const auto failed_before = client->metrics()->put_failed_total.get();
        auto results = here ? put_raw_gather_batch_blocking(kestrum::testing::test_runtime(), client,
                                                            {source.item(key, c.split)})
                            : put_batch(client, {source.item(key, c.split)});
        storage::set_object_write_pause_for_testing(nullptr);
        storage::inject_direct_write_failures(0);
        if (results.size() == 1) out.result = std::move(results.front());
        out.record = record_of(store, key);
        out.cached = cached(key);
        if (out.record && out.record->location.storage_ref && out.record->location.tier == model::Tier::SharedFs) {
            out.file = storage::test::slurp(*out.record->location.storage_ref);
        }
        out.shared_fs_puts = shared_fs_puts() - puts_before;
        out.failed = client->metrics()->put_failed_total.get() - failed_before;
        out.files = files_under(root.path()) - files_before_run;
        out.copy_failures = capture.count("put_raw_gather: caller copy failed");
        out.commit_failures = capture.count("put_raw_gather failed: direct tier commit");
        EXPECT_EQ(capture.count("put_raw_gather_batch"), 1u);
        if (c.change == Change::None) {
            EXPECT_EQ(out.file, source.bytes());
        }
        return std::make_pair(out, key);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [pooled, pooled_key] = run_case(c, false);
        const auto [here, here_key] = run_case(c, true);
        ASSERT_TRUE(pooled.result && here.result);
        ASSERT_EQ(here.result->ok(), pooled.result->ok()) << (here.result->ok() ? pooled.result->error().message()
                                                                                 : here.result->error().message());
        if (here.result->ok()) {
            EXPECT_EQ(here.result->value().key, here_key);
            EXPECT_EQ(here.result->value().version, pooled.result->value().version);
            ASSERT_TRUE(here.record);
            EXPECT_EQ(here.record->object_id, here.result->value().object_id);
            if (c.change == Change::Taken) {
                EXPECT_EQ(here.result->value().object_id, *here.theirs);
            }
        } else {
            EXPECT_EQ(without_key(here.result->error().message(), here_key),
                      without_key(pooled.result->error().message(), pooled_key));
            EXPECT_FALSE(here.record);
        }
        EXPECT_EQ(here.record.has_value(), pooled.record.has_value());
        EXPECT_EQ(here.cached.has_value(), c.committed);
        EXPECT_EQ(pooled.cached.has_value(), c.committed);
        EXPECT_EQ(here.file, pooled.file);
        EXPECT_EQ(here.files, pooled.files);
        EXPECT_EQ(here.files, c.committed ? 1u : 0u) << "a put that is not the key's leaves no file";
        EXPECT_EQ(here.shared_fs_puts, pooled.shared_fs_puts);
        EXPECT_EQ(here.shared_fs_puts, c.committed ? 1u : 0u);
        EXPECT_EQ(here.failed, pooled.failed);
        EXPECT_EQ(here.copy_failures, pooled.copy_failures);
        EXPECT_EQ(here.commit_failures, pooled.commit_failures);
        // A write that fails before its bytes are written never reaches the rename.
        if (c.change != Change::BlockedDir) {
            ASSERT_TRUE(here.writer && pooled.writer);
            EXPECT_EQ(*here.writer, std::this_thread::get_id());
            EXPECT_NE(*pooled.writer, std::this_thread::get_id());
        }
    }
}

// Blocking puts of one key racing on callers' threads: the first record committed wins, every
// put answers with its object, and its file is the one whole object under the key. First an
// interleaving in a chosen order (one put held between its write and its rename while the other
// puts and commits), then callers' threads putting the same keys at once.
TEST_F(DirectPutTest, RacingSingleSharedFsPutsOfOneKeyLeaveOneWholeObject) {
    constexpr std::size_t kSize = kArena + 4096;
    auto& rt = kestrum::testing::test_runtime();
    {
        const SourceBuffer held(kSize, 0, 1), winner(kSize, 0, 2);
        std::atomic<bool> paused{false}, release{false};
        std::thread::id held_thread;
        std::mutex mu;
        storage::set_object_write_pause_for_testing([&](const std::filesystem::path&) {
            {
                std::lock_guard lock(mu);
                if (std::this_thread::get_id() != held_thread) return;
            }
            paused = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        std::optional<Result<model::PutAck>> held_ack;
        std::thread first;
        {
            std::lock_guard lock(mu);
            first = std::thread([&] { held_ack = put_raw_gather_batch_blocking(rt, client, {held.item("race")}).at(0); });
            held_thread = first.get_id();
        }
        ASSERT_TRUE(wait_until([&] { return paused.load(); }));
        auto won = put_raw_gather_batch_blocking(rt, client, {winner.item("race")});
        release = true;
        first.join();
        storage::set_object_write_pause_for_testing(nullptr);
        ASSERT_TRUE(won.at(0).ok()) << won[0].error().message();
        ASSERT_TRUE(held_ack && held_ack->ok()) << held_ack->error().message();
        EXPECT_EQ(held_ack->value().object_id, won[0]->object_id);
        const auto record = record_of(store, "race");
        ASSERT_TRUE(record && record->location.storage_ref);
        EXPECT_EQ(record->object_id, won[0]->object_id);
        EXPECT_EQ(storage::test::slurp(*record->location.storage_ref), winner.bytes());
        EXPECT_EQ(files_under(root.path()), files_before + 1) << "the late put's file is removed";
    }

    constexpr int kThreads = 4;
    constexpr int kKeys = 8;
    std::vector<std::unique_ptr<SourceBuffer>> sources;
    for (int t = 0; t < kThreads; ++t) {
        sources.push_back(std::make_unique<SourceBuffer>(kSize, t % 2, static_cast<std::uint8_t>(16 * (t + 1))));
    }
    std::vector<std::vector<std::optional<Result<model::PutAck>>>> acks(kThreads,
                                                                        std::vector<std::optional<Result<model::PutAck>>>(kKeys));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kKeys; ++k) {
                acks[t][k] = put_raw_gather_batch_blocking(rt, client, {sources[t]->item("many-" + std::to_string(k))}).at(0);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int k = 0; k < kKeys; ++k) {
        const auto key = "many-" + std::to_string(k);
        SCOPED_TRACE(key);
        const auto record = record_of(store, key);
        ASSERT_TRUE(record && record->location.storage_ref);
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_TRUE(acks[t][k] && acks[t][k]->ok()) << acks[t][k]->error().message();
            EXPECT_EQ(acks[t][k]->value().object_id, record->object_id);
        }
        const auto file = storage::test::slurp(*record->location.storage_ref);
        const auto whole = std::count_if(sources.begin(), sources.end(), [&](const auto& s) { return s->bytes() == file; });
        EXPECT_EQ(whole, 1) << "the file holds one put's whole object";
        std::vector<std::uint8_t> into(kSize, 0);
        auto got = get_raw_scatter_batch_blocking(rt, client, {{key, {{reinterpret_cast<std::uint64_t>(into.data()), kSize}}}},
                                                  model::GetOptions::defaults());
        ASSERT_TRUE(got.at(0).ok()) << got[0].error().message();
        EXPECT_EQ(into, file);
    }
    EXPECT_EQ(files_under(root.path()), files_before + 1 + kKeys) << "only the winners' files are left";
}

// A client of fixed-size blocks keeps spare files of that size: a single put on the caller's
// thread writes its object into one of them and renames it into place, as the runtime's put does.
TEST_F(DirectPutTest, ASingleSharedFsPutOnTheCallersThreadFillsASpareFile) {
    constexpr std::uint64_t kBlock = 8192;
    auto fs_only = std::make_shared<ScriptedPolicy>();
    fs_only->placement = {TierClass::SharedFs};
    auto fixed = builder_for("spare", store, nullptr, kArena)
                     .fixed_block_size(kBlock)
                     .shared_fs(storage::SharedFsConfig{root.str(), storage::SharedFsBackendKind::Posix})
                     .placement_policy(fs_only)
                     .try_build();
    run(start(fixed));
    const auto& pool = fixed->tiers().shared_fs()->storage().spare_pool();
    ASSERT_TRUE(pool);
    ASSERT_TRUE(wait_until([&] { return pool->ready_count() > 0 && !pool->replenishing(); }));
    std::vector<ino_t> spares;
    for (const auto& e : std::filesystem::directory_iterator(pool->spare_dir())) {
        struct stat st {};
        ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
        spares.push_back(st.st_ino);
    }
    std::optional<std::thread::id> writer;
    storage::set_object_write_pause_for_testing([&](const std::filesystem::path&) { writer = std::this_thread::get_id(); });
    const SourceBuffer source(kBlock, 0, 5);
    auto acks = put_raw_gather_batch_blocking(kestrum::testing::test_runtime(), fixed, {source.item("in-a-spare")});
    storage::set_object_write_pause_for_testing(nullptr);
    ASSERT_TRUE(acks.at(0).ok()) << acks[0].error().message();
    EXPECT_EQ(writer, std::this_thread::get_id());
    const auto record = record_of(store, "in-a-spare");
    ASSERT_TRUE(record && record->location.storage_ref);
    EXPECT_EQ(storage::test::slurp(*record->location.storage_ref), source.bytes());
    struct stat st {};
    ASSERT_EQ(::stat(record->location.storage_ref->c_str(), &st), 0);
    EXPECT_NE(std::find(spares.begin(), spares.end(), st.st_ino), spares.end()) << "the object is not a spare file";
    run(stop(fixed));
}

TEST_F(DirectPutTest, ASharedFsItemWhoseKeyIsTakenAnswersWithTheOtherObject) {
    auto theirs = put_batch(other, {payloads.item("taken", 100, 1)});
    ASSERT_TRUE(theirs[0].ok());
    ASSERT_TRUE(wait_until([&] { return record_of(store, "taken").has_value(); }));
    auto mine = put_batch(client, {payloads.item("taken", kArena + 1, 2)});
    ASSERT_TRUE(mine[0].ok());
    EXPECT_EQ(mine[0]->object_id, theirs[0]->object_id);
    EXPECT_EQ(mine[0]->version, 1u);
    EXPECT_EQ(files_under(root.path()), files_before);
    EXPECT_FALSE(cached("taken"));
}

runtime::Task<tier::Slot> write_file(ClientPtr c, model::ObjectMetadata* metadata) {
    auto backend = c->tiers().shared_fs();
    tier::ReserveRequest request{metadata->key, metadata->object_id, metadata->size, 1};
    auto reserve = backend->reserve(std::move(request));
    auto slot = co_await std::move(reserve);
    auto write = backend->write_bytes(metadata->object_id, *slot, transport::Bytes(metadata->size, 7));
    co_await std::move(write);
    metadata->location.storage_ref = slot->storage_ref;
    metadata->location.segment_id = slot->segment_id;
    metadata->location.tier = model::Tier::SharedFs;
    co_return *slot;
}

// The writer's commit, by what Redis holds under the key when it arrives. A stale answer naming
// our own object is an earlier send of this commit that was applied: the object is kept.
TEST_F(DirectPutTest, TheWritersCommitKeepsItsFileWhenTheRecordNamesIt) {
    enum class InRedis { Nothing, OwnRecord, OtherObject };
    struct Case {
        const char* key;
        InRedis before;
        bool committed;
    };
    const Case cases[] = {{"absent", InRedis::Nothing, true},
                          {"resent", InRedis::OwnRecord, true},
                          {"lost", InRedis::OtherObject, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto metadata = local_record(*client, c.key, client->next_object_id(), 0, 4096, model::now_ms() + 600000);
        const auto slot = run(write_file(client, &metadata));
        if (c.before == InRedis::OwnRecord) publish(store, metadata);
        auto rival = metadata;
        rival.object_id = metadata.object_id + 1000;
        if (c.before == InRedis::OtherObject) publish(store, rival);

        auto done = run(finish_direct_tier_put(client, client->tiers().shared_fs(), slot, metadata,
                                               runtime::RequestDeadline::from_timeout_ms(30000)));
        ASSERT_TRUE(done.result.ok()) << done.result.error().message();
        EXPECT_EQ(done.committed, c.committed);
        EXPECT_EQ(std::filesystem::exists(*slot.storage_ref), c.committed);
        EXPECT_EQ(done.result->object_id, c.committed ? metadata.object_id : rival.object_id);
        EXPECT_EQ(record_of(store, c.key)->object_id, done.result->object_id);
        EXPECT_EQ(cached(c.key).has_value(), c.committed);
    }
}

// A commit cut off by the deadline after it was sent may still be applied. Its record is
// withdrawn by compare-and-set on our id before the file goes, so no record is left naming a
// deleted file.
TEST_F(DirectPutTest, ACommitCutOffInFlightIsWithdrawnBeforeItsFileIsFreed) {
    auto metadata = local_record(*client, "paused", client->next_object_id(), 0, 4096, model::now_ms() + 600000);
    const auto slot = run(write_file(client, &metadata));
    ASSERT_FALSE(server.command({"CLIENT", "PAUSE", "600", "WRITE"}).is_error());

    auto done = run(finish_direct_tier_put(client, client->tiers().shared_fs(), slot, metadata,
                                           runtime::RequestDeadline::from_timeout_ms(200)));
    ASSERT_FALSE(done.result.ok());
    EXPECT_TRUE(done.result.error().message().starts_with("failed to publish key paused: "));
    EXPECT_FALSE(done.committed);
    EXPECT_FALSE(record_of(store, "paused"));
    EXPECT_FALSE(std::filesystem::exists(*slot.storage_ref));
}

// The commit of a single shared-filesystem put made on the caller's thread
// (settle_written_shared_fs_here), by what Redis does with it. The calling thread writes the
// request itself and the item ends as the runtime's commit ends it: our record committed and
// cached; a resend of our own record kept; another object's record answering the put, our file
// removed; a commit cut off in flight by the deadline withdrawn before its file is removed; a
// killed connection failed over (on the runtime) and the record committed there.
TEST_F(DirectPutTest, ACommitFromTheCallersThreadSettlesAsTheRuntimesCommit) {
    enum class Before { Nothing, OwnRecord, OtherObject, PausedServer, KilledConnection };
    struct Case {
        const char* key;
        Before before;
        std::uint64_t deadline_ms;
        bool committed;
    };
    const Case cases[] = {{"here-absent", Before::Nothing, 30000, true},
                          {"here-resent", Before::OwnRecord, 30000, true},
                          {"here-lost", Before::OtherObject, 30000, false},
                          {"here-paused", Before::PausedServer, 200, false},
                          {"here-killed", Before::KilledConnection, 30000, true}};
    auto& rt = kestrum::testing::test_runtime();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto metadata = local_record(*client, c.key, client->next_object_id(), 0, 4096, model::now_ms() + 600000);
        const auto slot = run(write_file(client, &metadata));
        auto rival = metadata;
        rival.object_id = metadata.object_id + 1000;
        if (c.before == Before::OwnRecord) publish(store, metadata);
        if (c.before == Before::OtherObject) publish(store, rival);
        if (c.before == Before::PausedServer) {
            ASSERT_FALSE(server.command({"CLIENT", "PAUSE", "600", "WRITE"}).is_error());
        }
        if (c.before == Before::KilledConnection) {
            const auto home = client->metadata()->conn_of(rt.home_context());
            ASSERT_TRUE(home.valid());
            server.command({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
            ASSERT_TRUE(wait_until([&] { return home.is_broken(); }));
        }
        std::mutex mu;
        bool written_here = false;
        const auto caller = std::this_thread::get_id();
        metadata::set_direct_write_pause_for_testing([&, caller] {
            std::lock_guard lock(mu);
            if (std::this_thread::get_id() == caller) written_here = true;
        });
        auto done = settle_written_shared_fs_here(
            rt, client, runtime::RequestDeadline::from_timeout_ms(c.deadline_ms), 0,
            reserved_shared_fs(client->client_id(), client->tiers().shared_fs(), slot), metadata,
            Result<std::optional<tier::TierCommit>>(std::optional<tier::TierCommit>(tier::TierCommit::not_committed())));
        metadata::set_direct_write_pause_for_testing(nullptr);
        // A broken connection sends nothing: the refresh and the second attempt are the runtime's.
        EXPECT_EQ(written_here, c.before != Before::KilledConnection) << "who wrote the commit";
        EXPECT_EQ(done.committed, c.committed);
        EXPECT_EQ(done.path, "shared_fs");
        EXPECT_EQ(std::filesystem::exists(*slot.storage_ref), c.committed);
        EXPECT_EQ(cached(c.key).has_value(), c.committed);
        if (c.before == Before::PausedServer) {
            ASSERT_FALSE(done.result.ok());
            EXPECT_TRUE(done.result.error().message().starts_with(fmt::format("failed to publish key {}: ", c.key)))
                << done.result.error().message();
            EXPECT_FALSE(record_of(store, c.key));
            continue;
        }
        ASSERT_TRUE(done.result.ok()) << done.result.error().message();
        EXPECT_EQ(done.result->object_id, c.committed ? metadata.object_id : rival.object_id);
        EXPECT_EQ(record_of(store, c.key)->object_id, done.result->object_id);
    }
}

// A direct tier of the cache-node class that is not a cache node's RemoteDramBackend, so the
// put tells it inline before it answers (note_committed_object), and it refuses (the slot does
// not hold our object): it records the releases it is asked for. A RemoteDramBackend is told
// after the answer instead (RemotePutLateTrack tests).
class RefusingNode final : public tier::TierBackend {
public:
    std::string debug() const override { return "RefusingNode"; }
    tier::TierClass tier_class() const override { return tier::TierClass::RemoteDram; }
    tier::TierCapabilities capabilities() const override { return inner_->capabilities(); }
    std::uint64_t capacity_total() const override { return inner_->capacity_total(); }
    runtime::Task<std::uint64_t> capacity_used() override { return inner_->capacity_used(); }
    runtime::Task<std::optional<tier::Slot>> reserve(tier::ReserveRequest request) override {
        return inner_->reserve(std::move(request));
    }
    runtime::Task<void> free(tier::Slot slot) override { return inner_->free(std::move(slot)); }
    runtime::Task<void> release_written(std::uint64_t, tier::Slot) override {
        ++releases;
        co_return;
    }
    runtime::Task<void> note_committed_object(tier::Slot, model::ObjectMetadata) override {
        throw Error::with_cause(std::string("remote track-committed returned status 2"),
                                tier::RemoteRefusal{tier::remote_rpc::kOpTrackCommitted, tier::remote_rpc::kStatusRefused});
        co_return;
    }
    runtime::Task<void> write_bytes(std::uint64_t id, tier::Slot slot, transport::Bytes payload) override {
        return inner_->write_bytes(id, std::move(slot), std::move(payload));
    }
    runtime::Task<void> write_gathered(std::uint64_t id, tier::Slot slot, std::vector<transport::MemRegion> regions,
                                       std::uint64_t stored_size) override {
        return inner_->write_gathered(id, std::move(slot), std::move(regions), stored_size);
    }
    runtime::Task<transport::Bytes> read_cloned(std::uint64_t id, tier::Slot slot) override {
        return inner_->read_cloned(id, std::move(slot));
    }
    runtime::Task<std::uint64_t> read_into(std::uint64_t id, tier::Slot slot, std::uint64_t dst,
                                           std::uint64_t len) override {
        return inner_->read_into(id, std::move(slot), dst, len);
    }
    runtime::Task<std::uint64_t> read_into_scatter(std::uint64_t id, tier::Slot slot,
                                                   std::vector<transport::MemRegion> regions) override {
        return inner_->read_into_scatter(id, std::move(slot), std::move(regions));
    }
    runtime::Task<std::optional<transport::MemRegion>> object_ref(std::uint64_t id) override {
        return inner_->object_ref(id);
    }

    int releases = 0;

private:
    std::shared_ptr<tier::LocalDramBackend> inner_ = tier::LocalDramBackend::create_with(
        model::SegmentId{"peer", 0}, 1 << 16, false, std::chrono::milliseconds(0), runtime::system_time());
};

// Such a tier refusing the inline confirmation said the slot is not ours: the put fails, its
// record is withdrawn, and no RELEASE goes to a range that may be another writer's reservation
// by now.
TEST_F(DirectPutTest, ARefusedConfirmationWithdrawsTheRecordAndSendsNoRelease) {
    auto node = std::make_shared<RefusingNode>();
    auto metadata = local_record(*client, "refused", client->next_object_id(), 0, 4096, model::now_ms() + 600000);
    const tier::Slot slot{model::SegmentId{"peer", 0}, std::nullopt, 0, 4096};
    auto done = run(finish_direct_tier_put(client, node, slot, metadata, runtime::RequestDeadline::from_timeout_ms(30000)));
    EXPECT_FALSE(done.committed);
    ASSERT_FALSE(done.result.ok());
    EXPECT_FALSE(record_of(store, "refused"));
    EXPECT_EQ(node->releases, 0);
}

namespace nh = tier::cache_node::testing;

// A harness node of `capacity` bytes on this Redis whose data plane is served over TCP; its
// address lands in `data_plane` once the node is built.
nh::NodeOptions node_serving_data_plane(const RedisServer& server, std::uint64_t capacity, std::string& data_plane) {
    nh::NodeOptions o;
    o.capacity = capacity;
    o.redis_url = server.url();
    o.make_transport = [&data_plane](transport::LocalStore s) -> std::shared_ptr<transport::Transport> {
        auto tcp = std::make_shared<transport::tcp::TcpTransport>();
        data_plane = run(tcp->serve_local("127.0.0.1:0", std::move(s)));
        return tcp;
    };
    return o;
}

// What a batch does before its BINDs: a 64-byte slot reserved on `backend` for each key and
// pattern bytes (seed i + 1) pushed into it. The batch's unbound items and their payloads.
void push_unbound(const ClientPtr& writer, const std::shared_ptr<tier::RemoteDramBackend>& backend,
                  const std::vector<std::string>& keys, std::vector<transport::Bytes>& payloads,
                  std::vector<UncommittedDirect>& items) {
    std::vector<tier::ReserveRequest> requests;
    for (const auto& k : keys) requests.push_back(tier::ReserveRequest{k, 0, 64, 1});
    auto reserved = run(backend->reserve_many(std::move(requests)));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(reserved[i].ok() && reserved[i].value());
        const auto slot = *reserved[i].value();
        payloads.push_back(nh::pattern(64, static_cast<std::uint8_t>(i + 1)));
        auto metadata = nh::record(writer->next_object_id(), keys[i], slot.offset, payloads[i]);
        std::vector<transport::MemRegion> regions{{reinterpret_cast<std::uint64_t>(payloads[i].data()), 64}};
        auto pushed = run(backend->write_gathered_for_put_unbound(metadata.object_id, slot, regions, 64,
                                                                  metadata.clone(), 60000));
        ASSERT_FALSE(pushed);  // pushed, the BIND left to the batch
        items.push_back(UncommittedDirect{i, "remote", backend, slot, std::move(metadata), false});
    }
}

// A cache node that restarts (same id and address, a fresh arena and ledger) between a batch's
// pushes and its BINDs: another writer may hold the same ranges there by then, so the batch's
// items fail without a frame (no BIND that would bind its reservation, no RELEASE after it)
// and leave no record.
TEST_F(DirectPutTest, ABatchWhoseNodeRestartedAfterItsPushesSendsNoBindAndLeavesNoRecord) {
    std::string data_plane;
    auto o = node_serving_data_plane(server, kArena, data_plane);
    auto node = std::make_unique<nh::Node>(o);
    auto backend = tier::RemoteDramBackend::new_with_advertised_free(
        nh::kNodeId, node->server->endpoint(), data_plane, kArena, kArena, std::nullopt, std::nullopt,
        std::make_shared<transport::tcp::TcpTransport>());
    const std::vector<std::string> keys{"k0", "k1", "k2"};
    std::vector<transport::Bytes> payloads;
    std::vector<UncommittedDirect> items;
    ASSERT_NO_FATAL_FAILURE(push_unbound(client, backend, keys, payloads, items));

    std::vector<std::uint64_t> offsets;
    for (const auto& item : items) offsets.push_back(item.slot.offset);
    o.port = node->port;
    node.reset();
    node = std::make_unique<nh::Node>(o);
    nh::RawPeer other(node->port);
    for (const auto offset : offsets) ASSERT_EQ(other.reserve_ok("other", 64), offset);
    // Past the moment in which the pool reuses a just-recycled connection without probing it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    auto done = run(finish_direct_tier_puts(client, std::move(items), runtime::RequestDeadline::from_timeout_ms(30000),
                                            "direct put failed"));
    for (const auto& d : done) {
        EXPECT_FALSE(d.committed);
        ASSERT_FALSE(d.result.ok());
        EXPECT_NE(d.result.error().message().find("remote bind not sent"), std::string::npos)
            << d.result.error().message();
    }
    for (const auto& k : keys) EXPECT_FALSE(record_of(store, k)) << k;
    EXPECT_EQ(node->state.metrics->remote_dram_bind_total.get(), 0u);
    EXPECT_EQ(node->state.metrics->remote_dram_bind_failed_total.get(), 0u);
    EXPECT_EQ(backend->used(), 0u);
    // The other writer's reservations are all still its own.
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        EXPECT_EQ(other.bind(0x8000000000000100ULL + i, offsets[i], 64), tier::remote_rpc::kStatusOk);
    }
}

// A relay in front of a cache node's control RPC that breaks the connection inside the first
// TRACK_COMMITTED run it sees: the node receives part of the run's first frame and both sides
// see the connection end. Every other byte passes unchanged. Polls with a short limit, so its
// destructor ends every relaying thread.
class TrackCuttingRelay {
public:
    explicit TrackCuttingRelay(std::uint16_t upstream) : upstream_(upstream) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto sa = loopback(0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 16) != 0) {
            throw std::runtime_error("relay listen");
        }
        socklen_t len = sizeof sa;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        threads_.emplace_back([this] { accept_loop(); });
    }
    ~TrackCuttingRelay() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mu_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    bool cut() const { return cut_.load(); }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        return sa;
    }
    void accept_loop() {
        while (!stopping_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            std::lock_guard lock(mu_);
            threads_.emplace_back([this, client] { relay(client); });
        }
    }
    void relay(int client) {
        const int node = ::socket(AF_INET, SOCK_STREAM, 0);
        auto sa = loopback(upstream_);
        if (::connect(node, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(node);
            ::close(client);
            return;
        }
        std::vector<std::uint8_t> buf(1 << 16);
        const auto forward = [](int to, const std::uint8_t* data, std::size_t n) {
            while (n > 0) {
                const auto sent = ::send(to, data, n, MSG_NOSIGNAL);
                if (sent <= 0) return false;
                data += sent;
                n -= static_cast<std::size_t>(sent);
            }
            return true;
        };
        while (!stopping_) {
            pollfd p[2] = {{client, POLLIN, 0}, {node, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            if (p[0].revents) {
                const auto n = ::recv(client, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                // A run is sent in one write after the previous run's replies were read, so it
                // starts a read of its own.
                if (!cut_ && buf[0] == tier::remote_rpc::kOpTrackCommitted) {
                    forward(node, buf.data(), std::min<std::size_t>(static_cast<std::size_t>(n), 20));
                    cut_ = true;
                    break;
                }
                if (!forward(node, buf.data(), static_cast<std::size_t>(n))) break;
            }
            if (p[1].revents) {
                const auto n = ::recv(node, buf.data(), buf.size(), 0);
                if (n <= 0 || !forward(client, buf.data(), static_cast<std::size_t>(n))) break;
            }
        }
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(node, SHUT_RDWR);
        ::close(client);
        ::close(node);
    }

    std::uint16_t upstream_;
    std::uint16_t port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cut_{false};
    std::mutex mu_;
    std::vector<std::thread> threads_;
};

// A batch's TRACK_COMMITTED, sent after the put answered, whose connection breaks inside it: the
// items stay acknowledged with their records (logged, not withdrawn), and the TRACK is sent
// again until it lands, so the node tracks them (a record Redis loses then comes back with the
// node's restore passes) and the bytes read back exact. Tracked, they are ordinary entries: the
// eviction that lends their ranges to another writer removes each record before it frees the
// bytes. Before the resend the node never tracked them, and no restore pass covered them.
TEST_F(DirectPutTest, ABrokenLateTrackIsSentAgainUntilTheNodeTracksTheItems) {
    std::string data_plane;
    nh::Node node(node_serving_data_plane(server, 128, data_plane));
    TrackCuttingRelay relay(node.port);
    // A writer whose records live where the node's eviction looks for them.
    auto records_store = run(nh::open_store(server.url()));
    auto writer = builder_for("late", records_store).try_build();
    run(start(writer));
    auto backend = tier::RemoteDramBackend::new_with_advertised_free(
        nh::kNodeId, relay.endpoint(), data_plane, 128, 128, std::nullopt, std::nullopt,
        std::make_shared<transport::tcp::TcpTransport>());
    const std::vector<std::string> keys{"k0", "k1"};
    std::vector<transport::Bytes> payloads;
    std::vector<UncommittedDirect> items;
    ASSERT_NO_FATAL_FAILURE(push_unbound(writer, backend, keys, payloads, items));

    log::Capture capture;
    auto done = run(finish_direct_tier_puts(writer, std::move(items), runtime::RequestDeadline::from_timeout_ms(30000)));
    ASSERT_TRUE(wait_until([&] { return relay.cut() && writer->runtime()->late_tracks_running() == 0; }));
    EXPECT_EQ(capture.count("failed to notify tier about committed direct put metadata; sending it again"),
              keys.size());
    std::vector<model::ObjectMetadata> records;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(done[i].committed) << keys[i];
        ASSERT_TRUE(done[i].result.ok()) << done[i].result.error().message();
        auto record = record_of(records_store, keys[i]);
        ASSERT_TRUE(record) << keys[i] << ": an acknowledged item lost its record";
        EXPECT_EQ(record->object_id, done[i].result->object_id);
        EXPECT_EQ(node.bytes(record->object_id), payloads[i]) << keys[i];
        records.push_back(std::move(*record));
    }
    const auto tracked = run(local_objects::LocalObjectTable::snapshot(node.state.local_table));
    EXPECT_EQ(tracked.size(), keys.size()) << "the node did not track the items sent again";

    nh::RawPeer other(node.port);
    // Two ranges for the other writer: its key's estimate rises with every try until it wins
    // the ledger's duel against the victim's.
    int lent = 0;
    for (int attempt = 0; attempt < 8 && lent < 2; ++attempt) {
        if (std::get<0>(other.reserve("c", 64)) == tier::remote_rpc::kStatusOk) ++lent;
    }
    EXPECT_EQ(lent, 2);
    for (const auto& record : records) {
        EXPECT_FALSE(node.bound(record.object_id)) << record.key;
        EXPECT_FALSE(record_of(records_store, record.key)) << record.key << " outlived its bytes";
    }
    run(stop(writer));
}

}  // namespace
}  // namespace kestrum::client::testing
