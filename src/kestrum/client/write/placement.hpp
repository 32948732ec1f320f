#pragma once
// Where a put's object goes: the walk over the placement policy's tier orders, the admission
// gate that may send a fresh write past a pressured local arena, the Redis probe made before
// local space is given up or anything is evicted, and the reclaim loop that frees local DRAM
// through the client's reclaim hooks (reclaim.hpp) when nothing fits.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/write/remote_reserve_ahead.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/backend.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::client {

// One reserved slot and the tier that owns it; owned by the put until the slot is written or
// freed.
struct ReservedPlacement {
    tier::Slot slot;
    std::string holder;  // node that will hold the object: this client, or a cache node
    std::shared_ptr<tier::TierBackend> backend;
    bool local = false;  // local DRAM: staged and published later; otherwise committed by the writer
    model::Tier tier = model::Tier::Dram;

    // "local", "shared_fs" or "remote": the log field and metric label of the placement.
    std::string_view path_label() const;
};

// The answer of a reservation.
struct ReserveOutcome {
    struct NoSpace {};
    std::variant<ReservedPlacement, model::ObjectMetadata, NoSpace, Error> value;

    bool reserved() const { return value.index() == 0; }
    bool existing() const { return value.index() == 1; }
    bool no_space() const { return value.index() == 2; }
    bool failed() const { return value.index() == 3; }
};

// The reclaim probes of one put batch. When an item must make room in a full arena, its probe
// goes to Redis in one pipeline with the probes of the batch's later items, and each of those
// later items takes its answer from here when its turn comes, so a batch into a full arena pays
// one round trip for its probes rather than one per item. Only keys that occur once in the batch
// are asked ahead (an item that shares its key with another may find that item's record, which
// only a probe at its own turn can see), and only a "no record" answer is kept for a later item
// (a record found ahead may be deleted before its turn, by an eviction of this very batch); a
// key found ahead is asked again at its turn. One put's loop uses it, one item after another,
// so it needs no lock.
class ReclaimProbes {
public:
    // The most keys one pipeline asks for.
    static constexpr std::size_t kMaxPipelined = 64;

    // The batch's keys, in item order.
    explicit ReclaimProbes(std::vector<std::string> keys);

    // The item being placed now.
    void at(std::size_t index) { current_ = index; }

    // Whether a probe asked ahead found no record for item `index` (its answer stays for it).
    bool known_absent(std::size_t index) const {
        return index < answers_.size() && answers_[index] && !answers_[index]->has_value();
    }

    // The current item's probe (its key's record, or none): the answer asked ahead for it, or
    // one pipeline under `label` for it and the later items asked ahead with it. Throws the
    // store's or the deadline's error; a failed pipeline leaves the later items to ask alone.
    static runtime::Task<std::optional<model::ObjectMetadata>> probe(std::shared_ptr<ReclaimProbes> self,
                                                                     std::shared_ptr<metadata::RedisMetadataStore> store,
                                                                     std::string label,
                                                                     runtime::RequestDeadline deadline);

private:
    std::vector<std::string> keys_;
    std::vector<bool> alone_;  // the key occurs once in the batch
    std::vector<std::optional<std::optional<model::ObjectMetadata>>> answers_;  // asked ahead, by item
    std::size_t current_ = 0;
};

class BatchReclaim;

// Reserves a slot for one object of `stored_size` bytes: placement order, admission bypass,
// Redis probe, then reclaim steps until a slot can be had or nothing more helps. Never throws
// an error of its own: failures come back as NoSpace or Error. With `ahead` (a batch's), a cache
// node is asked for this item together with the batch's later items bound for it, and a slot
// already held for this item is taken without asking. With `probes` (a batch's), the probe
// before reclaim goes through it (ReclaimProbes). With `together` (a batch's), the item's
// reclaim takes the victims of the batch's later items with its own (BatchReclaim), and an
// item such a reclaim took goes on from where that left it. With `access_recorded`, the
// caller has counted the key's access already (a reclaim begun on its own thread).
runtime::Task<ReserveOutcome> reserve_local_dram_with_reclaim(ClientPtr client, std::string key,
                                                              std::uint64_t object_id, std::uint64_t stored_size,
                                                              bool allow_shared_fs, runtime::RequestDeadline deadline,
                                                              std::shared_ptr<RemoteReserveAhead> ahead = nullptr,
                                                              std::shared_ptr<ReclaimProbes> probes = nullptr,
                                                              std::shared_ptr<BatchReclaim> together = nullptr,
                                                              bool access_recorded = false);

// The policy's placement order; local DRAM only when `include_local`. Throws a local DRAM or
// shared-filesystem reserve error; a failing peer is skipped.
runtime::Task<std::optional<ReservedPlacement>> try_placement_order_inner(
    ClientPtr client, tier::ReserveRequest request, bool include_local,
    std::shared_ptr<RemoteReserveAhead> ahead = nullptr);

// The policy's admission-bypass order (never local DRAM); never fails.
runtime::Task<std::optional<ReservedPlacement>> try_admission_bypass_order(
    ClientPtr client, tier::ReserveRequest request, bool allow_shared_fs,
    std::shared_ptr<RemoteReserveAhead> ahead = nullptr);

// Whether the policy sends this fresh write past local DRAM.
runtime::Task<bool> admission_decision(ClientPtr client, std::string key, std::uint64_t size, bool allow_shared_fs);
bool admits_past_local(const KestrumClient& client, const std::string& key, std::uint64_t size, bool allow_shared_fs);

// The reservation of reserve_local_dram_with_reclaim when it needs no I/O and no wait, made on
// the calling thread (outside the runtime): local DRAM is the first tier the placement walk
// asks, the object fits the arena, the admission gate keeps it local and the arena has room
// now. Then the access is recorded and the local slot returned, as the full walk would;
// otherwise none, and nothing has changed (the caller takes the full walk). `full`, when given,
// tells whether the only thing missing was room in the arena (the walk would go on to reclaim).
std::optional<ReservedPlacement> reserve_local_dram_here(const KestrumClient& client, const std::string& key,
                                                         std::uint64_t object_id, std::uint64_t stored_size,
                                                         bool allow_shared_fs, bool* full = nullptr);

// The shared filesystem when reserve_local_dram_with_reclaim would place the object there
// without any I/O or wait: the object is larger than the arena or the admission gate keeps it
// local, and the first tier its placement walk asks (local DRAM left out, cache nodes for the
// key skipped only when there are none) is a shared filesystem that does its own POSIX file
// I/O. None otherwise. Changes nothing; the caller records the access as the walk does.
std::shared_ptr<tier::shared_fs::SharedFsBackend> shared_fs_placement_here(const KestrumClient& client,
                                                                           const std::string& key,
                                                                           std::uint64_t stored_size,
                                                                           bool allow_shared_fs);

ReservedPlacement reserved_local_dram(const KestrumClient& client, tier::Slot slot);
ReservedPlacement reserved_shared_fs(std::string holder, std::shared_ptr<tier::TierBackend> backend, tier::Slot slot);

}  // namespace kestrum::client
