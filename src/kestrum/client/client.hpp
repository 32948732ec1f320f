#pragma once
// KestrumClient: the client of one process (the daemon) or of one Python KvStore. It owns the
// local DRAM arena through its tier registry, the optional shared-filesystem tier, the
// placement policy, the metric set, the metadata caches, the local object table and the
// bookkeeping the write and read paths share; it holds shared handles to the metadata store
// and the transport. Built by KestrumClientBuilder, held in shared ownership (ClientPtr) by
// its front end, run by start() and withdrawn from the cluster by stop() (lifecycle.hpp).
//
// The client's operations are free functions over a ClientPtr (lifecycle.hpp,
// bookkeeping.hpp, fixed_block.hpp). Every task the client leaves running holds its own
// handles to the members it uses, never the client itself.
//
// Destroying the client aborts its maintenance loop and stops what start set serving (the
// transport's data-plane server, the cache-node control RPC and its reaper), so their handles
// on the arena go and the arena is freed; stop() alone leaves those servers running. The
// transport is taken to serve this client alone, and the runtime start ran on must still exist
// when the client is destroyed (the transport's stop is posted there).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "kestrum/cache/local_metadata_cache.hpp"
#include "kestrum/client/endpoint_gates.hpp"
#include "kestrum/client/follow_ups.hpp"
#include "kestrum/client/hot_reads.hpp"
#include "kestrum/client/locked.hpp"
#include "kestrum/client/object_ids.hpp"
#include "kestrum/client/size_classes.hpp"
#include "kestrum/local_objects/table.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/observability/metrics.hpp"
#include "kestrum/runtime/clock.hpp"
#include "kestrum/runtime/fork_stamp.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/tier/cache_node/slot_ledger.hpp"
#include "kestrum/tier/local_dram.hpp"
#include "kestrum/tier/policy.hpp"
#include "kestrum/tier/registry.hpp"
#include "kestrum/tier/tiny_lfu.hpp"
#include "kestrum/transport/tcp/connection_pool.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::tier::cache_node {
class RemoteDramRpcServer;
}

namespace kestrum::client {

class KestrumClient;
using ClientPtr = std::shared_ptr<KestrumClient>;
class PublicationQueue;
class AccessRecordQueue;
class RemoteTouchQueue;

using SegmentRecord = AsyncLocked<model::SegmentMetadata>;
// Lookups share it; every change, and a lookup that finds an entry to drop, hold it alone.
using MetadataCache = AsyncRwLocked<cache::LocalMetadataCache>;
// Peer client id -> the time (ms since the UNIX epoch) until which it counts as failed.
using PeerFailures = AsyncLocked<std::unordered_map<std::string, std::uint64_t>>;
using BackgroundTask = AsyncLocked<std::optional<runtime::TaskHandle>>;

// The runtime a started client lives on, and what it set running there that only the
// client's destruction stops. Shared with the touch hook, which spawns its tasks here.
class ClientRuntime {
public:
    ClientRuntime();

    // Records the executor of the first start (later calls keep it).
    void bind(runtime::Executor ex);
    std::optional<runtime::Executor> executor() const;
    // Starts a bounded follow-up (follow_ups.hpp) on the bound executor, or on `ex`; false
    // when it was not started (before start without `ex`, closed, full, or coalesced).
    bool spawn_follow_up(std::string kind, std::string coalesce_key, runtime::Task<void> task) const;
    bool spawn_follow_up(runtime::Executor ex, std::string kind, std::string coalesce_key,
                         runtime::Task<void> task) const;
    // A follow-up started on the context of `ex` itself (FollowUpTasks::spawn_here).
    bool spawn_follow_up_here(runtime::Executor ex, std::string kind, std::string coalesce_key,
                              runtime::Task<void> task) const {
        return follow_ups_.spawn_here(std::move(ex), std::move(kind), std::move(coalesce_key), std::move(task));
    }
    std::size_t follow_ups_running() const { return follow_ups_.running(); }

