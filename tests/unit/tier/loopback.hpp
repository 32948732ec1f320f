#pragma once
// Connected TCP pairs on 127.0.0.1 for the control-RPC tests: sockets bound to the test
// runtime, the far end driven synchronously from the test thread.

#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "fixtures/test_support.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::tier::testing {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;
using SocketPtr = std::shared_ptr<Socket>;
using transport::Bytes;

// (near, far): `near` is used by coroutines under test (which hold it by a shared handle),
// `far` by the test thread.
inline std::pair<SocketPtr, Socket> loopback_pair() {
    auto& io = kestrum::testing::test_runtime().io();
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    auto near = std::make_shared<Socket>(io);
    near->connect(acceptor.local_endpoint());
    near->set_option(asio::ip::tcp::no_delay(true));
    Socket far(io);
    acceptor.accept(far);
    far.set_option(asio::ip::tcp::no_delay(true));
    return {std::move(near), std::move(far)};
}

inline Bytes read_n(Socket& s, std::size_t n) {
    Bytes b(n);
    asio::read(s, asio::buffer(b));
    return b;
}

inline void write_bytes(Socket& s, const Bytes& b) { asio::write(s, asio::buffer(b)); }

// Sends `b` one byte per write.
inline void write_byte_by_byte(Socket& s, const Bytes& b) {
    for (auto byte : b) asio::write(s, asio::buffer(&byte, 1));
}

// Big-endian bytes of `v` in `n` bytes; bytes above the eighth are zeros.
inline Bytes be(std::uint64_t v, int n) {
    Bytes out;
    for (int i = n - 1; i >= 0; --i) out.push_back(i < 8 ? static_cast<std::uint8_t>(v >> (8 * i)) : 0);
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace kestrum::tier::testing
