#pragma once
// The commit frames of the cache node's control RPC: the frames that carry an object's
// metadata record with (WRITE_COMMIT, PULL_COMMIT) or after (TRACK_COMMITTED) its bytes. The
// node checks that the record describes exactly the slot the frame names on this node and
// that its sampled fingerprint matches the bytes, binds them, enters the slot in its ledger,
// commits the record in Redis (insert if absent) and tracks the object as hosted; whatever
// fails gives the slot back. Replies: 0 applied, 2 failed, 3 stale plus the current object id.

#include <cstdint>
#include <optional>
#include <span>

#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/cache_node/rpc_state.hpp"
#include "kestrum/tier/remote_rpc/stream.hpp"

namespace kestrum::tier::cache_node {

// The first difference between the record and the slot (object id, Visible state, size,
// holder, DRAM tier, segment, offset, location size, in this order), or none.
std::optional<Error> validate_commit_metadata(const model::ObjectMetadata& metadata, std::uint64_t object_id,
                                              std::uint32_t segment_index, std::uint64_t offset, std::uint64_t size,
                                              const std::string& node_id);
// Compares the record's fingerprint (none: no check) with the sample of `payload`, taken with
// KESTRUM_FINGERPRINT_SAMPLE_BYTES: "payload fingerprint content mismatch (...)".
std::optional<Error> validate_payload_fingerprint(const model::ObjectMetadata& metadata,
                                                  std::span<const std::uint8_t> payload);
// The same over `length` bytes of host memory at `address` (this node's arena).
std::optional<Error> validate_region_fingerprint(const model::ObjectMetadata& metadata, std::uint64_t address,
                                                 std::uint64_t length);

// The handlers, called by serve_conn once the opcode is read. Each throws the error that
// ends the connection.
runtime::Task<void> handle_track_committed(remote_rpc::ServedPtr stream, RemoteDramRpcState state);
runtime::Task<void> handle_write_commit(remote_rpc::ServedPtr stream, RemoteDramRpcState state);
runtime::Task<void> handle_pull_commit(remote_rpc::ServedPtr stream, RemoteDramRpcState state);

}  // namespace kestrum::tier::cache_node
