#pragma once
// Local object bookkeeping: the client operations that keep the local object table, the
// arena, the segment record's `used`, the metadata cache and the local-object gauges
// consistent whenever a local object is tracked, found, touched or given up.
//
// Every release frees the arena slot through the local DRAM backend first and corrects the
// table, the cached metadata and the gauges after that. A release the backend accepts lowers
// the segment's `used` (and "kestrum_local_bytes_current"), whether the range went back to
// the allocator at once or waits for its last reader: otherwise `used` would drift upward with
// every object released under a read. None of these operations fails its caller; failures are
// logged at the target "kestrum::client::meta".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/local_objects/table.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/local_dram.hpp"

namespace kestrum::client {

// The one rule for the segment's `used` after a local release, for every path that releases:
// a release the backend accepted (the slot is free now, or once its last reader has gone)
// lowers `used` by `size`, floored at 0, and sets "kestrum_local_bytes_current" to the result;
// a refused one (NotBound) changes nothing.
runtime::Task<void> account_local_release(std::shared_ptr<SegmentRecord> segment,
                                          std::shared_ptr<observability::ProcessMetrics> metrics,
                                          tier::ReleaseOutcome outcome, std::uint64_t size);

// Tracks the object in the table (replacing an entry under its id), counts a new entry in
// "kestrum_local_objects_current" and syncs the gauges. Leaves `used` to the slot's writer.
runtime::Task<void> track_local_object_with_state(ClientPtr client, model::ObjectMetadata metadata,
                                                  local_objects::LocalObjectState state);

// Moves the entry to the tail of its recency lists and reports the access to the policy.
runtime::Task<void> touch_local_object(ClientPtr client, std::uint64_t object_id);
// The same from a thread outside the runtime (blocks for the table's lock).
void touch_local_object_now(const KestrumClient& client, std::uint64_t object_id);
// touch_local_object_now of every object in order, each lock taken once for the batch.
void touch_local_objects_now(const KestrumClient& client, const std::vector<std::uint64_t>& object_ids);

// The metadata of the key's unexpired pending or published entry; the caches are not read.
runtime::Task<std::optional<model::ObjectMetadata>> lookup_local_object(ClientPtr client, std::string key);

// What a put finds under its key in the local object table: the key's object (its answer), or
// nothing (the put stores the key). An object a release is removing is neither: its record is
// going or gone, and once the release has ended the key is either free or the object's again.
// So the put waits for that, looking again at short, growing intervals, within its deadline; out
// of time, the deadline's error for "local object release".
runtime::Task<Result<std::optional<model::ObjectMetadata>>> lookup_local_object_for_put(
    ClientPtr client, std::string key, runtime::RequestDeadline deadline);

// Whether `record` names an object of this client's local DRAM arena.
bool names_local_dram(const KestrumClient& client, const model::ObjectMetadata& record);

// A record of the key that Redis gave a put, made fit to be the put's answer. One that names an
// object of this client's arena which a release is removing is going or gone: the put waits for
// the release to end, as lookup_local_object_for_put does, and takes the object when it was put
// back. One that names an object the table no longer holds was read before its release deleted
// it: Redis is asked again (`label` names that request). Throws the store's or the deadline's
// error ("local object release" for a wait out of time).
runtime::Task<std::optional<model::ObjectMetadata>> settle_found_record(ClientPtr client, std::string key,
                                                                        std::string label,
                                                                        runtime::RequestDeadline deadline,
                                                                        std::optional<model::ObjectMetadata> record);

// Drops the key's cached metadata when it names `object_id`; a newer object's record stays.
runtime::Task<void> remove_cached_object_if_current(ClientPtr client, std::string key, std::uint64_t object_id);

// Gives up an entry already taken out of the table: its slot, cached metadata and counts.
runtime::Task<void> release_removed_local_entry(ClientPtr client, std::uint64_t object_id,
                                                local_objects::LocalObjectEntry entry);

// Drops one local object picked by reclaim or hot-cache eviction. When the backend refuses
// the release nothing else changes and the entry stays in the table, though its key no longer
// finds it (the release took it for good).
runtime::Task<void> release_local_object(ClientPtr client, std::uint64_t object_id, std::uint64_t offset,
                                         std::uint64_t size);

// One local object a release gives up: its handle and arena slot, and a key whose cached
// record also goes while it names the object (empty: only the entry's own key's).
struct LocalRelease {
    std::uint64_t object_id = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::string key;
};

// release_local_object of several objects, each with the same effects in the same order (its
// slot freed, then its entry taken out, then its cached record dropped and the gauges
// lowered), with the table's, the metadata cache's and the segment's locks taken once for
// them all. With `paused`, each slot is freed only after local_release_pause for its object.
runtime::Task<void> release_local_objects(ClientPtr client, std::vector<LocalRelease> objects, bool paused);
// The two steps of release_local_objects, for a caller that does something between them: each
// object's slot freed (its outcome, none when the backend failed), then the bookkeeping of the
// objects whose slots were released.
runtime::Task<std::vector<std::optional<tier::ReleaseOutcome>>> free_local_slots(ClientPtr client,
                                                                                 std::vector<LocalRelease> objects,
                                                                                 bool paused);
runtime::Task<void> forget_released_local_objects(ClientPtr client, std::vector<LocalRelease> objects,
                                                  std::vector<std::optional<tier::ReleaseOutcome>> outcomes);
// release_local_objects(paused) from a thread outside the runtime, for published objects a
// reclaim took (never hosted ones): each slot freed by the calling thread (a slot readers still
// hold is freed by a worker of `runtime` once they are gone), then the table, the metadata cache
// and the gauges brought in line, each lock taken in its blocking form once. The release pause
// below, when a test has set one, is waited for on the runtime.
void release_published_objects_here(runtime::Runtime& runtime, const ClientPtr& client,
                                    const std::vector<LocalRelease>& objects);

// Releases every cache-only copy of the key.
runtime::Task<void> release_cache_only_for_key(ClientPtr client, std::string key);
// The release of cache-only copies already taken out of the table.
runtime::Task<void> release_cache_only_entries(ClientPtr client, std::vector<local_objects::LocalObjectEntry> entries);

// Gives up what this client holds for a key remove has just deleted from Redis: the file of a
// shared-filesystem object, or the arena slot and table entry of a local DRAM object (with the
// gauges brought in line, as after every other release).
runtime::Task<void> release_owned_object(ClientPtr client, model::ObjectMetadata metadata);

// Test seam: awaited by a release of a local object (an eviction, the holder's remove) once
// its entry is marked leaving and its record is out of Redis (an object never published has
// none to remove), before its range is freed. Empty: nothing.
void set_local_release_pause(std::function<runtime::Task<void>(std::uint64_t object_id)> pause);
runtime::Task<void> local_release_pause(std::uint64_t object_id);

// Repairs a table entry whose object the arena no longer holds: releases the entry, drops the
// cached record and, in a follow-up of the client (follow_ups.hpp), removes the Redis record
// while it still names it.
runtime::Task<void> invalidate_missing_local_object(ClientPtr client, std::string key, std::uint64_t object_id);

// The same repair for a hot-cache copy; Redis is not contacted.
runtime::Task<void> discard_missing_cache_only_object(ClientPtr client, std::string key, std::uint64_t object_id);

}  // namespace kestrum::client
