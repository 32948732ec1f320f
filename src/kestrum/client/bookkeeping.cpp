/*
 * Keeps the local object table, the segment's `used`, the metadata cache and the gauges in step as
 * local objects are tracked, touched, looked up and released. A batch release has two halves: the
 * backend answers per slot, and those answers, matched to the objects by index, then decide what
 * happens to each table entry and how far `used` drops. Single entries already taken out of the
 * table follow a shorter path that finishes the bookkeeping even when the backend fails. The
 * cache's lock is let go before the segment's is taken. Threads outside the runtime get blocking
 * counterparts that apply the same rules, and lookups made for a put poll until a running release
 * has ended.
 */
#include "kestrum/client/bookkeeping.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kestrum/client/failure.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/pause_seam.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/tier/shared_fs/backend.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::meta";

using local_objects::LocalObjectEntry;
using local_objects::LocalObjectState;
using local_objects::LocalObjectTable;
using tier::ReleaseOutcome;

// The release's effect on the segment's `used` and its gauge.
runtime::Task<void> account(ClientPtr client, ReleaseOutcome outcome, std::uint64_t size) {
    // This is a plain function, not a coroutine: the task it returns holds its own pointers to the
    // segment and the metrics, so it does not need `client` to outlive the call.
    return account_local_release(client->segment(), client->metrics(), outcome, size);
}

// The backend's answer, or NotBound after logging `warning` when it fails.
runtime::Task<ReleaseOutcome> release_slot_or_warn(ClientPtr client, std::uint64_t object_id, tier::Slot slot,
                                                   const char* warning) {
    // Copied out first because the slot is moved into the release, while the warning below still
    // needs both numbers.
    const auto offset = slot.offset;
    const auto size = slot.size;
    auto release = result_of(tier::LocalDramBackend::release_bound_object(client->local_dram(), object_id, std::move(slot)));
    auto outcome = co_await std::move(release);
    if (outcome) co_return *outcome;
    KESTRUM_LOG_WARN(kTarget, warning, log::field("object_id", object_id), log::field("offset", offset),
                     log::field("size", size), log::field("err", outcome.error()));
    // NotBound makes account() a no-op, so after a failure the caller can carry on with its
    // remaining steps and `used` stays as it was.
    co_return ReleaseOutcome::NotBound;
}

// The release of an entry that is already out of the table.
runtime::Task<void> release_entry(ClientPtr client, std::uint64_t object_id, LocalObjectEntry entry,
                                  const char* warning) {
    auto release = release_slot_or_warn(client, object_id, client->local_dram_slot(entry.offset, entry.size), warning);
    const auto outcome = co_await std::move(release);
    auto uncache = remove_cached_object_if_current(client, entry.key, object_id);
    co_await std::move(uncache);
    // Lowered whatever the outcome was: the entry had left the table before this call, so the
    // count must follow even when the backend failed. `used` is the one figure that depends on the
    // outcome.
    client->metrics()->local_objects_current.dec();
    auto lower = account(client, outcome, entry.size);
    co_await std::move(lower);
    client->refresh_local_arena_metrics();
}

// Forgets a hosted slot in the ledger and refreshes the cache-node gauges.
runtime::Task<void> forget_hosted_slot(ClientPtr client, const tier::cache_node::SlotKey slot) {
    using tier::cache_node::RemoteSlotLedger;
    auto forget = RemoteSlotLedger::forget_by_slot(client->remote_slot_ledger(), slot);
    co_await std::move(forget);
    // Read after the forget has finished, so the gauges already leave out the slot just dropped.
    auto read_stats = RemoteSlotLedger::stats(client->remote_slot_ledger());
    const auto stats = co_await std::move(read_stats);
    client->metrics()->set_remote_dram_ledger(stats);
    client->metrics()->set_remote_dram_arena(client->capacity(), client->local_dram()->allocated_now());
}

