/*
 * Decides which shared-filesystem reads earn a copy in the local DRAM arena, makes room for that
 * copy and enters it in the local object table. maybe_cache_shared_fs_payload runs the whole path:
 * admission by read counter, a reservation loop that evicts losing copies, the write into the
 * slot, the byte accounting and last the table entry. The client's frequency sketch and its map of
 * read counters are shared state, each behind its own lock, and no function here holds both at
 * once. count_shared_fs_read_here feeds the same two structures from a blocking thread, so the two
 * ways of counting must stay in step.
 */
#include "kestrum/client/read/hot_cache.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kestrum/client/bookkeeping.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::client {

namespace {

constexpr std::string_view kTarget = "kestrum::client::get";

using local_objects::LocalObjectEntry;
using local_objects::LocalObjectTable;
using Sketch = BlockingLocked<tier::TinyLfuSketch>;

// c × max(victim size, 1) > v × max(candidate size, 1), exactly.
bool candidate_wins(Sketch& sketch, std::uint64_t now, std::string_view candidate_key, std::uint64_t candidate_size,
                    const LocalObjectEntry& victim) {
    // An expired victim loses without a look at the sketch, so even a candidate with an estimate
    // of 0 may replace it.
    if (is_expired(victim.metadata, now)) return true;
    std::uint8_t c = 0;
    std::uint8_t v = 0;
    {
        // One lock covers both estimates, so they come from the same state of the sketch.
        std::lock_guard lock(sketch.mu);
        c = sketch.value.estimate(candidate_key);
        v = sketch.value.estimate(victim.metadata->key);
    }
    // Cross-multiplying compares estimate per byte without the rounding of a division. A candidate
    // seen 3 times at 100 bytes beats a victim seen 5 times at 200 bytes: 3 × 200 = 600 against 5
    // × 100 = 500. An 8-bit estimate times a 64-bit size can pass 64 bits, hence the wider type,
    // and the floor of 1 keeps an empty object from zeroing the other side's product.
    const auto lhs = static_cast<unsigned __int128>(c) * std::max<std::uint64_t>(victim.metadata->size, 1);
    const auto rhs = static_cast<unsigned __int128>(v) * std::max<std::uint64_t>(candidate_size, 1);
    return lhs > rhs;
}

// The shared-filesystem object's record with its location moved to our arena slot.
model::ObjectMetadata cache_only_metadata(model::ObjectMetadata metadata, const std::string& client_id,
                                          model::SegmentId segment_id, const tier::Slot& slot, std::uint64_t size) {
    auto& location = metadata.location;
    location.holder = client_id;
    location.segment_id = std::move(segment_id);
    // The record now names an arena slot, so the reference to the former storage has to go. Fields
    // outside the location, such as the key, object id and expiry, stay those of the shared
    // object.
    location.storage_ref.reset();
    location.offset = slot.offset;
    location.size = size;
    location.tier = model::Tier::Dram;
    return metadata;
}

// Raises the segment's `used` for a new copy and returns the segment's id.
runtime::Task<model::SegmentId> count_cached_bytes(ClientPtr client, std::uint64_t size) {
    auto& segment = *client->segment();
    // The guard lives until the return, so the new total, the gauge set from it and the returned
    // id belong to one state of the segment.
    auto guard = co_await segment.mu.lock();
    auto& used = segment.value.used;
    // Saturates at the maximum, since a wrapped sum would report a nearly full counter as nearly
    // empty.
    used = used > std::numeric_limits<std::uint64_t>::max() - size ? std::numeric_limits<std::uint64_t>::max()
                                                                   : used + size;
    client->metrics()->local_bytes_current.set(static_cast<std::int64_t>(used));
    client->refresh_local_arena_metrics();
    co_return segment.value.segment_id;
}

// What a read of a shared-filesystem object counts: nothing when the policy refuses replicas
// from the shared filesystem; only a sample in the sketch when the object cannot be admitted
// (over the budget, expired); else also its read counter, against the policy's minimum of reads.
enum class ReadCounts : std::uint8_t { Nothing, Sample, Counter };
// The defaults describe a refused read. `min_reads` and `now` are filled in only together with
// ReadCounts::Counter and mean nothing otherwise.
struct CountableRead {
    ReadCounts counts = ReadCounts::Nothing;
    std::uint32_t min_reads = 0;
    std::uint64_t now = 0;
};

// The one decision shared by the coroutine path and the blocking path. It changes no counter, so a
// caller may still back out after asking.
CountableRead countable_read(const KestrumClient& client, const model::ObjectMetadata& metadata) {
    const auto admission = client.policy()->admit_replica_from(tier::TierClass::SharedFs);
    if (!admission.admit) return {};
    const auto budget = client.policy()->replica_budget_bytes();
    // The test for a zero budget is needed on its own: an object of size 0 would pass the size
    // comparison alone.
    if (budget == 0 || metadata.size > budget) return {ReadCounts::Sample};
    const auto now = client.clock()->wall_ms();
    if (is_expired(metadata, now)) return {ReadCounts::Sample};
    // The clock reading travels with the answer, so the key's counter is judged at the same
    // instant as the object's expiry.
    return {ReadCounts::Counter, admission.min_reads, now};
}

// The key's counter once this read of the object is counted: one more read of the same
// unexpired object, else a restart at 1. Changes nothing.
HotReadEntry counted_entry(const HotReadCounters& counters, const std::string& key,
                           const model::ObjectMetadata& metadata, std::uint64_t now) {
    const auto it = counters.entries.find(key);
    // A different object id under the same key means the key was rewritten, and reads of the old
    // object say nothing about the new one.
    if (it != counters.entries.end() && it->second.object_id == metadata.object_id && it->second.expire_at_ms > now) {
        auto entry = it->second;
        // Stops at the maximum, because a wrap to 0 would drop a very hot object below the minimum
        // of reads.
        if (entry.reads < std::numeric_limits<std::uint32_t>::max()) ++entry.reads;
        return entry;
    }
    return HotReadEntry{metadata.object_id, metadata.expire_at_ms, 1};
}

// Stores the key's counter, sweeping the expired ones first when the map has grown large.
void store_counted(HotReadCounters& counters, const std::string& key, HotReadEntry entry, std::uint64_t now) {
    // Only a new key can grow the map, so updating a known key never pays for a sweep.
    if (counters.entries.size() >= counters.sweep_at && !counters.entries.contains(key)) {
        std::erase_if(counters.entries, [now](const auto& item) { return item.second.expire_at_ms <= now; });
        // The next sweep waits until the map reaches twice the survivors: with 700 left it comes
        // at 1400 entries, or at kFirstSweepAt if that is larger. Each full scan is thus spread
        // over many insertions, even when nothing had expired.
        counters.sweep_at = std::max(HotReadCounters::kFirstSweepAt, 2 * counters.entries.size());
    }
    counters.entries.insert_or_assign(key, entry);
}

}  // namespace

