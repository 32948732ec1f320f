#include "kestrum/client/lifecycle/maintenance.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <functional>
#include <mutex>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrum/client/failure.hpp"
#include "kestrum/client/heartbeat.hpp"
#include "kestrum/client/lifecycle/peers.hpp"
#include "kestrum/client/lifecycle/restore.hpp"
#include "kestrum/client/write/publish.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/closed_with_context.hpp"
#include "kestrum/runtime/pause_seam.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::lifecycle";

runtime::PauseSeam<std::string>& heartbeat_seam() {
    static runtime::PauseSeam<std::string> seam;
    return seam;
}

runtime::Task<void> heartbeat_pause(std::string client_id) { return heartbeat_seam().pass(std::move(client_id)); }

runtime::Task<std::optional<transport::Bytes>> transport_md_or_none(std::shared_ptr<transport::Transport> transport) {
    try {
        auto md = transport->local_md();
        co_return co_await std::move(md);
    } catch (const Error&) {
        co_return std::nullopt;  // counts as no metadata; not logged
    }
}

}  // namespace

void set_heartbeat_pause(std::function<runtime::Task<void>(std::string client_id)> pause) {
    heartbeat_seam().set(std::move(pause));
}

namespace {

// What the heartbeat side asks of the restore side: a pass over every held object, and the
// wake-up that makes the restore side look at once (the table's republish hook uses it too).
// The restore side parks on `wake`, outside the runtime's queues, while its frame holds this: a
// client never stopped (a daemon that fails to bind after starting it) would leave both behind
// at the runtime's end, so the wake-up is closed with the context, which ends the restore side.
struct RestoreDue final : runtime::ClosedWithContext {
    std::atomic<bool> full{false};
    runtime::Notify wake;
    void close_with_context() override { wake.close(); }
};

// The heartbeat side: once a period the transport metadata, the arena gauges, the heartbeat on
// the store's own lane, then the restore decisions and the peer refresh. It never waits for a
// restore pass, so a long pass never delays a heartbeat.
runtime::Task<void> heartbeat_loop(MaintenanceInputs in, std::shared_ptr<RestoreDue> due) {
    namespace asio = boost::asio;
    auto cs = co_await asio::this_coro::cancellation_state;
    asio::steady_timer ticker(co_await asio::this_coro::executor);
    auto next_tick = std::chrono::steady_clock::now();
    // A restore needed since a failed heartbeat, handed to the restore side at the next good one.
    bool restore_pending = false;
    std::uint64_t last_generation = in.store->refresh_generation();
    auto last_heartbeat = in.last_heartbeat;
    // After a lapse, when one more pass is due (see below).
    std::optional<std::chrono::steady_clock::time_point> recheck_at;
    const auto& beat_store = in.heartbeat_store ? in.heartbeat_store : in.store;

    for (;;) {
        next_tick += in.period;
        ticker.expires_at(next_tick);
        co_await ticker.async_wait(asio::use_awaitable);

        // Whatever a tick's work throws ends that tick only: a loop that ended here would stop
        // the heartbeats while the client goes on serving, and readers would soon judge it
        // dead. An abort still ends the loop.
        std::optional<Error> tick_failure;
        try {
            auto md_task = transport_md_or_none(in.transport);
            auto md = co_await std::move(md_task);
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
            co_await heartbeat_pause(in.client_id);
            auto heartbeat = result_of(heartbeat_once(beat_store, in.segment, std::move(beat)));
            auto marker_was_live = co_await std::move(heartbeat);
            if (!marker_was_live) {
                restore_pending = true;
                KESTRUM_LOG_WARN(kTarget, "heartbeat failed", log::field("client_id", in.client_id),
                                 log::field("err", marker_was_live.error()));
            } else {
                // Readers judge a holder whose liveness marker has lapsed dead and delete its
                // records, so a marker this heartbeat found gone, or a gap longer than the
                // marker's lifetime, needs a restore as much as a failed heartbeat or a
                // reconnection does.
                const auto now = in.clock->monotonic();
                const bool marker_lapsed =
                    !*marker_was_live || now - last_heartbeat > std::chrono::milliseconds(kLiveTtlMs);
                last_heartbeat = now;
                const auto generation = in.store->refresh_generation();
                if (in.restore_requested && in.restore_requested->exchange(false)) restore_pending = true;
                if (generation != last_generation || marker_lapsed) restore_pending = true;
                last_generation = generation;
                if (marker_lapsed) {
                    // A reader that found no marker just before this heartbeat may delete a
                    // record after this tick's pass put it back: one more pass once any such
                    // deletion has landed (a reader's removal takes at most two attempts).
                    recheck_at = now + 2 * in.store->op_timeout();
                } else if (recheck_at && now >= *recheck_at) {
                    restore_pending = true;
                    recheck_at.reset();
                }
                if (restore_pending) {
                    restore_pending = false;
                    due->full.store(true);
                }
                // Redis answers: the restore side takes whatever is due now.
                due->wake.notify_one();
            }

            if (in.refresh_peers) {
                auto refresh = lifecycle::refresh_remote_dram_peers(in.client_id, in.store, *in.tiers, in.transport);
                co_await std::move(refresh);
            }
        } catch (...) {
            if (cs.cancelled() != asio::cancellation_type::none) throw;
            tick_failure = to_error(std::current_exception());
        }
        if (tick_failure) {
            KESTRUM_LOG_WARN(kTarget, "maintenance tick failed", log::field("client_id", in.client_id),
                             log::field("err", *tick_failure));
        }
    }
}

// The restore side, woken after each good heartbeat and by the table's republish hook (an
// object put back after its record was withdrawn): a pass over every held object when the
// heartbeat side asks for one, pending until a pass completes, then a pass over the entries the
// table holds due (a failed publication round's objects, objects put back). A pass that left
// records out waits a period before the side looks again, so a Redis that refuses them is not
// pressed.
runtime::Task<void> restore_loop(MaintenanceInputs in, std::shared_ptr<RestoreDue> due) {
    namespace asio = boost::asio;
    auto cs = co_await asio::this_coro::cancellation_state;
    bool full_pending = false;
    for (;;) {
        auto woken = due->wake.notified();
        co_await std::move(woken);
        bool complete = true;
        std::optional<Error> failure;
        try {
            if (due->full.exchange(false)) full_pending = true;
            if (full_pending) {
                auto restore = lifecycle::restore_local_metadata_if_missing(in.client_id, in.store, in.table, in.publication);
                full_pending = !co_await std::move(restore);
                complete = !full_pending;
            }
            auto republish = lifecycle::restore_republish_due(in.client_id, in.store, in.table, in.publication);
            if (!co_await std::move(republish)) complete = false;
        } catch (...) {
            if (cs.cancelled() != asio::cancellation_type::none) throw;
            failure = to_error(std::current_exception());
            complete = false;
        }
        if (failure) {
            KESTRUM_LOG_WARN(kTarget, "maintenance tick failed", log::field("client_id", in.client_id),
                             log::field("err", *failure));
        }
        if (complete && in.publication) in.publication->restored();
        if (!complete) {
            auto pause = runtime::sleep_for(in.period);
            co_await std::move(pause);
        }
    }
}

}  // namespace

runtime::Task<void> maintenance_loop(MaintenanceInputs in) {
    namespace asio = boost::asio;
    auto due = std::make_shared<RestoreDue>();
    auto hook = local_objects::LocalObjectTable::set_republish_hook(in.table, [due] { due->wake.notify_one(); });
    co_await std::move(hook);
    auto ex = co_await asio::this_coro::executor;
    runtime::close_with_context(ex, due);
    // Both sides run until the loop is aborted; the abort reaches both, and the loop ends once
    // both have.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, heartbeat_loop(in, due), asio::deferred),
        asio::co_spawn(ex, restore_loop(in, due), asio::deferred));
    auto both = std::move(group).async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
    auto [order, heartbeat_end, restore_end] = co_await std::move(both);
    if (heartbeat_end) std::rethrow_exception(heartbeat_end);
    if (restore_end) std::rethrow_exception(restore_end);
}

}  // namespace kestrum::client
