#pragma once
// Start and stop of a client. start turns a built client into a running member of its
// cluster: data-plane server, cache-node control RPC in cache-node mode, the first heartbeat,
// the restore of local metadata Redis lost, peer discovery, and the maintenance loop. stop
// withdraws it: from its first step every entry point refuses its calls (entry_guard.hpp) until
// the next start; it ends the maintenance loop, lets the running publications of put records
// end (bounded; the rest are aborted) and refuses new ones until the next start, and deletes
// the client's registration, the records of the objects it holds in local DRAM
// (compare-and-set on their object ids) and its segment record. All log lines go to the target "kestrum::client::lifecycle".

#include <cstdint>

#include "kestrum/client/client.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/policy.hpp"

namespace kestrum::client {

// Runs the start sequence on the caller's task. A failing step ends start with its error and
// undoes nothing (a data-plane server or listener already running keeps running; no loop is
// spawned). A start that finds a maintenance loop already held spawns no second one.
runtime::Task<void> start(ClientPtr client);

// Always succeeds; may run repeatedly and concurrently. Redis failures are logged at WARN and
// the next step runs. Leaves the local table, the arena and the servers as they are.
runtime::Task<void> stop(ClientPtr client);

// Deletes the Redis record of every local table entry whose record still names this client's
// local DRAM object; returns how many went. The first store error ends it (thrown).
runtime::Task<std::uint64_t> cleanup_local_dram_metadata(ClientPtr client);

namespace lifecycle {
// Whether the policy places objects on remote DRAM or demotes to it under pressure.
bool policy_references_remote_dram(const tier::PlacementPolicy& policy);
}  // namespace lifecycle

}  // namespace kestrum::client
