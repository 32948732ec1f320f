#pragma once
// The pending-reservation reaper of a cache node: a background task that frees arena ranges
// reserved by peers and never completed by a frame (the writer died, timed out or gave up).
// Every tick it takes the reservations at least one time to live old out of the ledger and
// frees their ranges, and lets eviction take bound slots whose record was never confirmed. The time to live is long enough for a writer that uses every step of
// its time limits; the tick is half of it, at most 30 s.

#include <chrono>
#include <cstdint>
#include <memory>

#include "kestrum/runtime/clock.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/tier/cache_node/rpc_state.hpp"

namespace kestrum::tier::cache_node {

struct ReaperTiming {
    std::uint64_t ttl_ms = 0;
    std::uint64_t tick_ms = 0;

    bool operator==(const ReaperTiming&) const = default;
};

// ttl = max(pending_ttl, write_timeout + 2 * io_timeout + 5000), tick = min(ttl / 2, 30000);
// sums and the doubling saturate at the u64 maximum.
ReaperTiming reaper_timing(std::uint64_t pending_ttl_ms, std::uint64_t write_timeout_ms, std::uint64_t io_timeout_ms);
// The same from KESTRUM_REMOTE_DRAM_PENDING_TTL_MS, KESTRUM_WRITE_TIMEOUT_MS and
// KESTRUM_TRANSPORT_IO_TIMEOUT_MS.
ReaperTiming reaper_timing_from_settings();
// How long a range freed while it was a reservation sits out before it is lent again: the
// time to live, as a duration (held at the largest one).
std::chrono::milliseconds reservation_quarantine(std::uint64_t ttl_ms);

// One tick at steady time `now_ms` (steady_ms): turns unconfirmed slots at least one time to
// live old into ordinary evictable entries (their writer never confirmed a record), takes the
// expired reservations out of the ledger and frees their ranges (an object bound there under
// one of a reservation's frame ids is released), each quarantined for at least the time to
// live before it is lent again. A range whose free fails (a
// data-plane write still arriving into it) is logged and put back as an expired
// reservation, so a later tick or FREE frees it. When something was freed, refreshes the
// gauges and logs one INFO line. Returns how many ranges it freed.
runtime::Task<std::uint64_t> reap_expired_reservations(RemoteDramRpcState state, std::uint64_t ttl_ms,
                                                       std::uint64_t now_ms);

// When the reaper's next tick is due, after the tick due at `due` whose pass ended at `now`:
// one period after `due`, on a fixed grid whatever the pass took. When passes ran past that,
// the latest grid point not after `now` (one tick at once for all that were missed).
std::chrono::steady_clock::time_point next_reaper_tick(std::chrono::steady_clock::time_point due,
                                                       std::chrono::steady_clock::time_point now,
                                                       std::chrono::milliseconds period);

// Starts the reaper on a fresh strand of `executor`'s context. The first reap comes one tick
// after start, then one every tick on a fixed grid (see next_reaper_tick). It runs until aborted
// through the returned handle. `clock` gives the steady time (the system's when null); it must
// be the clock the ledger stamps reservations with.
runtime::TaskHandle spawn_pending_reservation_reaper(runtime::Executor executor, RemoteDramRpcState state,
                                                     ReaperTiming timing,
                                                     std::shared_ptr<runtime::TimeSource> clock = nullptr);

}  // namespace kestrum::tier::cache_node
