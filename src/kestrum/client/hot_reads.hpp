#pragma once
// The hot cache's read counters: per object key, how often the object now under it was read
// from the shared filesystem through this client. Admission into the hot cache waits for a
// policy-given number of reads of the same object.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "kestrum/client/locked.hpp"

namespace kestrum::client {

// The read counter of one key: it counts reads of one object (id and expiry) and restarts at 1
// when the key names another object or the remembered expiry has passed.
struct HotReadEntry {
    std::uint64_t object_id = 0;
    std::uint64_t expire_at_ms = 0;
    std::uint32_t reads = 0;  // saturating
};

// The counters of every key read so far. Counters of objects that have expired are swept out
// whenever the map has grown to `sweep_at` entries, so keys read once long ago do not pile up.
struct HotReadCounters {
    static constexpr std::size_t kFirstSweepAt = 65536;

    std::unordered_map<std::string, HotReadEntry> entries;
    std::size_t sweep_at = kFirstSweepAt;
};

// Behind an async mutex held only for the update of one entry (or a sweep).
using HotReads = AsyncLocked<HotReadCounters>;

}  // namespace kestrum::client
