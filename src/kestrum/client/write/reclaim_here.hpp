#pragma once
// The reclaim of a single put into a full arena, made on the caller's thread when it is the
// simple case: no wait but the one Redis exchange that the runtime's reclaim would make too.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/write/placement.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

// reserve_local_dram_with_reclaim's reclaim for one object that found the arena full, made by
// the calling thread (outside the runtime) when eviction is the first pressure action that
// applies (no cache node or shared filesystem to demote to) and the head of the recency order
// holds published objects enough to cover the shortfall. The victims are the runtime's: each
// head is judged as it stands under one hold of the table's lock (the same W-TinyLFU duel and
// scan limit, a protected resident moved to the tail, no more victims than the shortfall needs)
// and taken out of the order, marked leaving and removing. The candidate's first-wins probe and
// the victims' compare-and-delete then go to Redis in one script sent and answered on this thread
// (probe_and_remove_objects_here, over its own socket to its home context's server); the victims whose records are gone
// are freed here, and the candidate's slot is reserved. None when anything else happens (a
// record found, a failure or an unknown outcome, a head that is not a published object, too few
// victims, a slot still missing once they are freed), with every victim whose record may remain
// put back and nothing of it freed: the runtime's reclaim takes the put then. When the script
// could not be sent from this thread at all (the breaker open, or the thread's home context
// without a Redis connection yet), no victim is taken.
// `access_recorded` tells whether the candidate's access was counted here (once counted, the
// runtime's reclaim must not count it again).
std::optional<ReservedPlacement> reclaim_local_dram_here(runtime::Runtime& runtime, const ClientPtr& client,
                                                         const std::string& key, std::uint64_t object_id,
                                                         std::uint64_t stored_size, bool allow_shared_fs,
                                                         const runtime::RequestDeadline& deadline,
                                                         bool& access_recorded);

// An item of a batch for reclaim_local_dram_batch_here: its key, its stored size when valid,
// whether it may go to a shared filesystem.
struct BatchItemHere {
    const std::string* key = nullptr;
    std::optional<std::uint64_t> stored_size;
    bool allow_shared_fs = false;
};
// What reclaim_local_dram_batch_here settled for an item (its index in the items given): the slot
// reserved for it, with the object id its object takes, or the record another holder stores
// under its key, which answers it.
// `copied`: the item's bytes are in its slot already.
struct ReclaimedHere {
    std::size_t index = 0;
    std::uint64_t object_id = 0;
    std::optional<ReservedPlacement> placement;
    std::optional<model::ObjectMetadata> found;
    bool copied = false;
};
// Copies an item's bytes (its index in the items given) into the slot just reserved for it, on
// the calling thread: whether it did (if not, the put copies them in the item's turn).
using CopyIntoSlot = std::function<bool(std::size_t index, const ReservedPlacement& placement, std::uint64_t object_id,
                                        std::uint64_t stored_size)>;

// reclaim_local_dram_here for the items of a put batch that find the arena full, the first of
// `items` (whose object id is `first_object_id`) and those after it: each item in turn, as long
// as it is a new key of this thread's batch with no local object, goes to local DRAM by dropping
// and the head of the recency order covers its shortfall after the items before it, has its
// access counted (unless `access_recorded` says it was: an item's access is counted once, and
// marked there), its admission checked and its victims taken (no victim beyond its shortfall).
// An item whose duel would protect a resident is left to its turn untouched, as are the items
// after it: its reclaim on the runtime fights the duel with the scan limit. Then every item's first-wins probe and its victims'
// compare-and-delete go to Redis in one pipeline from this thread, as calls of a few items first
// (probe_and_remove_batch_here with its outcomes handed over call by call). As each call's reply
// comes in, its items are settled while Redis runs the later calls: the victims whose records
// are gone are freed, every other one put back, and each item whose probe found no record and
// whose victims all left has its slot reserved and its bytes copied in (`copy`), so the copies
// of the first items overlap the exchange of the later ones. A call whose reply does not come
// (Redis failed, the deadline passed) leaves its items' victims put back, nothing of them freed;
// the items answered before it keep their slots. Returned, in item order: each item with its
// slot reserved (and whether its bytes are in), and each whose probe found a record naming no
// object of this arena, with that record. Any other item (its removal failed or its outcome is
// unknown, a record of this arena found, no slot once its victims are freed) goes on as before,
// its freed victims' room left free. Nothing returned and nothing taken when the pipeline cannot
// be sent from this thread.
std::vector<ReclaimedHere> reclaim_local_dram_batch_here(runtime::Runtime& runtime, const ClientPtr& client,
                                                         const std::vector<BatchItemHere>& items,
                                                         std::uint64_t first_object_id,
                                                         const runtime::RequestDeadline& deadline,
                                                         std::span<bool> access_recorded,
                                                         const CopyIntoSlot& copy = nullptr);

// Test seam: called by reclaim_local_dram_here on the calling thread once its victims are taken
// (with their handles), before the script is sent. Empty: nothing.
void set_reclaim_here_pause(std::function<void(const std::vector<std::uint64_t>& victims)> pause);
// Test seam: called by reclaim_local_dram_batch_here on the calling thread as a call's outcomes
// come in (the index of its first item among those planned), before they are settled. Empty:
// nothing.
void set_reclaim_here_answered_pause(std::function<void(std::size_t first)> pause);

}  // namespace kestrum::client
