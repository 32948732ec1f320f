#pragma once
// Data-plane endpoint texts. A node binds an address it was asked for (often a wildcard host
// and port 0); peers need an address they can connect to. resolve_bound_endpoint turns the
// requested text and the listener's bound address into the advertised endpoint: the port
// always comes from the listener, a wildcard host becomes an address of one of the machine's
// network interfaces. The interface list is injectable so that the choice can be tested
// without touching the host's network configuration.
//
// Endpoint texts are a host and a port joined by a colon, an IPv6 host in square brackets.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kestrum/runtime/runtime.hpp"

namespace kestrum::transport::endpoint {

using Address = boost::asio::ip::address;
using SocketAddr = boost::asio::ip::tcp::endpoint;

// One entry of the operating system's interface address list.
struct InterfaceAddress {
    std::optional<Address> address;  // none for entries without an IPv4 or IPv6 address
    bool up = false;                 // the interface is up (IFF_UP)
};

// The operating system's interface address list, in its order (getifaddrs); nullopt when it
// cannot be read. IPv6 addresses carry no scope.
std::optional<std::vector<InterfaceAddress>> read_interface_addresses();

// The addresses of up interfaces of one family, in list order, without the unspecified
// address; loopback addresses and duplicates stay.
std::vector<Address> select_interface_ips(std::span<const InterfaceAddress> entries, bool want_ipv6);

// select_interface_ips over the system's list; empty when the list cannot be read.
std::vector<Address> interface_ips(bool want_ipv6);

// Lists interface addresses of one family (interface_ips, or a test's stand-in).
using InterfaceIps = std::function<std::vector<Address>(bool want_ipv6)>;

// The endpoint to advertise for a listener bound at `bound` when `requested` was asked for.
// Never fails: malformed requests fall back to the bound address as text.
std::string resolve_bound_endpoint(std::string_view requested, const SocketAddr& bound);
std::string resolve_bound_endpoint(std::string_view requested, const SocketAddr& bound, const InterfaceIps& ips);

// The standard text of an address and of a socket address ("1.2.3.4:80", "[::1]:80").
std::string address_text(const Address& address);
std::string socket_addr_text(const SocketAddr& address);

// The socket addresses a "host:port" text names, in resolver order. IP literals are taken
// as they are; host names are looked up on the blocking pool. Errors: "invalid socket
// address" (no colon), "invalid port value", "failed to lookup address information: ..."
// and "could not resolve to any address".
runtime::Task<std::vector<SocketAddr>> resolve_socket_addrs(std::string text);

}  // namespace kestrum::transport::endpoint
