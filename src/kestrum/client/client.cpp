/*
 * Carries out the client's construction and destruction and the runtime slot that outlasting tasks
 * rely on. The slot keeps the first bound executor and the noted transport and cache-node server
 * under one mutex, and passes tasks to separate groups for follow-ups, publications and late
 * tracks. Destroying a client aborts the maintenance loop, then shuts the slot down, which closes
 * the groups and posts the transport's stop as a detached task. The teardown notice reports last,
 * and a waiter combines it with the count of stops still running.
 */
#include "kestrum/client/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kestrum/client/read/access.hpp"
#include "kestrum/client/write/publish.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/tier/cache_node/rpc_server.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::lifecycle";

// `done` runs once the transport handle is dropped, so a waiter sees the transport let go.
runtime::Task<void> stop_serving(std::shared_ptr<transport::Transport> transport, std::function<void()> done) {
    // A failed stop is logged and swallowed so that done still runs; otherwise the count of
    // running stops would stay raised and a waiter would sit out its whole bound.
    try {
        co_await transport->stop_serving();
    } catch (const std::exception& e) {
        KESTRUM_LOG_DEBUG(kTarget, "stopping the data-plane server failed", log::field("err", e.what()));
    }
    transport.reset();
    done();
}

}  // namespace

ClientRuntime::ClientRuntime()
    : publication_queue_(std::make_shared<PublicationQueue>()), access_records_(std::make_shared<AccessRecordQueue>()),
      remote_touches_(std::make_shared<RemoteTouchQueue>()) {}

void ClientRuntime::bind(runtime::Executor ex) {
    std::lock_guard lock(mu_);
    if (!executor_) executor_ = std::move(ex);
}

// Returns a copy made under the lock, so the caller can spawn on it without holding the mutex.
std::optional<runtime::Executor> ClientRuntime::executor() const {
    std::lock_guard lock(mu_);
    return executor_;
}

// Before the first bind this returns false and the task is dropped without being handed to the
// group.
bool ClientRuntime::spawn_follow_up(std::string kind, std::string coalesce_key, runtime::Task<void> task) const {
    auto ex = executor();
    if (!ex) return false;
    return follow_ups_.spawn(std::move(*ex), std::move(kind), std::move(coalesce_key), std::move(task));
}

bool ClientRuntime::spawn_follow_up(runtime::Executor ex, std::string kind, std::string coalesce_key,
                                    runtime::Task<void> task) const {
    return follow_ups_.spawn(std::move(ex), std::move(kind), std::move(coalesce_key), std::move(task));
}

bool ClientRuntime::spawn_publication(runtime::Executor ex, runtime::Task<void> task) const {
    return publications_.spawn(std::move(ex), "metadata publication", "", std::move(task));
}

// Replaces the handle noted before; only the latest one is stopped by shut_down.
void ClientRuntime::note_data_plane(std::shared_ptr<transport::Transport> transport) {
    std::lock_guard lock(mu_);
    served_transport_ = std::move(transport);
}

void ClientRuntime::note_cache_node(std::shared_ptr<tier::cache_node::RemoteDramRpcServer> server) {
    std::lock_guard lock(mu_);
    cache_node_ = std::move(server);
}

void ClientRuntime::shut_down() {
    std::shared_ptr<transport::Transport> transport;
    std::shared_ptr<tier::cache_node::RemoteDramRpcServer> cache_node;
    std::optional<runtime::Executor> ex;
    {
        // Moving the handles out under the lock makes a second call find them null, so the stop is
        // posted once. The teardown work itself then runs without the mutex.
        std::lock_guard lock(mu_);
        transport = std::move(served_transport_);
        cache_node = std::move(cache_node_);
        ex = executor_;
    }
    follow_ups_.close();
    publications_.close();
    late_tracks_.close();
    cache_node.reset();  // the server stops when its handle goes
    // Without a bound executor there is nowhere to post the stop, and the transport handle is
    // simply released.
    if (transport && ex) {
        {
            // Counted before the task is posted. With the count at 1, a waiter that sees the
            // client gone still waits until the stop brings it back to 0.
            std::lock_guard lock(teardown_->mu);
            ++teardown_->stops_running;
        }
        // Captures the shared teardown state rather than this, since the stop can outlive the
        // runtime slot.
        auto stopped = [teardown = teardown_] {
            std::lock_guard lock(teardown->mu);
            --teardown->stops_running;
            teardown->cv.notify_all();
        };
        boost::asio::co_spawn(runtime::fresh_strand(*ex), stop_serving(std::move(transport), std::move(stopped)),
                              boost::asio::detached);
    }
}

