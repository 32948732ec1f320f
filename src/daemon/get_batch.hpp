#pragma once
// The daemon's batch get into buffers of its own: one buffer per key, sized by the object's
// recorded size, filled by the read path's batch read, and handed on as the key's payload,
// which the answer sends from where it lies. Each key is looked up once: the read uses the
// records looked up here. It never fails as a whole: one result per key, in key order.
//
// The buffers come from one pool shared by all calls (up to one response limit of free
// buffers kept), so that steady-state calls write into pages already faulted in.
//
// An object held in this node's arena is not copied when the call gets a loan for it
// (arena_loan.hpp: the arena's share for loans has room for the batch's recorded bytes): its
// payload is the arena range itself, under its lease, shared with the loan, and says by when
// the loan ends (the call's deadline, at most the daemon's bound on sending an answer). Objects on
// another tier are read into buffers as before.
//
// The buffers of one call count among the answers not yet sent (unsent_answers.hpp) from before
// they are taken until the answer's last byte is let go: when that would pass the daemon's bound,
// no object is read, and every key found fails with its own error instead.
//
// A record's size is whatever its writer (any peer) put there, so the buffers of one call are
// bounded together: an object that would take the call past its response limit (by default
// the SDK's largest message, 256 MiB) fails with its own error instead of being allocated,
// and a buffer that cannot be allocated fails only its key.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/buffer_pool.hpp"
#include "daemon/payload.hpp"
#include "kestrum/client/client.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::daemon {

// 256 MiB: the bytes one batch get may hold for its answer.
inline constexpr std::uint64_t kGetBatchResponseLimit = std::uint64_t{256} << 20;

// One deadline of the options' time limit (on the client's clock) bounds the whole call. The
// metadata of all keys is looked up once under it, with the step label "redis lookup_objects";
// when that fails every key gets "batch metadata lookup failed: {err}" and counts as a miss.
// Otherwise every key goes to the batch read with its record under what is left of the
// deadline (a key without one reads as the read's cache miss; an object gone from the arena
// since the lookup is a miss too), and a key's result is its buffer cut to the bytes written,
// or the read's error.
runtime::Task<std::vector<Result<Payload>>> get_batch(client::ClientPtr client, std::vector<std::string> keys,
                                                               model::GetOptions options,
                                                               std::uint64_t response_limit = kGetBatchResponseLimit);

// The same under a given deadline (the call's, started when it arrived).
runtime::Task<std::vector<Result<Payload>>> get_batch_within(client::ClientPtr client, std::vector<std::string> keys,
                                                             model::GetOptions options,
                                                             runtime::RequestDeadline deadline,
                                                             std::uint64_t response_limit = kGetBatchResponseLimit);

// The same batch answered on the calling thread when it needs no I/O: every key is a miss the
// negative cache knows or an object of this node's arena found through the metadata cache or
// the local object table (client::get_raw_scatter_batch_found_here). The results, metrics and
// log lines are those get_batch_within gives. None when the calling thread is a runtime thread,
// the deadline is gone or some key needs I/O; the caller then runs get_batch_within under the
// same deadline.
std::optional<std::vector<Result<Payload>>> get_batch_here(const client::ClientPtr& client,
                                                           const std::vector<std::string>& keys,
                                                           const model::GetOptions& options,
                                                           const runtime::RequestDeadline& deadline,
                                                           std::uint64_t response_limit = kGetBatchResponseLimit);

// The pool the answers' buffers come from.
BufferPool& get_batch_buffers();

// Test seam: awaited by every batch get after its lookup and before its read (empty: nothing).
void set_get_batch_lookup_pause(std::function<runtime::Task<void>()> pause);

}  // namespace kestrum::daemon
