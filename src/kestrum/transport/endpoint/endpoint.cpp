/*
 * Turns endpoint text into socket addresses and bound sockets into endpoint text that can be
 * handed to peers. In the first direction literals are parsed on the spot and other hosts go to
 * getaddrinfo on the blocking pool. In the second, a wildcard host is replaced by an address of a
 * local interface, and the port the socket really got replaces the requested one. Interface
 * reading and selection are separate functions, so the choice can be run on a given list.
 */
#include "kestrum/transport/endpoint/endpoint.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::transport::endpoint {

namespace {

constexpr std::string_view kTarget = "kestrum::transport::endpoint";

// Gives none for a null address or a family other than IPv4 and IPv6, such as the link-layer
// entries in an interface list.
std::optional<Address> address_of(const sockaddr* sa) {
    if (!sa) return std::nullopt;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        // The socket structure holds network byte order, while the address_v4 constructor expects
        // a host-order integer.
        return Address(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        boost::asio::ip::address_v6::bytes_type bytes;
        // IPv6 bytes are copied in network order as they are; the scope id is not carried over.
        std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
        return Address(boost::asio::ip::address_v6(bytes));
    }
    return std::nullopt;
}

bool is_loopback(const Address& a) {
    if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
    return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

// An IP literal as the standard library of record parses it: no scope suffix.
std::optional<Address> parse_ip(std::string_view text) {
    // Asio would accept "fe80::1%eth0", so the scope suffix is refused before it is asked.
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return a;
}

// Accepts at most five digits after an optional plus, so v stays at or below 99999 and cannot
// overflow. "+80" gives 80, while 65536 and empty text give none.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.size() > 5) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// "a.b.c.d:port" or "[v6]:port" (a scope suffix allowed inside the brackets).
std::optional<SocketAddr> parse_socket_addr_literal(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:80" the marker is found at index 4, so the host is the 3 characters from
        // index 1 and the port starts at index 6.
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::nullopt;
        boost::system::error_code ec;
        auto a = boost::asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
        if (ec) return std::nullopt;
        return SocketAddr(a, *port);
    }
    // Only IPv4 hosts pass here. "::1:80" splits into "::1" and 80, fails as IPv4 and gives none;
    // resolve_socket_addrs then accepts that host through parse_ip.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
    if (ec) return std::nullopt;
    return SocketAddr(a, *port);
}

// getaddrinfo for one host; runs on the blocking pool.
std::vector<SocketAddr> lookup_host(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    // Asking for one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        throw make_error("failed to lookup address information: {}", ::gai_strerror(rc));
    }
    std::vector<SocketAddr> out;
    for (auto* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        if (ai->ai_addrlen > sizeof(sockaddr_in6)) continue;
        SocketAddr ep;
        // Copying the whole structure keeps the IPv6 scope id. The port is set afterwards because
        // no service was given to the lookup.
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        ep.port(port);
        out.push_back(ep);
    }
    ::freeaddrinfo(res);
    return out;
}

}  // namespace

std::optional<std::vector<InterfaceAddress>> read_interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceAddress> out;
    for (auto* it = list; it; it = it->ifa_next) {
        // Interfaces without an IP address stay in the list with an empty address;
        // select_interface_ips drops them.
        out.push_back(InterfaceAddress{address_of(it->ifa_addr), (it->ifa_flags & IFF_UP) != 0});
    }
    ::freeifaddrs(list);
    return out;
}

// Keeps system order, which matters because the first suitable entry wins later. Loopback
// addresses are kept as a last resort for the caller.
std::vector<Address> select_interface_ips(std::span<const InterfaceAddress> entries, bool want_ipv6) {
    std::vector<Address> out;
    for (const auto& e : entries) {
        if (!e.up || !e.address) continue;
        const auto& a = *e.address;
        if (want_ipv6 ? !a.is_v6() : !a.is_v4()) continue;
        if (a.is_unspecified()) continue;
        out.push_back(a);
    }
    return out;
}

