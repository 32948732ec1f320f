#pragma once
// Keeping a cache node's records of the objects it hosts for peers in step with its arena:
// the client's local object table (where a hosted object with committed metadata is entered
// like a local one), the slot ledger, and the remote-DRAM gauges. Also the two touch hooks
// that turn a peer's TOUCH of a hosted object into recency and frequency updates.

#include <atomic>
#include <cstdint>
#include <memory>

#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/cache_node/rpc_state.hpp"

namespace kestrum::tier::cache_node {

// Enters the hosted object in the local object table (replacing an entry of the same id) and
// records an access of its key in the placement policy.
runtime::Task<void> track_remote_hosted(RemoteDramRpcState state, model::ObjectMetadata metadata);
// Removes the object's entry from the local object table, if it has one.
runtime::Task<void> untrack_remote_hosted(RemoteDramRpcState state, std::uint64_t object_id);
// The same for an object whose record no one else removes before its bytes are freed: once
// the entry is out, the key's record is removed by compare-and-set on the object id, since a
// restore pass may have put it back while the entry stood (one that puts it back afterwards
// finds the entry gone and withdraws it). Nothing more when there was no entry. A removal
// error is logged and dropped.
runtime::Task<void> untrack_hosted_and_record(RemoteDramRpcState state, std::uint64_t object_id);

// Removes the key's record while it names `object_id` (compare-and-set). A removal error is
// logged ("remote-dram RPC record removal failed") and answered false: the record may still
// name the bytes. True otherwise (nothing to remove without a metadata store).
runtime::Task<bool> remove_record_if_current(RemoteDramRpcState state, std::string key, std::uint64_t object_id);

// Gives a slot back after a commit frame failed once its bytes were bound. The ledger lets go
// of the slot only while it hosts `object_id`: a slot that meanwhile went to another object
// (or back to the pending table for another writer) is left alone. A slot the ledger does not
// know has the object released under `object_id` (the arena refuses that release unless
// the id is bound at this very range). Never fails: errors of the release are dropped. The
// freed range sits out at least `quarantine`.
runtime::Task<void> cleanup_remote_slot(RemoteDramRpcState state, Slot slot, std::uint64_t object_id,
                                        std::chrono::milliseconds quarantine = {});

// A record naming `metadata`'s object at `slot` was committed: the ledger confirms the slot
// (from then on it may be evicted, record first) and the object is entered in the local
// object table. False when the ledger no longer holds the object at that slot (released, or
// evicted after its unconfirmed hold ran out): then the record is removed by compare-and-set
// on the object id, since it names bytes this node does not hold, and the caller answers
// not-committed. A removal error is logged and dropped.
runtime::Task<bool> confirm_hosted(RemoteDramRpcState state, SlotKey slot, model::ObjectMetadata metadata);

// The ledger no longer holds `object_id` at `slot`, while a record committed (or maybe
// committed) for it may name those bytes: the record is removed by compare-and-set on the
// object id, and the fact logged. A removal error is logged and dropped.
runtime::Task<void> withdraw_unheld_record(RemoteDramRpcState state, SlotKey slot, std::string key,
                                           std::uint64_t object_id);

// Copies the ledger's statistics and the arena usage into the remote-DRAM gauges.
runtime::Task<void> update_remote_dram_gauges(RemoteDramRpcState state);

// Registers the ledger touch hook, then the local-table touch hook, on the node's store. Each
// hook spawns one short task on `executor`'s context per touch and returns. Once `stopped` is
// set the hooks do nothing (a store cannot unregister a hook).
void register_touch_hooks(RemoteDramRpcState state, runtime::Executor executor,
                          std::shared_ptr<const std::atomic<bool>> stopped);

}  // namespace kestrum::tier::cache_node
