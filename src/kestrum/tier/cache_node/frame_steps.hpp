#pragma once
// Steps the cache node's frame handlers share: attempting a step, pulling into a slot,
// refusing a frame that names no pending reservation (its remaining payload is skipped
// with remote_rpc::skip_payload so that the connection stays in step), and the counters and
// log lines every handler uses.

#include <cstdint>
#include <optional>
#include <string>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/cache_node/rpc_state.hpp"
#include "kestrum/tier/remote_rpc/stream.hpp"

namespace kestrum::tier::cache_node {

inline constexpr std::string_view kRpcTarget = "kestrum::tier::cache_node";

// Awaits `step`; its kestrum::Error, or none when it succeeded.
runtime::Task<std::optional<Error>> attempt(runtime::Task<void> step);

// Pulls the writer's source regions straight into the frame's slot at `arena_base` +
// offset, then zeroes whatever part of the slot the pull left out. The failed step's error,
// marked with whether it was the zero fill.
struct PullFailure {
    bool zero_fill = false;
    Error error;
};
runtime::Task<std::optional<PullFailure>> pull_into_slot(RemoteDramRpcState state, remote_rpc::FrameHeader header,
                                                         transport::TransportSource source, std::uint64_t arena_base);

// A frame whose slot is not an exact pending reservation of this node: counted as a failed
// bind, logged ("remote-dram RPC frame refused without a pending reservation" with the frame,
// object id and slot) and answered with status 2 (queued on `stream`).
void refuse_unreserved(remote_rpc::ServedStream& stream, const RemoteDramRpcState& state,
                       const remote_rpc::FrameHeader& header);

}  // namespace kestrum::tier::cache_node
