#pragma once
// The reclaimer: what a put does when local DRAM has no room. An ordered list of reclaim
// actions (demote a local object to a cache node's DRAM, demote it to the shared filesystem,
// drop it); each step tries them in order until one frees space. The actions never touch the
// client's structures themselves: they work through ReclaimHooks, which the client implements.
// A ReclaimCtx names the write candidate and carries the AdmissionScan that remembers which
// residents already beat it in this attempt.

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/backend.hpp"
#include "kestrum/tier/policy.hpp"
#include "kestrum/tier/remote_dram.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::tier {

// The residents already rejected (protected against the candidate) in one reclaim attempt.
// Copies share the set.
class AdmissionScan {
public:
    static AdmissionScan with_limit(std::size_t limit);

    bool already_rejected(std::uint64_t object_id) const;
    // Records the id; true while the scan may go on: false when the id was already recorded or
    // the number of recorded ids has reached the limit.
    bool register_rejection(std::uint64_t object_id) const;
    std::size_t limit() const { return limit_; }
    // A drop that took several victims in one step found no further one: the next step's drop
    // finds none either, without looking again (see DropLocalAction).
    void end() const;
    bool ended() const;

private:
    struct State {
        std::mutex mu;
        std::unordered_set<std::uint64_t> rejected;
        bool ended = false;
    };
    AdmissionScan(std::shared_ptr<State> state, std::size_t limit) : state_(std::move(state)), limit_(limit) {}
    std::shared_ptr<State> state_;
    std::size_t limit_;
};

// The context of one reclaim attempt for one write candidate. Copies share the key and the scan.
struct ReclaimCtx {
    std::shared_ptr<const std::string> candidate_key;
    std::uint64_t candidate_size = 0;
    AdmissionScan scan;
    bool allow_shared_fs = false;
    // Arena bytes that must be freed at the least before any slot for the candidate can be had
    // (0 when unknown): a drop takes victims together until they cover it.
    std::uint64_t shortfall = 0;

    static ReclaimCtx for_candidate(std::shared_ptr<const std::string> candidate_key, std::uint64_t candidate_size,
                                    std::size_t scan_limit, bool allow_shared_fs);
};

// A local object taken out of the client's local order for reclaim. It goes back to exactly
// one of reattach_victim_at_tail, demote_victim_to or drop_victim.
struct LocalVictim {
    std::string key;
    std::uint64_t object_id = 0;
    std::any client_data;  // whatever else the client needs to find the object
    std::uint64_t bytes = 0;  // the arena bytes dropping it frees
};

// What pop_local_published_victim found.
struct VictimPop {
    enum class Kind : std::uint8_t { None, Victim, Released };
    Kind kind = Kind::None;
    std::optional<LocalVictim> victim;  // Victim
    std::uint64_t released_bytes = 0;   // Released: bytes the hook freed by itself

    static VictimPop none() { return {}; }
    static VictimPop of(LocalVictim v) { return {Kind::Victim, std::move(v), 0}; }
    static VictimPop released(std::uint64_t bytes) { return {Kind::Released, std::nullopt, bytes}; }
};

// What demote_victim_to did.
struct DemoteOutcome {
    bool demoted = false;
    std::uint64_t freed_bytes = 0;

    static DemoteOutcome not_demoted() { return {}; }
    static DemoteOutcome demoted_with(std::uint64_t bytes) { return {true, bytes}; }
};

// Implemented by the client; the reclaimer holds it by a shared handle while a step runs.
class ReclaimHooks {
public:
    virtual ~ReclaimHooks() = default;
    // The shared-filesystem tier backend, or null.
    virtual std::shared_ptr<shared_fs::SharedFsBackend> shared_fs() const = 0;
    virtual std::vector<std::shared_ptr<RemoteDramBackend>> remote_dram_peers() const = 0;
    // The same peers in the registry's order for `key`.
    virtual std::vector<std::shared_ptr<RemoteDramBackend>> remote_dram_peers_for_key(std::string_view key) const = 0;
    virtual runtime::Task<VictimPop> pop_local_published_victim(ReclaimCtx ctx) = 0;
    // Puts the victim back at the most recent end of the local order.
    virtual runtime::Task<void> reattach_victim_at_tail(LocalVictim victim) = 0;
    // Moves the victim's bytes to `target`; throws the hook's error.
    virtual runtime::Task<DemoteOutcome> demote_victim_to(LocalVictim victim, std::shared_ptr<TierBackend> target,
                                                          model::Tier target_tier,
                                                          std::optional<std::string> target_holder,
                                                          runtime::RequestDeadline deadline) = 0;
    // Drops the victim; returns the bytes freed or throws.
    virtual runtime::Task<std::uint64_t> drop_victim(LocalVictim victim, runtime::RequestDeadline deadline) = 0;
    // Drops every victim (each goes back to exactly one of the three, as for drop_victim);
    // returns the bytes freed, or throws once every victim is settled when one was not dropped.
    // By default one drop_victim after another.
    virtual runtime::Task<std::uint64_t> drop_victims(std::vector<LocalVictim> victims,
                                                      runtime::RequestDeadline deadline);
};

