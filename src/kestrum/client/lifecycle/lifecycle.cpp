/*
 * Brings a client into its cluster and takes it out again. start admits calls, binds the servers,
 * registers the arena, announces the client with a first heartbeat, restores its records and, last
 * of all, spawns the maintenance loop. stop first refuses calls and ends the loop, then drains the
 * follow-ups of earlier puts, and only then deletes records, so that neither the loop nor a late
 * publication writes back what it has deleted. The two meet in the client's stopped flag, the
 * runtime's admission of follow-ups and the mutex-guarded slot that holds the loop's handle.
 */
#include "kestrum/client/lifecycle/lifecycle.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "kestrum/client/lifecycle/cache_node_mode.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/lifecycle/fixed_block.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/client/lifecycle/maintenance.hpp"
#include "kestrum/client/lifecycle/peers.hpp"
#include "kestrum/client/lifecycle/restore.hpp"
#include "kestrum/client/write/publish.hpp"
#include "kestrum/error/setting_failure.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::lifecycle";
constexpr std::string_view kNone = "none";

template <class T>
std::string or_none(const std::optional<T>& value) {
    return value ? log::field_text(*value) : std::string(kNone);
}

void log_start(const KestrumClient& client, const std::string& configured) {
    std::optional<std::string> root;
    std::optional<std::string> backend;
    // Without a shared-filesystem tier both texts stay empty and are logged as "none".
    if (const auto& shared_fs = client.tiers().shared_fs()) {
        root = shared_fs->storage().root_dir().string();
        backend = shared_fs->storage().backend_kind() == storage::SharedFsBackendKind::Gds ? "gds" : "posix";
    }
    KESTRUM_LOG_INFO(kTarget, "starting client daemon", log::field("client_id", client.client_id()),
                     log::field("data_plane", configured), log::field("shared_fs", or_none(root)),
                     log::field("shared_fs_backend", or_none(backend)),
                     log::field("capacity", client.capacity()),
                     log::field("fixed_block_size", or_none(client.current_fixed_block_size())));
}

// Reads the transport metadata for the first heartbeat. A failure becomes nullopt, so the
// heartbeat goes out without metadata and start carries on.
runtime::Task<std::optional<transport::Bytes>> first_transport_md(std::shared_ptr<transport::Transport> transport) {
    std::optional<Error> failure;
    try {
        auto md = transport->local_md();
        co_return co_await std::move(md);
    } catch (const Error& e) {
        failure = e;
    }
    KESTRUM_LOG_WARN(kTarget, "local_md unavailable; falling back to TCP fetch_descriptor",
                     log::field("err", *failure));
    co_return std::nullopt;
}

// Stops the maintenance loop if one runs; the mutex is held across the wait, so a concurrent
// stop waits here and then finds the slot empty.
runtime::Task<void> end_maintenance_loop(ClientPtr client) {
    auto& slot = client->background_task();
    auto guard = co_await slot.mu.lock();
    // Emptying the slot is what lets a later start spawn a new loop, since start leaves an
    // occupied slot alone.
    auto handle = std::exchange(slot.value, std::nullopt);
    if (!handle) co_return;
    // The abort only asks the loop to end; the join waits until it has, so the caller can count on
    // no further heartbeat or restore pass from it.
    handle->abort();
    auto join = handle->join();
    co_await std::move(join);  // however the loop ended, it is gone
}

// `bind`, whose failure is named as a failure to bind `addr`, the value of `setting`, so that
// the front ends can say which of their settings it was. A cancelled start stays a cancellation.
template <class T>
runtime::Task<T> binding(Setting setting, std::string addr, runtime::Task<T> bind) {
    std::exception_ptr failure;
    try {
        co_return co_await std::move(bind);
    } catch (...) {
        failure = std::current_exception();
    }
    Error error = to_error(failure);
    // A closed error passes through unchanged just as a cancellation does, as the original
    // exception and without the setting's name.
    if (error.is_cancelled() || error.is_closed()) std::rethrow_exception(failure);
    throw setting_failure(setting, "failed to bind", std::move(addr), error);
}

// True only when the record names this very object, held by this client, in DRAM and without a
// storage reference. A key since taken by another object, or a record that now points to another
// holder or tier, fails one of the tests and must be left alone.
bool names_our_local_object(const model::ObjectMetadata& record, std::uint64_t object_id,
                            const std::string& client_id) {
    return record.object_id == object_id && record.location.holder == client_id &&
           record.location.tier == model::Tier::Dram && !record.location.storage_ref.has_value();
}

}  // namespace

