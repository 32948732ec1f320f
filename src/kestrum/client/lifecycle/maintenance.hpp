#pragma once
// The maintenance loop: the one background task of a started client, in two sides that never
// wait for each other. The heartbeat side, once a second, refreshes the transport metadata and
// the arena gauges, heartbeats (on the store's own lane), decides when Redis may have lost the
// records of the objects it holds (or readers deleted them while its liveness marker had
// lapsed), and refreshes the cache-node peers. The restore side re-publishes those records in
// bounded rounds when asked, and the records of the objects the local table holds due: a failed
// publication round's after the next good heartbeat, an object put back after its record was
// withdrawn at once. The loop
// holds its own copies and handles of what it uses, never the client, and runs until its task
// is aborted: whatever one tick's work throws is logged ("maintenance tick failed") and the
// next tick runs. A restore, once needed, stays pending until a pass completes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrum/client/client.hpp"
#include "kestrum/runtime/clock.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

struct MaintenanceInputs {
    std::optional<std::uint64_t> arena_ptr;
    std::string client_id;
    std::string hostname;
    std::string data_plane_addr;           // the advertised endpoint
    std::optional<std::string> rpc_addr;   // the advertised cache-node RPC endpoint
    bool cache_node = false;               // accepts remote writes; reports the remote-DRAM gauges
    bool refresh_peers = false;            // the placement policy uses remote DRAM
    std::uint64_t capacity = 0;
    std::shared_ptr<metadata::RedisMetadataStore> store;
    // The store's own lane for the heartbeat (RedisMetadataStore::own_lane), so that it never
    // queues behind publication or restore work on the shared connections; none: `store`.
    std::shared_ptr<metadata::RedisMetadataStore> heartbeat_store;
    std::shared_ptr<transport::Transport> transport;
    std::shared_ptr<tier::LocalDramBackend> local_dram;
    std::shared_ptr<observability::ProcessMetrics> metrics;
    std::shared_ptr<SegmentRecord> segment;
    std::shared_ptr<local_objects::LocalObjectTable> table;
    std::optional<tier::TierRegistry> tiers;  // a copy sharing the client's peer map
    // The monotonic clock the gaps between successful heartbeats are measured with, and when
    // the last one (start's) succeeded.
    std::shared_ptr<runtime::TimeSource> clock;
    std::chrono::steady_clock::time_point last_heartbeat;
    std::chrono::milliseconds period{1000};
    // Raised by a failed publication or by start's incomplete restore: re-publish at the next
    // successful heartbeat.
    std::shared_ptr<std::atomic<bool>> restore_requested;
    // The client's publisher (none: neither): the restore side's rounds follow its round size
    // and report their pace to it, and a restore pass that put back every due record tells it
    // so (PublicationQueue::restored).
    std::shared_ptr<PublicationQueue> publication;
};

// Test seam: awaited with the client's id before each tick's heartbeat, so a test can hold a
// client's heartbeats back. Empty: nothing.
void set_heartbeat_pause(std::function<runtime::Task<void>(std::string client_id)> pause);

// The loop body. The first tick completes at once and does nothing (start has just done the
// work); every later tick does the work. A tick whose work overruns is followed at once by the
// ticks that fell due meanwhile, until the schedule has caught up. It installs the table's
// republish hook.
runtime::Task<void> maintenance_loop(MaintenanceInputs inputs);

}  // namespace kestrum::client
