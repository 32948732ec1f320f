#pragma once
// RemoteDramRpcState: what a cache node's control-RPC server works on — the node's arena and
// its allocator, the data-plane transport that pulls peers' bytes, the slot ledger, the
// client's local object table, placement policy, metadata store and metrics. Every member is
// a shared handle, so each task (connection, reaper, touch) holds its own cheap copy.

#include <chrono>
#include <cstdint>
#include <memory>

#include "kestrum/local_objects/table.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/observability/metrics.hpp"
#include "kestrum/tier/backend.hpp"
#include "kestrum/tier/cache_node/slot_ledger.hpp"
#include "kestrum/tier/local_dram.hpp"
#include "kestrum/tier/policy.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::tier::cache_node {

struct RemoteDramRpcState {
    transport::LocalStore local_store;                        // the arena peers write into
    std::shared_ptr<transport::Transport> transport;          // pulls for PULL_BIND and PULL_COMMIT
    std::shared_ptr<const PlacementPolicy> policy;            // told about accesses of hosted keys
    std::shared_ptr<LocalDramBackend> local_backend;          // reserves and frees arena ranges
    std::shared_ptr<metadata::RedisMetadataStore> metadata;   // commit frames and eviction
    std::shared_ptr<local_objects::LocalObjectTable> local_table;
    std::shared_ptr<observability::ProcessMetrics> metrics;
    RemoteSlotLedger::Handle ledger;
    std::shared_ptr<TierBackend> shared_fs;                   // optional: demotion target of evictions
    // How long a range freed while it was still a reservation (FREE, a failed frame, the
    // reaper) sits out before it is lent again: at least the reservation limit, so that a late
    // frame or push of the writer that reserved it finds no other writer's reservation there.
    // The server sets it from its reaper's time to live.
    std::chrono::milliseconds pending_quarantine{0};

    // This node's id: the client id of its local-DRAM segment.
    const std::string& node_id() const { return local_backend->segment_id().client_id; }
    // The slot of this node's local-DRAM segment with these coordinates.
    Slot slot(std::uint32_t segment_index, std::uint64_t offset, std::uint64_t size) const {
        return Slot{model::SegmentId{node_id(), segment_index}, std::nullopt, offset, size};
    }
    EvictionContext eviction_context() const;
};

}  // namespace kestrum::tier::cache_node
