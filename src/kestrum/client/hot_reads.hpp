#pragma once
// The hot cache's read counters: per object key, how often the object now under it was read
// from the shared filesystem through this client. Admission into the hot cache waits for a
// policy-given number of reads of the same object.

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

// key -> its counter, behind an async mutex held only for the update of one entry.
using HotReads = AsyncLocked<std::unordered_map<std::string, HotReadEntry>>;

}  // namespace kestrum::client