// Runs as a follow-up that may outlast the operation that started it, so it takes the store
// pointer and the strings by value and borrows nothing from the client.
runtime::Task<void> remove_stale_record(std::shared_ptr<metadata::RedisMetadataStore> store, std::string client_id,
                                        std::string key, std::uint64_t object_id) {
    std::optional<Error> failure;
    metadata::CommitOutcome outcome;
    try {
        auto remove = store->remove_object(key, object_id);
        outcome = co_await std::move(remove);
    } catch (const Error& e) {
        // A store Error is kept for the debug log and goes no further, as the removal is best
        // effort. Exceptions of other types still pass through.
        failure = e;
    }
    // Must be tested before `outcome`, which is still default-constructed when the store threw and
    // would say nothing about Redis.
    if (failure) {
        KESTRUM_LOG_DEBUG(kTarget, "best-effort stale local object metadata removal failed",
                          log::field("client_id", client_id), log::field("key", key),
                          log::field("object_id", object_id), log::field("err", *failure));
    } else if (outcome.is_applied()) {
        KESTRUM_LOG_DEBUG(kTarget, "removed stale local object metadata after local store miss",
                          log::field("client_id", client_id), log::field("key", key),
                          log::field("object_id", object_id));
    } else {
        KESTRUM_LOG_DEBUG(kTarget, "skipped stale local object metadata removal because Redis changed",
                          log::field("client_id", client_id), log::field("key", key),
                          log::field("object_id", object_id),
                          log::field("current_object_id", outcome.current_object_id));
    }
}

// The static is built on first use and shared by the whole process, so one pause set here applies
// to the coroutine releases and the blocking ones alike.
runtime::PauseSeam<std::uint64_t>& release_seam() {
    static runtime::PauseSeam<std::uint64_t> seam;
    return seam;
}

}  // namespace

void set_local_release_pause(std::function<runtime::Task<void>(std::uint64_t object_id)> pause) {
    release_seam().set(std::move(pause));
}

runtime::Task<void> local_release_pause(std::uint64_t object_id) { return release_seam().pass(object_id); }

runtime::Task<void> account_local_release(std::shared_ptr<SegmentRecord> segment,
                                          std::shared_ptr<observability::ProcessMetrics> metrics,
                                          ReleaseOutcome outcome, std::uint64_t size) {
    // Leaves before taking the segment's lock, since a refused release has nothing to change.
    if (outcome == ReleaseOutcome::NotBound) co_return;
    auto guard = co_await segment->mu.lock();
    auto& used = segment->value.used;
    // The values are unsigned, so they are compared before subtracting: 100 less 30 gives 70,
    // while 20 less 30 gives 0 instead of wrapping to a huge number.
    used = used > size ? used - size : 0;
    // Set while the guard is still held, so two concurrent releases publish their results in the
    // order they changed `used`.
    metrics->local_bytes_current.set(static_cast<std::int64_t>(used));
}

runtime::Task<void> track_local_object_with_state(ClientPtr client, model::ObjectMetadata metadata,
                                                  LocalObjectState state) {
    auto track = LocalObjectTable::track(client->local_table(), std::move(metadata), state);
    if (co_await std::move(track)) client->metrics()->local_objects_current.inc();
    std::uint64_t used = 0;
    {
        auto& segment = *client->segment();
        auto guard = co_await segment.mu.lock();
        used = segment.value.used;
    }
    client->metrics()->local_bytes_current.set(static_cast<std::int64_t>(used));
    client->refresh_local_arena_metrics();
}

namespace {

// A touched entry's key counts as an access for the admission policy.
void note_local_access(const KestrumClient& client, const std::optional<std::string>& key) {
    // No key means there is nothing to report, so the policy is not told of an access.
    if (key) client.policy()->record_local_access(*key);
}

}  // namespace

runtime::Task<void> touch_local_object(ClientPtr client, std::uint64_t object_id) {
    auto touch = LocalObjectTable::touch(client->local_table(), object_id);
    note_local_access(*client, co_await std::move(touch));
}

void touch_local_object_now(const KestrumClient& client, std::uint64_t object_id) {
    note_local_access(client, LocalObjectTable::touch_now(client.local_table(), object_id));
}

