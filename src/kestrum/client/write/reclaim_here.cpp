#include "kestrum/client/write/reclaim_here.hpp"

#include <algorithm>
#include <mutex>
#include <span>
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
    std::function<void(std::size_t)> answered;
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

void pass_answered_pause(std::size_t first) {
    std::function<void(std::size_t)> hook;
    {
        auto& seam = pause_hook();
        std::lock_guard lock(seam.mu);
        hook = seam.answered;
    }
    if (hook) hook(first);
}

// What the scan of the recency order's head found: the victims taken, and the residents the
// duel protected (their handles and keys, for the count and the log).
struct Scan {
    std::vector<LocalObjectTable::Victim> victims;
    std::vector<std::pair<std::uint64_t, std::string>> protected_residents;
    bool enough = false;
};

// With `stop_at_protected`, a head the duel would protect ends the scan where it stands (not
// moved, not counted), so that the candidate's duel can still be fought as a whole elsewhere.
Scan take_victims(const KestrumClient& client, const std::string& key, std::uint64_t stored_size,
                  std::uint64_t shortfall, bool stop_at_protected = false) {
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
        if (stop_at_protected) return Verdict::Stop;
        scan.protected_residents.emplace_back(handle, entry.key);
        limit_reached = scan.protected_residents.size() >= limit;
        return Verdict::Keep;
    };
    scan.victims = LocalObjectTable::take_victims_now(client.local_table(), judge);
    if (scan.victims.empty()) scan.enough = false;
    return scan;
}

// The residents the duel protected from the candidate `key`: counted and logged.
void count_protected(const KestrumClient& client, const std::string& key, const Scan& scan) {
    for (const auto& [handle, resident] : scan.protected_residents) {
        client.metrics()->local_tinylfu_protected_total.inc();
        KESTRUM_LOG_DEBUG(kTarget, "local W-TinyLFU protected resident from colder candidate",
                          log::field("client_id", client.client_id()), log::field("candidate_key", key),
                          log::field("victim_key", resident), log::field("victim_object_id", handle));
    }
}

std::vector<std::uint64_t> handles_of(const std::vector<LocalObjectTable::Victim>& victims) {
    std::vector<std::uint64_t> handles;
    handles.reserve(victims.size());
    for (const auto& v : victims) handles.push_back(v.handle);
    return handles;
}

void put_back(const KestrumClient& client, const std::vector<std::uint64_t>& handles) {
    if (!handles.empty()) LocalObjectTable::reattach_lru_tail_now(client.local_table(), handles);
}

void put_back(const KestrumClient& client, const std::vector<LocalObjectTable::Victim>& victims) {
    put_back(client, handles_of(victims));
}

// Sends the probe's script from this thread (`send`); its outcome, or none when it failed. A
// failure, sent or not, keeps every victim whose outcome it left unknown (`put_back_held` puts
// them back): a removal may have been applied, and then the record is gone while the slot stays
// held, as the runtime's reclaim leaves it.
template <class PutBack, class Send>
auto send_or_put_back(const KestrumClient& client, PutBack put_back_held, log::Field subject, Send send)
    -> decltype(send()) {
    try {
        return send();
    } catch (const Error& e) {
        KESTRUM_LOG_DEBUG(kTarget, "reclaim on the calling thread failed; the runtime's reclaim goes on",
                          log::field("client_id", client.client_id()), subject, log::field("err", e));
        put_back_held();
        if (e.is_cancelled()) throw;
        return std::nullopt;
    } catch (...) {
        put_back_held();
        throw;
    }
}