// The lock blocks the thread, also when a coroutine calls this, so it covers a single call and no
// suspension point.
void record_shared_fs_hot_access(const KestrumClient& client, std::string_view key) {
    auto& sketch = *client.hot_read_sketch();
    std::lock_guard lock(sketch.mu);
    sketch.value.record(key);
}

// Reads the clock on each call, whereas the eviction scan calls candidate_wins directly with one
// reading for all its victims.
bool shared_fs_hot_candidate_beats_victim(const KestrumClient& client, std::string_view candidate_key,
                                          std::uint64_t candidate_size, const LocalObjectEntry& victim) {
    return candidate_wins(*client.hot_read_sketch(), client.clock()->wall_ms(), candidate_key, candidate_size, victim);
}

runtime::Task<bool> should_admit_shared_fs_cache(ClientPtr client, std::string key, model::ObjectMetadata metadata) {
    const auto counted = countable_read(*client, metadata);
    if (counted.counts == ReadCounts::Nothing) co_return false;
    // Sampling comes before the counter is touched, so an object that cannot be admitted now still
    // builds up its estimate.
    record_shared_fs_hot_access(*client, key);
    if (counted.counts == ReadCounts::Sample) co_return false;
    auto& hot = *client->hot_reads();
    // Held from reading the counter to storing it, so that two concurrent reads of one key count
    // as two.
    auto guard = co_await hot.mu.lock();
    const auto entry = counted_entry(hot.value, key, metadata, counted.now);
    store_counted(hot.value, key, entry, counted.now);
    // With a minimum of 2, the first read stores 1 and is refused, the second stores 2 and is
    // admitted. The counter is not reset on admission, so if the copy then fails, the next read of
    // the same unexpired object is admitted again.
    co_return entry.reads >= counted.min_reads;
}

