#pragma once
// Socket steps shared by the TCP data-plane server and client: exact reads and writes that
// report failures as kestrum::Error with the system's message, a payload read whose buffer
// grows with the bytes that arrive (a length announced by a peer never decides an allocation
// by itself), and a connect that tries every address an endpoint text names.
//
// Each step holds its socket by a shared handle, so a step stays valid however long it waits.
// A buffer names memory of the frame that awaits the step (a request header, a reply length).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/region.hpp"
#include "kestrum/transport/tcp/socket_deadline.hpp"

namespace kestrum::transport::tcp {


// The first buffer a payload read allocates; later ones at most double what has arrived.
inline constexpr std::uint64_t kFirstPayloadChunk = 1 << 20;

// A receive that waits for at least kLowWaterFrom more bytes asks the kernel to report the
// socket readable only once they are all in, at most kMaxLowWater at a time (see recv_buffers).
inline constexpr std::uint64_t kLowWaterFrom = 64 << 10;
inline constexpr std::uint64_t kMaxLowWater = 1 << 20;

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
// The same, for a client whose server may live in this process: to a loopback address the
// socket is first bound to that address (any free port), and `bound` is called with it and the
// address it is about to connect to before the connection exists, so whatever `bound` records
// about the connection is there before a server can accept it. Answers whether `bound` was
// called for the address that took the connection (not for another address, nor when the bind
// failed and the connect went ahead unbound).
using BoundFirst = std::function<void(const SocketPtr&, const boost::asio::ip::tcp::endpoint&)>;
runtime::Task<bool> connect_any_bound_first(SocketPtr socket, std::string endpoint, BoundFirst bound);

// ---- direct transfers ----
// The steps below serve the data plane's hot path. Each tries the socket at once (it is
// switched to non-blocking mode) and waits for readiness only when the socket would block, so
// bytes that are already there, or buffer room that is already free, cost no trip through the
// runtime's queue and no other thread. One coroutine uses a socket at a time. The buffers name
// memory that the awaiting frame (or the caller behind it) keeps until the step ends.

using ConstBuffers = boost::container::small_vector<boost::asio::const_buffer, 4>;
using MutableBuffers = boost::container::small_vector<boost::asio::mutable_buffer, 4>;

// What a transfer did: the bytes moved and, when it stopped short, why (the peer closing
// before every byte arrived is boost::asio::error::eof; a cancelled wait is operation_aborted).
struct Transfer {
    boost::system::error_code ec;
    std::uint64_t bytes = 0;
    // Whether the step went through the reactor (a wait, or the reactor's own read) rather than
    // finding everything it needed with plain calls.
    bool waited = false;
};

// Whether the bytes a receive wants may already be there. NotYet (the first bytes of a reply
// right after its request) leaves the first attempt to the reactor's own read, which tries the
// socket before it waits: one system call fewer than a plain try that finds nothing.
enum class Arrival { MayBeThere, NotYet };

// Sends every byte of `bufs` in as few system calls as the socket allows. A `deadline` is
// armed before the first wait.
runtime::Task<Transfer> send_buffers(SocketPtr socket, ConstBuffers bufs,
                                     std::shared_ptr<SocketDeadline> deadline = nullptr);
// Fills `bufs` completely, and never reads beyond them. While at least kLowWaterFrom bytes are
// still wanted, each wait raises the socket's receive low-water mark to what is wanted (at
// most kMaxLowWater), so a payload costs about one reactor round per kMaxLowWater bytes rather
// than one per segment; the mark is back at 1 when the step ends.
runtime::Task<Transfer> recv_buffers(SocketPtr socket, MutableBuffers bufs,
                                     std::shared_ptr<SocketDeadline> deadline = nullptr,
                                     Arrival first = Arrival::MayBeThere);
// Fills at least the first `min` bytes of `bufs`, and takes into the rest of them whatever more
// has arrived by then, without waiting for it (a peer's next request behind a payload: no
// system call of its own when it is already in). Waits as recv_buffers does, the low-water
// mark never above what is missing of `min`; starts with plain calls.
runtime::Task<Transfer> recv_buffers_at_least(SocketPtr socket, MutableBuffers bufs, std::uint64_t min,
                                              std::shared_ptr<SocketDeadline> deadline = nullptr);
// Reads and drops `len` bytes through a bounded scratch buffer.
runtime::Task<Transfer> recv_discard(SocketPtr socket, std::uint64_t len,
                                     std::shared_ptr<SocketDeadline> deadline = nullptr);
// Reads at least `min` and at most buf.size() bytes (whatever has arrived once `min` are there).
// A `deadline` is armed before the first wait. With Arrival::NotYet the reactor makes every
// attempt; with Arrival::MayBeThere plain calls take what is there first (no trip through the
// runtime's queue when the bytes are in), and a wait follows only once the socket runs dry.
// While two or more bytes are still missing, a wait raises the receive low-water mark to what
// is missing (at most kMaxLowWater), so a run of small replies wakes the reader once, not once
// per arrival.
runtime::Task<Transfer> recv_at_least(SocketPtr socket, boost::asio::mutable_buffer buf, std::uint64_t min,
                                      std::shared_ptr<SocketDeadline> deadline = nullptr,
                                      Arrival first = Arrival::NotYet);

// Whether an idle connection still looks usable: one non-blocking look at the socket, where
// only "nothing to read" means alive (an end of stream, a stray byte or an error mean it is not).
bool idle_connection_alive(Socket& socket);

// Turns on TCP_NODELAY and non-blocking mode.
boost::system::error_code prepare_data_socket(Socket& socket);

}  // namespace kestrum::transport::tcp
