#pragma once
// Helpers of the write-path tests: a placement policy whose orders and W-TinyLFU verdict a test
// chooses, caller buffers that stay alive for a batch, and short ways to run a put.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client_test_support.hpp"
#include "kestrum/client/lifecycle/lifecycle.hpp"
#include "kestrum/client/write/put.hpp"
#include "kestrum/runtime/clock.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/tier/policy.hpp"

namespace kestrum::client::testing {

using tier::PressureAction;
using tier::TierClass;

// A placement policy with the orders a test gives it. Fresh writes never bypass local DRAM on
// their own; `admit_candidates` decides every W-TinyLFU duel.
class ScriptedPolicy final : public tier::PlacementPolicy {
public:
    std::vector<TierClass> placement{TierClass::LocalDram};
    std::vector<PressureAction> pressure{PressureAction::Evict};
    std::vector<TierClass> bypass{TierClass::SharedFs};
    std::atomic<bool> admit_candidates{true};
    // Candidates that lose every duel even while `admit_candidates` holds; set before a put.
    std::vector<std::string> losing_candidates;
    // Residents that win every duel, whatever the candidate; set before a put.
    std::vector<std::string> protected_residents;
    std::size_t scan_limit = 16;
    // Hot-cache replicas from the shared filesystem: refused unless a test allows them.
    std::atomic<bool> admit_replicas{false};
    std::atomic<std::uint32_t> min_replica_reads{0};
    std::atomic<std::uint64_t> replica_budget{0};

    std::string debug() const override { return "ScriptedPolicy"; }
    std::span<const TierClass> placement_order() const override { return placement; }
    std::span<const PressureAction> pressure_response() const override { return pressure; }
    std::span<const TierClass> admission_bypass_order() const override { return bypass; }
    bool admit_new_write(const tier::WriteCandidate&) const override { return false; }
    void record_admission_bypass(std::string_view) const override {}
    void record_local_dram_eviction(std::string_view) const override {}
    std::size_t local_admission_scan_limit() const override { return scan_limit; }
    void record_local_access(std::string_view) const override {}
    bool admit_local_candidate(std::string_view candidate, std::uint64_t, std::string_view victim,
                               std::uint64_t) const override {
        if (std::find(losing_candidates.begin(), losing_candidates.end(), candidate) != losing_candidates.end()) {
            return false;
        }
        if (std::find(protected_residents.begin(), protected_residents.end(), victim) != protected_residents.end()) {
            return false;
        }
        return admit_candidates.load();
    }
    tier::ReplicaAdmission admit_replica_from(TierClass source) const override {
        if (!admit_replicas.load() || source != TierClass::SharedFs) return {};
        return {true, min_replica_reads.load()};
    }
    std::uint64_t replica_budget_bytes() const override { return replica_budget.load(); }
    void on_block_size_known(std::uint64_t) const override {}
    void on_block_size_classes_known(std::span<const std::uint64_t>) const override {}
};

// Payload buffers owned by the test; each item gathers one buffer (or the given split of it).
struct Payloads {
    std::vector<std::vector<std::uint8_t>> buffers;

    PutItem item(std::string key, std::size_t size, std::uint8_t fill, std::uint64_t ttl_ms = 600000,
                 bool allow_shared_fs = true) {
        buffers.emplace_back(size, fill);
        for (std::size_t i = 0; i < size; ++i) buffers.back()[i] = static_cast<std::uint8_t>(fill + i % 7);
        const auto& b = buffers.back();
        PutItem it;
        it.key = std::move(key);
        if (size > 0) it.regions.push_back({reinterpret_cast<std::uint64_t>(b.data()), b.size()});
        it.config = model::PutConfig{ttl_ms, model::Tier::Dram, allow_shared_fs};
        return it;
    }
};

// A test with one started client over its own redis-server: a POSIX shared filesystem in a
// temporary directory, a ScriptedPolicy, and an arena of the size the test gives.
class SharedFsClientTest : public ::testing::Test {
protected:
    void start_client(std::string id, std::uint64_t arena) {
        client = builder_for(std::move(id), store, nullptr, arena)
                     .shared_fs(storage::SharedFsConfig{root.str(), storage::SharedFsBackendKind::Posix})
                     .placement_policy(policy)
                     .try_build();
        run(start(client));
    }
    void TearDown() override {
        if (client) run(stop(client));
    }

