/*
 * Implements a small blocking TCP server and client that exchange READ, TOUCH and WRITE_AT in the
 * encoding of wire.hpp. The accepting thread either serves a connection itself or hands it to a
 * new thread, and serve then answers requests one by one from the arena. The client sends a
 * request and waits for its reply before returning, so one connection carries one request at a
 * time. Both ends rely on read_full and write_iov to finish partial transfers. The destructor's
 * order of shutdown, join and close keeps descriptors valid while threads use them.
 */
#include "bench/raw_tcp.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "kestrum/transport/tcp/wire.hpp"

namespace kestrum::bench {

namespace tcp = transport::tcp;

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("raw tcp: " + what + ": " + std::strerror(errno));
}

// The timeouts apply to each socket call, not to a whole transfer. When one expires, recv or
// writev fails and the caller throws, so a connection idle for 30 seconds is dropped by the server
// too. TCP_NODELAY keeps small requests and status bytes from being held back.
void bound_waits(int fd) {
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

sockaddr_in loopback(int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    return sa;
}

// False when the peer closed before the first byte; throws on a close midway or an error.
bool read_full(int fd, void* p, std::size_t len) {
    auto* at = static_cast<std::uint8_t*>(p);
    std::size_t done = 0;
    while (done < len) {
        auto n = ::recv(fd, at + done, len - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            // A close between messages is a normal end; once some bytes have arrived, it means a
            // truncated message.
            if (done == 0) return false;
            throw std::runtime_error("raw tcp: peer closed midway");
        } else if (errno != EINTR) {
            fail("recv");
        }
    }
    return true;
}

// Changes the caller's iov array as it goes. With lengths 8 and 100 and a writev of 50 bytes, the
// first entry is skipped, 42 bytes are left, and the second entry moves on by 42 with 58 to send.
void write_iov(int fd, iovec* iov, int count) {
    while (count > 0) {
        auto n = ::writev(fd, iov, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("writev");
        }
        auto left = static_cast<std::size_t>(n);
        // Using >= also steps over empty entries, such as the body of a zero-length write.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<std::uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
}

void write_full(int fd, const void* p, std::size_t len) {
    iovec iov{const_cast<void*>(p), len};
    write_iov(fd, &iov, 1);
}

// Needs 8 readable bytes at p.
std::uint64_t be_u64(const std::uint8_t* p) { return tcp::decode_u64(std::span<const std::uint8_t, 8>(p, 8)); }

}  // namespace

RawServer::RawServer(std::size_t object_len, std::size_t slots, bool per_connection_threads)
    : object_len_(object_len), slots_(slots), per_connection_threads_(per_connection_threads),
      arena_(object_len * slots, 1) {
    // Filled slot by slot, so the pattern starts afresh at each object instead of running on
    // through the arena.
    for (std::size_t i = 0; i < slots; ++i) fill_pattern(arena_.data() + i * object_len, object_len, 1);
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) fail("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    auto sa = loopback(0);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("bind");
    if (::listen(listen_fd_, 128) != 0) fail("listen");
    socklen_t len = sizeof sa;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, because the thread uses the listening socket and the arena at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
    stopping_ = true;
    // Shutting the sockets down wakes the threads blocked in accept and recv.
    ::shutdown(listen_fd_, SHUT_RDWR);
    // Once this returns, nothing can add to the connection lists. Without per-connection threads
    // it also waits for the connection being served to end.
    acceptor_.join();
    ::close(listen_fd_);
    std::lock_guard lock(mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    // Holding mu_ while joining cannot deadlock, as serve never takes it. Descriptors are closed
    // only after the joins, so a number is not reused while a thread still reads from it.
    for (auto& t : conn_threads_) t.join();
    for (int fd : conn_fds_) ::close(fd);
}

void RawServer::accept_loop() {
    while (!stopping_) {
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) {
            // Only these errors concern a single attempt; others, including the one caused by the
            // destructor's shutdown, end the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        bound_waits(fd);
        if (!per_connection_threads_) {
            // An exception ends just this connection; escaping the thread, it would terminate the
            // process.
            try {
                serve(fd);
            } catch (const std::exception&) {
            }
            ::close(fd);
            continue;
        }
        std::lock_guard lock(mu_);
        // Tested again because stopping_ may have been set while accept was returning.
        if (stopping_) {
            ::close(fd);
            return;
        }
        conn_fds_.push_back(fd);
        // The thread leaves fd open, since the destructor still shuts down and closes every listed
        // descriptor.
        conn_threads_.emplace_back([this, fd] {
            try {
                serve(fd);
            } catch (const std::exception&) {
            }
        });
    }
}

void RawServer::serve(int fd) {
    std::uint8_t op = 0;
    while (read_full(fd, &op, 1)) {
        if (op == tcp::kOpRead || op == tcp::kOpTouch) {
            std::uint8_t id_be[8];
            if (!read_full(fd, id_be, 8)) return;
            if (op == tcp::kOpTouch) {
                write_full(fd, &tcp::kStatusOk, 1);
                continue;
            }
            // Adding slots_ before subtracting 1 keeps id 0 from wrapping. With 4 slots, ids 1 and
            // 5 give slot 0 and id 0 gives slot 3. slots_ must not be zero.
            auto slot = (be_u64(id_be) + slots_ - 1) % slots_;
            auto len_be = tcp::encode_u64(object_len_);
            iovec iov[2] = {{len_be.data(), 8}, {arena_.data() + slot * object_len_, object_len_}};
            write_iov(fd, iov, 2);
        } else if (op == tcp::kOpWriteAt) {
            std::uint8_t head[16];
            if (!read_full(fd, head, 16)) return;
            auto offset = be_u64(head);
            auto len = be_u64(head + 8);
            // Compares by subtraction because offset + len could overflow: offset 600 with len
            // 2^64 - 1 would wrap to 599 and seem to fit.
            if (offset > arena_.size() || len > arena_.size() - offset) {
                write_full(fd, &tcp::kStatusRefused, 1);
                // The body is still unread and would be taken for new requests, so the connection
                // ends.
                return;
            }
            if (len > 0 && !read_full(fd, arena_.data() + offset, len)) return;
            write_full(fd, &tcp::kStatusOk, 1);
        } else {
            return;
        }
    }
}

int serve_raw_holder_process(std::size_t object_len, std::size_t slots) {
    RawServer server(object_len, slots, true);
    std::printf("ready %d\n", server.port());
    // Output to a pipe is buffered, and the process waiting for the port would otherwise not see
    // it. The server is already listening by then.
    std::fflush(stdout);
    char buf[256];
    // Input is discarded; end of file or an error ends the loop, and returning destroys the
    // server.
    while (::read(0, buf, sizeof buf) > 0) {
    }
    return 0;
}

RawClient::RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) fail("socket");
    bound_waits(fd_);
    auto sa = loopback(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        fail("connect");
    }
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

// Sends the op byte and the big-endian id, then reads an 8-byte length and the body.
std::uint64_t RawClient::read(std::uint64_t id, std::uint8_t* dst, std::uint64_t cap) {
    std::uint8_t req[9];
    req[0] = tcp::kOpRead;
    auto id_be = tcp::encode_u64(id);
    std::memcpy(req + 1, id_be.data(), 8);
    write_full(fd_, req, sizeof req);
    std::uint8_t len_be[8];
    if (!read_full(fd_, len_be, 8)) throw std::runtime_error("raw tcp: server closed");
    auto len = be_u64(len_be);
    // Throws with the body unread, so this connection cannot be used for another request.
    if (len > cap) throw std::runtime_error("raw tcp: object larger than the destination");
    if (len > 0 && !read_full(fd_, dst, len)) throw std::runtime_error("raw tcp: server closed");
    return len;
}

void RawClient::write_at(std::uint64_t offset, const std::uint8_t* src, std::uint64_t len) {
    auto head = tcp::encode_write_at_header(offset, len);
    // Header and body go out in one gathered write without copying the body; writev only reads
    // src, which permits the const_cast.
    iovec iov[2] = {{head.data(), head.size()}, {const_cast<std::uint8_t*>(src), len}};
    write_iov(fd_, iov, 2);
    std::uint8_t status = 0xff;
    if (!read_full(fd_, &status, 1) || status != tcp::kStatusOk) throw std::runtime_error("raw tcp: write refused");
}

void RawClient::touch(std::uint64_t id) {
    std::uint8_t req[9];
    req[0] = tcp::kOpTouch;
    auto id_be = tcp::encode_u64(id);
    std::memcpy(req + 1, id_be.data(), 8);
    write_full(fd_, req, sizeof req);
    std::uint8_t status = 0xff;
    if (!read_full(fd_, &status, 1) || status != tcp::kStatusOk) throw std::runtime_error("raw tcp: touch failed");
}

void RawClient::touch_once(int port, std::uint64_t id) {
    // The connection closes when `once` goes out of scope, even if touch throws.
    RawClient once(port);
    once.touch(id);
}

}  // namespace kestrum::bench
