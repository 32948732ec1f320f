#pragma once
// TcpTransport: the default data-plane transport, a plain TCP protocol (wire.hpp).
// Server: serve_local binds a listener and spawns an accept loop with one task per
// connection; each connection handles READ, WRITE_AT and TOUCH requests one after another
// until the peer closes. The server applies no time limits; it outlives the client that
// started it (nothing stops it but an accept error or the end of the process).
// Client: every operation opens its own connection and bounds each step (connect, each write,
// each read) separately by KESTRUM_TRANSPORT_IO_TIMEOUT_MS.
//
// The data plane has no authentication: it is meant for a trusted cluster network.

#include <cstdint>
#include <string>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::transport::tcp {

class TcpTransport final : public Transport {
public:
    runtime::Task<std::string> serve_local(std::string bind_addr, LocalStore store) override;
    runtime::Task<Bytes> read(std::string endpoint, std::uint64_t object_id) override;
    runtime::Task<void> write_at(std::string endpoint, std::uint64_t offset, Bytes bytes) override;
    runtime::Task<void> touch(std::string endpoint, std::uint64_t object_id) override;
};

// Handles the requests of one accepted connection until the peer closes (success) or an
// error ends it. A WRITE_AT whose range cannot fit the arena is refused with status 0x02
// before its payload is read, and the connection is then closed.
runtime::Task<void> serve_conn(Socket& stream, LocalStore store);

}  // namespace kestrum::transport::tcp