void touch_local_objects_now(const KestrumClient& client, const std::vector<std::uint64_t>& object_ids) {
    const auto keys = LocalObjectTable::touch_many_now(client.local_table(), object_ids);
    client.policy()->record_local_accesses(keys);
}

runtime::Task<std::optional<model::ObjectMetadata>> lookup_local_object(ClientPtr client, std::string key) {
    auto lookup = LocalObjectTable::lookup_local(client->local_table(), std::move(key));
    co_return co_await std::move(lookup);
}

namespace {

// A release ends after one Redis round trip or so: the first looks come soon, later ones less
// often. Sleeps `pause` (at most a millisecond past a deadline its caller checked) and returns
// the next one.
constexpr auto kFirstLook = std::chrono::microseconds(50);

runtime::Task<std::chrono::microseconds> wait_to_look_again(std::chrono::microseconds pause) {
    auto nap = runtime::sleep_for(pause);
    co_await std::move(nap);
    // Starting from kFirstLook, the sleeps are 50, 100, 200, 400 and 800 microseconds; the next
    // doubling, 1600, is cut to 1000, and the pause stays there.
    co_return std::min(pause * 2, std::chrono::microseconds(1000));
}

}  // namespace

runtime::Task<Result<std::optional<model::ObjectMetadata>>> lookup_local_object_for_put(
    ClientPtr client, std::string key, runtime::RequestDeadline deadline) {
    auto pause = kFirstLook;
    while (true) {
        // `key` is copied, not moved, because each further turn of the loop looks it up again.
        auto lookup = LocalObjectTable::lookup_for_put(client->local_table(), key);
        auto found = co_await std::move(lookup);
        if (!found.removing) co_return std::move(found.existing);
        // Checked after the lookup, so even a deadline that has already passed gets one look and
        // an answer when no release is in the way.
        if (deadline.is_expired()) co_return deadline.timeout_error("local object release");
        auto wait = wait_to_look_again(pause);
        pause = co_await std::move(wait);
    }
}

bool names_local_dram(const KestrumClient& client, const model::ObjectMetadata& record) {
    const auto& loc = record.location;
    // All three conditions are needed: a record that carries a storage_ref is not an arena object
    // here, even if its tier reads Dram and this client holds it.
    return loc.holder == client.client_id() && loc.tier == model::Tier::Dram && !loc.storage_ref;
}

runtime::Task<std::optional<model::ObjectMetadata>> settle_found_record(ClientPtr client, std::string key,
                                                                        std::string label,
                                                                        runtime::RequestDeadline deadline,
                                                                        std::optional<model::ObjectMetadata> record) {
    auto pause = kFirstLook;
    std::optional<std::uint64_t> asked_after;  // the gone object Redis was asked again after
    // The loop also ends when Redis answers with no record, or with one that lives elsewhere;
    // either is returned as it is.
    while (record && names_local_dram(*client, *record)) {
        const auto object_id = record->object_id;
        auto look = LocalObjectTable::holding(client->local_table(), object_id);
        const auto holding = co_await std::move(look);
        // Asking once per gone object keeps the loop from spinning. If the record names 7 and the
        // table lacks 7, Redis is asked again; a second answer of 7 ends the loop, while an answer
        // of 9 is checked against the table afresh.
        if (holding == LocalObjectTable::Holding::Held || asked_after == object_id) break;
        if (holding == LocalObjectTable::Holding::Removing) {
            // Thrown, whereas lookup_local_object_for_put returns the same error: the return type
            // here has no place for one.
            if (deadline.is_expired()) throw deadline.timeout_error("local object release");
            auto wait = wait_to_look_again(pause);
            pause = co_await std::move(wait);
            // Goes back to the table with the same record. Redis is asked again once the table
            // reports the object gone, and not at all if it is held again.
            continue;
        }
        asked_after = object_id;
        auto get = deadline.run(label, client->metadata()->get_object(key));
        record = co_await std::move(get);
    }
    co_return record;
}

