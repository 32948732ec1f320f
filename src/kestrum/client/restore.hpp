#pragma once
// Re-publishing this client's local object metadata when Redis may have lost it: after a
// failed heartbeat, after the store reconnected, and after a gap between heartbeats longer
// than the liveness marker's lifetime (readers may have judged us dead and deleted our
// records meanwhile).

#include <memory>
#include <string>

#include "kestrum/local_objects/table.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client::lifecycle {

// Inserts the record of every unexpired pending or published local object whose key Redis
// holds no record for (insert-if-absent, remaining life plus the 30 s grace); an applied
// insert marks a pending entry published. Hosted and cache-only entries are never
// re-published. Never fails: the first store error ends the pass with a WARN line.
runtime::Task<void> restore_local_metadata_if_missing(std::string client_id,
                                                      std::shared_ptr<metadata::RedisMetadataStore> store,
                                                      std::shared_ptr<local_objects::LocalObjectTable> table);

}  // namespace kestrum::client::lifecycle