// Moves each of `victims` to `gone` when its record's removal applied, else (logged) to `kept`.
// Whether every one is gone.
bool sort_by_removal(const KestrumClient& client, std::vector<LocalObjectTable::Victim>& victims,
                     const std::vector<Result<metadata::CommitOutcome>>& removed,
                     std::vector<LocalObjectTable::Victim>& gone, std::vector<LocalObjectTable::Victim>& kept) {
    bool all = true;
    for (std::size_t i = 0; i < victims.size(); ++i) {
        if (removed[i]) {
            gone.push_back(std::move(victims[i]));
            continue;
        }
        KESTRUM_LOG_DEBUG(kTarget, "victim kept: its record's removal failed",
                          log::field("client_id", client.client_id()), log::field("key", victims[i].key),
                          log::field("object_id", victims[i].handle), log::field("err", removed[i].error()));
        all = false;
        kept.push_back(std::move(victims[i]));
    }
    return all;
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
    auto ran = send_or_put_back(*client, [&] { put_back(*client, victims); }, log::field("key", key), [&] {
        return client->metadata()->probe_and_remove_objects_here(runtime, key, records,
                                                                 runtime::deadline_after(deadline.remaining()));
    });
    // Not sent, cut by the deadline (the outcome unknown), or the key is stored already.
    if (!ran || !ran->value || ran->value->found || ran->value->removed.size() != victims.size()) {
        put_back(*client, victims);
        return std::nullopt;
    }
    std::vector<LocalObjectTable::Victim> gone;
    std::vector<LocalObjectTable::Victim> kept;
    sort_by_removal(*client, victims, ran->value->removed, gone, kept);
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

void set_reclaim_here_answered_pause(std::function<void(std::size_t first)> pause) {
    auto& seam = pause_hook();
    std::lock_guard lock(seam.mu);
    seam.answered = std::move(pause);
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

    auto scan = take_victims(*client, key, stored_size, client->local_dram()->shortfall_now(stored_size));
    count_protected(*client, key, scan);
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

namespace {

// An item of reclaim_local_dram_batch_here's plan: its victims taken for it.
struct PlannedHere {
    std::size_t index = 0;
    std::uint64_t object_id = 0;
    std::uint64_t stored_size = 0;
    std::vector<LocalObjectTable::Victim> victims;
};

// The items in turn while each can be planned (see reclaim_local_dram_batch_here), with their
// victims taken.
std::vector<PlannedHere> plan_batch_here(const ClientPtr& client, const std::vector<BatchItemHere>& items,
                                         std::uint64_t first_object_id, std::span<bool> access_recorded) {
    const auto& dram = client->local_dram();
    std::vector<PlannedHere> plan;
    std::uint64_t claimed = 0;
    std::uint64_t freeing = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& item = items[k];
        const auto& key = *item.key;
        if (!item.stored_size || *item.stored_size > dram->capacity_total()) break;
        if (!BatchReclaim::drops_first(*client, item.allow_shared_fs)) break;
        if (k > 0) {
            // A key met twice in the batch, or one with a local object (or one being removed),
            // is left to its own turn, as are the items after it.
            const auto same = [&](const BatchItemHere& other) { return *other.key == key; };
            if (std::any_of(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(k), same)) break;
            const auto found = LocalObjectTable::lookup_for_put_now(client->local_table(), key, nullptr);
            if (found.existing || found.removing) break;
        }
        // Counted before the duel, as the runtime's reclaim counts it, and once.
        if (!access_recorded[k]) client->policy()->record_local_access(key);
        access_recorded[k] = true;
        if (admits_past_local(*client, key, *item.stored_size, item.allow_shared_fs)) break;
        const auto shortfall = dram->shortfall_after(*item.stored_size, claimed, freeing);
        Scan scan;
        if (shortfall > 0) {
            // A resident the item's duel would protect leaves the item to its turn, whose
            // reclaim fights the duel on the runtime with the scan limit, as it does today.
            scan = take_victims(*client, key, *item.stored_size, shortfall, true);
            if (!scan.enough) {
                put_back(*client, scan.victims);
                break;
            }
        }
        for (const auto& v : scan.victims) freeing += tier::LocalDramBackend::arena_bytes(v.size);
        claimed += tier::LocalDramBackend::arena_bytes(*item.stored_size);
        plan.push_back(PlannedHere{k, k == 0 ? first_object_id : client->next_object_id(), *item.stored_size,
                                   std::move(scan.victims)});
    }
    return plan;
}

}  // namespace

namespace {

// What reclaim_local_dram_batch_here has settled so far: the plan's items answered (their
// victims freed or put back), the answers, and the slots reserved, which go back if the
// reclaim ends by a throw.
struct SettledHere {
    std::size_t answered = 0;
    std::vector<ReclaimedHere> reserved;
    std::vector<tier::OwnedLocalSlot> slots;
};

// Settles the planned items [first, first + outcomes.size()) by their probes' outcomes: a victim
// whose record is gone is freed, whatever its item's fate (its room stays free for the items that
// go on elsewhere); one whose record may remain goes back. An item whose probe found no record
// and whose victims all left has its slot reserved and its bytes copied in (`copy`); one whose
// probe found a record naming no object of this arena is answered by it.
void settle_answered(runtime::Runtime& runtime, const ClientPtr& client, const std::vector<BatchItemHere>& items,
                     std::vector<PlannedHere>& plan, std::size_t first,
                     std::vector<metadata::ProbedRemoval> outcomes, const CopyIntoSlot& copy, SettledHere& settled) {
    // From here on these items' victims are this call's to free or put back.
    settled.answered = first + outcomes.size();
    std::vector<std::size_t> cleared;
    std::vector<LocalObjectTable::Victim> gone;
    std::vector<LocalObjectTable::Victim> kept;
    std::vector<std::string> found_keys;
    for (std::size_t j = 0; j < outcomes.size(); ++j) {
        auto& planned = plan[first + j];
        auto& victims = planned.victims;
        auto& outcome = outcomes[j];
        if (outcome.found || outcome.removed.size() != victims.size()) {
            for (auto& v : victims) kept.push_back(std::move(v));
            // Another holder's object answers the item; one of this arena may be on its way
            // out, which only the runtime's put waits for.
            if (outcome.found && !names_local_dram(*client, *outcome.found)) {
                found_keys.push_back(outcome.found->key);
                settled.reserved.push_back(
                    ReclaimedHere{planned.index, planned.object_id, std::nullopt, std::move(outcome.found)});
            }
            continue;
        }
        if (sort_by_removal(*client, victims, outcome.removed, gone, kept)) cleared.push_back(first + j);
    }
    put_back(*client, kept);
    evict_here(runtime, client, gone);
    if (!found_keys.empty()) {
        // Those keys are no misses any more.
        auto& cache = *client->metadata_cache();
        auto guard = cache.mu.lock_blocking();
        for (const auto& key : found_keys) cache.value.missing.remove(key);
    }
    // A reader's lease may hold a victim's bytes, or the free space may lie in pieces: an item
    // left without a slot goes on as before.
    const auto& dram = client->local_dram();
    for (const auto p : cleared) {
        const auto& planned = plan[p];
        const auto& key = *items[planned.index].key;
        auto slot = dram->reserve_now(tier::ReserveRequest{key, planned.object_id, planned.stored_size, 1});
        if (!slot) continue;
        settled.slots.emplace_back(dram, *slot, planned.object_id, runtime.home_context().get_executor());
        auto placement = reserved_local_dram(*client, std::move(*slot));
        const bool copied = copy && copy(planned.index, placement, planned.object_id, planned.stored_size);
        settled.reserved.push_back(ReclaimedHere{planned.index, planned.object_id, std::move(placement),
                                                 std::nullopt, copied});
    }
}

}  // namespace

std::vector<ReclaimedHere> reclaim_local_dram_batch_here(runtime::Runtime& runtime, const ClientPtr& client,
                                                         const std::vector<BatchItemHere>& items,
                                                         std::uint64_t first_object_id,
                                                         const runtime::RequestDeadline& deadline,
                                                         std::span<bool> access_recorded, const CopyIntoSlot& copy) {
    if (items.empty() || deadline.is_expired() || refused_entry(*client, &runtime)) return {};
    // The pipeline could not be sent from here: nothing is taken.
    if (!client->metadata()->can_run_here(runtime)) return {};
    auto plan = plan_batch_here(client, items, first_object_id, access_recorded);
    if (plan.empty()) return {};
    std::vector<metadata::ProbeRemoval> probes;
    probes.reserve(plan.size());
    std::vector<std::uint64_t> handles;
    for (const auto& p : plan) {
        auto& probe = probes.emplace_back();
        probe.key = *items[p.index].key;
        probe.records.reserve(p.victims.size());
        for (const auto& v : p.victims) {
            probe.records.emplace_back(v.key, v.handle);
            handles.push_back(v.handle);
        }
    }
    pass_pause(handles);

    // Each call's items are settled as its reply comes in, and the slots they free copied into,
    // while Redis still runs the later calls.
    SettledHere settled;
    // The victims of the items not answered: their records may remain.
    const auto put_back_unanswered = [&] {
        std::vector<std::uint64_t> unanswered;
        for (auto p = settled.answered; p < plan.size(); ++p) {
            for (const auto& v : plan[p].victims) unanswered.push_back(v.handle);
        }
        settled.answered = plan.size();
        put_back(*client, unanswered);
    };
    auto ran = send_or_put_back(*client, put_back_unanswered, log::field("items", plan.size()), [&] {
        return client->metadata()->probe_and_remove_batch_here(
            runtime, probes, runtime::deadline_after(deadline.remaining()),
            [&](std::size_t first, std::vector<metadata::ProbedRemoval> outcomes) {
                pass_answered_pause(first);
                settle_answered(runtime, client, items, plan, first, std::move(outcomes), copy, settled);
            });
    });
    // Not sent, failed, or cut by the deadline: the outcomes not answered are unknown.
    if (!ran || !ran->value) put_back_unanswered();
    // The slots are the caller's from here on.
    for (auto& slot : settled.slots) slot.hand_over();
    std::sort(settled.reserved.begin(), settled.reserved.end(),
              [](const auto& a, const auto& b) { return a.index < b.index; });
    return std::move(settled.reserved);
}

}  // namespace kestrum::client