std::vector<Address> interface_ips(bool want_ipv6) {
    auto entries = read_interface_addresses();
    // A failed read looks like a machine without addresses, which leads the caller to the loopback
    // fallback.
    if (!entries) return {};
    return select_interface_ips(*entries, want_ipv6);
}

std::string address_text(const Address& address) { return address.to_string(); }

std::string socket_addr_text(const SocketAddr& address) {
    if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
    return fmt::format("{}:{}", address.address().to_string(), address.port());
}

std::string resolve_bound_endpoint(std::string_view requested, const SocketAddr& bound) {
    return resolve_bound_endpoint(requested, bound, InterfaceIps(interface_ips));
}

std::string resolve_bound_endpoint(std::string_view requested, const SocketAddr& bound, const InterfaceIps& ips) {
    // 1. The requested host.
    std::string host;
    if (!requested.empty() && requested.front() == '[') {
        auto close = requested.find("]:", 1);
        if (close == std::string_view::npos) return socket_addr_text(bound);
        host = std::string(requested.substr(1, close - 1));
    } else {
        auto colon = requested.rfind(':');
        if (colon == std::string_view::npos) return socket_addr_text(bound);
        host = std::string(requested.substr(0, colon));
    }
    if (host.empty()) return socket_addr_text(bound);

    // 2./3. A wildcard host becomes an interface address of the bound family.
    auto parsed = parse_ip(host);
    if (parsed && parsed->is_unspecified()) {
        // The family comes from the bound socket, not from the requested text, so the chosen
        // address is one of the socket's own family.
        const bool v6 = bound.address().is_v6();
        std::optional<Address> chosen;
        for (const auto& a : ips(v6)) {
            if (!is_loopback(a)) {
                chosen = a;
                break;
            }
        }
        if (!chosen) {
            // Reached when there are no addresses beyond loopback ones; the first of those is
            // still preferred to the fixed loopback address below.
            auto second = ips(v6);
            if (!second.empty()) chosen = second.front();
        }
        // Recorded before the fixed fallback, so the log tells a found address from an assumed
        // one.
        const bool detected = chosen.has_value();
        if (!chosen) {
            chosen = v6 ? Address(boost::asio::ip::address_v6::loopback())
                        : Address(boost::asio::ip::address_v4::loopback());
        }
        host = address_text(*chosen);
        KESTRUM_LOG_INFO(kTarget, "resolved wildcard endpoint host", log::field("requested", requested),
                         log::field("detected", detected), log::field("ip", host));
    }

    // 5. Host and the bound port; a bare IPv6 literal goes in brackets.
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (host.find(':') == std::string::npos || bracketed) return fmt::format("{}:{}", host, bound.port());
    return fmt::format("[{}]:{}", host, bound.port());
}

// Takes the text by value, so the coroutine owns it across the suspension below. Literals and bare
// IPs finish without using the blocking pool.
runtime::Task<std::vector<SocketAddr>> resolve_socket_addrs(std::string text) {
    if (auto literal = parse_socket_addr_literal(text)) co_return std::vector<SocketAddr>{*literal};
    auto colon = text.rfind(':');
    if (colon == std::string::npos) throw Error("invalid socket address");
    auto port = parse_port(std::string_view(text).substr(colon + 1));
    if (!port) throw Error("invalid port value");
    std::string host = text.substr(0, colon);
    std::vector<SocketAddr> addrs;
    if (auto ip = parse_ip(host)) {
        addrs.emplace_back(*ip, *port);
    } else {
        // Captures copies, so the job holds no reference to this coroutine's variables while it
        // runs on another thread.
        auto job = [host, p = *port] { return lookup_host(host, p); };
        addrs = co_await runtime::spawn_blocking(std::move(job));
    }
    // A lookup can succeed and still leave nothing after other address families are skipped, so
    // callers get at least one address or an error.
    if (addrs.empty()) throw Error("could not resolve to any address");
    co_return addrs;
}

}  // namespace kestrum::transport::endpoint
