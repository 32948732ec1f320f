// The cache node's demotion of a victim to the shared filesystem against a real redis-server,
// when the record rewrite's answer never comes: Redis is stopped (SIGSTOP) while the rewrite is
// sent and continued after the store's time limit, so the rewrite lands after the node gave up.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/redis_fixture.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/model/json.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/storage/storage.hpp"
#include "kestrum/tier/cache_node/ledger_metadata.hpp"
#include "kestrum/tier/cache_node/slot_ledger.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::tier::cache_node {
namespace {

using kestrum::testing::run;
constexpr std::uint64_t kNow = 1'700'000'000'000ULL;
constexpr std::uint64_t kVictim = 0x8000000000000007ULL;
constexpr std::uint64_t kSize = 8192;
const model::SegmentId kNode{"node-a", 0};

runtime::Task<std::shared_ptr<metadata::RedisMetadataStore>> open_store(std::string url) {
    auto store = co_await metadata::RedisMetadataStore::connect_from_url(std::move(url), "default");
    co_return std::make_shared<metadata::RedisMetadataStore>(std::move(store));
}

// Stops or continues the process and waits until /proc shows it stopped or running.
void signal_and_wait(pid_t pid, int sig) {
    ASSERT_EQ(::kill(pid, sig), 0);
    const char want_stopped = sig == SIGSTOP;
    for (int i = 0; i < 6000; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto close = stat.rfind(')');
        ASSERT_NE(close, std::string::npos);
        const bool stopped = stat.at(close + 2) == 'T';
        if (stopped == static_cast<bool>(want_stopped)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "redis-server did not change state on signal " << sig;
}

// The node's metadata through Redis, except that Redis is stopped while the record rewrite is
// sent; it is continued once the rewrite has failed, and the failure is handed on after Redis
// has applied the rewrite. When the ledger then removes the record, notes whether the file the
// record names exists.
class StalledRewrite final : public LedgerMetadataStore {
public:
    StalledRewrite(const kestrum::testing::RedisServer& server, std::shared_ptr<metadata::RedisMetadataStore> store)
        : server_(server), store_(store), inner_(std::make_shared<RedisLedgerMetadataStore>(std::move(store))) {}

    std::optional<Error> rewrite_error;
    std::optional<std::string> named_file;  // the file the record named when the removal came
    bool file_present = false;

    runtime::Task<std::optional<model::ObjectMetadata>> get_object(std::string key) override {
        co_return co_await inner_->get_object(std::move(key));
    }
    runtime::Task<metadata::CommitOutcome> update_object_if_current(model::ObjectMetadata m, std::uint64_t expected,
                                                                    std::uint64_t ttl_ms) override {
        const auto key = m.key;
        const auto path = m.location.storage_ref;
        signal_and_wait(server_.pid(), SIGSTOP);
        std::exception_ptr failure;
        metadata::CommitOutcome outcome;
        try {
            outcome = co_await inner_->update_object_if_current(std::move(m), expected, ttl_ms);
        } catch (const Error& e) {
            rewrite_error = e;
            failure = std::current_exception();
        }
        signal_and_wait(server_.pid(), SIGCONT);
        if (!failure) co_return outcome;
        // The rewrite reaches Redis now that it runs again.
        for (int i = 0; i < 3000 && named_path(key) != path; ++i) {
            co_await runtime::sleep_for(std::chrono::milliseconds(10));
        }
        std::rethrow_exception(failure);
    }
    runtime::Task<metadata::CommitOutcome> remove_object(std::string key, std::uint64_t expected) override {
        named_file = named_path(key);
        if (named_file) file_present = std::filesystem::exists(*named_file);
        co_return co_await inner_->remove_object(std::move(key), expected);
    }

private:
    std::optional<std::string> named_path(const std::string& key) const {
        const auto reply = server_.command({"HGET", store_->obj_key(key), "data"});
        if (reply.type != kestrum::testing::AdminReply::Type::String) return std::nullopt;
        auto record = model::deserialize<model::ObjectMetadata>(reply.text());
        if (!record) return std::nullopt;
        return record->location.storage_ref;
    }

    const kestrum::testing::RedisServer& server_;
    std::shared_ptr<metadata::RedisMetadataStore> store_;
    std::shared_ptr<LedgerMetadataStore> inner_;
};

TEST(SlotLedgerRedis, ADemotionWhoseRewriteMayHaveLandedKeepsItsFile) {
    kestrum::testing::RedisServer server;
    auto store = run(open_store(server.url()));
    kestrum::testing::TempDir dir{std::getenv("TMPDIR") == nullptr};
    const auto root = dir.path() / "shared";
    auto dram = LocalDramBackend::create_with(kNode, 1 << 20, false, std::chrono::milliseconds(0),
                                              std::make_shared<runtime::ManualTimeSource>(kNow));
    auto table = local_objects::LocalObjectTable::create();
    std::shared_ptr<TierBackend> shared_fs = std::make_shared<shared_fs::SharedFsBackend>(
        kNode, storage::SharedFsStorage::new_inner(
                   storage::SharedFsConfig{root.string(), storage::SharedFsBackendKind::Posix}, std::nullopt));
    auto ledger = RemoteSlotLedger::create(
        RemoteSlotLedger::Config{LedgerState{}, std::uint8_t{0}, nullptr, std::make_shared<runtime::ManualTimeSource>(kNow)});

    // The victim: hosted in the arena, its record committed by its writer.
    std::shared_ptr<TierBackend> as_tier = dram;
    auto reserve = [](std::shared_ptr<TierBackend> b) -> runtime::Task<std::optional<Slot>> {
        ReserveRequest request{"victim", kVictim, kSize, 0};
        co_return co_await b->reserve(std::move(request));
    };
    const auto slot = *run(reserve(as_tier));
    auto write = [](std::shared_ptr<TierBackend> b, Slot s) -> runtime::Task<void> {
        co_await b->write_bytes(kVictim, s, Bytes(kSize, 0x3c));
    };
    run(write(as_tier, slot));
    model::ObjectMetadata record;
    record.object_id = kVictim;
    record.key = "victim";
    record.size = kSize;
    record.layout = model::SliceLayout::for_size(kSize);
    record.creator_client = "writer";
    record.location = model::ObjectLocation{kNode.client_id, kNode, model::Tier::Dram, slot.offset, kSize, std::nullopt};
    record.created_at_ms = kNow - 1000;
    record.expire_at_ms = kNow + 600000;
    record.version = 1;
    auto commit = [](std::shared_ptr<metadata::RedisMetadataStore> s,
                     model::ObjectMetadata m) -> runtime::Task<metadata::CommitOutcome> {
        co_return co_await s->commit_object(std::move(m), 600000);
    };
    ASSERT_TRUE(run(commit(store, record.clone())).is_applied());
    run(local_objects::LocalObjectTable::track(table, record.clone(), local_objects::LocalObjectState::Hosted));
    const SlotKey hosted{slot.offset, kSize, 0};
    run(RemoteSlotLedger::reserve_pending(ledger, hosted, "victim"));
    run(RemoteSlotLedger::track_written(ledger, hosted, kVictim));

    // The rewrite script is known to Redis, as on any node that ran for a while: the stalled
    // rewrite is then one command that Redis applies once it runs again.
    ASSERT_FALSE(server.command({"SCRIPT", "LOAD", std::string(metadata::UPDATE_OBJECT_SCRIPT)}).is_error());
    auto metadata = std::make_shared<StalledRewrite>(server, store);
    const EvictionContext ctx{metadata, table, dram, shared_fs};
    auto evicted = run(RemoteSlotLedger::evict_one_lru_for_candidate(ledger, "newcomer", ctx));
    EXPECT_EQ(evicted, kSize);
    ASSERT_TRUE(metadata->rewrite_error);
    EXPECT_TRUE(metadata::may_have_applied(*metadata->rewrite_error)) << metadata->rewrite_error->message();
    // The rewrite landed after the node gave up on it: its record named the new file, which
    // must still be there.
    ASSERT_TRUE(metadata->named_file);
    EXPECT_TRUE(metadata->file_present) << *metadata->named_file;
}

}  // namespace
}  // namespace kestrum::tier::cache_node
