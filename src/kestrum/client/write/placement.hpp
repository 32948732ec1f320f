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

#include "kestrum/client/client.hpp"
#include "kestrum/client/write/remote_reserve_ahead.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/backend.hpp"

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

// Reserves a slot for one object of `stored_size` bytes: placement order, admission bypass,
// Redis probe, then reclaim steps until a slot can be had or nothing more helps. Never throws
// an error of its own: failures come back as NoSpace or Error. With `ahead` (a batch's), a cache
// node is asked for this item together with the batch's later items bound for it, and a slot
// already held for this item is taken without asking.
runtime::Task<ReserveOutcome> reserve_local_dram_with_reclaim(ClientPtr client, std::string key,
                                                              std::uint64_t object_id, std::uint64_t stored_size,
                                                              bool allow_shared_fs, runtime::RequestDeadline deadline,
                                                              std::shared_ptr<RemoteReserveAhead> ahead = nullptr);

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

ReservedPlacement reserved_local_dram(const KestrumClient& client, tier::Slot slot);
ReservedPlacement reserved_shared_fs(std::string holder, std::shared_ptr<tier::TierBackend> backend, tier::Slot slot);

}  // namespace kestrum::client