void ClientRuntime::note_client_gone() const {
    std::lock_guard lock(teardown_->mu);
    teardown_->client_gone = true;
    teardown_->cv.notify_all();
}

// The predicate is checked under the lock before waiting, so a notification sent earlier is not
// missed. False means the bound ran out with the client alive or a stop still running.
bool ClientRuntime::wait_torn_down(std::chrono::milliseconds bound) const {
    std::unique_lock lock(teardown_->mu);
    return teardown_->cv.wait_for(lock, bound,
                                  [&] { return teardown_->client_gone && teardown_->stops_running == 0; });
}

KestrumClient::KestrumClient(Parts parts)
    : teardown_notice_{parts.runtime},
      client_id_(std::move(parts.client_id)),
      hostname_(std::move(parts.hostname)),
      data_plane_addr_(std::move(parts.data_plane_addr)),
      capacity_(parts.capacity),
      metadata_(std::move(parts.metadata)),
      transport_(std::move(parts.transport)),
      segment_(std::move(parts.segment)),
      tiers_(std::move(*parts.tiers)),
      policy_(std::move(parts.policy)),
      cache_node_rpc_addr_(std::move(parts.cache_node_rpc_addr)),
      hot_read_sketch_(std::make_shared<BlockingLocked<tier::TinyLfuSketch>>()),
      // The caches age by the client's clock, so tests can step their lifetimes.
      metadata_cache_(std::make_shared<MetadataCache>(parts.clock ? parts.clock : runtime::system_time())),
      local_table_(std::move(parts.local_table)),
      remote_slot_ledger_(std::move(parts.remote_slot_ledger)),
      peer_failures_(std::make_shared<PeerFailures>()),
      hot_reads_(std::make_shared<HotReads>()),
      metrics_(std::move(parts.metrics)),
      object_ids_(parts.object_id_base, parts.first_object_sequence),
      runtime_(std::move(parts.runtime)),
      clock_(parts.clock ? std::move(parts.clock) : runtime::system_time()) {
    // A fixed size becomes both the sole class and the current size: 4096 gives classes {4096} and
    // current size 4096. Without one, both are left for later code to set.
    if (parts.fixed_block_size) {
        size_classes_.set_once({*parts.fixed_block_size});
        size_classes_.set_current_size(*parts.fixed_block_size);
    }
}

KestrumClient::~KestrumClient() {
    // Nobody else can hold the slot's mutex: start and stop run on a handle to the client.
    if (background_task_.value) background_task_.value->abort();
    // Runs while the members are still alive; the teardown notice, destroyed last, reports the
    // client gone only after this has counted the transport's stop.
    runtime_->shut_down();
}

void KestrumClient::refresh_local_arena_metrics() const {
    metrics_->set_local_dram_arena(capacity_, local_dram()->allocated_now());
}

// Takes the segment id from the arena itself and leaves the other slot fields at their defaults.
// Offset and length are not checked against the capacity, so the caller must pass a range inside
// the arena.
tier::Slot KestrumClient::local_dram_slot(std::uint64_t offset, std::uint64_t length) const {
    tier::Slot slot;
    slot.segment_id = local_dram()->segment_id();
    slot.offset = offset;
    slot.size = length;
    return slot;
}

}  // namespace kestrum::client
