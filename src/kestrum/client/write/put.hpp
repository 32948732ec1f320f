#pragma once
// The gather batch put: stores a batch of objects whose payloads lie in caller memory (host or
// device regions, concatenated in order). One result per item in input order; the batch never
// fails as a whole. Local-DRAM objects are staged in the arena and answered at once, their
// records published afterwards by one background task (publish.hpp); objects placed on the
// shared filesystem or a cache node are committed by the put itself before it answers
// (direct_put.hpp).

#include <cstdint>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/write/placement.hpp"
#include "kestrum/client/write/put_batch_state.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::client {

// One item of a gather put.
struct PutItem {
    std::string key;
    std::vector<transport::MemRegion> regions;
    model::PutConfig config;
};

// The batch under the deadline of KESTRUM_WRITE_TIMEOUT_MS.
runtime::Task<std::vector<Result<model::PutAck>>> put_raw_gather_batch(ClientPtr client, std::vector<PutItem> items);

// The same under a given request deadline (its Redis steps: probes, reclaim, direct commits).
runtime::Task<std::vector<Result<model::PutAck>>> put_raw_gather_batch_within(ClientPtr client,
                                                                              std::vector<PutItem> items,
                                                                              runtime::RequestDeadline deadline);

// The batch for a thread that waits for it (not a runtime thread), under the deadline of
// KESTRUM_WRITE_TIMEOUT_MS, with the same answer, records and metrics as put_raw_gather_batch.
// The items that need no I/O are put by the calling thread itself: an item whose key this node
// already holds, and one that local DRAM (the placement walk's first tier) takes without a Redis
// probe or a reclaim step, its bytes copied into the arena here (host memory only); an item
// that finds the arena full waits for its reclaim alone and is copied here too. At the first
// item that needs more, that item and the rest of the batch run on `runtime` (block_on).
// A batch put wholly here finishes here too and hands its publication to `runtime` without
// waiting for it, as the coroutine does. A runtime thread, or a process that may see device
// memory, takes the coroutine path.
std::vector<Result<model::PutAck>> put_raw_gather_batch_blocking(runtime::Runtime& runtime, ClientPtr client,
                                                                 std::vector<PutItem> items);

// The first items of a batch taken on the calling thread (outside the runtime; host memory
// only), begun as a new batch: while each is answered from the local object table, or reserved
// in local DRAM and copied there by this thread (staged, to be finished with
// finish_staged_local_puts_here or by the runtime's put). An item that finds the arena full
// waits (block_on) for its reclaim under `deadline`, which in a batch without cache nodes also
// makes room for the later items (one probe pipeline, one removal pipeline); given local slots,
// this thread copies into them and stages each item in its turn.
// Stops at the first item that needs more (progress.next): Redis before the reservation, another
// tier, a write that would wait, or an answer of failure, which the runtime's put gives with its
// own text. Nothing of that item remains done, except a reservation the reclaim made, which
// progress.held hands to the runtime's put, and the later items' reservations, which
// progress.together keeps for them.
PutProgress put_local_items_here(runtime::Runtime& runtime, const ClientPtr& client, const std::vector<PutItem>& items,
                                 const runtime::RequestDeadline& deadline);

// The record of a new object in `placement`: creation now, expiry now + ttl_ms, version 1,
// 256 KiB slices, no fingerprint yet.
model::ObjectMetadata metadata_for_reserved_put(std::string creator_client_id, std::string key,
                                                std::uint64_t object_id, std::uint64_t stored_size,
                                                const ReservedPlacement& placement, std::uint64_t ttl_ms,
                                                std::uint64_t now_ms);

}  // namespace kestrum::client
