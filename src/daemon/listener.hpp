#pragma once
// The sockets the daemon serves its SDK on: a Unix-domain socket at a path and a TCP address.
// The daemon binds them itself (rather than letting the gRPC library do it) so that a failed
// bind reports the system's own error and a stale socket file can be told from anything else.

#include <sys/socket.h>

#include <string>
#include <utility>

#include "kestrum/error/error.hpp"

namespace kestrum::daemon {

// A bound, listening socket; closed on destruction unless released to its server.
class Listener {
public:
    Listener() = default;
    explicit Listener(int fd) : fd_(fd) {}
    Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Listener& operator=(Listener&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    ~Listener();
    explicit operator bool() const { return fd_ >= 0; }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Removes a socket file that an earlier run left at `path`. Only a socket that refuses a
// connection is removed, and a symbolic link is never followed; a missing path (or an empty
// one) is left alone, and a failed removal is ignored (the bind then reports what is wrong).
// Throws Error when the path names something that is not a socket (the daemon never deletes
// another file) or a socket that a process serves on (a running daemon is never cut off).
// A socket whose probe gets any other answer is left in place for the bind to report.
void remove_stale_socket(const std::string& path);

// A listening Unix stream socket bound at `path`; the socket file gets the permissions that
// the process's file-creation mask gives. Throws Error: "path must be shorter than SUN_LEN"
// for a path that does not fit a socket address, else the failed call's system error.
Listener bind_unix_listener(const std::string& path);

// A parsed TCP listen address.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    std::string canonical;  // "1.2.3.4:80" or "[::1]:80"
    bool loopback = false;
};

// Parses "a.b.c.d:port" or "[v6]:port": no host names, no blanks. Throws Error "invalid socket
// address syntax".
SocketAddress parse_socket_address(const std::string& text);

// A listening TCP socket bound at `address` (with SO_REUSEADDR). Throws the system error of
// the failed call.
Listener bind_tcp_listener(const SocketAddress& address);

}  // namespace kestrum::daemon
