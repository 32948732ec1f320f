#pragma once
// Batch metadata lookup: the ObjectMetadata of a batch of keys, found through the client's
// positive and negative metadata caches, its local object table and, for the keys still open
// after those, one Redis request for the whole batch. What the table and Redis answer fills
// the caches, so repeated reads of the same keys within a few seconds stay off Redis.
//
// An object whose expiry time has passed is absent, wherever its record was found: a cached
// copy of it is dropped and the key looked up again, and an expired record from Redis (which
// keeps records a little longer than their objects live) answers absent and enters the
// negative cache.

#include <optional>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

// One key's answer: the metadata, none when the key is known to hold no object, or the error
// "metadata lookup failed: {}" (the store error's message) when Redis was needed and failed.
using LookupResult = Result<std::optional<model::ObjectMetadata>>;

// One answer per key, in key order (duplicates answered position by position). Never fails as
// a whole and has no time limit of its own: callers bound it with their request deadline.
// Logs nothing and records no metric.
runtime::Task<std::vector<LookupResult>> lookup_objects(ClientPtr client, std::vector<std::string> keys);

// The same lookup in two steps, for a caller that bounds only the Redis step with its deadline:
// the caches and the local table first (memory only), then Redis for the keys still open.
struct MemoryLookup {
    // A key still open after the memory step, and its position in the batch.
    struct OpenKey {
        std::size_t position;
        std::string key;
    };
    std::vector<std::optional<LookupResult>> slots;  // per key: answered, or still open
    std::vector<OpenKey> open;
};
runtime::Task<MemoryLookup> lookup_in_memory(ClientPtr client, std::vector<std::string> keys);
// The memory step from a thread outside the runtime, with the same answer and effects: the
// thread blocks for the cache's and the table's locks, which are held only for bookkeeping.
// `now_ms`, when given, is the caller's reading of the wall clock for the records' expiry.
MemoryLookup lookup_in_memory_now(const ClientPtr& client, std::vector<std::string> keys,
                                  std::optional<std::uint64_t> now_ms = std::nullopt);
// A batch's keys planned straight from the metadata cache's records, each read in place under
// the cache's shared lock: for each key, the id of its object in this arena, or the error its
// items fail with (a miss the negative cache knows, a record no read may use), as
// lookup_in_memory_now, settled_answers and plan_from_record would answer it. None when the
// cache does not answer every key so (a key it does not hold, an entry to drop, an object
// elsewhere): the caller then takes those steps.
std::optional<std::vector<Result<std::uint64_t>>> plan_cached_now(const ClientPtr& client,
                                                                  const std::vector<std::string>& keys,
                                                                  const model::GetOptions& options,
                                                                  std::uint64_t now_ms);
// The memory step's answers, one per key in key order, when it left no key open; none otherwise.
std::optional<std::vector<LookupResult>> settled_answers(MemoryLookup partial);
// Whether each key holds a live object, in key order, answered from memory on a thread outside
// the runtime, as lookup_in_memory_now and settled_answers would answer it; none when a key needs
// Redis. Keys the metadata cache answers are read in place under its shared lock, no record
// copied: only presence is asked.
std::optional<std::vector<bool>> presence_in_memory_now(const ClientPtr& client, const std::vector<std::string>& keys);
// Completes the lookup: one Redis request for the open keys (none when no key is open).
runtime::Task<std::vector<LookupResult>> lookup_in_store(ClientPtr client, MemoryLookup partial);

// lookup_objects for a thread that waits for it (not a runtime thread): the memory step runs
// on that thread, and only keys it leaves open are handed to `runtime` for Redis.
std::vector<LookupResult> lookup_objects_blocking(runtime::Runtime& runtime, ClientPtr client,
                                                 std::vector<std::string> keys);

// Whether the object's expiry time is not after `now_ms`.
inline bool is_expired(const model::ObjectMetadata& metadata, std::uint64_t now_ms) {
    return metadata.expire_at_ms <= now_ms;
}

}  // namespace kestrum::client
