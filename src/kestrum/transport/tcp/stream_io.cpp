#include "kestrum/transport/tcp/stream_io.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <limits>
#include <optional>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kestrum/transport/endpoint/endpoint.hpp"

namespace kestrum::transport::tcp {

namespace asio = boost::asio;
using runtime::Task;

namespace {
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

runtime::Task<void> read_exact(SocketPtr socket, asio::mutable_buffer buf) {
    auto [ec, n] = co_await asio::async_read(*socket, buf, kTuple);
    if (ec) throw io_error(ec);
}

runtime::Task<void> write_all(SocketPtr socket, asio::const_buffer buf) {
    auto [ec, n] = co_await asio::async_write(*socket, buf, kTuple);
    if (ec) throw io_error(ec);
}

runtime::Task<Bytes> read_payload(SocketPtr socket, std::uint64_t len) {
    Bytes buf;
    std::uint64_t have = 0;
    while (have < len) {
        const std::uint64_t target = std::min(len, std::max(kFirstPayloadChunk, 2 * have));
        buf.resize(static_cast<std::size_t>(target));
        co_await read_exact(socket, asio::buffer(buf.data() + have, static_cast<std::size_t>(target - have)));
        have = target;
    }
    co_return buf;
}

asio::ip::tcp::acceptor bind_first_listener(const runtime::Executor& ex,
                                            const std::vector<asio::ip::tcp::endpoint>& addrs) {
    if (addrs.empty()) throw Error("could not resolve to any address");
    boost::system::error_code last;
    for (const auto& addr : addrs) {
        asio::ip::tcp::acceptor candidate(ex);
        boost::system::error_code ec;
        candidate.open(addr.protocol(), ec);
        if (!ec) candidate.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
        if (!ec) candidate.bind(addr, ec);
        if (!ec) candidate.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return candidate;
        last = ec;
    }
    throw io_error(last);
}

runtime::Task<void> connect_any(SocketPtr socket, std::string endpoint) {
    auto connect = connect_any_bound_first(std::move(socket), std::move(endpoint), nullptr);
    co_await std::move(connect);
}

runtime::Task<bool> connect_any_bound_first(SocketPtr socket, std::string endpoint, BoundFirst bound) {
    auto addrs = co_await endpoint::resolve_socket_addrs(std::move(endpoint));
    std::optional<boost::system::error_code> last;
    for (const auto& addr : addrs) {
        boost::system::error_code ignored;
        if (socket->is_open()) socket->close(ignored);
        bool called = false;
        if (bound && addr.address().is_loopback()) {
            // Bound before the connect, the socket's port is known before the handshake: a
            // connect picks it only as the handshake starts, and a server of this process can
            // accept the connection before the connect's completion gets its turn here.
            boost::system::error_code ec;
            socket->open(addr.protocol(), ec);
            if (!ec) socket->bind(asio::ip::tcp::endpoint(addr.address(), 0), ec);
            if (!ec) {
                bound(socket, addr);
                called = true;
            } else if (socket->is_open()) {
                socket->close(ignored);  // connects unbound instead
            }
        }
        auto [ec] = co_await socket->async_connect(addr, kTuple);
        if (!ec) co_return called;
        if (ec == asio::error::operation_aborted) throw io_error(ec);
        last = ec;
    }
    throw io_error(*last);
}

namespace {

// No bound on the bytes a transfer takes but its buffers'.
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

// At most this many buffers go to one system call (the usual IOV_MAX is far above it).
constexpr std::size_t kBuffersPerCall = 64;

// A buffer list being worked through: the buffers not yet done, the first one trimmed by the
// bytes already moved.
template <class Buffer, std::size_t N>
struct BufferCursor {
    boost::container::small_vector<Buffer, N>& bufs;
    std::size_t next = 0;