namespace {

// Drops the key's cached record when it names `object_id`; the caller holds the cache's lock.
void uncache_if_current(cache::LocalMetadataCache& cache, const std::string& key, std::uint64_t object_id) {
    auto cached = cache.objects.get(key);
    if (cached && (*cached)->object_id == object_id) cache.objects.remove(key);
}

}  // namespace

runtime::Task<void> remove_cached_object_if_current(ClientPtr client, std::string key, std::uint64_t object_id) {
    auto& cache = *client->metadata_cache();
    // One hold of the lock covers both the comparison and the removal, so a newer record cannot
    // slip in between them and be dropped by mistake.
    auto guard = co_await cache.mu.lock();
    uncache_if_current(cache.value, key, object_id);
}

runtime::Task<void> release_removed_local_entry(ClientPtr client, std::uint64_t object_id, LocalObjectEntry entry) {
    auto release = release_entry(std::move(client), object_id, std::move(entry), "failed to release removed local object");
    co_await std::move(release);
}

runtime::Task<void> release_local_object(ClientPtr client, std::uint64_t object_id, std::uint64_t offset,
                                         std::uint64_t size) {
    // A batch of one. Its key is empty, so the cached record is found through the table entry's
    // own key, and the release pause is skipped.
    auto release = release_local_objects(std::move(client), {LocalRelease{object_id, offset, size, {}}}, false);
    co_await std::move(release);
}

runtime::Task<void> release_local_objects(ClientPtr client, std::vector<LocalRelease> objects, bool paused) {
    // `objects` is copied here because the second step needs the same list in the same order to
    // match it with the outcomes.
    auto free = free_local_slots(client, objects, paused);
    auto outcomes = co_await std::move(free);
    auto forget = forget_released_local_objects(std::move(client), std::move(objects), std::move(outcomes));
    co_await std::move(forget);
}

runtime::Task<std::vector<std::optional<ReleaseOutcome>>> free_local_slots(ClientPtr client,
                                                                           std::vector<LocalRelease> objects,
                                                                           bool paused) {
    // Each slot in order; one the backend refuses keeps its entry.
    std::vector<std::optional<ReleaseOutcome>> outcomes(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const auto& object = objects[i];
        if (paused) {
            auto pause = local_release_pause(object.object_id);
            co_await std::move(pause);
        }
        auto release = result_of(tier::LocalDramBackend::release_bound_object(
            client->local_dram(), object.object_id, client->local_dram_slot(object.offset, object.size)));
        auto outcome = co_await std::move(release);
        if (!outcome) {
            KESTRUM_LOG_WARN(kTarget, "failed to release local object", log::field("object_id", object.object_id),
                             log::field("offset", object.offset), log::field("size", object.size),
                             log::field("err", outcome.error()));
            // The outcome at this index stays empty, which later marks the slot as refused, and
            // the remaining objects are still tried.
            continue;
        }
        outcomes[i] = *outcome;
    }
    co_return outcomes;
}

