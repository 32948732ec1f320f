#pragma once
// The hot cache of shared-filesystem objects: when the same shared-filesystem object is read
// repeatedly through this client, a copy of its bytes is kept in the local DRAM arena as a
// cache-only entry of the local object table, and later reads are served from the arena. The
// copy is published nowhere (Redis keeps naming the file) and lives and dies with this client.
//
// Admission needs the policy to allow replicas from the shared filesystem, the object to fit
// the replica budget and be unexpired, and a policy-given number of reads of the same object.
// A new copy makes room by evicting cache-only copies that lose a duel decided by a frequency
// sketch of shared-filesystem reads (estimate per byte). Nothing here fails its caller: the
// reader already has the bytes. Log lines go to the target "kestrum::client::get".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/client/client.hpp"
#include "kestrum/local_objects/table.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/backend.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::client {

// How many cache-only copies one eviction attempt examines.
inline constexpr std::uint64_t kHotCacheEvictionScanLimit = 16;

// Counts one read of this shared-filesystem object and answers whether it is to be copied into
// the hot cache. A policy that refuses replicas from the shared filesystem counts nothing.
runtime::Task<bool> should_admit_shared_fs_cache(ClientPtr client, std::string key, model::ObjectMetadata metadata);

// should_admit_shared_fs_cache for a thread outside the runtime that reads the object itself
// and has no way to copy it into the hot cache: when this read leaves the object out of the hot
// cache, it is counted exactly as should_admit_shared_fs_cache counts it and the answer is true;
// when it would admit the object, nothing is counted and the answer is false (the read is then
// the coroutine path's, which counts it and takes the copy). Takes the counters' lock in its
// blocking form.
bool count_shared_fs_read_here(const KestrumClient& client, const std::string& key,
                               const model::ObjectMetadata& metadata);

// Copies a payload read whole from the shared filesystem into the arena as a cache-only copy
// (size checked against the metadata, budget respected, losers evicted). Failures are logged.
runtime::Task<void> cache_shared_fs_payload(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                            std::shared_ptr<const transport::Bytes> payload);

// should_admit_shared_fs_cache, then cache_shared_fs_payload when admitted.
runtime::Task<void> maybe_cache_shared_fs_payload(ClientPtr client, std::string key, model::ObjectMetadata metadata,
                                                  std::shared_ptr<const transport::Bytes> payload);

// Room for one copy of the metadata's size: a reservation in the arena, evicting losing copies
// while the cache-only total would pass `budget` or the arena has no room. None when no copy
// loses or the reservation fails.
runtime::Task<std::optional<tier::Slot>> reserve_hot_cache_slot(ClientPtr client, std::string key,
                                                                model::ObjectMetadata metadata, std::uint64_t budget);

// Evicts at most one cache-only copy that loses the duel against the candidate; true when one
// was taken off the lists (also when releasing it then failed).
runtime::Task<bool> drop_cache_only_lru_for_shared_fs_candidate(ClientPtr client, std::string key, std::uint64_t size);

// Whether an unexpired cache-only copy of that object under that key is in the arena; a hit
// moves it to the tails of both recency lists and counts one hot read.
runtime::Task<bool> lookup_cache_only_object(ClientPtr client, std::string key, std::uint64_t object_id);

// One sample of the key in the hot-read sketch.
void record_shared_fs_hot_access(const KestrumClient& client, std::string_view key);

// The duel: true when the candidate's sketch estimate per byte beats the victim's, or the
// victim has expired. Equality keeps the victim.
bool shared_fs_hot_candidate_beats_victim(const KestrumClient& client, std::string_view candidate_key,
                                          std::uint64_t candidate_size, const local_objects::LocalObjectEntry& victim);

}  // namespace kestrum::client
