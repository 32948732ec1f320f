#pragma once
// Placement policy: where new objects go, how local DRAM answers pressure, which fresh writes
// skip local DRAM when it is nearly full (the pressure gate with its ghost list), and whether a
// write candidate may displace a resident (the W-TinyLFU frequency duel). One policy object is
// shared by every task of a client; every operation is safe to call concurrently.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "kestrum/tier/tier_class.hpp"
#include "kestrum/tier/tiny_lfu.hpp"

namespace kestrum::tier {

// One step of the pressure response. 0..2 demote to the tier class of the same value,
// 3 drops a local object, 4 fails.
enum class PressureAction : std::uint8_t {
    DemoteToLocalDram = 0,
    DemoteToRemoteDram = 1,
    DemoteToSharedFs = 2,
    Evict = 3,
    Fail = 4,
};

constexpr PressureAction demote_to(TierClass target) { return static_cast<PressureAction>(target); }
// The target of a DemoteTo action, or none for Evict and Fail.
std::optional<TierClass> demote_target(PressureAction a);
// "DemoteTo(RemoteDram)", "Evict", "Fail".
std::string to_string(PressureAction a);

// A fresh put, as the pressure gate sees it.
struct WriteCandidate {
    std::string_view key;
    std::uint64_t size_bytes = 0;
    std::uint64_t local_used_bytes = 0;      // the local-DRAM backend's `used`
    std::uint64_t local_capacity_bytes = 0;  // the client's local-DRAM capacity
    bool shared_fs_available = false;        // the client has a shared-filesystem tier
    bool allow_shared_fs = false;            // the put allows the shared filesystem
};

// Whether replicas of objects from a tier class may be kept in local DRAM, and after how many reads.
struct ReplicaAdmission {
    bool admit = false;
    std::uint32_t min_reads = 0;
    bool operator==(const ReplicaAdmission&) const = default;
};

class PlacementPolicy {
public:
    virtual ~PlacementPolicy() = default;

    virtual std::string debug() const = 0;
    virtual std::span<const TierClass> placement_order() const = 0;
    virtual std::span<const PressureAction> pressure_response() const = 0;
    virtual std::span<const TierClass> admission_bypass_order() const = 0;
    // True: the fresh write skips local DRAM and goes to the bypass tiers.
    virtual bool admit_new_write(const WriteCandidate& candidate) const = 0;
    virtual void record_admission_bypass(std::string_view key) const = 0;
    virtual void record_local_dram_eviction(std::string_view key) const = 0;
    virtual std::size_t local_admission_scan_limit() const = 0;
    virtual void record_local_access(std::string_view key) const = 0;
    // record_local_access of each key given (a batch's accesses, recorded together).
    virtual void record_local_accesses(std::span<const std::optional<std::string>> keys) const {
        for (const auto& key : keys) {
            if (key) record_local_access(*key);
        }
    }
    // True: the candidate may displace the victim.
    virtual bool admit_local_candidate(std::string_view candidate_key, std::uint64_t candidate_size,
                                       std::string_view victim_key, std::uint64_t victim_size) const = 0;
    virtual ReplicaAdmission admit_replica_from(TierClass source) const = 0;
    virtual std::uint64_t replica_budget_bytes() const = 0;
    virtual void on_block_size_known(std::uint64_t block_size) const = 0;
    virtual void on_block_size_classes_known(std::span<const std::uint64_t> classes) const = 0;
};

// Hashing for a set of owned keys that can be probed with a borrowed key (no copy).
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Recently bypassed or evicted keys, oldest first; a key is held once.
struct GhostList {
    std::deque<std::string> order;
    std::unordered_set<std::string, KeyHash, std::equal_to<>> set;
};

// The pressure gate's bounds, the ghost list and the frequency sketch, shared by the policy.
class AdmissionController {
public:
    static constexpr double kDefaultPressureThreshold = 0.8;
    static constexpr std::size_t kDefaultGhostCapacity = 8192;

    // Bounds from KESTRUM_ADMISSION_MIN_BPS and KESTRUM_ADMISSION_MAX_BPS.
    AdmissionController();
    AdmissionController(std::uint32_t min_pressure_admit_bps, std::uint32_t max_pressure_admit_bps,
                        std::size_t ghost_capacity = kDefaultGhostCapacity);
    AdmissionController(const AdmissionController&) = delete;
    AdmissionController& operator=(const AdmissionController&) = delete;

    double pressure_threshold() const { return pressure_threshold_; }
    std::uint32_t min_pressure_admit_bps() const { return min_bps_; }
    std::uint32_t max_pressure_admit_bps() const { return max_bps_; }
    std::size_t ghost_capacity() const { return ghost_capacity_; }

    // Adds a key to the ghost list (a key already there keeps its place).
    void record_ghost(std::string_view key);
    bool is_ghost(std::string_view key) const;
    std::size_t ghost_len() const;

