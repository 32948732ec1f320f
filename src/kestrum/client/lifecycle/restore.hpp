#pragma once
// Re-publishing the records of the objects this node holds when Redis may have lost them:
// after a failed heartbeat, after the store reconnected, and after the liveness marker lapsed
// (a heartbeat found it gone, or came longer than its lifetime after the previous one):
// readers may have judged us dead and deleted our records meanwhile.

#include <functional>
#include <memory>
#include <string>

#include "kestrum/local_objects/table.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client::lifecycle {

// Inserts the record of every unexpired pending or published local object, and the confirmed
// record of every unexpired object hosted for a peer, whose key Redis holds no record for
// (insert-if-absent, remaining life plus the 30 s grace), so a record another writer wrote
// meanwhile stays. An applied insert marks a pending entry published; one whose entry left
// the table or is leaving it meanwhile (a release has started on the object) is removed again
// while it names the object.
// Cache-only copies are never re-published. Never fails: an object whose insert fails is
// passed over and the pass goes on with the next, so one bad record or one time-out does not
// keep every later object invisible. Returns whether the pass completed (no insert failed);
// when it did not, one WARN line gives the number of objects left out and the first failure,
// and the caller must run another pass later.
runtime::Task<bool> restore_local_metadata_if_missing(std::string client_id,
                                                      std::shared_ptr<metadata::RedisMetadataStore> store,
                                                      std::shared_ptr<local_objects::LocalObjectTable> table);

// Test seam: awaited when a pass has taken its snapshot of the table (true) and when it has
// ended (false), before its summary lines. Empty: nothing.
void set_restore_pass_pause(std::function<runtime::Task<void>(bool starting)> pause);

}  // namespace kestrum::client::lifecycle
