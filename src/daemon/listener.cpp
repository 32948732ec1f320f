/*
 * Opens the listening sockets, Unix or TCP, and clears a leftover socket file out of the way of a
 * Unix bind. bind_unix_listener does no clearing itself, so remove_stale_socket has to come first
 * when the path may already exist, or the bind fails. On the TCP side, parse_socket_address turns
 * text into the address that bind_tcp_listener hands to the kernel. A Listener owns each
 * descriptor from the moment it is opened, so an error thrown halfway still closes it.
 */
#include "daemon/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "kestrum/error/os_error.hpp"

namespace kestrum::daemon {

namespace {

// An upper limit only: Linux cuts it down to net.core.somaxconn when that is smaller.
constexpr int kBacklog = 1024;

// Takes digits only, so a sign or a space is refused. Five characters give at most 99999, which
// cannot overflow before the range check: "65536" passes the loop and is refused after it, while
// "00080" reads as 80.
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

}  // namespace

Listener::~Listener() {
    // Zero is a valid descriptor, so only a negative value means there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// The Unix socket address of `path` and its length; none when the path does not fit.
struct UnixAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
};

std::optional<UnixAddress> unix_address(const std::string& path) {
    UnixAddress out;
    out.addr.sun_family = AF_UNIX;
    // An equal length is refused too, because the terminating zero needs the last byte.
    if (path.size() >= sizeof out.addr.sun_path) return std::nullopt;
    std::memcpy(out.addr.sun_path, path.data(), path.size());
    // Counts the bytes before sun_path, the path and its terminating zero, which the zeroed struct
    // already holds: on Linux "/tmp/d.sock" gives 2 + 11 + 1 = 14.
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return out;
}

enum class Probe { Serving, Refused, Unknown };

// Whether a process listens on the socket at `path`. The connect is non-blocking, and on a
// Unix socket it answers at once: connected, or EAGAIN when the listener's backlog is full
// (someone listens either way), or ECONNREFUSED when nobody does.
Probe probe_unix_socket(const std::string& path) {
    auto address = unix_address(path);
    if (!address) return Probe::Unknown;
    Listener probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return Probe::Unknown;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->length) == 0) {
        return Probe::Serving;
    }
    switch (errno) {
        case EAGAIN:
        case EINPROGRESS: return Probe::Serving;
        case ECONNREFUSED: return Probe::Refused;
        default: return Probe::Unknown;
    }
}

}  // namespace

void remove_stale_socket(const std::string& path) {
    if (path.empty()) return;
    struct stat st{};
    // lstat does not follow links, so a symbolic link is refused below even when it points to a
    // socket.
    if (::lstat(path.c_str(), &st) != 0) return;  // nothing there, or nothing we may look at
    if (!S_ISSOCK(st.st_mode)) {
        throw Error(fmt::format("refusing to use UDS path {}: it exists and is not a socket", path));
    }
    switch (probe_unix_socket(path)) {
        case Probe::Serving:
            throw Error(fmt::format("refusing to use UDS path {}: another process is serving on it", path));
        case Probe::Refused: ::unlink(path.c_str()); break;
        // Neither answer (no permission to connect, say): the socket may be live, so it stays,
        // and the bind reports what is wrong.
        case Probe::Unknown: break;
    }
}

Listener bind_unix_listener(const std::string& path) {
    auto address = unix_address(path);
    if (!address) throw Error("path must be shorter than SUN_LEN");
    Listener listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) throw last_os_error();
    // This creates the socket file. Closing the Listener leaves the file behind, which is why a
    // later start can find a stale one.
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0) {
        throw last_os_error();
    }
    if (::listen(listener.get(), kBacklog) != 0) throw last_os_error();
    return listener;
}

// Accepts numeric addresses only, "[v6]:port" or "v4:port"; a host name such as "localhost" is
// refused because inet_pton resolves nothing.
SocketAddress parse_socket_address(const std::string& text) {
    const Error invalid("invalid socket address syntax");
    SocketAddress out;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') throw invalid;
        auto port = parse_port(std::string_view(text).substr(close + 2));
        // In "[::1]:7000" the bracket closes at index 4, so the host is the 3 characters from
        // index 1 and the port starts at index 6.
        std::string host = text.substr(1, close - 1);
        auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
        if (!port || ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) throw invalid;
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(*port);
        out.length = sizeof(sockaddr_in6);
        char shown[INET6_ADDRSTRLEN];
        ::inet_ntop(AF_INET6, &a->sin6_addr, shown, sizeof shown);
        // Rebuilt from the parsed values, so different spellings of one address compare equal:
        // "[0:0:0:0:0:0:0:1]:080" becomes "[::1]:80".
        out.canonical = fmt::format("[{}]:{}", shown, *port);
        const std::uint8_t* b = a->sin6_addr.s6_addr;
        static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        out.loopback = IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || (std::memcmp(b, kMappedPrefix, 12) == 0 && b[12] == 127);
        return out;
    }
    auto colon = text.rfind(':');
    if (colon == std::string::npos) throw invalid;
    auto port = parse_port(std::string_view(text).substr(colon + 1));
    std::string host = text.substr(0, colon);
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    if (!port || ::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) throw invalid;
    a->sin_family = AF_INET;
    a->sin_port = htons(*port);
    out.length = sizeof(sockaddr_in);
    char shown[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &a->sin_addr, shown, sizeof shown);
    out.canonical = fmt::format("{}:{}", shown, *port);
    out.loopback = (ntohl(a->sin_addr.s_addr) >> 24) == 127;
    return out;
}

Listener bind_tcp_listener(const SocketAddress& address) {
    Listener listener(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) throw last_os_error();
    int on = 1;
    // Has to be set before the bind, so that a restart can take the port while old connections
    // linger in TIME_WAIT.
    if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) throw last_os_error();
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        throw last_os_error();
    }
    if (::listen(listener.get(), kBacklog) != 0) throw last_os_error();
    return listener;
}

}  // namespace kestrum::daemon
