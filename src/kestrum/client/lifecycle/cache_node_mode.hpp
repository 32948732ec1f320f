#pragma once
// Cache-node mode of a started client: binds the remote-DRAM control RPC over the client's
// arena, object table, ledger and tiers, and hands the server's handle to the client's runtime
// slot, so that destroying the client stops the listener, its connections and the reservation
// reaper (stop alone leaves them running).

#include <string>

#include "kestrum/client/client.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::client {

// Serves the control RPC on `bind_addr`; returns the advertised endpoint. Throws the
// resolution or bind error ("could not resolve to any address" for a text without any
// socket address).
runtime::Task<std::string> serve_cache_node(ClientPtr client, std::string bind_addr);

}  // namespace kestrum::client