    BufferCursor(boost::container::small_vector<Buffer, N>& b) : bufs(b) { skip_empty(); }
    bool done() const { return next == bufs.size(); }
    std::span<const Buffer> window() const {
        return {bufs.data() + next, std::min(kBuffersPerCall, bufs.size() - next)};
    }
    void consume(std::size_t n) {
        while (n > 0 && next < bufs.size()) {
            const std::size_t take = std::min(n, bufs[next].size());
            bufs[next] += take;
            n -= take;
            skip_empty();
        }
    }
    void skip_empty() {
        while (next < bufs.size() && bufs[next].size() == 0) ++next;
    }
};

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

boost::system::error_code make_non_blocking(Socket& socket) {
    boost::system::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    return ec;
}

// Moves what the socket takes (or has) at once with plain calls, until it would block; true
// when every buffer is done, `enough` bytes have moved, or an error ended the transfer.
template <bool kSend, class Buffer, std::size_t N>
bool transfer_now(Socket& socket, BufferCursor<Buffer, N>& cursor, Transfer& out,
                  std::uint64_t enough = kAll) {
    if ((out.ec = make_non_blocking(socket))) return true;
    while (!cursor.done() && out.bytes < enough) {
        boost::system::error_code ec;
        std::size_t n = 0;
        if constexpr (kSend) {
            n = socket.send(cursor.window(), MSG_NOSIGNAL, ec);
        } else {
            n = socket.receive(cursor.window(), 0, ec);
        }
        if (ec == asio::error::interrupted) continue;
        if (would_block(ec)) return false;
        if (ec) {
            out.ec = ec;
            return true;
        }
        out.bytes += n;
        cursor.consume(n);
    }
    return true;
}

// The bytes of the buffers not yet done.
template <class Buffer, std::size_t N>
std::uint64_t remaining(const BufferCursor<Buffer, N>& cursor) {
    std::uint64_t n = 0;
    for (std::size_t i = cursor.next; i < cursor.bufs.size(); ++i) n += cursor.bufs[i].size();
    return n;
}

// The socket's receive low-water mark (SO_RCVLOWAT) while a receive waits for a large rest:
// the kernel then reports the socket readable only once that many bytes are in (or the
// stream ended, or its buffer is under pressure), so a payload that arrives in many segments
// costs one wake-up and one read instead of one per segment; setting it also lets the kernel
// grow the receive buffer to hold that much. The mark never exceeds what the receive still
// wants, so the peer never has to send more before the socket turns readable, and it is put
// back to 1 when the receive ends, before anything else waits on the socket. `from` is the
// smallest rest the mark is raised for.
class LowWater {
public:
    LowWater(Socket& socket, std::uint64_t from) : socket_(socket), from_(from) {}
    LowWater(const LowWater&) = delete;
    LowWater& operator=(const LowWater&) = delete;
    ~LowWater() {
        if (mark_ != 1 && socket_.is_open()) apply(1);
    }

    // Before a wait for `rest` more bytes.
    void expect(std::uint64_t rest) {
        const int want = rest >= from_ ? static_cast<int>(std::min(rest, kMaxLowWater)) : 1;
        if (want != mark_) apply(want);
    }

private:
    void apply(int mark) {
        // A refusal leaves the default mark: the receive still works, in more rounds.
        if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0) mark_ = mark;
    }

    Socket& socket_;
    std::uint64_t from_;
    int mark_ = 1;
};

// Whether the rest may wait (the deadline is armed now); sets operation_aborted when it passed.
bool may_wait(const std::shared_ptr<SocketDeadline>& deadline, Transfer& out) {
    if (!deadline) return true;
    if (deadline->expired()) {
        out.ec = asio::error::operation_aborted;
        return false;
    }
    deadline->arm();
    return true;
}

}  // namespace

// Whatever the socket does not take at once goes to Asio's composed operation, whose reactor
// moves each piece as the socket becomes ready.
Task<Transfer> send_rest(SocketPtr socket, ConstBuffers* bufs,
                         std::shared_ptr<SocketDeadline> deadline) {  // bufs: in the awaiting frame
    Transfer out;
    BufferCursor cursor(*bufs);
    if (transfer_now<true>(*socket, cursor, out) || !may_wait(deadline, out)) co_return out;
    std::span<const asio::const_buffer> rest(bufs->data() + cursor.next, bufs->size() - cursor.next);
    out.waited = true;
    auto [ec, n] = co_await asio::async_write(*socket, rest, kTuple);
    out.ec = ec;
    out.bytes += n;
    co_return out;
}

// Reads what is there with plain calls; when the socket runs dry it waits for readiness, with
// the low-water mark raised to what is still wanted, and reads again, until `bufs` are full or
// at least `enough` bytes are in.
// With `first = Arrival::NotYet` the first read is the reactor's own (it tries the socket
// before it waits, and skips that try when no bytes came since the last one), so nothing is
// tried in vain right after a request.
Task<Transfer> recv_rest(SocketPtr socket, MutableBuffers* bufs, std::shared_ptr<SocketDeadline> deadline,
                         Arrival first,
                         std::uint64_t enough) {  // bufs: in the awaiting frame
    Transfer out;
    BufferCursor cursor(*bufs);
    if ((out.ec = make_non_blocking(*socket)) || cursor.done()) co_return out;
    if (first == Arrival::NotYet) {
        if (!may_wait(deadline, out)) co_return out;
        out.waited = true;
        auto [ec, n] = co_await socket->async_read_some(cursor.window(), kTuple);
        out.bytes += n;
        cursor.consume(n);
        if ((out.ec = ec)) co_return out;
    }
    LowWater low_water(*socket, kLowWaterFrom);
    // Each wait follows a plain read that found the socket empty, so any byte that arrives
    // later signals readiness anew, and the wait cannot miss it.
    while (out.bytes < enough && !transfer_now<false>(*socket, cursor, out, enough)) {
        if (!may_wait(deadline, out)) break;
        out.waited = true;
        low_water.expect(std::min(remaining(cursor), enough - out.bytes));
        auto [ec] = co_await socket->async_wait(Socket::wait_read, kTuple);
        if ((out.ec = ec)) break;
    }
    co_return out;
}

runtime::Task<Transfer> send_buffers(SocketPtr socket, ConstBuffers bufs, std::shared_ptr<SocketDeadline> deadline) {
    auto moved = send_rest(std::move(socket), &bufs, std::move(deadline));
    co_return co_await std::move(moved);
}

runtime::Task<Transfer> recv_buffers(SocketPtr socket, MutableBuffers bufs, std::shared_ptr<SocketDeadline> deadline,
                                     Arrival first) {
    auto moved = recv_rest(std::move(socket), &bufs, std::move(deadline), first, kAll);
    co_return co_await std::move(moved);
}

runtime::Task<Transfer> recv_buffers_at_least(SocketPtr socket, MutableBuffers bufs, std::uint64_t min,
                                              std::shared_ptr<SocketDeadline> deadline) {
    auto moved = recv_rest(std::move(socket), &bufs, std::move(deadline), Arrival::MayBeThere, min);
    co_return co_await std::move(moved);
}

runtime::Task<Transfer> recv_discard(SocketPtr socket, std::uint64_t len, std::shared_ptr<SocketDeadline> deadline) {
    constexpr std::uint64_t kPiece = 64 << 10;
    Transfer out;
    if (len == 0) co_return out;
    const auto size = static_cast<std::size_t>(std::min(len, kPiece));
    auto scratch = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    while (out.bytes < len) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len - out.bytes, size));
        MutableBuffers piece{asio::buffer(scratch.get(), n)};
        auto got = co_await recv_buffers(socket, std::move(piece), deadline);
        out.bytes += got.bytes;
        if ((out.ec = got.ec)) co_return out;
    }
    co_return out;
}

