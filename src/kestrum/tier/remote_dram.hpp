#pragma once
// RemoteDramBackend: the tier backend of one cache-node peer. Slots are reserved, bound,
// committed, tracked and freed over the peer's control RPC (one pooled connection per
// exchange); payload bytes travel over this client's data-plane transport (pushed into the
// peer's arena, or exported for the peer to pull) or inline in a write-commit frame. Reads
// fetch the object from the peer's data plane by id and never use the control RPC.
//
// The backend owns its RPC pool and shares the client's transport. It keeps two counters read
// without locks by the registry when it orders peers: the peer's advertised free bytes (never
// above its capacity) and `used`, the bytes this client reserved through this backend and has
// not freed. `used` rises with every RESERVE that got a slot and falls, floored at 0, with
// every FREE whose status byte arrived, whatever the status (the peer has decided, while a
// FREE that never got an answer may not have happened), with every stale commit, for
// which the peer gives the slot back by itself, and with the first frame held back for a
// reservation that may be gone (the peer frees it, or has freed it, by itself).
//
// No operation logs; callers log and count. A failed exchange closes its connection, an
// accepted one returns it to the pool. Backends are always held by shared handles: a running
// operation holds its backend, so a backend dropped by discovery finishes what it started.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/model/records.hpp"
#include "kestrum/tier/backend.hpp"
#include "kestrum/tier/remote_rpc/pool.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::tier {

// Where a peer is and what it advertised: the fields a backend is built from and compared by.
struct RemoteDramPeer {
    std::string peer_id;                      // the peer's client id; every slot's segment client id
    std::string rpc_addr;                     // its control-RPC address (host:port)
    std::string data_plane_addr;              // its data-plane endpoint, for pushes and reads
    std::uint64_t capacity = 0;               // its arena capacity as advertised
    std::optional<std::uint64_t> arena_ptr;   // base address of its arena, for one-sided pushes
    std::optional<Bytes> transport_md;        // its data-plane transport metadata (NIXL peers)
};

// The typed cause of an error for a frame the cache node answered with a refusal: the node
// handled the request and said no (for TRACK_COMMITTED: the slot does not hold our object).
struct RemoteRefusal {
    std::uint8_t opcode = 0;
    std::uint8_t status = 0;
};

// The typed cause of an error for a frame that was never sent: it names a slot alone (BIND,
// PULL_BIND, FREE) and the reservation it names may be gone from the node, so the node might
// act on another writer's reservation of the same range. Nothing reached the node: there is
// nothing to give back either.
struct UnsentSlotFrame {
    std::uint8_t opcode = 0;
};

struct RemoteDramOps;

class RemoteDramBackend : public TierBackend, public std::enable_shared_from_this<RemoteDramBackend> {
public:
    // A backend with `used` 0, advertised free min(capacity, advertised_free), and an empty pool
    // of KESTRUM_REMOTE_DRAM_RPC_POOL_SIZE connections to `rpc_addr`.
    static std::shared_ptr<RemoteDramBackend> new_with_advertised_free(
        std::string peer_id, std::string rpc_addr, std::string data_plane_addr, std::uint64_t capacity,
        std::uint64_t advertised_free, std::optional<std::uint64_t> arena_ptr, std::optional<Bytes> transport_md,
        std::shared_ptr<transport::Transport> transport);

    // Use new_with_advertised_free; public only for make_shared.
    RemoteDramBackend(RemoteDramPeer peer, std::uint64_t advertised_free, std::shared_ptr<transport::Transport> transport,
                      std::shared_ptr<remote_rpc::RemoteDramRpcPool> pool);

    const std::string& peer_id() const { return peer_.peer_id; }
    const std::string& rpc_addr() const { return peer_.rpc_addr; }
    const std::string& data_plane_addr() const { return peer_.data_plane_addr; }
    const std::optional<std::uint64_t>& arena_ptr() const { return peer_.arena_ptr; }
    const std::optional<Bytes>& transport_md() const { return peer_.transport_md; }
    std::uint64_t capacity() const { return peer_.capacity; }
    std::size_t rpc_pool_size() const { return pool_->size(); }
    // The peer's advertised free bytes, never above the capacity.
    std::uint64_t advertised_free() const { return advertised_free_.load(std::memory_order_relaxed); }
    // Bytes this client has reserved on the peer through this backend and not yet freed.
    std::uint64_t used() const { return used_.load(std::memory_order_relaxed); }
    // advertised free := min(capacity, bytes).
    void refresh_advertised_free(std::uint64_t bytes) {
        advertised_free_.store(std::min(peer_.capacity, bytes), std::memory_order_relaxed);
    }
    // Advertised free minus used, floored at 0.
    std::uint64_t free_bytes() const {
        auto a = advertised_free();
        auto u = used();
        return a > u ? a - u : 0;
    }
    // Whether a peer's current registration still describes this backend's peer: the texts
    // byte-wise, the optional values both absent or both present and equal. Discovery keeps a
    // backend that matches (refreshing only its free bytes) and replaces one that does not.
    bool matches_peer_metadata(const std::string& rpc_addr, const std::string& data_plane_addr, std::uint64_t capacity,
                               const std::optional<std::uint64_t>& arena_ptr,
                               const std::optional<Bytes>& transport_md) const;

