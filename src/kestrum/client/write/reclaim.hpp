#pragma once
// The client's side of reclaim: ClientReclaimHooks lets the tier layer's reclaimer pick local
// victims from the local object table's recency order (with W-TinyLFU protecting residents
// hotter than the write candidate), put them back, move them to another tier or drop them.
// Every change to a victim's Redis record is a compare-and-set on the victim's object id, and
// no slot is freed while a record may still name it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/tier/local_dram.hpp"
#include "kestrum/tier/reclaim.hpp"

namespace kestrum::client {

// The arena slot of a victim, carried in LocalVictim::client_data.
struct VictimSlot {
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The hooks of one put's reclaim attempt; holds the client for the attempt only.
class ClientReclaimHooks final : public tier::ReclaimHooks {
public:
    explicit ClientReclaimHooks(ClientPtr client) : client_(std::move(client)) {}

    std::shared_ptr<tier::shared_fs::SharedFsBackend> shared_fs() const override;
    std::vector<std::shared_ptr<tier::RemoteDramBackend>> remote_dram_peers() const override;
    std::vector<std::shared_ptr<tier::RemoteDramBackend>> remote_dram_peers_for_key(std::string_view key) const override;
    runtime::Task<tier::VictimPop> pop_local_published_victim(tier::ReclaimCtx ctx) override;
    runtime::Task<void> reattach_victim_at_tail(tier::LocalVictim victim) override;
    runtime::Task<tier::DemoteOutcome> demote_victim_to(tier::LocalVictim victim, std::shared_ptr<tier::TierBackend> target,
                                                        model::Tier target_tier, std::optional<std::string> target_holder,
                                                        runtime::RequestDeadline deadline) override;
    runtime::Task<std::uint64_t> drop_victim(tier::LocalVictim victim, runtime::RequestDeadline deadline) override;
    runtime::Task<std::uint64_t> drop_victims(std::vector<tier::LocalVictim> victims,
                                              runtime::RequestDeadline deadline) override;
    // drop_victims with one answer per victim, in order: the bytes freed once its record is
    // gone, or the error that kept it (it is back at the tail, its slot held). Never throws a
    // removal's error.
    runtime::Task<std::vector<Result<std::uint64_t>>> drop_victims_each(std::vector<tier::LocalVictim> victims,
                                                                        runtime::RequestDeadline deadline);
    // The first step of drop_victims_each: the compare-and-set removals of the victims' records
    // (key and object id) in one pipeline. Per victim none when its record no longer names it,
    // or the error that kept it (it is put back at the tail, its slot held).
    runtime::Task<std::vector<std::optional<Error>>> remove_victim_records(
        std::vector<std::pair<std::string, std::uint64_t>> records, runtime::RequestDeadline deadline);

    // The write candidate's first-wins probe rides with this attempt's first drop: one request
    // asks for `key`'s record and, only when there is none, removes the victims' records
    // (probe_and_remove_objects, bounded by the deadline under `label`). A record found, or a
    // request that failed, leaves every victim in place (back at the tail, its slot held) and
    // fails the drop; take_probe_answer then tells why.
    void ride_probe(std::string key, std::string label);
    // Whether the probe still waits for a drop to carry it.
    bool probe_pending() const { return probe_ && !answer_; }
    // Ends the ride: the answer a drop brought, if one did (the candidate's record or none, or
    // the request's error).
    std::optional<Result<std::optional<model::ObjectMetadata>>> take_probe_answer();

private:
    // Drops the victims with the probe in the same request; see ride_probe.
    runtime::Task<std::vector<Result<std::uint64_t>>> drop_victims_probed(std::vector<tier::LocalVictim> victims,
                                                                          runtime::RequestDeadline deadline);

    ClientPtr client_;
    // The probe's key and deadline label while it rides; its answer once a drop carried it.
    std::optional<std::pair<std::string, std::string>> probe_;
    std::optional<Result<std::optional<model::ObjectMetadata>>> answer_;
};

// The eviction of victims whose records no longer name them, in two steps so that a batch can
// reserve slots between them: free_victim_slots frees each victim's slot in turn (once its
// release pause has passed; none for a slot the backend failed to release), and forget_evicted
// then takes their entries out of the table and their records out of the metadata cache (one
// hold of each lock for them all) and counts and logs each as an eviction; the bytes each
// freed, in order.
runtime::Task<std::vector<std::optional<tier::ReleaseOutcome>>> free_victim_slots(
    ClientPtr client, std::vector<tier::LocalVictim> victims);
runtime::Task<std::vector<std::uint64_t>> forget_evicted(ClientPtr client, std::vector<tier::LocalVictim> victims,
                                                         std::vector<std::optional<tier::ReleaseOutcome>> outcomes);

// The reclaimer of the policy's pressure response (1: remote DRAM, 2: shared fs, 3: drop).
tier::Reclaimer build_pressure_reclaimer(const KestrumClient& client);

// Moves the victim to `target` and rewrites its record by compare-and-set; see reclaim.cpp.
runtime::Task<tier::DemoteOutcome> demote_victim_to_inner(ClientPtr client, tier::LocalVictim victim,
                                                          std::shared_ptr<tier::TierBackend> target,
                                                          model::Tier target_tier,
                                                          std::optional<std::string> target_holder,
                                                          runtime::RequestDeadline deadline);

// Test seam: awaited by a demotion with its victim's key once the rewritten record is in Redis
// and the local slot released, just before that record is cached. Empty: nothing.
void set_demotion_cache_pause(std::function<runtime::Task<void>(std::string key)> pause);

}  // namespace kestrum::client
