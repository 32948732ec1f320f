#pragma once
// Re-publishing this client's local object metadata when Redis may have lost it: after a
// failed heartbeat, after the store reconnected, and after a gap between heartbeats longer
// than the liveness marker's lifetime (readers may have judged us dead and deleted our
// records meanwhile).

#include <functional>
#include <memory>
#include <string>

#include "kestrum/local_objects/table.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client::lifecycle {

// Inserts the record of every unexpired pending or published local object whose key Redis
// holds no record for (insert-if-absent, remaining life plus the 30 s grace); an applied
// insert marks a pending entry published. Hosted and cache-only entries are never
// re-published. Never fails: an object whose insert fails is passed over and the pass goes
// on with the next, so one bad record or one time-out does not keep every later object
// invisible. Returns whether the pass completed (no insert failed); when it did not, one
// WARN line gives the number of objects left out and the first failure, and the caller must
// run another pass later.
runtime::Task<bool> restore_local_metadata_if_missing(std::string client_id,
                                                      std::shared_ptr<metadata::RedisMetadataStore> store,
                                                      std::shared_ptr<local_objects::LocalObjectTable> table);

// Test seam: awaited when a pass starts (true) and when it has ended (false), before its
// summary lines. Empty: nothing.
void set_restore_pass_pause(std::function<runtime::Task<void>(bool starting)> pause);

}  // namespace kestrum::client::lifecycle