    RedisServer server;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server);
    kestrum::testing::TempDir root{true};
    std::shared_ptr<ScriptedPolicy> policy = std::make_shared<ScriptedPolicy>();
    ClientPtr client;
    Payloads payloads;
};

inline std::vector<Result<model::PutAck>> put_batch(const ClientPtr& client, std::vector<PutItem> items) {
    return run(put_raw_gather_batch(client, std::move(items)));
}

inline std::vector<Result<model::PutAck>> put_batch_within(const ClientPtr& client, std::vector<PutItem> items,
                                                           runtime::RequestDeadline deadline) {
    return run(put_raw_gather_batch_within(client, std::move(items), deadline));
}

// A deadline that has already passed when the put starts.
inline runtime::RequestDeadline spent_deadline() {
    auto clock = std::make_shared<runtime::ManualTimeSource>();
    auto deadline = runtime::RequestDeadline::from_timeout_ms(1, clock);
    clock->advance_ms(5);
    return deadline;
}

inline runtime::Task<std::optional<model::ObjectMetadata>> get_task(std::shared_ptr<metadata::RedisMetadataStore> store,
                                                                    std::string key) {
    auto get = store->get_object(std::move(key));
    co_return co_await std::move(get);
}

// The key's record in Redis, if any.
inline std::optional<model::ObjectMetadata> record_of(const std::shared_ptr<metadata::RedisMetadataStore>& store,
                                                      std::string key) {
    return run(get_task(store, std::move(key)));
}

// Files under `root`, recursively.
inline std::size_t files_under(const std::filesystem::path& root) {
    std::size_t n = 0;
    if (!std::filesystem::exists(root)) return 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

// The writers of a concurrent loop: `threads` threads, each making `puts` puts in turn
// (`put_one(t, p)` says whether put p of thread t was acknowledged), noting the acknowledged ones
// for the readers that run meanwhile.
class ConcurrentPuts {
public:
    using Put = std::pair<std::size_t, std::size_t>;  // (thread, put)

    template <class PutOne>
    ConcurrentPuts(std::size_t threads, std::size_t puts, PutOne put_one) : running_(threads) {
        for (std::size_t t = 0; t < threads; ++t) {
            threads_.emplace_back([this, t, puts, put_one] {
                for (std::size_t p = 0; p < puts; ++p) {
                    if (!put_one(t, p)) continue;
                    std::lock_guard lock(mu_);
                    acked_.emplace_back(t, p);
                }
                --running_;
            });
        }
    }
    ConcurrentPuts(const ConcurrentPuts&) = delete;
    ConcurrentPuts& operator=(const ConcurrentPuts&) = delete;
    ~ConcurrentPuts() { join(); }

    // Whether some writer is still putting.
    bool running() const { return running_.load() > 0; }
    // One of the puts acknowledged so far, chosen by `n`; none before the first.
    std::optional<Put> pick(std::size_t n) const {
        std::lock_guard lock(mu_);
        if (acked_.empty()) return std::nullopt;
        return acked_[n % acked_.size()];
    }
    // Waits for every writer; the acknowledged puts.
    std::vector<Put> join() {
        for (auto& th : threads_) {
            if (th.joinable()) th.join();
        }
        std::lock_guard lock(mu_);
        return acked_;
    }

private:
    mutable std::mutex mu_;
    std::vector<Put> acked_;
    std::atomic<std::size_t> running_;
    std::vector<std::thread> threads_;
};

}  // namespace kestrum::client::testing
