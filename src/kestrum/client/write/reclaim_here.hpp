#pragma once
// The reclaim of a single put into a full arena, made on the caller's thread when it is the
// simple case: no wait but the one Redis exchange that the runtime's reclaim would make too.

#include <cstdint>
#include <functional>
#include <optional>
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

// Test seam: called by reclaim_local_dram_here on the calling thread once its victims are taken
// (with their handles), before the script is sent. Empty: nothing.
void set_reclaim_here_pause(std::function<void(const std::vector<std::uint64_t>& victims)> pause);

}  // namespace kestrum::client
