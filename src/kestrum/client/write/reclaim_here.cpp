#include "kestrum/client/write/reclaim_here.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/entry_guard.hpp"
#include "kestrum/client/write/batch_reclaim.hpp"
#include "kestrum/local_objects/table.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::put";

using local_objects::LocalObjectEntry;
using local_objects::LocalObjectState;
using local_objects::LocalObjectTable;
using Verdict = LocalObjectTable::Verdict;

struct PauseHook {
    std::mutex mu;
    std::function<void(const std::vector<std::uint64_t>&)> hook;
};

PauseHook& pause_hook() {
    static PauseHook hook;
    return hook;
}

void pass_pause(const std::vector<std::uint64_t>& victims) {
    std::function<void(const std::vector<std::uint64_t>&)> hook;
    {
        auto& seam = pause_hook();
        std::lock_guard lock(seam.mu);
        hook = seam.hook;
    }
    if (hook) hook(victims);
}

// What the scan of the recency order's head found: the victims taken, and the residents the
// duel protected (their handles and keys, for the count and the log).
struct Scan {
    std::vector<LocalObjectTable::Victim> victims;
    std::vector<std::pair<std::uint64_t, std::string>> protected_residents;
    bool enough = false;
};

Scan take_victims(const KestrumClient& client, const std::string& key, std::uint64_t stored_size) {
    const auto shortfall = client.local_dram()->shortfall_now(stored_size);
    const auto limit = client.policy()->local_admission_scan_limit();
    const auto& policy = *client.policy();
    Scan scan;
    std::uint64_t covered = 0;
    bool limit_reached = false;
    const auto judge = [&](std::uint64_t handle, const LocalObjectEntry& entry) {
        // A victim the shortfall does not need is not taken: no eviction ahead of need.
        if (scan.enough || limit_reached) return Verdict::Stop;
        // Anything but a published object needs the runtime's reclaim (a pending object or a
        // hot-cache copy is released there, a hosted one answers to its cache node).
        if (entry.state != LocalObjectState::Published) return Verdict::Abandon;
        const auto& kept = scan.protected_residents;
        if (std::any_of(kept.begin(), kept.end(), [&](const auto& p) { return p.first == handle; })) {
            return Verdict::Stop;
        }
        // An empty resident is taken without a duel, as the runtime's pop takes it.
        if (entry.size == 0 || policy.admit_local_candidate(key, stored_size, entry.key, entry.size)) {
            covered += tier::LocalDramBackend::arena_bytes(entry.size);
            scan.enough = covered >= shortfall;
            return Verdict::Take;
        }
        scan.protected_residents.emplace_back(handle, entry.key);
        limit_reached = scan.protected_residents.size() >= limit;
        return Verdict::Keep;
    };
    scan.victims = LocalObjectTable::take_victims_now(client.local_table(), judge);
    if (scan.victims.empty()) scan.enough = false;
    return scan;
}

std::vector<std::uint64_t> handles_of(const std::vector<LocalObjectTable::Victim>& victims) {
    std::vector<std::uint64_t> handles;
    handles.reserve(victims.size());
    for (const auto& v : victims) handles.push_back(v.handle);
    return handles;
}

void put_back(const KestrumClient& client, const std::vector<LocalObjectTable::Victim>& victims) {
    if (!victims.empty()) LocalObjectTable::reattach_lru_tail_now(client.local_table(), handles_of(victims));
}