    // The publications of put batches' records (the drain tasks of the client's publisher,
    // publish.hpp): never dropped for want of room, but refused from the start of stop until
    // the next start, so that no record of a stopped client is written after stop's clean-up.
    // A refused publication leaves its objects pending in the local table (start's restore
    // publishes them).
    bool spawn_publication(runtime::Executor ex, runtime::Task<void> task) const;
    // The TRACK_COMMITTED runs a put sends to its cache nodes after it answered (direct_put.hpp):
    // started on the put's own context, never dropped for want of room, refused from the start
    // of stop until the next start, aborted (and refused) once the client is destroyed. A run
    // not sent leaves its slots held unconfirmed on the node until its reaper lets eviction
    // take them, record first.
    bool spawn_late_track(runtime::Executor ex, runtime::Task<void> task) const {
        return late_tracks_.spawn(std::move(ex), "cache-node track-committed", "", std::move(task));
    }
    std::size_t late_tracks_running() const { return late_tracks_.running(); }
    // Stop's step after the publications: refuses new late TRACK runs, gives the running ones
    // up to `bound` to end, aborts the rest; answers how many were aborted.
    runtime::Task<std::size_t> drain_late_tracks(std::chrono::milliseconds bound) const {
        return late_tracks_.drain(bound);
    }
    // Start's step: accepts late TRACK runs again.
    void accept_late_tracks() { late_tracks_.reopen(); }
    // Stop's first step: refuses new publications, gives the running ones up to `bound` to
    // end, aborts the rest; answers how many were aborted.
    runtime::Task<std::size_t> drain_publications(std::chrono::milliseconds bound) const {
        return publications_.drain(bound);
    }
    // Start's first step: accepts publications again.
    void accept_publications() { publications_.reopen(); }
    std::size_t publications_running() const { return publications_.running(); }
    // The client's publisher (publish.hpp): where put batches leave their staged objects.
    const std::shared_ptr<PublicationQueue>& publication_queue() const { return publication_queue_; }
    // The sender of the client's shared-filesystem access records (read/access.hpp).
    const std::shared_ptr<AccessRecordQueue>& access_records() const { return access_records_; }
    // The client's senders of batch reads' holder touches (read/access.hpp).
    const std::shared_ptr<RemoteTouchQueue>& remote_touches() const { return remote_touches_; }

    // What to stop when the client is destroyed: the transport that serves the arena, and the
    // cache-node control-RPC server (listener, connections and reservation reaper).
    void note_data_plane(std::shared_ptr<transport::Transport> transport);
    void note_cache_node(std::shared_ptr<tier::cache_node::RemoteDramRpcServer> server);
    // Stops them (once) without waiting: the transport through a detached stop_serving, the
    // cache-node server by dropping its handle; aborts the follow-ups, publications and late
    // TRACK_COMMITTED runs still running and refuses new ones.
    void shut_down();

    // Waits, up to `bound`, until the client that owns this runtime has been destroyed and the
    // transport stop that shut_down started has ended and let its transport go; answers whether
    // both happened. The last reference to a client may be dropped by a coroutine on a runtime
    // thread, after the caller that freed its own handle moved on: a front end that frees a
    // client calls this before it returns, so that nothing of the client (a transport's agent,
    // its sockets) is still being torn down while the caller goes on, or the process exits and
    // unloads the libraries that teardown calls into. Never call it on a runtime thread.
    bool wait_torn_down(std::chrono::milliseconds bound) const;

    // Told by the client's last member to go (see KestrumClient::teardown_notice_).
    void note_client_gone() const;

private:
    // Whether the client is gone and every transport stop has ended.
    struct Teardown {
        std::mutex mu;
        std::condition_variable cv;
        bool client_gone = false;
        int stops_running = 0;
    };