namespace {

// How a release's slots went: the handles whose slots were released and those the backend
// refused, the bytes `used` drops by and whether any released slot was bound.
struct ReleasedSlots {
    // Keeps the order of the input with the refused ones left out. uncache_released depends on
    // that order to pair entries with objects.
    std::vector<std::uint64_t> released;
    // A slot the backend refused stays with its entry, which the release has taken for good: its
    // key no longer finds it (a put would otherwise wait for a release that never ends, or be
    // answered with an object whose record is gone).
    std::vector<std::uint64_t> refused;
    // `used` is floored at 0 after each release, which lowering it once by the sum matches.
    std::uint64_t lowered = 0;
    bool bound = false;
};

ReleasedSlots sort_released(const std::vector<LocalRelease>& objects,
                            const std::vector<std::optional<ReleaseOutcome>>& outcomes) {
    // Take sizes 10, 20 and 5 with outcomes Released, none and NotBound: `released` gets the first
    // and third handles, `refused` the second, `lowered` is 10 and `bound` is true. `outcomes`
    // needs an element for each object.
    ReleasedSlots out;
    out.released.reserve(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (!outcomes[i]) {
            out.refused.push_back(objects[i].object_id);
            continue;
        }
        out.released.push_back(objects[i].object_id);
        // NotBound is an answer, not a failure: the entry still leaves the table, but its size
        // must not be taken off `used`. An empty outcome, handled above, keeps the entry instead.
        if (*outcomes[i] != ReleaseOutcome::NotBound) {
            out.bound = true;
            out.lowered += objects[i].size;
        }
    }
    return out;
}

// The released objects' cached records (`entries`: the released ones' entries, in order); the
// caller holds the metadata cache's lock.
void uncache_released(cache::LocalMetadataCache& cache, const std::vector<LocalRelease>& objects,
                      const std::vector<std::optional<ReleaseOutcome>>& outcomes,
                      const std::vector<std::optional<LocalObjectEntry>>& entries) {
    // `entries` has an element for each released object, not for each object, so it needs its own
    // index. With the second of three refused, entries[0] belongs to objects[0] and entries[1] to
    // objects[2].
    std::size_t e = 0;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const auto& object = objects[i];
        if (outcomes[i]) {
            // The index moves on even when the entry is empty; otherwise the entries after it
            // would be paired with the wrong objects.
            if (const auto& entry = entries[e++]) uncache_if_current(cache, entry->key, object.object_id);
        }
        // Outside the check above, so a key given by the caller is uncached for refused slots too,
        // and for released ones whose entry was already gone.
        if (!object.key.empty()) uncache_if_current(cache, object.key, object.object_id);
    }
}

}  // namespace

runtime::Task<void> forget_released_local_objects(ClientPtr client, std::vector<LocalRelease> objects,
                                                  std::vector<std::optional<ReleaseOutcome>> outcomes) {
    auto slots = sort_released(objects, outcomes);
    // Worked out now because `slots.released` is moved into the table call below and cannot be
    // relied on afterwards.
    const bool any_released = !slots.released.empty();
    if (!slots.refused.empty()) {
        auto unkey = LocalObjectTable::forget_keys(client->local_table(), std::move(slots.refused));
        co_await std::move(unkey);
    }

    // The entries of the released slots, in one hold of the table's lock.
    auto remove = LocalObjectTable::remove_each(client->local_table(), std::move(slots.released));
    auto entries = co_await std::move(remove);
    for (const auto& entry : entries) {
        // An id without an entry has nothing to forget, and the ledger is consulted just for
        // hosted slots. The slot's key is rebuilt from the entry's offset, its size and the
        // segment index in its metadata.
        if (!entry || entry->state != LocalObjectState::Hosted) continue;
        const tier::cache_node::SlotKey slot{entry->offset, entry->size,
                                             entry->metadata->location.segment_id.segment_index};
        auto forget = forget_hosted_slot(client, slot);
        co_await std::move(forget);
    }
    {
        // The inner scope drops the cache's lock before the gauges are changed and the segment's
        // lock is taken.
        auto& cache = *client->metadata_cache();
        auto guard = co_await cache.mu.lock();
        uncache_released(cache.value, objects, outcomes, entries);
    }
    for (const auto& entry : entries) {
        // Counts the entries this call really removed, so an object whose entry was already gone
        // does not lower the gauge again.
        if (entry) client->metrics()->local_objects_current.dec();
    }
    if (!any_released) co_return;
    // Accounts for the batch in one step; Released stands in for any accepted outcome, as the
    // accounting tests for NotBound alone. With `used` at 50 and sizes 30 and 40, single steps
    // give 20 and then 0, and the sum of 70 also gives 0.
    auto lower = account(client, slots.bound ? ReleaseOutcome::Released : ReleaseOutcome::NotBound, slots.lowered);
    co_await std::move(lower);
    client->refresh_local_arena_metrics();
}

