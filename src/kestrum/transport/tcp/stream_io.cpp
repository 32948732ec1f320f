#include "kestrum/transport/tcp/stream_io.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kestrum/transport/endpoint/endpoint.hpp"

namespace kestrum::transport::tcp {

namespace asio = boost::asio;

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
    auto addrs = co_await endpoint::resolve_socket_addrs(std::move(endpoint));
    std::optional<boost::system::error_code> last;
    for (const auto& addr : addrs) {
        boost::system::error_code ignored;
        if (socket->is_open()) socket->close(ignored);
        auto [ec] = co_await socket->async_connect(addr, kTuple);
        if (!ec) co_return;
        if (ec == asio::error::operation_aborted) throw io_error(ec);
        last = ec;
    }
    throw io_error(*last);
}

}  // namespace kestrum::transport::tcp
