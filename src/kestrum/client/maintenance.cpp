/*
 * Runs a client's periodic work as one coroutine, each step awaited before the next. A tick reads
 * the transport metadata and arena figures, sends them in a heartbeat, and then lets the outcome
 * decide about restoring records. A failed heartbeat only notes that a restore is needed; the
 * restore itself waits for a heartbeat that succeeds, when Redis is known to answer. Peer
 * discovery comes last and does not depend on the heartbeat's outcome.
 */
#include "kestrum/client/maintenance.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrum/client/failure.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/client/peers.hpp"
#include "kestrum/client/restore.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::lifecycle";

runtime::Task<std::optional<transport::Bytes>> transport_md_or_none(std::shared_ptr<transport::Transport> transport) {
    try {
        auto md = transport->local_md();
        co_return co_await std::move(md);
    } catch (const Error&) {
        co_return std::nullopt;  // counts as no metadata; not logged
    }
}

}  // namespace

runtime::Task<void> maintenance_loop(MaintenanceInputs in) {
    namespace asio = boost::asio;
    asio::steady_timer ticker(co_await asio::this_coro::executor);
    auto next_tick = std::chrono::steady_clock::now();
    bool restore_pending = false;
    std::uint64_t last_generation = in.store->refresh_generation();
    auto last_heartbeat = in.last_heartbeat;

    for (;;) {
        // Advances from the previous deadline, not from the current time, so delays do not
        // accumulate. With a 1000 ms period, work from 1000 to 3500 leaves the deadlines 2000 and
        // 3000 already past, and their ticks start without waiting.
        next_tick += in.period;
        ticker.expires_at(next_tick);
        co_await ticker.async_wait(asio::use_awaitable);

        auto md_task = transport_md_or_none(in.transport);
        auto md = co_await std::move(md_task);
        // The used figure goes into the heartbeat, the allocated one into the gauges.
        const auto used = in.local_dram->used_now();
        const auto allocated = in.local_dram->allocated_now();
        in.metrics->set_local_dram_arena(in.capacity, allocated);
        if (in.cache_node) in.metrics->set_remote_dram_arena(in.capacity, allocated);

        HeartbeatInput beat;
        beat.arena_ptr = in.arena_ptr;
        beat.client_id = in.client_id;
        beat.hostname = in.hostname;
        beat.data_plane_addr = in.data_plane_addr;
        beat.capacity = in.capacity;
        beat.used = used;
        beat.transport_md = std::move(md);
        beat.remote_rpc_addr = in.rpc_addr;
        beat.accepts_remote_writes = in.cache_node;
        auto heartbeat = failure_of(heartbeat_once(in.store, in.segment, std::move(beat)));
        if (auto failure = co_await std::move(heartbeat)) {
            restore_pending = true;
            log::warn(kTarget, "heartbeat failed", {log::field("client_id", in.client_id), log::field("err", *failure)});
        } else {
            // Readers judge a holder whose liveness marker has lapsed dead and delete its
            // records, so a gap longer than the marker's lifetime needs a restore as much as a
            // failed heartbeat or a reconnection does.
            const auto now = in.clock->monotonic();
            // Measured between successful heartbeats, since a failed one leaves `last_heartbeat`
            // alone.
            const bool marker_lapsed = now - last_heartbeat > std::chrono::milliseconds(kLiveTtlMs);
            last_heartbeat = now;
            // Read before the restore and stored after it, so a reconnection during the pass still
            // shows as a change on the next tick.
            const auto generation = in.store->refresh_generation();
            // Reads and clears in one step, so a request raised during the restore below is kept
            // for the next tick.
            if (in.restore_requested && in.restore_requested->exchange(false)) restore_pending = true;
            if (restore_pending || generation != last_generation || marker_lapsed) {
                auto restore = lifecycle::restore_local_metadata_if_missing(in.client_id, in.store, in.table);
                co_await std::move(restore);
                restore_pending = false;
                last_generation = generation;
            }
        }

        // `tiers` must be set whenever `refresh_peers` is, as it is dereferenced unchecked.
        if (in.refresh_peers) {
            auto refresh = lifecycle::refresh_remote_dram_peers(in.client_id, in.store, *in.tiers, in.transport);
            co_await std::move(refresh);
        }
    }
}

}  // namespace kestrum::client
