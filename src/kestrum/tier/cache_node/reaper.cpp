#include "kestrum/tier/cache_node/reaper.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/tier/cache_node/hosted.hpp"
#include "kestrum/tier/cache_node/pending_claim.hpp"

namespace kestrum::tier::cache_node {

namespace {

constexpr std::string_view kTarget = "kestrum::tier::cache_node";
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kWriterSlackMs = 5000;
constexpr std::uint64_t kMaxTickMs = 30000;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

runtime::Task<void> reaper_loop(RemoteDramRpcState state, ReaperTiming timing,
                                std::shared_ptr<runtime::TimeSource> clock) {
    // A tick of 0 would spin: one millisecond is the shortest period.
    const auto period = std::chrono::milliseconds(std::max<std::uint64_t>(timing.tick_ms, 1));
    // Ticks on a fixed grid from the start: the time a pass takes does not push later ticks
    // back, so a reservation is reaped no later than one time to live plus one tick.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto due = std::chrono::steady_clock::now() + period;
    for (;;) {
        timer.expires_at(due);
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_await reap_expired_reservations(state, timing.ttl_ms, steady_ms(*clock));
        due = next_reaper_tick(due, std::chrono::steady_clock::now(), period);
    }
}

}  // namespace

std::chrono::steady_clock::time_point next_reaper_tick(std::chrono::steady_clock::time_point due,
                                                       std::chrono::steady_clock::time_point now,
                                                       std::chrono::milliseconds period) {
    const auto next = due + period;
    if (next > now) return next;
    // Passes ran past whole ticks: the missed ones collapse into one that is due now.
    return now - (now - next) % period;
}

ReaperTiming reaper_timing(std::uint64_t pending_ttl_ms, std::uint64_t write_timeout_ms,
                           std::uint64_t io_timeout_ms) {
    const std::uint64_t writer = sat_add(sat_add(write_timeout_ms, sat_add(io_timeout_ms, io_timeout_ms)), kWriterSlackMs);
    const std::uint64_t ttl = std::max(pending_ttl_ms, writer);
    return ReaperTiming{ttl, std::min(ttl / 2, kMaxTickMs)};
}

std::chrono::milliseconds reservation_quarantine(std::uint64_t ttl_ms) {
    constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(ttl_ms, kMaxMs)));
}

ReaperTiming reaper_timing_from_settings() {
    return reaper_timing(env::KESTRUM_REMOTE_DRAM_PENDING_TTL_MS.get(), env::KESTRUM_WRITE_TIMEOUT_MS.get(),
                         env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get());
}

runtime::Task<std::uint64_t> reap_expired_reservations(RemoteDramRpcState state, std::uint64_t ttl_ms,
                                                       std::uint64_t now_ms) {
    // A reaped range sits out at least one time to live: the slow writer's late frame or push
    // then finds no other writer's reservation there.
    state.pending_quarantine = std::max(state.pending_quarantine, reservation_quarantine(ttl_ms));
    co_await RemoteSlotLedger::confirm_expired_unconfirmed(state.ledger, ttl_ms, now_ms);
    auto expired = co_await RemoteSlotLedger::reap_expired_pending(state.ledger, ttl_ms, now_ms);
    if (expired.empty()) co_return 0;
    std::uint64_t reclaimed = 0;
    std::uint64_t reclaimed_bytes = 0;
    for (auto& r : expired) {
        auto failure =
            co_await free_reserved_range(state, SlotKey{r.offset, r.size, r.segment_index}, r.frame_object_ids);
        if (failure) {
            KESTRUM_LOG_WARN(kTarget, "cache-node ledger: failed to free expired reservation slot",
                             log::field("key", r.key), log::field("offset", r.offset),
                             log::field("size", r.size), log::field("err", *failure));
            // Still expired when put back: the next tick (or the writer's FREE) tries again. A
            // named reservation: g++ 12 destroys a class temporary inside a co_await twice.
            PendingReservation back{std::move(r.key), 0, std::move(r.frame_object_ids)};
            co_await RemoteSlotLedger::restore_expired(state.ledger, SlotKey{r.offset, r.size, r.segment_index},
                                                       std::move(back));
            continue;
        }
        state.metrics->remote_dram_reserve_reaped_total.inc();
        ++reclaimed;
        reclaimed_bytes = sat_add(reclaimed_bytes, r.size);
    }
    if (reclaimed == 0) co_return 0;
    co_await update_remote_dram_gauges(state);
    KESTRUM_LOG_INFO(kTarget, "cache-node ledger: reclaimed expired remote-DRAM reservations",
                     log::field("reclaimed", reclaimed), log::field("reclaimed_bytes", reclaimed_bytes),
                     log::field("ttl_ms", ttl_ms));
    co_return reclaimed;
}

runtime::TaskHandle spawn_pending_reservation_reaper(runtime::Executor executor, RemoteDramRpcState state,
                                                     ReaperTiming timing, std::shared_ptr<runtime::TimeSource> clock) {
    if (!clock) clock = runtime::system_time();
    return runtime::TaskHandle::spawn(std::move(executor), reaper_loop(std::move(state), timing, std::move(clock)));
}

}  // namespace kestrum::tier::cache_node
