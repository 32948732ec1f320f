#pragma once
// Remove: deletes one key from the cluster. The key's Redis record goes by compare-and-delete
// on the object id just read, so a newer object put meanwhile is never disturbed (that is a
// conflict); then its access record, this client's own copy (local DRAM object or
// shared-filesystem file) and its hot-cache copies go, and the key reads as absent here. A key
// that only this client's local table knows (a put whose record is not published yet) is
// released locally. Log lines go to the target "kestrum::client::meta".

#include <functional>
#include <string>

#include "kestrum/client/client.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

// True when the key held an object (in Redis, or locally unpublished) and it was removed;
// false when nothing was stored under it. Errors: the Redis step's error or time-out (under
// one deadline of KESTRUM_REMOVE_TIMEOUT_MS), and "remove conflict for key {}: redis has object
// {}". Every call, failed or not, records its latency in the remove histogram.
runtime::Task<bool> remove(ClientPtr client, std::string key);

// Test seam: awaited by a remove that found no record in Redis, before it looks for an
// unpublished local object of the key. Empty: nothing.
void set_remove_unpublished_pause(std::function<runtime::Task<void>(std::string key)> pause);

}  // namespace kestrum::client