bool count_shared_fs_read_here(const KestrumClient& client, const std::string& key,
                               const model::ObjectMetadata& metadata) {
    const auto counted = countable_read(client, metadata);
    if (counted.counts == ReadCounts::Nothing) return true;
    if (counted.counts == ReadCounts::Counter) {
        auto& hot = *client.hot_reads();
        auto guard = hot.mu.lock_blocking();
        const auto entry = counted_entry(hot.value, key, metadata, counted.now);
        // Compares before storing. With a minimum of 3 and a stored count of 1, this read stores 2
        // and answers true; the next would reach 3, so it answers false and leaves 2 in place for
        // the coroutine path to raise.
        if (entry.reads >= counted.min_reads) return false;
        store_counted(hot.value, key, entry, counted.now);
    }
    // Reached only when the read stays here; sampling any earlier would count a handed-over read
    // twice.
    record_shared_fs_hot_access(client, key);
    return true;
}

runtime::Task<bool> lookup_cache_only_object(ClientPtr client, std::string key, std::uint64_t object_id) {
    auto lookup = LocalObjectTable::lookup_cache_only(client->local_table(), object_id, key);
    const bool hit = co_await std::move(lookup);
    // Hits raise the estimate that defends this copy in later duels. Without them a copy in steady
    // use would look idle to the sketch.
    if (hit) record_shared_fs_hot_access(*client, key);
    co_return hit;
}

runtime::Task<bool> drop_cache_only_lru_for_shared_fs_candidate(ClientPtr client, std::string key, std::uint64_t size) {
    // The predicate carries its own key and one clock reading, so every victim of the scan is
    // judged at the same time.
    auto admit = [sketch = client->hot_read_sketch(), now = client->clock()->wall_ms(), key,
                  size](const LocalObjectEntry& victim) { return candidate_wins(*sketch, now, key, size, victim); };
    auto pop = LocalObjectTable::pop_lru_cache_only_admitted(client->local_table(), kHotCacheEvictionScanLimit,
                                                             std::move(admit));
    auto victim = co_await std::move(pop);
    if (!victim) co_return false;
    // The pop only hands back the entry; this step releases the arena range it occupied. The
    // outcome does not change the answer.
    auto release = release_local_object(client, victim->metadata->object_id, victim->offset, victim->size);
    co_await std::move(release);
    co_return true;
}

