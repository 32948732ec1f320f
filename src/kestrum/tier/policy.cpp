/*
 * Decides, from fill level, key hash and access counts, whether a fresh write skips local DRAM and
 * whether a candidate may push out a resident object. The policy holds the tier orders and limits,
 * fixed once it is set up, and passes all changing state to an AdmissionController, which copies
 * of the policy share. That state is a bounded ghost list under one mutex, a frequency sketch
 * under another and an atomic size flag. Recorded bypasses and evictions feed the ghost list that
 * the write gate consults; recorded accesses feed the sketch that decides the duel. Block sizes,
 * once known, set how long the sketch counts before it ages.
 */
#include "kestrum/tier/policy.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/ranges.h>

#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/tier/fnv.hpp"

namespace kestrum::tier {

namespace {
constexpr std::string_view kTarget = "kestrum::tier::policy";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

template <class T>
bool contains(const std::vector<T>& v, T x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}
}  // namespace

// The cast relies on values 0 to 2 meaning the same tier in both enums, so renumbering either one
// breaks it.
std::optional<TierClass> demote_target(PressureAction a) {
    auto b = static_cast<std::uint8_t>(a);
    if (b <= 2) return static_cast<TierClass>(b);
    return std::nullopt;
}

// A value outside the enumerators still prints, for example 7 as "PressureAction(7)".
std::string to_string(PressureAction a) {
    if (auto t = demote_target(a)) return fmt::format("DemoteTo({})", *t);
    if (a == PressureAction::Evict) return "Evict";
    if (a == PressureAction::Fail) return "Fail";
    return fmt::format("PressureAction({})", static_cast<unsigned>(a));
}

// The draw lies in 0..9999 and depends on the key alone, so repeated writes of a key at the same
// fill get the same answer.
std::uint32_t admission_draw(std::string_view key) { return static_cast<std::uint32_t>(fnv1a_64(key) % 10000); }

std::uint64_t replica_budget(double fraction, std::uint64_t capacity) {
    double v = std::floor(fraction * static_cast<double>(capacity));
    // Converting NaN or a negative double to an unsigned integer is undefined, so both are turned
    // away before the cast.
    if (std::isnan(v) || v <= 0.0) return 0;
    // 2^64 itself is the first double that does not fit.
    if (v >= 18446744073709551616.0) return kU64Max;
    // A fraction of 0.25 over a capacity of 1001 gives 250.25, floored to 250.
    return static_cast<std::uint64_t>(v);
}

// ---- AdmissionController ----

AdmissionController::AdmissionController()
    : AdmissionController(env::KESTRUM_ADMISSION_MIN_BPS.get(), env::KESTRUM_ADMISSION_MAX_BPS.get()) {}

AdmissionController::AdmissionController(std::uint32_t min_bps, std::uint32_t max_bps, std::size_t ghost_capacity)
    : min_bps_(min_bps), max_bps_(max_bps), ghost_capacity_(ghost_capacity) {}

// The set answers lookups and the queue gives the age; both must hold the same keys. With a
// capacity of 2, recording a, b, a, c drops a, because the second a did not renew its place.
void AdmissionController::record_ghost(std::string_view key) {
    std::lock_guard lock(ghost_mu_);
    // A capacity of 0 turns the list off, so no key is ever a ghost.
    if (ghost_capacity_ == 0) return;
    if (ghost_.set.find(key) != ghost_.set.end()) return;  // keeps its place in the queue
    ghost_.set.emplace(key);
    ghost_.order.emplace_back(key);
    while (ghost_.order.size() > ghost_capacity_) {
        // The set entry goes first, while the queue's front still holds the key to erase.
        ghost_.set.erase(ghost_.order.front());
        ghost_.order.pop_front();
    }
}

bool AdmissionController::is_ghost(std::string_view key) const {
    std::lock_guard lock(ghost_mu_);
    if (ghost_.set.empty()) return false;
    return ghost_.set.find(key) != ghost_.set.end();
}

std::size_t AdmissionController::ghost_len() const {
    std::lock_guard lock(ghost_mu_);
    return ghost_.order.size();
}

void AdmissionController::set_reset_after(std::uint64_t n) {
    std::lock_guard lock(frequency_mu_);
    frequency_.set_reset_after(n);
}

std::uint64_t AdmissionController::reset_after() const {
    std::lock_guard lock(frequency_mu_);
    return frequency_.reset_after();
}

void AdmissionController::record_access(std::string_view key) {
    std::lock_guard lock(frequency_mu_);
    frequency_.record(key);
}

// Empty entries in the batch are skipped.
void AdmissionController::record_accesses(std::span<const std::optional<std::string>> keys) {
    std::lock_guard lock(frequency_mu_);
    for (const auto& key : keys) {
        if (key) frequency_.record(*key);
    }
}

std::uint8_t AdmissionController::estimate(std::string_view key) const {
    std::lock_guard lock(frequency_mu_);
    return frequency_.estimate(key);
}

// With one hold, no access recorded by another thread can fall between the two readings and tilt
// the duel.
std::pair<std::uint8_t, std::uint8_t> AdmissionController::estimate_pair(std::string_view a,
                                                                          std::string_view b) const {
    std::lock_guard lock(frequency_mu_);
    return {frequency_.estimate(a), frequency_.estimate(b)};
}

// The limit slides from the upper bound at the threshold to the lower bound at a full tier. With
// bounds 1000 and 9000 and a threshold of 0.8, a fill of 0.9 is half pressure, the cut is 4000 and
// the limit 5000.
std::uint32_t AdmissionController::admit_limit_bps(double fill) const {
    double pressure = (fill - pressure_threshold_) /
                      std::max(1.0 - pressure_threshold_, std::numeric_limits<double>::epsilon());
    // Fill can exceed 1 when the write would overflow the tier; the clamp then holds the limit at
    // the lower bound.
    pressure = std::clamp(pressure, 0.0, 1.0);
    std::uint32_t low = min_bps_;
    // If the upper bound is set below the lower, it is raised to it. The subtraction below then
    // cannot wrap and the limit is constant.
    std::uint32_t high = std::max(max_bps_, low);
    double cut_f = std::round(static_cast<double>(high - low) * pressure);  // half away from zero
    cut_f = std::clamp(cut_f, 0.0, 4294967295.0);
    auto cut = static_cast<std::uint32_t>(cut_f);
    return high > cut ? high - cut : 0;
}

std::string AdmissionController::debug() const {
    // The ghost lock is released before the sketch lock is taken, so the two are not held
    // together, and the printed parts may come from slightly different moments.
    std::size_t ghosts = ghost_len();
    std::string sketch;
    {
        std::lock_guard lock(frequency_mu_);
        sketch = frequency_.debug();
    }
    return fmt::format(
        "AdmissionController {{ pressure_threshold: {}, min_pressure_admit_bps: {}, max_pressure_admit_bps: {}, "
        "ghost_capacity: {}, ghost: GhostList {{ {} keys }}, frequency: {}, size_neutral: {} }}",
        pressure_threshold_, min_bps_, max_bps_, ghost_capacity_, ghosts, sketch, size_neutral());
}

// ---- DefaultPlacementPolicy ----

DefaultPlacementPolicy::DefaultPlacementPolicy(std::uint64_t capacity, std::uint32_t min_reads, bool shared_fs_enabled,
                                               double fraction)
    : DefaultPlacementPolicy(capacity, min_reads, shared_fs_enabled, fraction,
                             std::make_shared<AdmissionController>()) {}

// Without a shared filesystem the bypass order stays empty and eviction is the sole pressure
// response. A pinned aging window is written into the given controller, so others sharing it see
// the change.
DefaultPlacementPolicy::DefaultPlacementPolicy(std::uint64_t capacity, std::uint32_t min_reads, bool shared_fs_enabled,
                                               double fraction, std::shared_ptr<AdmissionController> admission)
    : admission_(std::move(admission)) {
    placement_order_ = {TierClass::LocalDram};
    if (shared_fs_enabled) {
        pressure_response_ = {PressureAction::DemoteToSharedFs, PressureAction::Evict};
        admission_bypass_order_ = {TierClass::SharedFs};
    } else {
        pressure_response_ = {PressureAction::Evict};
    }
    // At least 1, since on_block_size_known divides by it.
    age_multiplier_ = std::max<std::uint64_t>(env::KESTRUM_TINYLFU_AGE_MULTIPLIER.get(), 1);
    reset_after_override_ = env::KESTRUM_TINYLFU_RESET_AFTER.get();
    if (reset_after_override_) {
        admission_->set_reset_after(*reset_after_override_);
        KESTRUM_LOG_INFO(kTarget, "W-TinyLFU aging window pinned by KESTRUM_TINYLFU_RESET_AFTER",
                         log::field("reset_after", *reset_after_override_));
    }
    replica_budget_bytes_ = replica_budget(fraction, capacity);
    min_reads_to_admit_shared_fs_ = std::max<std::uint32_t>(min_reads, 1);
    local_admission_scan_limit_ = kLocalAdmissionScanLimit;
    total_dram_capacity_ = capacity;
}

// The policy is a copy, but its controller is still shared with the original.
DefaultPlacementPolicy DefaultPlacementPolicy::with_remote_dram(DefaultPlacementPolicy policy) {
    if (!contains(policy.pressure_response_, PressureAction::DemoteToRemoteDram)) {
        policy.pressure_response_.insert(policy.pressure_response_.begin(), PressureAction::DemoteToRemoteDram);
    }
    if (!contains(policy.admission_bypass_order_, TierClass::RemoteDram)) {
        policy.admission_bypass_order_.insert(policy.admission_bypass_order_.begin(), TierClass::RemoteDram);
    }
    return policy;
}

std::string DefaultPlacementPolicy::debug() const {
    std::vector<std::string> pressure;
    for (auto a : pressure_response_) pressure.push_back(to_string(a));
    return fmt::format(
        "DefaultPlacementPolicy {{ placement_order: [{}], pressure_response: [{}], admission_bypass_order: [{}], "
        "replica_budget_bytes: {}, min_reads_to_admit_shared_fs: {}, local_admission_scan_limit: {}, "
        "total_dram_capacity: {}, age_multiplier: {}, reset_after_override: {}, admission: {} }}",
        fmt::join(placement_order_, ", "), fmt::join(pressure, ", "), fmt::join(admission_bypass_order_, ", "),
        replica_budget_bytes_, min_reads_to_admit_shared_fs_, local_admission_scan_limit_, total_dram_capacity_,
        age_multiplier_, reset_after_override_ ? fmt::format("Some({})", *reset_after_override_) : "None",
        admission_->debug());
}

// True sends the write past local DRAM. At a limit of 5000, keys drawing 0 to 4999 stay local and
// the rest bypass.
bool DefaultPlacementPolicy::admit_new_write(const WriteCandidate& c) const {
    if (!c.allow_shared_fs || !c.shared_fs_available) return false;
    if (c.local_capacity_bytes == 0) return false;
    // A key that was recently bypassed or evicted always comes back to local DRAM.
    if (admission_->is_ghost(c.key)) return false;
    // The sum saturates, as a wrapped one would make a nearly full tier look empty.
    std::uint64_t wanted = c.local_used_bytes > kU64Max - c.size_bytes ? kU64Max : c.local_used_bytes + c.size_bytes;
    double fill = static_cast<double>(wanted) / static_cast<double>(c.local_capacity_bytes);
    if (admission_->pressure_threshold() >= fill) return false;
    return admission_draw(c.key) >= admission_->admit_limit_bps(fill);
}

// Counts are cross-multiplied with the other side's size. A candidate of count 3 and size 4096
// against a victim of count 1 and size 1024 compares 3072 with 4096 and loses; in size-neutral
// mode 3 beats 1 and it wins. The products need more than 64 bits, and a size of 0 counts as 1 so
// that it cannot cancel a count.
bool DefaultPlacementPolicy::admit_local_candidate(std::string_view candidate_key, std::uint64_t candidate_size,
                                                   std::string_view victim_key, std::uint64_t victim_size) const {
    auto [c, v] = admission_->estimate_pair(candidate_key, victim_key);
    if (c == 0 && v == 0) return true;
    if (admission_->size_neutral()) return c >= v;
    // Frequency per byte, compared without division; ties favour the candidate.
    unsigned __int128 lhs = static_cast<unsigned __int128>(c) * std::max<std::uint64_t>(victim_size, 1);
    unsigned __int128 rhs = static_cast<unsigned __int128>(v) * std::max<std::uint64_t>(candidate_size, 1);
    return lhs >= rhs;
}

// The read minimum is filled in even when the tier is not admitted, so callers must check the
// admit flag.
ReplicaAdmission DefaultPlacementPolicy::admit_replica_from(TierClass source) const {
    return ReplicaAdmission{source == TierClass::SharedFs, min_reads_to_admit_shared_fs_};
}

void DefaultPlacementPolicy::on_block_size_known(std::uint64_t block) const {
    // A zero block would divide by zero below, and a window pinned by the setting wins over a
    // computed one.
    if (block == 0 || reset_after_override_) return;
    // A capacity of 64 GiB with 4 MiB blocks gives 16384 residents; a multiplier of 10 makes the
    // window 163840. The floor of 1024 keeps large blocks from making it tiny.
    std::uint64_t resident_estimate = std::max<std::uint64_t>(total_dram_capacity_ / block, 1024);
    std::uint64_t reset_after =
        resident_estimate > kU64Max / age_multiplier_ ? kU64Max : resident_estimate * age_multiplier_;
    admission_->set_reset_after(reset_after);
    KESTRUM_LOG_INFO(kTarget, "recomputed W-TinyLFU aging window from block size",
                     log::field("block_size_bytes", block),
                     log::field("capacity_bytes", total_dram_capacity_),
                     log::field("resident_estimate", resident_estimate),
                     log::field("age_multiplier", age_multiplier_), log::field("reset_after", reset_after));
}

// More than one class makes the duel ignore sizes. The first class alone sets the window, so the
// order of the list matters; an empty list leaves the window as it was.
void DefaultPlacementPolicy::on_block_size_classes_known(std::span<const std::uint64_t> classes) const {
    admission_->set_size_neutral(classes.size() > 1);
    if (!classes.empty()) on_block_size_known(classes.front());
}

}  // namespace kestrum::tier