// Either list is enough: a policy that never places on remote DRAM but demotes to it under
// pressure needs peers as well. start uses the answer both for its own peer refresh and for the
// loop's later ones.
bool lifecycle::policy_references_remote_dram(const tier::PlacementPolicy& policy) {
    auto order = policy.placement_order();
    auto pressure = policy.pressure_response();
    return std::find(order.begin(), order.end(), tier::TierClass::RemoteDram) != order.end() ||
           std::find(pressure.begin(), pressure.end(), tier::PressureAction::DemoteToRemoteDram) != pressure.end();
}

runtime::Task<void> start(ClientPtr client) {
    const auto ex = co_await boost::asio::this_coro::executor;
    // The runtime is bound and both kinds of follow-up are admitted before the stopped flag is
    // cleared. In the opposite order a put let in by the flag could still find its publication
    // refused.
    client->runtime()->bind(ex);
    client->runtime()->accept_publications();  // refused since a stop, if any
    client->runtime()->accept_late_tracks();
    client->set_stopped(false);
    const auto& local_dram = client->local_dram();
    const auto& transport = client->transport();
    const auto& store = client->metadata();

    // Kept as configured, because the client's own address is replaced below once the server has
    // resolved it; the bind error and the comparison need the original text.
    const std::string configured = client->data_plane_addr();
    log_start(*client, configured);

    store->attach_metrics(client->metrics());
    client->metrics()->set_local_dram_arena(client->capacity(), local_dram->allocated_now());

    // Covers a size already known before start; one set later is prepared by
    // set_fixed_block_classes_once itself.
    if (auto block_size = client->current_fixed_block_size()) {
        auto prepare = prepare_shared_fs_fixed_block(client, *block_size);
        co_await std::move(prepare);
    }

    auto serve = binding(Setting::DataPlaneAddr, configured, transport->serve_local(configured, local_dram->store()));
    std::string data_plane = co_await std::move(serve);
    client->runtime()->note_data_plane(transport);
    // The two differ when, for example, port 0 let the system pick a port. The resolved address is
    // the one the heartbeats must announce, as others cannot connect to the configured one.
    if (data_plane != configured) {
        KESTRUM_LOG_INFO(kTarget, "resolved data-plane port", log::field("client_id", client->client_id()),
                         log::field("configured", configured), log::field("resolved", data_plane));
        client->set_data_plane_addr(data_plane);
    }

    // The registration is awaited before the heartbeat announces the arena's address, so the
    // cluster does not hear of memory that the transport has yet to register.
    const auto arena = local_dram->arena_ptr_len();
    auto registration = transport->register_buffer(arena.ptr, arena.len);
    co_await std::move(registration);
    KESTRUM_LOG_INFO(kTarget, "pre-registered pinned host arena with transport",
                     log::field("client_id", client->client_id()), log::field("ptr", arena.ptr),
                     log::field("len", arena.len));

    auto md_task = first_transport_md(transport);
    auto transport_md = co_await std::move(md_task);

    // Having an address here is what selects cache-node mode. Without one no control RPC is bound,
    // and the heartbeats say that the client accepts no remote writes.
    std::optional<std::string> rpc_addr = client->cache_node_rpc_addr();
    if (rpc_addr) {
        client->metrics()->set_remote_dram_arena(client->capacity(), local_dram->allocated_now());
        auto serve_rpc = binding(Setting::CacheNodeRpcAddr, *rpc_addr, serve_cache_node(client, *rpc_addr));
        std::string endpoint = co_await std::move(serve_rpc);
        KESTRUM_LOG_INFO(kTarget, "cache-node remote-dram RPC bound",
                         log::field("client_id", client->client_id()), log::field("bind", *rpc_addr),
                         log::field("resolved", endpoint));
        client->set_cache_node_rpc_addr(endpoint);
        // From here on this is the resolved endpoint, which the first heartbeat and the loop both
        // publish in place of the configured text.
        rpc_addr = std::move(endpoint);
    }
    const bool cache_node = rpc_addr.has_value();

    HeartbeatInput beat;
    beat.arena_ptr = arena.ptr;
    beat.client_id = client->client_id();
    beat.hostname = client->hostname();
    beat.data_plane_addr = data_plane;
    beat.capacity = client->capacity();
    beat.used = local_dram->used_now();
    beat.transport_md = std::move(transport_md);
    beat.remote_rpc_addr = rpc_addr;
    beat.accepts_remote_writes = cache_node;
    // The first heartbeat is sent here rather than by the loop, so that its failure ends start: no
    // loop is spawned for a client that could not announce itself.
    auto first_beat = heartbeat_once(store, client->segment(), std::move(beat));
    co_await std::move(first_beat);
    // The loop measures its first gap from this moment, so a slow restore or peer refresh below
    // counts against the lifetime of the liveness marker. If the gap exceeds that lifetime, the
    // loop's next good heartbeat asks for another restore.
    const auto heartbeat_done = client->clock()->monotonic();

    // Comes after the heartbeat because readers delete the records of a holder whose liveness
    // marker is missing; records put back earlier could be lost again at once.
    auto restore = lifecycle::restore_local_metadata_if_missing(client->client_id(), store, client->local_table(),
                                                                client->runtime()->publication_queue());
    // A pass that left records out is run again by the loop after its first good heartbeat.
    if (!co_await std::move(restore)) client->restore_requested()->store(true);

    const bool refresh_peers = lifecycle::policy_references_remote_dram(*client->policy());
    if (refresh_peers) {
        // One refresh now, so that peers are looked up before start returns and not only at the
        // loop's first tick.
        auto refresh = lifecycle::refresh_remote_dram_peers(client->client_id(), store, client->tiers(), transport);
        co_await std::move(refresh);
    }

    // The lock is held from the check to the spawn, so two concurrent starts cannot both spawn a
    // loop. The one that finds the slot taken returns normally, having already repeated the steps
    // above.
    auto& slot = client->background_task();
    auto guard = co_await slot.mu.lock();
    if (slot.value) co_return;
    MaintenanceInputs in;
    in.arena_ptr = arena.ptr;
    in.client_id = client->client_id();
    in.hostname = client->hostname();
    in.data_plane_addr = data_plane;
    in.rpc_addr = rpc_addr;
    in.cache_node = cache_node;
    in.refresh_peers = refresh_peers;
    in.capacity = client->capacity();
    in.store = store;
    // The loop sends its heartbeats through this second store and keeps `store` for restores, peer
    // refreshes and the refresh generation.
    in.heartbeat_store = std::make_shared<metadata::RedisMetadataStore>(store->own_lane());
    in.transport = transport;
    in.local_dram = local_dram;
    in.metrics = client->metrics();
    in.segment = client->segment();
    in.table = client->local_table();
    in.tiers = client->tiers();
    in.clock = client->clock();
    in.last_heartbeat = heartbeat_done;
    in.restore_requested = client->restore_requested();
    in.publication = client->runtime()->publication_queue();
    // The loop runs on after start returns; the handle in the slot is what end_maintenance_loop
    // later uses to abort and join it.
    slot.value = runtime::TaskHandle::spawn(ex, maintenance_loop(std::move(in)));
}