    mutable FollowUpTasks follow_ups_;
    // A publication carries on its put's work: it starts on the put's own context.
    mutable FollowUpTasks publications_{std::numeric_limits<std::size_t>::max(),
                                        FollowUpTasks::Placement::CallerContext};
    mutable FollowUpTasks late_tracks_{std::numeric_limits<std::size_t>::max(),
                                       FollowUpTasks::Placement::CallerContext};
    std::shared_ptr<PublicationQueue> publication_queue_;
    std::shared_ptr<AccessRecordQueue> access_records_;
    std::shared_ptr<RemoteTouchQueue> remote_touches_;
    mutable std::mutex mu_;
    std::optional<runtime::Executor> executor_;
    std::shared_ptr<transport::Transport> served_transport_;
    std::shared_ptr<tier::cache_node::RemoteDramRpcServer> cache_node_;
    std::shared_ptr<Teardown> teardown_ = std::make_shared<Teardown>();
};

class KestrumClient {
public:
    // Everything the builder assembles.
    struct Parts {
        std::string client_id;
        std::string hostname;
        std::string data_plane_addr;
        std::uint64_t capacity = 0;
        std::optional<std::uint64_t> fixed_block_size;
        std::optional<std::string> cache_node_rpc_addr;
        std::shared_ptr<metadata::RedisMetadataStore> metadata;
        std::shared_ptr<transport::Transport> transport;
        std::shared_ptr<SegmentRecord> segment;
        std::optional<tier::TierRegistry> tiers;  // always set
        std::shared_ptr<tier::PlacementPolicy> policy;
        std::shared_ptr<local_objects::LocalObjectTable> local_table;
        tier::cache_node::RemoteSlotLedger::Handle remote_slot_ledger;
        std::shared_ptr<observability::ProcessMetrics> metrics;
        std::uint64_t object_id_base = 0;
        std::uint64_t first_object_sequence = 0;
        std::shared_ptr<ClientRuntime> runtime;
        std::shared_ptr<runtime::TimeSource> clock;
    };

    explicit KestrumClient(Parts parts);
    ~KestrumClient();
    KestrumClient(const KestrumClient&) = delete;
    KestrumClient& operator=(const KestrumClient&) = delete;

    const std::string& client_id() const { return client_id_; }
    const std::string& hostname() const { return hostname_; }
    std::uint64_t capacity() const { return capacity_; }

    // The data-plane address: the configured one until start replaces it with the endpoint
    // peers must use.
    std::string data_plane_addr() const { return data_plane_addr_.get(); }
    void set_data_plane_addr(std::string addr) { data_plane_addr_.set(std::move(addr)); }
    // The cache-node control-RPC address: none outside cache-node mode; start replaces the
    // configured one with the advertised endpoint.
    std::optional<std::string> cache_node_rpc_addr() const { return cache_node_rpc_addr_.get(); }
    void set_cache_node_rpc_addr(std::string addr) { cache_node_rpc_addr_.set(std::move(addr)); }

    const std::shared_ptr<metadata::RedisMetadataStore>& metadata() const { return metadata_; }
    const std::shared_ptr<transport::Transport>& transport() const { return transport_; }
    // The turns of batch reads and holder touches per data-plane endpoint and runtime context.
    const std::shared_ptr<EndpointGates>& data_plane_gates() const { return data_plane_gates_; }
    const std::shared_ptr<SegmentRecord>& segment() const { return segment_; }
    const tier::TierRegistry& tiers() const { return tiers_; }
    const std::shared_ptr<tier::LocalDramBackend>& local_dram() const { return tiers_.local_dram(); }
    const std::shared_ptr<tier::PlacementPolicy>& policy() const { return policy_; }
    const std::shared_ptr<BlockingLocked<tier::TinyLfuSketch>>& hot_read_sketch() const { return hot_read_sketch_; }
    const std::shared_ptr<MetadataCache>& metadata_cache() const { return metadata_cache_; }
    const std::shared_ptr<local_objects::LocalObjectTable>& local_table() const { return local_table_; }
    const tier::cache_node::RemoteSlotLedger::Handle& remote_slot_ledger() const { return remote_slot_ledger_; }
    const std::shared_ptr<PeerFailures>& peer_failures() const { return peer_failures_; }
    const std::shared_ptr<HotReads>& hot_reads() const { return hot_reads_; }
    const std::shared_ptr<observability::ProcessMetrics>& metrics() const { return metrics_; }
    const std::shared_ptr<ClientRuntime>& runtime() const { return runtime_; }
    const std::shared_ptr<runtime::TimeSource>& clock() const { return clock_; }
    BackgroundTask& background_task() { return background_task_; }
    // Raised when local metadata may be missing from Redis (a failed publication, a restore at
    // start that left records out); the maintenance loop lowers it and re-publishes.
    const std::shared_ptr<std::atomic<bool>>& restore_requested() const { return restore_requested_; }