// The probe's script from this thread: the victims whose records are gone (`gone`), or none when
// the caller's reclaim must go on on the runtime; every victim whose record may remain is put
// back before this returns.
std::optional<std::vector<LocalObjectTable::Victim>> remove_records_here(
    runtime::Runtime& runtime, const ClientPtr& client, const std::string& key,
    const runtime::RequestDeadline& deadline, std::vector<LocalObjectTable::Victim> victims) {
    std::vector<std::pair<std::string, std::uint64_t>> records;
    records.reserve(victims.size());
    for (const auto& v : victims) records.emplace_back(v.key, v.handle);
    std::optional<metadata::RanHere<metadata::ProbedRemoval>> ran;
    try {
        ran = client->metadata()->probe_and_remove_objects_here(runtime, key, records,
                                                                runtime::deadline_after(deadline.remaining()));
    } catch (const Error& e) {
        // A failure, sent or not, keeps every victim: a removal may have been applied, and then the
        // record is gone while the slot stays held, as the runtime's reclaim leaves it.
        KESTRUM_LOG_DEBUG(kTarget, "reclaim on the calling thread failed; the runtime's reclaim goes on",
                          log::field("client_id", client->client_id()), log::field("key", key),
                          log::field("err", e));
        put_back(*client, victims);
        if (e.is_cancelled()) throw;
        return std::nullopt;
    } catch (...) {
        put_back(*client, victims);
        throw;
    }
    // Not sent, cut by the deadline (the outcome unknown), or the key is stored already.
    if (!ran || !ran->value || ran->value->found || ran->value->removed.size() != victims.size()) {
        put_back(*client, victims);
        return std::nullopt;
    }
    std::vector<LocalObjectTable::Victim> gone;
    std::vector<LocalObjectTable::Victim> kept;
    const auto& removed = ran->value->removed;
    for (std::size_t i = 0; i < victims.size(); ++i) {
        if (removed[i]) {
            gone.push_back(std::move(victims[i]));
        } else {
            KESTRUM_LOG_DEBUG(kTarget, "victim kept: its record's removal failed",
                              log::field("client_id", client->client_id()), log::field("key", victims[i].key),
                              log::field("object_id", victims[i].handle), log::field("err", removed[i].error()));
            kept.push_back(std::move(victims[i]));
        }
    }
    put_back(*client, kept);
    return gone;
}

// The victims whose records are gone: freed, forgotten and counted as evictions.
void evict_here(runtime::Runtime& runtime, const ClientPtr& client,
                const std::vector<LocalObjectTable::Victim>& gone) {
    std::vector<LocalRelease> releases;
    releases.reserve(gone.size());
    for (const auto& v : gone) releases.push_back(LocalRelease{v.handle, v.offset, v.size, v.key});
    release_published_objects_here(runtime, client, releases);
    for (const auto& v : gone) {
        client->policy()->record_local_dram_eviction(v.key);
        client->metrics()->local_evictions_total.inc();
        KESTRUM_LOG_INFO(kTarget, "evicted local object to free DRAM", log::field("client_id", client->client_id()),
                         log::field("key", v.key), log::field("object_id", v.handle), log::field("bytes", v.size));
    }
}

}  // namespace

void set_reclaim_here_pause(std::function<void(const std::vector<std::uint64_t>&)> pause) {
    auto& seam = pause_hook();
    std::lock_guard lock(seam.mu);
    seam.hook = std::move(pause);
}

std::optional<ReservedPlacement> reclaim_local_dram_here(runtime::Runtime& runtime, const ClientPtr& client,
                                                         const std::string& key, std::uint64_t object_id,
                                                         std::uint64_t stored_size, bool allow_shared_fs,
                                                         const runtime::RequestDeadline& deadline,
                                                         bool& access_recorded) {
    access_recorded = false;
    if (deadline.is_expired() || refused_entry(*client, &runtime)) return std::nullopt;
    if (!BatchReclaim::drops_first(*client, allow_shared_fs)) return std::nullopt;
    if (stored_size > client->local_dram()->capacity_total()) return std::nullopt;
    // The script could not be sent from here: the victims are left as they are.
    if (!client->metadata()->can_run_here(runtime)) return std::nullopt;
    // Counted before the duel, as the runtime's reclaim counts it.
    client->policy()->record_local_access(key);
    access_recorded = true;

    auto scan = take_victims(*client, key, stored_size);
    for (const auto& [handle, resident] : scan.protected_residents) {
        client->metrics()->local_tinylfu_protected_total.inc();
        KESTRUM_LOG_DEBUG(kTarget, "local W-TinyLFU protected resident from colder candidate",
                          log::field("client_id", client->client_id()), log::field("candidate_key", key),
                          log::field("victim_key", resident), log::field("victim_object_id", handle));
    }
    if (!scan.enough) {
        put_back(*client, scan.victims);
        return std::nullopt;
    }
    pass_pause(handles_of(scan.victims));
    auto gone = remove_records_here(runtime, client, key, deadline, std::move(scan.victims));
    if (!gone) return std::nullopt;
    evict_here(runtime, client, *gone);
    // A reader's lease may hold a victim's bytes, or the free space may lie in pieces: the
    // runtime's reclaim then takes more victims.
    auto slot = client->local_dram()->reserve_now(tier::ReserveRequest{key, object_id, stored_size, 1});
    if (!slot) return std::nullopt;
    return reserved_local_dram(*client, std::move(*slot));
}

}  // namespace kestrum::client