runtime::Task<Transfer> recv_at_least(SocketPtr socket, asio::mutable_buffer buf, std::uint64_t min,
                                      std::shared_ptr<SocketDeadline> deadline, Arrival first) {
    Transfer out;
    if ((out.ec = make_non_blocking(*socket))) co_return out;
    auto* base = static_cast<std::uint8_t*>(buf.data());
    // A wait for several bytes (a run of replies) raises the low-water mark to what is still
    // missing, so that the replies cost one wake-up rather than one per arrival.
    LowWater low_water(*socket, 2);
    const auto rest = [&] { return asio::buffer(base + out.bytes, buf.size() - static_cast<std::size_t>(out.bytes)); };
    if (first == Arrival::MayBeThere) {
        // Plain calls while bytes come; readiness is waited for only once the socket runs dry,
        // and each wait follows a call that found it empty, so no arrival is missed.
        while (out.bytes < min) {
            boost::system::error_code ec;
            const auto n = socket->receive(rest(), 0, ec);
            out.bytes += n;
            if (!ec || ec == asio::error::interrupted) continue;
            if (!would_block(ec)) {
                out.ec = ec;
                break;
            }
            if (!may_wait(deadline, out)) break;
            out.waited = true;
            low_water.expect(min - out.bytes);
            auto [wait_ec] = co_await socket->async_wait(Socket::wait_read, kTuple);
            if (wait_ec) {
                out.ec = wait_ec;
                break;
            }
        }
    }
    while (!out.ec && out.bytes < min) {
        // The reactor's read tries the socket first and waits only when nothing is there; a
        // plain call before it would cost one more system call whenever the bytes are not in
        // yet (the usual case: the callers take what has arrived themselves, or wait for a
        // request that follows a reply).
        if (!may_wait(deadline, out)) break;
        out.waited = true;
        low_water.expect(min - out.bytes);
        auto [ec, n] = co_await socket->async_read_some(rest(), kTuple);
        out.bytes += n;
        if (ec) {
            out.ec = ec;
            break;
        }
    }
    // A wait cut short (a deadline, a cancellation) may leave bytes below the low-water mark
    // unread: they are taken now, so that what did arrive counts.
    if (out.ec == asio::error::operation_aborted && out.bytes < buf.size()) {
        boost::system::error_code ignored;
        out.bytes += socket->receive(asio::buffer(base + out.bytes, buf.size() - static_cast<std::size_t>(out.bytes)),
                                     0, ignored);
    }
    co_return out;
}

bool idle_connection_alive(Socket& socket) {
    std::uint8_t byte = 0;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

boost::system::error_code prepare_data_socket(Socket& socket) {
    boost::system::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    if (!ec) ec = make_non_blocking(socket);
    return ec;
}

}  // namespace kestrum::transport::tcp