void release_published_objects_here(runtime::Runtime& runtime, const ClientPtr& client,
                                    const std::vector<LocalRelease>& objects) {
    const auto ex = runtime.home_context().get_executor();
    std::vector<std::optional<ReleaseOutcome>> outcomes(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const auto& object = objects[i];
        // Checked first so the calling thread does not enter block_on when no pause is set.
        if (release_seam().armed()) runtime.block_on(local_release_pause(object.object_id));
        try {
            // This form reports failure by throwing. Catching inside the loop leaves that object's
            // outcome empty and lets the rest go on, matching free_local_slots.
            outcomes[i] = tier::LocalDramBackend::release_bound_object_now(
                client->local_dram(), object.object_id, client->local_dram_slot(object.offset, object.size), ex);
        } catch (const Error& e) {
            KESTRUM_LOG_WARN(kTarget, "failed to release local object", log::field("object_id", object.object_id),
                             log::field("offset", object.offset), log::field("size", object.size),
                             log::field("err", e));
        }
    }
    // From here the steps mirror forget_released_local_objects, except that no ledger entry is
    // forgotten, because hosted objects must not be passed in. A change to one sequence usually
    // belongs in the other.
    auto slots = sort_released(objects, outcomes);
    const auto& table = client->local_table();
    if (!slots.refused.empty()) LocalObjectTable::forget_keys_now(table, slots.refused);
    // `slots.released` is passed without a move, as the check for an empty release below still
    // reads it.
    const auto entries = LocalObjectTable::remove_each_now(table, slots.released);
    {
        auto& cache = *client->metadata_cache();
        auto guard = cache.mu.lock_blocking();
        uncache_released(cache.value, objects, outcomes, entries);
    }
    for (const auto& entry : entries) {
        if (entry) client->metrics()->local_objects_current.dec();
    }
    if (slots.released.empty()) return;
    if (slots.bound) {
        auto& segment = *client->segment();
        auto guard = segment.mu.lock_blocking();
        auto& used = segment.value.used;
        // The same floored subtraction as in account_local_release, repeated here because that one
        // waits for the lock as a coroutine. Keep the two in agreement.
        used = used > slots.lowered ? used - slots.lowered : 0;
        client->metrics()->local_bytes_current.set(static_cast<std::int64_t>(used));
    }
    client->refresh_local_arena_metrics();
}

runtime::Task<void> release_cache_only_for_key(ClientPtr client, std::string key) {
    auto take = LocalObjectTable::release_cache_only_for_key(client->local_table(), std::move(key));
    // The copies are out of the table before the first slot is freed, so each one can go through
    // the path for entries already removed.
    auto entries = co_await std::move(take);
    auto release = release_cache_only_entries(std::move(client), std::move(entries));
    co_await std::move(release);
}

runtime::Task<void> release_cache_only_entries(ClientPtr client, std::vector<LocalObjectEntry> entries) {
    for (auto& entry : entries) {
        // Read before the call below, which moves the entry: the order in which arguments are
        // evaluated is unspecified, so reading the id there could touch moved-from metadata.
        const auto object_id = entry.metadata->object_id;
        auto release = release_entry(client, object_id, std::move(entry), "failed to release cache-only local object");
        co_await std::move(release);
    }
}

