#pragma once
// The cache node's control-RPC server: it lends the node's local-DRAM arena to peer clients.
// serve_remote_dram_rpc binds the listener, registers the touch hooks, starts the
// pending-reservation reaper and the accept loop, and hands back a RemoteDramRpcServer: the
// advertised endpoint and the one way to stop all of it. Each accepted connection runs
// serve_conn, one request after another (RESERVE, WRITE, FREE, BIND, PULL_BIND and the commit
// frames of commit_frames.hpp); the wait for an opcode has no time limit, every later step of
// a request has KESTRUM_TRANSPORT_IO_TIMEOUT_MS.
//
// A frame that writes into a slot is carried out only for an exact pending reservation of
// this node (pending_claim.hpp). An accept error does not end the server: the loop backs off
// (10 ms doubling to 1 s) and accepts again, logging one warning per run of errors.
//
// The RPC has no authentication: it is meant for a trusted cluster network.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kestrum/runtime/clock.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/cache_node/reaper.hpp"
#include "kestrum/tier/cache_node/rpc_state.hpp"
#include "kestrum/tier/remote_rpc/stream.hpp"

namespace kestrum::tier::cache_node {

struct RemoteDramRpcOptions {
    // The reaper's time to live and tick; none: from the settings.
    std::optional<ReaperTiming> reaper;
    // The clock whose steady time the reaper ages reservations by; null: the system's. It must
    // be the clock of the ledger.
    std::shared_ptr<runtime::TimeSource> clock;
};

// A running server: its listener's accept loop, its connections and its reaper. Stopping it
// ends all three and disables the touch hooks; the arena is no longer held by any of them.
// Destroying the handle stops the server without waiting.
class RemoteDramRpcServer {
public:
    struct Tasks;

    RemoteDramRpcServer(std::string endpoint, std::shared_ptr<Tasks> tasks);
    ~RemoteDramRpcServer();
    RemoteDramRpcServer(const RemoteDramRpcServer&) = delete;
    RemoteDramRpcServer& operator=(const RemoteDramRpcServer&) = delete;

    // The endpoint peers connect to.
    const std::string& endpoint() const { return endpoint_; }
    // Stops everything and waits until the tasks have ended (each honours cancellation, so the
    // wait is short). Idempotent.
    static runtime::Task<void> stop(std::shared_ptr<RemoteDramRpcServer> server);

private:
    std::string endpoint_;
    std::shared_ptr<Tasks> tasks_;
};

// Binds `requested` ("host:port"; the first resolved address that binds), logs "serving
// remote-dram RPC" with the advertised endpoint, registers the touch hooks, starts the reaper
// and the accept loop. Throws the resolve or bind error.
runtime::Task<std::shared_ptr<RemoteDramRpcServer>> serve_remote_dram_rpc(std::string requested,
                                                                          RemoteDramRpcState state,
                                                                          RemoteDramRpcOptions options = {});

// Handles the requests of one connection until the peer closes between requests (normal end)
// or an error ends it (thrown). Requests are parsed from one receive buffer and a run of them
// is answered in one write (remote_rpc::ServedStream); the replies to the requests handled
// before an error still go out before the error ends the connection.
runtime::Task<void> serve_conn(remote_rpc::SocketPtr stream, RemoteDramRpcState state);

// A slot of `size` bytes for `key`, evicting hosted slots (at most `max_rounds` rounds) while
// the arena has no room; none when there is still no room or nothing could be evicted, and at
// once (nothing evicted) when `size` exceeds the whole arena.
// Throws the backend's or the eviction's error.
runtime::Task<std::optional<Slot>> reserve_with_eviction(RemoteDramRpcState state, std::string key,
                                                         std::uint64_t size, int max_rounds);

}  // namespace kestrum::tier::cache_node