runtime::Task<std::optional<tier::Slot>> reserve_hot_cache_slot(ClientPtr client, std::string key,
                                                                model::ObjectMetadata metadata, std::uint64_t budget) {
    const auto size = metadata.size;
    // Each turn returns or evicts one copy, so the loop ends at the latest when no examined copy
    // loses.
    for (;;) {
        // Asked again on every turn, because the total moves with each eviction and with other
        // reads that run while this one is suspended.
        auto cached = LocalObjectTable::cache_only_bytes(client->local_table());
        const auto cached_bytes = co_await std::move(cached);
        // A wrapped sum would come out small and slip under the budget.
        const auto total = cached_bytes > std::numeric_limits<std::uint64_t>::max() - size
                               ? std::numeric_limits<std::uint64_t>::max()
                               : cached_bytes + size;
        // With a budget of 100, 80 bytes cached and a size of 30, the total of 110 skips the
        // reservation; once a 20-byte copy is evicted, 90 passes.
        if (total <= budget) {
            // The key is copied, not moved, since another turn may need it.
            tier::ReserveRequest request{key, metadata.object_id, size, metadata.version};
            auto reserve = result_of(client->local_dram()->reserve(std::move(request)));
            auto slot = co_await std::move(reserve);
            if (!slot) co_return std::nullopt;  // a reservation error caches nothing, silently
            if (*slot) co_return std::move(*slot);
        }
        // Over the budget, or no room in the arena: evict one losing copy and try again.
        auto drop = drop_cache_only_lru_for_shared_fs_candidate(client, key, size);
        if (!co_await std::move(drop)) co_return std::nullopt;
    }
}

runtime::Task<void> cache_shared_fs_payload(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                            std::shared_ptr<const transport::Bytes> payload) {
    // A null payload counts as 0 bytes, so it is turned away by the size check or, for an empty
    // object, by the test for size 0 further down.
    const auto payload_bytes = payload ? payload->size() : 0;
    if (payload_bytes != metadata.size) {
        KESTRUM_LOG_DEBUG(kTarget, "skipping shared-fs cache admission: size mismatch",
                          log::field("client_id", client->client_id()), log::field("key", key),
                          log::field("payload_bytes", payload_bytes),
                          log::field("meta_bytes", metadata.size));
        co_return;
    }
    // A copy already present is kept, which saves a second reservation for the same object.
    auto contains = LocalObjectTable::contains_cache_only(client->local_table(), metadata.object_id, key);
    if (co_await std::move(contains)) co_return;
    const auto size = metadata.size;
    const auto budget = client->policy()->replica_budget_bytes();
    // Checked here as well because this function can be called without the admission step.
    if (size == 0 || size > budget) co_return;

    auto reserve = reserve_hot_cache_slot(client, key, metadata, budget);
    auto slot = co_await std::move(reserve);
    if (!slot) co_return;

    // From the reservation until the entry is tracked, nothing but this coroutine knows the slot,
    // so a failed write must free it here.
    auto write = failure_of(client->local_dram()->write_slice(metadata.object_id, *slot, std::move(payload)));
    if (auto failure = co_await std::move(write)) {
        auto free = failure_of(client->local_dram()->free(*slot));
        co_await std::move(free);
        KESTRUM_LOG_WARN(kTarget, "failed to insert shared-fs cache payload",
                         log::field("client_id", client->client_id()), log::field("key", key),
                         log::field("err", *failure));
        co_return;
    }

    // Counting comes first because it yields the segment id the record needs. Tracking comes last,
    // so a lookup cannot find the entry before its bytes are written.
    auto count = count_cached_bytes(client, size);
    auto segment_id = co_await std::move(count);
    // Taken out for the log line before the metadata is moved away.
    const auto object_id = metadata.object_id;
    auto copy = cache_only_metadata(std::move(metadata), client->client_id(), std::move(segment_id), *slot, size);
    auto track = track_local_object_with_state(client, std::move(copy), local_objects::LocalObjectState::CacheOnly);
    co_await std::move(track);
    KESTRUM_LOG_DEBUG(kTarget, "cached shared-fs object locally",
                      log::field("client_id", client->client_id()), log::field("key", key),
                      log::field("object_id", object_id), log::field("bytes", size));
}

runtime::Task<void> maybe_cache_shared_fs_payload(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                                  std::shared_ptr<const transport::Bytes> payload) {
    // Key and metadata are passed as copies because the caching step still needs them; that step
    // then takes the originals.
    auto admit = should_admit_shared_fs_cache(client, key, metadata);
    if (!co_await std::move(admit)) co_return;
    auto cache = cache_shared_fs_payload(std::move(client), std::move(key), std::move(metadata), std::move(payload));
    co_await std::move(cache);
}

}  // namespace kestrum::client