    // A connection from the backend's pool for one exchange (the pool's own errors).
    runtime::Task<remote_rpc::PooledRemoteDramConn> connect();

    // ---- TierBackend ----
    // `RemoteDramBackend { peer_id: .., rpc_addr: .., data_plane_addr: .., capacity: ..,
    // advertised_free: .., rpc_pool_size: .., has_transport_md: .., used: .. }`.
    std::string debug() const override;
    TierClass tier_class() const override { return TierClass::RemoteDram; }
    TierCapabilities capabilities() const override { return {1, 0, 0, 1}; }
    std::uint64_t capacity_total() const override { return peer_.capacity; }
    runtime::Task<std::uint64_t> capacity_used() override;
    // RESERVE with the key and size (the id and version stay here). None when the peer has no
    // room; the slot's segment is (peer id, the peer's segment index).
    runtime::Task<std::optional<Slot>> reserve(ReserveRequest request) override;
    // Pipelined RESERVEs on one connection: the requests go out together (kMaxPipelinedReserves
    // per write), then their replies are read in order. Per request: a slot, none (no room), or
    // the error for that request ("remote reserve returned unexpected status {}" for a
    // refusal). A failure that ends the exchange (a lost connection, a reply that does not
    // parse) leaves every request answered before it as it was answered and gives the rest
    // that failure; a failure to connect is thrown. Every slot granted counts in `used`.
    static constexpr std::size_t kMaxPipelinedReserves = 64;
    // The most frames of one kind pipelined in one write.
    static constexpr std::size_t kMaxPipelinedFrames = kMaxPipelinedReserves;
    // A slot and the object written there.
    struct ObjectSlot {
        std::uint64_t object_id = 0;
        Slot slot;
    };
    // A slot and the record committed for the object there.
    struct CommittedSlot {
        Slot slot;
        model::ObjectMetadata metadata;
    };
    // Pipelined BINDs on one connection, for objects whose bytes were pushed: the frames go out
    // together (kMaxPipelinedFrames per write), then their status bytes are read in order. Per
    // item: none, or its error, as bind after a push gives it ("remote bind returned status {}").
    // A failure that ends the exchange, or a failure to connect, is the error of every item not
    // answered before it.
    runtime::Task<std::vector<std::optional<Error>>> bind_many(std::vector<ObjectSlot> items);
    // note_committed_object for many slots, pipelined as bind_many is.
    runtime::Task<std::vector<std::optional<Error>>> track_committed_many(std::vector<CommittedSlot> items);
    runtime::Task<std::vector<Result<std::optional<Slot>>>> reserve_many(std::vector<ReserveRequest> requests);
    // FREE of the slot; "remote free returned status {}" for a status other than 0. The peer
    // frees only a reservation not yet written.
    runtime::Task<void> free(Slot slot) override;
    // RELEASE of the slot under the object id: the peer frees the object bound there, or the
    // reservation, and nothing else; "remote release returned status {}" for a status other than 0.
    runtime::Task<void> release_written(std::uint64_t object_id, Slot slot) override;
    // Pushes the payload over the data plane, then BIND. The payload must be the slot's size.
    runtime::Task<void> write_bytes(std::uint64_t object_id, Slot slot, Bytes payload) override;
    // WRITE_COMMIT with the payload inline: Applied, or Stale with the id the peer found (the
    // peer has then given the slot back, and its size leaves `used`).
    runtime::Task<TierCommit> write_bytes_for_put(std::uint64_t object_id, Slot slot, Bytes payload,
                                                  model::ObjectMetadata metadata, std::uint64_t ttl_ms) override;
    // With a transport that exports source regions: PULL_BIND, and the peer pulls the bytes.
    // Otherwise the gathered bytes are pushed over the data plane, then BIND.
    runtime::Task<void> write_gathered(std::uint64_t object_id, Slot slot, std::vector<MemRegion> regions,
                                       std::uint64_t stored_size) override;
    // With exported source regions: PULL_COMMIT, Applied or Stale. Otherwise write_gathered and
    // NotCommitted (the caller commits, then note_committed_object); when that write fails the
    // slot is released here before the error is returned.
    runtime::Task<TierCommit> write_gathered_for_put(std::uint64_t object_id, Slot slot, std::vector<MemRegion> regions,
                                                     std::uint64_t stored_size, model::ObjectMetadata metadata,
                                                     std::uint64_t ttl_ms) override;
    // As write_gathered_for_put, except that a transport that cannot export (TCP) only pushes
    // the bytes and gives none: the caller then BINDs (bind_many) and commits. A failed push
    // releases the slot here before the error is returned.
    runtime::Task<std::optional<TierCommit>> write_gathered_for_put_unbound(std::uint64_t object_id, Slot slot,
                                                                           std::vector<MemRegion> regions,
                                                                           std::uint64_t stored_size,
                                                                           model::ObjectMetadata metadata,
                                                                           std::uint64_t ttl_ms);
    // One item of write_gathered_for_put_unbound_many.
    struct GatheredWrite {
        std::uint64_t object_id = 0;
        Slot slot;
        std::vector<MemRegion> regions;
        std::uint64_t stored_size = 0;
        model::ObjectMetadata metadata;
        std::uint64_t ttl_ms = 0;
    };
    // write_gathered_for_put_unbound for the items of a batch bound for this peer: per item, in
    // order, what that gives or its error. The items pushed to the peer's data-plane endpoint
    // go back to back on one connection (Transport::write_gathered_at_many), or on a few, each
    // on a context of its own, when the batch is large (transport/stripes.hpp); an item whose
    // push failed is released here as a single push is; items whose regions the transport
    // exports, or that are pushed one-sided, are written each on its own, together.
    runtime::Task<std::vector<Result<std::optional<TierCommit>>>> write_gathered_for_put_unbound_many(
        std::vector<GatheredWrite> items);
    // TRACK_COMMITTED: the peer starts tracking the slot as the metadata's object. Status 2
    // ("remote track-committed returned status 2") when the peer refuses the record, or no
    // longer holds the object at that slot (it then removes the record if it still names it).
    runtime::Task<void> note_committed_object(Slot slot, model::ObjectMetadata metadata) override;
    runtime::Task<Bytes> read_cloned(std::uint64_t object_id, Slot slot) override;
    runtime::Task<std::uint64_t> read_into(std::uint64_t object_id, Slot slot, std::uint64_t dst,
                                           std::uint64_t dst_len) override;
    runtime::Task<std::uint64_t> read_into_scatter(std::uint64_t object_id, Slot slot,
                                                   std::vector<MemRegion> regions) override;
    // Always none: the bytes are in another process.
    runtime::Task<std::optional<MemRegion>> object_ref(std::uint64_t object_id) override;

