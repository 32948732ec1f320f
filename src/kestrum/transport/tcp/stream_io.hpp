#pragma once
// Socket steps shared by the TCP data-plane server and client: exact reads and writes that
// report failures as kestrum::Error with the system's message, a payload read whose buffer
// grows with the bytes that arrive (a length announced by a peer never decides an allocation
// by itself), and a connect that tries every address an endpoint text names.
//
// Each step holds its socket by a shared handle, so a step stays valid however long it waits.
// A buffer names memory of the frame that awaits the step (a request header, a reply length).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::transport::tcp {

using Socket = boost::asio::ip::tcp::socket;
using SocketPtr = std::shared_ptr<Socket>;

// The first buffer a payload read allocates; later ones at most double what has arrived.
inline constexpr std::uint64_t kFirstPayloadChunk = 1 << 20;

Error io_error(const boost::system::error_code& ec);

// Reads exactly buf.size() bytes; the peer closing first is an error.
runtime::Task<void> read_exact(SocketPtr socket, boost::asio::mutable_buffer buf);
// Writes every byte of buf.
runtime::Task<void> write_all(SocketPtr socket, boost::asio::const_buffer buf);
// Reads exactly `len` payload bytes into a buffer that holds at most
// max(kFirstPayloadChunk, twice the bytes received) at any time.
runtime::Task<Bytes> read_payload(SocketPtr socket, std::uint64_t len);
// A listener on `ex` bound to the first of `addrs` that accepts it (address reuse on, the
// system's backlog). Throws the last bind error when none does, and "could not resolve to any
// address" when there is none.
boost::asio::ip::tcp::acceptor bind_first_listener(const runtime::Executor& ex,
                                                   const std::vector<boost::asio::ip::tcp::endpoint>& addrs);

// Resolves `endpoint` ("host:port") and connects to its addresses in turn; the last
// connect error when none accepts.
runtime::Task<void> connect_any(SocketPtr socket, std::string endpoint);

}  // namespace kestrum::transport::tcp
