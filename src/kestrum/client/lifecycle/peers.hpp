#pragma once
// Cache-node discovery: the set of remote-DRAM peers the write path may spill to, rebuilt from
// the cache-node index and the client records in Redis. A peer whose description did not
// change keeps its backend object, with its pooled control-RPC connections, so a steady
// cluster does not reconnect on every refresh.

#include <memory>
#include <string>

#include "kestrum/metadata/store.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/registry.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::client::lifecycle {

// Replaces the registry's whole peer map with a backend per live listed cache node that has
// an RPC address, leaving out `client_id` itself. Never fails: a failed listing logs WARN
// "cache-node discovery failed" and leaves the map as it was.
runtime::Task<void> refresh_remote_dram_peers(std::string client_id, std::shared_ptr<metadata::RedisMetadataStore> store,
                                              tier::TierRegistry tiers, std::shared_ptr<transport::Transport> transport);

}  // namespace kestrum::client::lifecycle