    // The sketch's aging window becomes max(n, 1).
    void set_reset_after(std::uint64_t n);
    std::uint64_t reset_after() const;
    void record_access(std::string_view key);
    // record_access of each key given, under one hold of the sketch lock.
    void record_accesses(std::span<const std::optional<std::string>> keys);
    std::uint8_t estimate(std::string_view key) const;
    // Both estimates under one hold of the sketch lock.
    std::pair<std::uint8_t, std::uint8_t> estimate_pair(std::string_view a, std::string_view b) const;

    void set_size_neutral(bool v) { size_neutral_.store(v, std::memory_order_relaxed); }
    bool size_neutral() const { return size_neutral_.load(std::memory_order_relaxed); }

    // The local admission limit in basis points at a fill ratio above the threshold.
    std::uint32_t admit_limit_bps(double fill) const;

    std::string debug() const;

private:
    double pressure_threshold_ = kDefaultPressureThreshold;
    std::uint32_t min_bps_;
    std::uint32_t max_bps_;
    std::size_t ghost_capacity_;
    mutable std::mutex ghost_mu_;
    GhostList ghost_;
    mutable std::mutex frequency_mu_;
    TinyLfuSketch frequency_;
    std::atomic<bool> size_neutral_{false};
};

// The admission draw of a key: FNV-1a-64 of its bytes modulo 10000.
std::uint32_t admission_draw(std::string_view key);

// The policy every client uses unless the embedder supplies its own.
class DefaultPlacementPolicy final : public PlacementPolicy {
public:
    static constexpr std::size_t kLocalAdmissionScanLimit = 16;

    // Reads KESTRUM_TINYLFU_AGE_MULTIPLIER and KESTRUM_TINYLFU_RESET_AFTER, and builds a fresh
    // AdmissionController from the settings.
    DefaultPlacementPolicy(std::uint64_t total_dram_capacity, std::uint32_t min_reads_to_admit_shared_fs,
                           bool shared_fs_enabled, double replica_fraction);
    // Same, around a given controller (lets tests choose the admission bounds).
    DefaultPlacementPolicy(std::uint64_t total_dram_capacity, std::uint32_t min_reads_to_admit_shared_fs,
                           bool shared_fs_enabled, double replica_fraction,
                           std::shared_ptr<AdmissionController> admission);

    // Puts remote DRAM first in the pressure response and the bypass order (once).
    static DefaultPlacementPolicy with_remote_dram(DefaultPlacementPolicy policy);

    std::string debug() const override;
    std::span<const TierClass> placement_order() const override { return placement_order_; }
    std::span<const PressureAction> pressure_response() const override { return pressure_response_; }
    std::span<const TierClass> admission_bypass_order() const override { return admission_bypass_order_; }
    bool admit_new_write(const WriteCandidate& candidate) const override;
    void record_admission_bypass(std::string_view key) const override { admission_->record_ghost(key); }
    void record_local_dram_eviction(std::string_view key) const override { admission_->record_ghost(key); }
    std::size_t local_admission_scan_limit() const override { return local_admission_scan_limit_; }
    void record_local_access(std::string_view key) const override { admission_->record_access(key); }
    void record_local_accesses(std::span<const std::optional<std::string>> keys) const override {
        admission_->record_accesses(keys);
    }
    bool admit_local_candidate(std::string_view candidate_key, std::uint64_t candidate_size,
                               std::string_view victim_key, std::uint64_t victim_size) const override;
    ReplicaAdmission admit_replica_from(TierClass source) const override;
    std::uint64_t replica_budget_bytes() const override { return replica_budget_bytes_; }
    void on_block_size_known(std::uint64_t block_size) const override;
    void on_block_size_classes_known(std::span<const std::uint64_t> classes) const override;

    std::uint32_t min_reads_to_admit_shared_fs() const { return min_reads_to_admit_shared_fs_; }
    std::uint64_t total_dram_capacity() const { return total_dram_capacity_; }
    std::uint64_t age_multiplier() const { return age_multiplier_; }
    std::optional<std::uint64_t> reset_after_override() const { return reset_after_override_; }
    const std::shared_ptr<AdmissionController>& admission() const { return admission_; }

private:
    std::vector<TierClass> placement_order_;
    std::vector<PressureAction> pressure_response_;
    std::vector<TierClass> admission_bypass_order_;
    std::uint64_t replica_budget_bytes_ = 0;
    std::uint32_t min_reads_to_admit_shared_fs_ = 1;
    std::size_t local_admission_scan_limit_ = kLocalAdmissionScanLimit;
    std::uint64_t total_dram_capacity_ = 0;
    std::uint64_t age_multiplier_ = 1;
    std::optional<std::uint64_t> reset_after_override_;
    std::shared_ptr<AdmissionController> admission_;
};

// floor(fraction x capacity) in double precision, saturated into u64 (negative or NaN: 0).
std::uint64_t replica_budget(double fraction, std::uint64_t capacity);

}  // namespace kestrum::tier

template <>
struct fmt::formatter<kestrum::tier::PressureAction> : fmt::formatter<std::string_view> {
    auto format(kestrum::tier::PressureAction a, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kestrum::tier::to_string(a), ctx);
    }
};