runtime::Task<void> release_owned_object(ClientPtr client, model::ObjectMetadata metadata) {
    // Refers into `metadata`, which the coroutine owns by value, so it stays valid across the
    // awaits below.
    const auto& location = metadata.location;
    if (location.holder != client->client_id()) co_return;
    auto target = client->tiers().resolve(location);
    // A location that resolves to no tier ends the call quietly, before anything is freed or
    // counted.
    if (!target) co_return;
    auto slot = tier::Slot::from_location(location);

    if (location.tier == model::Tier::SharedFs) {
        // Used for the log lines alone; a missing storage_ref is logged as an empty path. The
        // backend works from the slot.
        const std::string path = location.storage_ref.value_or("");
        auto free = failure_of(target->backend()->free(std::move(slot)));
        if (auto failure = co_await std::move(free)) {
            client->metrics()->shared_fs_remove_failed_total.inc();
            KESTRUM_LOG_WARN(kTarget, "failed to remove shared-fs object",
                             log::field("client_id", client->client_id()), log::field("key", metadata.key),
                             log::field("object_id", metadata.object_id), log::field("path", path),
                             log::field("err", *failure));
        } else {
            client->metrics()->shared_fs_remove_total.inc();
            KESTRUM_LOG_INFO(kTarget, "removed shared-fs object",
                             log::field("client_id", client->client_id()), log::field("key", metadata.key),
                             log::field("object_id", metadata.object_id), log::field("path", path));
        }
        // A shared-filesystem object stops here: the table, `used` and the arena gauges are left
        // alone.
        co_return;
    }
    // Any tier other than SharedFs and Dram has nothing to give up here.
    if (location.tier != model::Tier::Dram) co_return;

    auto release = result_of(tier::LocalDramBackend::release_bound_object(client->local_dram(), metadata.object_id, slot));
    const auto outcome = co_await std::move(release);
    if (!outcome) {
        KESTRUM_LOG_WARN(kTarget, "failed to release owned local object",
                         log::field("object_id", metadata.object_id), log::field("err", outcome.error()));
        // The entry stays with the slot, but its key no longer finds an object whose record the
        // remove deleted.
        auto unkey = LocalObjectTable::forget_keys(client->local_table(), {metadata.object_id});
        co_await std::move(unkey);
        co_return;
    }
    auto remove = LocalObjectTable::remove(client->local_table(), metadata.object_id);
    // The gauge drops only if the table still had an entry, yet the accounting below runs either
    // way, because the slot was released regardless.
    if (co_await std::move(remove)) client->metrics()->local_objects_current.dec();
    // The real outcome is passed on, so a NotBound answer removes the entry but leaves `used`
    // unchanged.
    auto lower = account(client, *outcome, location.size);
    co_await std::move(lower);
    client->refresh_local_arena_metrics();
}

runtime::Task<void> invalidate_missing_local_object(ClientPtr client, std::string key, std::uint64_t object_id) {
    auto remove = LocalObjectTable::remove(client->local_table(), object_id);
    // A missing entry is not an error: the cached record and the Redis record may still name the
    // vanished object, so the steps below run anyway.
    if (auto entry = co_await std::move(remove)) {
        auto release = release_removed_local_entry(client, object_id, std::move(*entry));
        co_await std::move(release);
    }
    // Not redundant with the release above, which uncaches under the entry's own key and is
    // skipped when there was no entry. This covers the key the caller asked for.
    auto uncache = remove_cached_object_if_current(client, key, object_id);
    co_await std::move(uncache);
    // The caller does not wait for Redis: the record goes only while it still names the
    // vanished object, so a newer put of the key is left alone.
    auto ex = co_await boost::asio::this_coro::executor;
    // Key "a" and object 7 give "vanished-local:a#7", so repeated reports of one loss share a
    // name, while another object under the same key gets its own. Built before `key` is moved into
    // the follow-up.
    auto coalesce = fmt::format("vanished-local:{}#{}", key, object_id);
    client->runtime()->spawn_follow_up(
        ex, "vanished local object clean-up", std::move(coalesce),
        remove_stale_record(client->metadata(), client->client_id(), std::move(key), object_id));
}

runtime::Task<void> discard_missing_cache_only_object(ClientPtr client, std::string key, std::uint64_t object_id) {
    // `key` is copied because the log line at the end still uses it.
    auto take = LocalObjectTable::take_cache_only(client->local_table(), object_id, key);
    auto entry = co_await std::move(take);
    // With no matching cache-only entry there is no slot to free, and the cached record is left as
    // it is.
    if (!entry) co_return;
    // This also drops the cached record, provided it still names this object, and lowers the
    // object count, so neither is repeated here.
    auto release = release_removed_local_entry(client, object_id, std::move(*entry));
    co_await std::move(release);
    KESTRUM_LOG_DEBUG(kTarget, "released stale shared-fs hot-cache object after local store miss",
                      log::field("client_id", client->client_id()), log::field("key", key),
                      log::field("object_id", object_id));
}

}  // namespace kestrum::client