    // How old a reservation may be for a frame that names its slot alone (BIND, PULL_BIND,
    // FREE) to be sent: the node's reservation limit (the reaper's time to live from the same
    // settings) less a quarter of it, at most 5 s. Such a frame is also not sent for a
    // reservation made before a connection to the node was last seen broken (a restart breaks
    // every connection). The item then fails with UnsentSlotFrame as cause.
    static std::chrono::milliseconds reservation_age_limit_from_settings();

protected:
    friend struct RemoteDramOps;

    // For stand-ins that override every operation (tests of the registry and the reclaimer):
    // no addresses, no transport, and a pool that is never used.
    RemoteDramBackend(std::string peer_id, std::uint64_t capacity, std::uint64_t advertised_free);

    RemoteDramPeer peer_;
    std::shared_ptr<transport::Transport> transport_;
    std::shared_ptr<remote_rpc::RemoteDramRpcPool> pool_;
    std::atomic<std::uint64_t> advertised_free_;
    std::atomic<std::uint64_t> used_{0};

    // The reservations made through this backend whose slot no frame has named yet, by
    // (segment index, offset): when each was made and the pool's broken count then. An entry
    // goes when a frame naming the slot is sent, stays when one was held back (so that a
    // later FREE of the same slot is held back too), and entries older than the age limit are
    // dropped once the table grows past prune_at_. A slot without an entry (not reserved here,
    // or already named) is not judged.
    struct ReservationStamp {
        std::chrono::steady_clock::time_point at;
        std::uint64_t broken_seen = 0;
        bool held_back = false;  // a frame was already held back (its size left `used`)
    };
    std::chrono::milliseconds reservation_age_limit_;
    std::mutex reservations_mu_;
    std::map<std::pair<std::uint32_t, std::uint64_t>, ReservationStamp> reservations_;  // guarded
    std::size_t prune_at_ = 0;  // guarded
};

}  // namespace kestrum::tier