    // ---- object ids ----
    std::uint64_t object_id_base() const { return object_ids_.base(); }
    std::uint64_t next_object_id() { return object_ids_.next(); }

    // ---- fixed-block size classes (fixed_block.hpp sets them) ----
    SizeClasses& size_classes() { return size_classes_; }
    std::span<const std::uint64_t> fixed_block_classes() const { return size_classes_.classes(); }
    std::optional<std::uint64_t> current_fixed_block_size() const { return size_classes_.current_size(); }
    std::optional<std::uint64_t> fixed_block_class_for(std::uint64_t size) const {
        return size_classes_.class_for(size);
    }

    // Sets the local arena gauges from the capacity and the arena's allocated bytes. Takes no
    // lock and never waits.
    void refresh_local_arena_metrics() const;

    // A slot of this client's DRAM arena (segment index 0, no storage reference).
    tier::Slot local_dram_slot(std::uint64_t offset, std::uint64_t length) const;

    // ---- what the entry guard reads (entry_guard.hpp) ----
    // The process the client was made in.
    const runtime::ForkStamp& made_in() const { return made_in_; }
    // Whether stop has begun and no start since.
    bool stopped() const { return stopped_.load(std::memory_order_acquire); }
    void set_stopped(bool stopped) { stopped_.store(stopped, std::memory_order_release); }

    // Announces a caller buffer to the transport.
    runtime::Task<void> register_buffer(std::uint64_t addr, std::uint64_t len) const {
        return transport_->register_buffer(addr, len);
    }

private:
    // Declared first, so destroyed last: when it goes, every other member of the client is gone.
    struct TeardownNotice {
        std::shared_ptr<ClientRuntime> runtime;
        ~TeardownNotice() {
            if (runtime) runtime->note_client_gone();
        }
    };
    TeardownNotice teardown_notice_;
    std::string client_id_;
    std::string hostname_;
    RwLocked<std::string> data_plane_addr_;
    std::uint64_t capacity_;
    SizeClasses size_classes_;
    std::shared_ptr<metadata::RedisMetadataStore> metadata_;
    std::shared_ptr<transport::Transport> transport_;
    std::shared_ptr<SegmentRecord> segment_;
    tier::TierRegistry tiers_;
    std::shared_ptr<tier::PlacementPolicy> policy_;
    RwLocked<std::optional<std::string>> cache_node_rpc_addr_;
    std::shared_ptr<BlockingLocked<tier::TinyLfuSketch>> hot_read_sketch_;
    std::shared_ptr<MetadataCache> metadata_cache_;
    std::shared_ptr<local_objects::LocalObjectTable> local_table_;
    tier::cache_node::RemoteSlotLedger::Handle remote_slot_ledger_;
    std::shared_ptr<PeerFailures> peer_failures_;
    std::shared_ptr<HotReads> hot_reads_;
    std::shared_ptr<observability::ProcessMetrics> metrics_;
    ObjectIdIssuer object_ids_;
    BackgroundTask background_task_;
    std::shared_ptr<std::atomic<bool>> restore_requested_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ClientRuntime> runtime_;
    std::shared_ptr<EndpointGates> data_plane_gates_ =
        std::make_shared<EndpointGates>(transport::tcp::ConnectionPool::kIdlePerEndpoint);
    std::shared_ptr<runtime::TimeSource> clock_;
    runtime::ForkStamp made_in_;
    std::atomic<bool> stopped_{false};
};

}  // namespace kestrum::client