// The result of one action.
struct ActionOutcome {
    enum class Kind : std::uint8_t { Freed, NoProgress, Skipped, Failed };
    Kind kind = Kind::NoProgress;
    std::uint64_t freed_bytes = 0;  // Freed
    std::optional<Error> error;     // Failed

    static ActionOutcome freed(std::uint64_t bytes) { return {Kind::Freed, bytes, std::nullopt}; }
    static ActionOutcome no_progress() { return {Kind::NoProgress, 0, std::nullopt}; }
    static ActionOutcome skipped() { return {Kind::Skipped, 0, std::nullopt}; }
    static ActionOutcome failed(Error e) { return {Kind::Failed, 0, std::move(e)}; }
};

class ReclaimAction {
public:
    virtual ~ReclaimAction() = default;
    virtual std::string_view label() const = 0;
    // The type name.
    virtual std::string_view debug() const = 0;
    // A hook's error comes back as Failed; cancellation propagates as an exception.
    virtual runtime::Task<ActionOutcome> run(std::shared_ptr<ReclaimHooks> hooks, runtime::RequestDeadline deadline,
                                             ReclaimCtx ctx) const = 0;
};

// Pressure response 1: demote to a cache node's DRAM ("demote_remote_dram").
class DemoteToRemoteDramAction final : public ReclaimAction {
public:
    std::string_view label() const override { return "demote_remote_dram"; }
    std::string_view debug() const override { return "DemoteToRemoteDramAction"; }
    runtime::Task<ActionOutcome> run(std::shared_ptr<ReclaimHooks> hooks, runtime::RequestDeadline deadline,
                                     ReclaimCtx ctx) const override;
};

// Pressure response 2: demote to the shared filesystem ("demote_shared_fs").
class DemoteToSharedFsAction final : public ReclaimAction {
public:
    std::string_view label() const override { return "demote_shared_fs"; }
    std::string_view debug() const override { return "DemoteToSharedFsAction"; }
    runtime::Task<ActionOutcome> run(std::shared_ptr<ReclaimHooks> hooks, runtime::RequestDeadline deadline,
                                     ReclaimCtx ctx) const override;
};

// Pressure response 3: drop a local object ("evict"). When it is the step's first action that
// is not skipped, it takes victims one after another until their bytes cover the context's
// shortfall (victims the next steps would take anyway, as no slot can be had before) and drops
// them together.
class DropLocalAction final : public ReclaimAction {
public:
    std::string_view label() const override { return "evict"; }
    std::string_view debug() const override { return "DropLocalAction"; }
    runtime::Task<ActionOutcome> run(std::shared_ptr<ReclaimHooks> hooks, runtime::RequestDeadline deadline,
                                     ReclaimCtx ctx) const override;
};

// The result of one reclaim step: bytes freed, or exhausted (no action made progress).
struct ReclaimStep {
    std::optional<std::uint64_t> freed_bytes;
    bool exhausted() const { return !freed_bytes.has_value(); }
};

class Reclaimer {
public:
    Reclaimer() = default;
    explicit Reclaimer(std::vector<std::shared_ptr<const ReclaimAction>> actions) : actions_(std::move(actions)) {}
    // One action per response entry in order: 1 -> remote-DRAM demotion, 2 -> shared-filesystem
    // demotion, 3 -> drop; other values are skipped.
    static Reclaimer from_pressure_response(std::span<const PressureAction> response);

    const std::vector<std::shared_ptr<const ReclaimAction>>& actions() const { return actions_; }

    // Runs the actions in order until one frees space (its bytes) or fails (its error is
    // thrown); exhausted when none made progress. The step keeps its own copy of the actions,
    // so the reclaimer may be gone before the step is awaited.
    runtime::Task<ReclaimStep> step(std::shared_ptr<ReclaimHooks> hooks, runtime::RequestDeadline deadline,
                                    ReclaimCtx ctx) const;

private:
    std::vector<std::shared_ptr<const ReclaimAction>> actions_;
};

}  // namespace kestrum::tier