// Works through a snapshot taken once, so objects added to the table during the store calls are
// not visited. Each entry costs a read and, if the record is still ours, a removal that compares
// the object id again. A store error leaves the records deleted so far deleted.
runtime::Task<std::uint64_t> cleanup_local_dram_metadata(ClientPtr client) {
    using local_objects::LocalObjectTable;
    const auto& store = client->metadata();
    auto snapshot = co_await LocalObjectTable::snapshot(client->local_table());
    std::uint64_t deleted = 0;
    for (auto& [object_id, entry] : snapshot) {
        auto read = store->get_object(entry.key);
        auto record = co_await std::move(read);
        // If the table holds object 7 under a key and Redis now names object 9, the record is
        // skipped here. If the change to 9 lands only after this read, the removal below, which is
        // given 7, is not applied and the newer record survives.
        if (!record || !names_our_local_object(*record, object_id, client->client_id())) continue;
        auto remove = store->remove_object(entry.key, object_id);
        auto outcome = co_await std::move(remove);
        if (outcome.is_applied()) {
            ++deleted;
            // The client's cached record goes once Redis has dropped its own; left in place it
            // would still point to an object that has been withdrawn.
            auto& cache = *client->metadata_cache();
            auto guard = co_await cache.mu.lock();
            cache.value.objects.remove(entry.key);
        } else {
            KESTRUM_LOG_DEBUG(kTarget, "skip stop cleanup after metadata object-id race",
                              log::field("client_id", client->client_id()), log::field("key", entry.key),
                              log::field("redis_object_id", outcome.current_object_id));
        }
    }
    co_return deleted;
}

