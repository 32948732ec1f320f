#pragma once
// TcpTransport: the default data-plane transport, a plain TCP protocol (wire.hpp).
// Server: serve_local binds a listener and spawns an accept loop with one task per
// connection (accept_loop.hpp: an accept error is retried after a pause, and at most
// KESTRUM_TRANSPORT_MAX_CONNECTIONS connections are served at once, the others waiting in the
// listen backlog; each connection is served on the context placement.hpp picks for it); each
// connection handles READ, WRITE_AT and TOUCH requests one after another
// until the peer closes, or stays silent for KESTRUM_TRANSPORT_IO_TIMEOUT_MS while the server
// waits for a request's header. It runs until stop_serving, or the destruction of the
// transport object that started it; a stopped server accepts nothing more, ends its
// connections and drops its handles on the store, so the arena is freed with the store's last
// handle.
// Client (client_ops.hpp): every operation is one exchange on a pooled connection, bounded as a
// whole by KESTRUM_TRANSPORT_IO_TIMEOUT_MS (the batch operations send their frames back to back
// on one connection, then read the replies in order, each frame and reply within the limit); reads into caller regions receive straight into
// them when no device memory can be involved. close() ends the idle pooled connections.
// The server serves a READ straight from the arena under a lease on the object and receives a
// WRITE_AT straight into the arena range the store checked; while it holds either, a stalled
// peer is given KESTRUM_TRANSPORT_IO_TIMEOUT_MS before the connection is closed.
//
// The data plane has no authentication: it is meant for a trusted cluster network.

#include <cstdint>
#include <memory>
#include <string>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/tcp/connection_pool.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::transport::tcp {

class TcpTransport final : public Transport {
public:
    TcpTransport();
    // Stops every server this transport started, without waiting for them, and closes the idle
    // pooled connections.
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    runtime::Task<std::string> serve_local(std::string bind_addr, LocalStore store) override;
    // Stops every server this transport started and waits until their accept loops and
    // connection tasks have ended. Later serve_local calls serve again.
    runtime::Task<void> stop_serving() override;
    runtime::Task<Bytes> read(std::string endpoint, std::uint64_t object_id) override;
    runtime::Task<void> write_at(std::string endpoint, std::uint64_t offset, Bytes bytes) override;
    runtime::Task<void> touch(std::string endpoint, std::uint64_t object_id) override;
    runtime::Task<std::uint64_t> read_into(std::string endpoint, std::uint64_t object_id, std::uint64_t dst,
                                           std::uint64_t dst_len) override;
    runtime::Task<std::uint64_t> read_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                   std::vector<MemRegion> regions) override;
    runtime::Task<std::uint64_t> read_range_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                         std::uint64_t range_offset, std::uint64_t range_len,
                                                         std::vector<MemRegion> regions) override;
    runtime::Task<void> write_gathered_at(std::string endpoint, std::uint64_t offset, std::vector<MemRegion> sources,
                                          std::uint64_t stored_size) override;
    // The batch operations pipeline their frames on one connection (client_ops.hpp).
    runtime::Task<std::vector<std::optional<Error>>> write_gathered_at_many(std::string endpoint,
                                                                          std::vector<GatherWrite> writes) override;
    runtime::Task<std::vector<Result<std::uint64_t>>> read_many_into_scatter(std::string endpoint,
                                                                            std::vector<ScatterRead> reads) override;
    runtime::Task<std::vector<std::optional<Error>>> touch_many(std::string endpoint,
                                                               std::vector<std::uint64_t> object_ids) override;

    // Closes the idle pooled client connections and stops pooling: operations in flight close
    // their connections when they end, later ones use a fresh connection each (idempotent).
    void close();

    // The running servers: their accept loops and connection tasks.
    struct Servers;

private:
    std::shared_ptr<Servers> servers_;
    std::shared_ptr<ConnectionPool> pool_;
};

// Handles the requests of one accepted connection until the peer closes or stays silent for the
// I/O limit between requests (success), or an error ends it (a header cut short by the limit
// among them). A WRITE_AT whose range cannot fit the arena is refused with status 0x02
// before its payload is read, and the connection is then closed.
runtime::Task<void> serve_conn(SocketPtr stream, LocalStore store);

}  // namespace kestrum::transport::tcp
