/*
 * Gathers the handles the client already holds into the state of the remote-DRAM control RPC,
 * starts the server with it, and leaves the running server with the client's runtime, so the
 * caller gets back only the endpoint text.
 */
#include "kestrum/client/lifecycle/cache_node_mode.hpp"

#include "kestrum/tier/cache_node/rpc_server.hpp"
#include "kestrum/tier/cache_node/rpc_state.hpp"

namespace kestrum::client {

runtime::Task<std::string> serve_cache_node(ClientPtr client, std::string bind_addr) {
    tier::cache_node::RemoteDramRpcState state{
        .local_store = client->local_dram()->store(),
        .transport = client->transport(),
        .policy = client->policy(),
        .local_backend = client->local_dram(),
        .metadata = client->metadata(),
        .local_table = client->local_table(),
        .metrics = client->metrics(),
        .ledger = client->remote_slot_ledger(),
        .shared_fs = client->tiers().shared_fs(),
    };
    auto serve = tier::cache_node::serve_remote_dram_rpc(std::move(bind_addr), std::move(state));
    auto server = co_await std::move(serve);
    // Read before the next line moves the handle away; `server` must not be used after that.
    std::string endpoint = server->endpoint();
    client->runtime()->note_cache_node(std::move(server));
    co_return endpoint;
}

}  // namespace kestrum::client