// Stop's bounded wait for one set of the follow-ups a put leaves running: says how many
// still run, waits for `drain` (which already refuses new ones), says how many it aborted.
runtime::Task<void> drain_before_cleanup(std::string client_id, std::size_t running, runtime::Task<std::size_t> drain,
                                         const char* waiting, const char* aborted_text) {
    // The count only decides whether to log. The drain is awaited even when it is 0, so a
    // follow-up the count missed is still waited for.
    if (running > 0) {
        KESTRUM_LOG_INFO(kTarget, waiting, log::field("client_id", client_id), log::field("running", running));
    }
    if (const auto aborted = co_await std::move(drain); aborted > 0) {
        KESTRUM_LOG_WARN(kTarget, aborted_text, log::field("client_id", client_id), log::field("aborted", aborted));
    }
}

runtime::Task<void> stop(ClientPtr client) {
    const auto& id = client->client_id();
    const auto& store = client->metadata();
    KESTRUM_LOG_INFO(kTarget, "stopping client daemon", log::field("client_id", id));
    // From here on every entry point refuses its calls (entry_guard.hpp): a put would stage
    // objects whose publication is refused, and a read would serve records being withdrawn.
    client->set_stopped(true);

    // The loop has to end before anything is deleted: a later heartbeat would register the client
    // again, and a restore pass would put its records back.
    auto end_loop = end_maintenance_loop(client);
    co_await std::move(end_loop);

    // A put's publication still running would write its records after the clean-up below:
    // refuse new ones, let the running ones end (their records are then cleaned up with the
    // others), and abort those that outlast a commit's two attempts.
    const auto& runtime = client->runtime();
    // The bound applies to each drain on its own, and the drains run one after the other. With an
    // operation timeout of 3 s each may wait 6 s, so the two together may hold stop for about 12
    // s.
    const auto bound = 2 * store->op_timeout();
    auto publications = drain_before_cleanup(id, runtime->publications_running(), runtime->drain_publications(bound),
                                             "waiting for metadata publications before stop clean-up",
                                             "aborted metadata publications still running at stop");
    co_await std::move(publications);
    // The TRACK_COMMITTEDs of puts that answered: sent before the client goes, so that their
    // cache nodes may evict those slots at once rather than hold them until their reapers let
    // go. Bounded the same way; one still running then is aborted, its slots left to the reaper.
    auto tracks = drain_before_cleanup(id, runtime->late_tracks_running(), runtime->drain_late_tracks(bound),
                                       "waiting for cache-node track-committed runs before stop clean-up",
                                       "aborted cache-node track-committed runs still running at stop");
    co_await std::move(tracks);

    // failure_of hands the error back as a value instead of throwing it, so a failed removal is
    // logged and the remaining clean-up still runs.
    auto remove_client = failure_of(store->remove_client(id));
    if (auto failure = co_await std::move(remove_client)) {
        KESTRUM_LOG_WARN(kTarget, "failed to remove client registration on stop", log::field("client_id", id),
                         log::field("err", *failure));
    }

    std::uint64_t deleted = 0;
    std::optional<Error> cleanup_failure;
    // An error part way through ends the clean-up but not stop. The number of records deleted
    // before it is lost, so the log then carries only the error.
    try {
        auto cleanup = cleanup_local_dram_metadata(client);
        deleted = co_await std::move(cleanup);
    } catch (const Error& e) {
        cleanup_failure = e;
    }
    if (cleanup_failure) {
        KESTRUM_LOG_WARN(kTarget, "failed to clean local DRAM metadata on stop", log::field("client_id", id),
                         log::field("err", *cleanup_failure));
    } else {
        KESTRUM_LOG_INFO(kTarget, "cleaned local DRAM metadata on stop", log::field("client_id", id),
                         log::field("deleted", deleted));
    }

    // The id is copied out under the segment's mutex, and the inner scope releases the lock before
    // the Redis call, so other users of the segment do not wait for the network.
    model::SegmentId segment_id;
    {
        auto& segment = *client->segment();
        auto guard = co_await segment.mu.lock();
        segment_id = segment.value.segment_id;
    }
    // Handled like the client's registration: if the segment record cannot be removed, stop logs
    // it and still ends normally.
    auto remove_segment = failure_of(store->remove_segment(std::move(segment_id)));
    if (auto failure = co_await std::move(remove_segment)) {
        KESTRUM_LOG_WARN(kTarget, "failed to remove segment registration on stop",
                         log::field("client_id", id), log::field("err", *failure));
    }
}

}  // namespace kestrum::client
