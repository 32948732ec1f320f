#pragma once
// A relay between a client and a peer's TCP data plane, for watching and breaking a client's
// connections one by one: each connection accepted on 127.0.0.1 is relayed to the peer by two
// plain threads, which read the frames as they pass (wire.hpp). It records, per connection in
// accept order, each request's opcode and what names its item (a READ's or TOUCH's object id,
// a WRITE_AT's first payload byte). One connection can be cut after it has relayed a number of
// whole replies: the client then sees those replies and the end of the stream, the peer sees
// its side closed, and whatever the client still sends is read and dropped. Every wait is bounded
// by the sockets' 30 s limits.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/transport/tcp/wire.hpp"

namespace kestrum::client::testing {

class DataPlaneProxy {
public:
    struct Frame {
        std::uint8_t opcode = 0;
        std::uint64_t item = 0;  // object id, or the first payload byte of a WRITE_AT
    };

    // Relays to the data plane at "127.0.0.1:port" `upstream`. The connection accepted
    // `cut_connection`-th (from 0) is cut after `cut_after` whole replies.
    DataPlaneProxy(std::string upstream, std::size_t cut_connection, std::size_t cut_after)
        : upstream_port_(port_of(upstream)), cut_connection_(cut_connection), cut_after_(cut_after) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        auto sa = loopback(0);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener_, 64) != 0) {
            throw std::runtime_error("proxy listen");
        }
        socklen_t len = sizeof sa;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
        endpoint_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~DataPlaneProxy() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        std::list<Conn> conns;
        {
            std::lock_guard lock(mu_);
            for (auto& c : conns_) {
                ::shutdown(c.client, SHUT_RDWR);
                ::shutdown(c.server, SHUT_RDWR);
            }
            conns.swap(conns_);
        }
        for (auto& c : conns) {
            c.up.join();
            c.down.join();
            ::close(c.client);
            ::close(c.server);
        }
        ::close(listener_);
    }
    DataPlaneProxy(const DataPlaneProxy&) = delete;
    DataPlaneProxy& operator=(const DataPlaneProxy&) = delete;

    const std::string& endpoint() const { return endpoint_; }
    std::size_t accepted() const {
        std::lock_guard lock(mu_);
        return conns_.size();
    }
    // The requests relayed on connection `i` so far, in order.
    std::vector<Frame> frames(std::size_t i) const {
        std::lock_guard lock(mu_);
        return at(i).frames;
    }
    // Whether the cut has happened.
    bool cut() const { return cut_done_.load(); }
    // Whether the client has closed connection `i` (its requests ended with the end of stream).
    bool closed_by_client(std::size_t i) const {
        std::lock_guard lock(mu_);
        return at(i).client_closed;
    }

private:
    struct Conn {
        std::size_t index = 0;
        int client = -1;
        int server = -1;
        std::vector<Frame> frames;           // guarded by mu_
        std::deque<std::uint8_t> expecting;  // replies still to relay, by request opcode; guarded by mu_
        bool requests_ended = false;         // guarded by mu_
        bool client_closed = false;          // guarded by mu_
        bool cut = false;                    // guarded by mu_
        std::condition_variable more;
        std::thread up;
        std::thread down;
    };

    static std::uint16_t port_of(const std::string& endpoint) {
        return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    }
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sa;
    }
    static void limit(int fd) {
        timeval tv{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    // Exactly n bytes into `out`; false when the stream ended or failed first.
    static bool recv_exact(int fd, std::uint8_t* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            const auto got = ::recv(fd, out + done, n - done, 0);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    static bool send_all(int fd, const std::uint8_t* data, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            const auto sent = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }
    // Relays exactly n bytes from `from` to `to`; the first byte is left in `first`.
    static bool relay(int from, int to, std::uint64_t n, std::uint8_t* first = nullptr) {
        std::vector<std::uint8_t> buf(64 << 10);
        bool head = true;
        while (n > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size()));
            const auto got = ::recv(from, buf.data(), want, 0);
            if (got <= 0) return false;
            if (head && first) *first = buf[0];
            head = false;
            if (!send_all(to, buf.data(), static_cast<std::size_t>(got))) return false;
            n -= static_cast<std::uint64_t>(got);
        }
        return true;
    }

    const Conn& at(std::size_t i) const {
        auto it = conns_.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(i));
        return *it;
    }

    void accept_loop() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            auto sa = loopback(upstream_port_);
            if (::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            limit(client);
            limit(server);
            std::lock_guard lock(mu_);
            auto& c = conns_.emplace_back();
            c.index = conns_.size() - 1;
            c.client = client;
            c.server = server;
            c.up = std::thread([this, &c] { relay_requests(c); });
            c.down = std::thread([this, &c] { relay_replies(c); });
        }
    }

    // Client to peer: each request whole, recorded before it is relayed; after a cut, or once
    // the peer no longer takes them, the client's bytes are read and dropped.
    void relay_requests(Conn& c) {
        using namespace transport::tcp;
        std::uint8_t head[kWriteAtHeaderLen];
        bool relaying = true;
        for (;;) {
            if (!recv_exact(c.client, head, 1)) break;
            const std::uint8_t opcode = head[0];
            const std::size_t rest = opcode == kOpWriteAt ? kWriteAtHeaderLen - 1 : kIdRequestLen - 1;
            if (!recv_exact(c.client, head + 1, rest)) break;
            std::uint64_t payload = 0;
            Frame frame{opcode, decode_u64(std::span<const std::uint8_t, 8>(head + 1, 8))};
            if (opcode == kOpWriteAt) payload = decode_u64(std::span<const std::uint8_t, 8>(head + 9, 8));
            {
                std::lock_guard lock(mu_);
                relaying = relaying && !c.cut;
            }
            if (relaying) relaying = send_all(c.server, head, 1 + rest);
            std::uint8_t first = 0;
            const bool taken = relaying ? relay(c.client, c.server, payload, &first) : drop(c.client, payload);
            if (!taken && relaying) {
                // The peer side went away mid-payload: drop what the client still sends of it.
                relaying = false;
            }
            if (opcode == kOpWriteAt) frame.item = first;
            std::lock_guard lock(mu_);
            c.frames.push_back(frame);
            c.expecting.push_back(opcode);
            c.more.notify_all();
        }
        std::lock_guard lock(mu_);
        c.requests_ended = true;
        c.client_closed = true;
        c.more.notify_all();
    }

    static bool drop(int fd, std::uint64_t n) {
        std::vector<std::uint8_t> buf(64 << 10);
        while (n > 0) {
            const auto got = ::recv(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(n, buf.size())), 0);
            if (got <= 0) return false;
            n -= static_cast<std::uint64_t>(got);
        }
        return true;
    }

    // Peer to client: each reply whole, in request order; the cut ends the client's stream after
    // a whole reply.
    void relay_replies(Conn& c) {
        using namespace transport::tcp;
        std::size_t replies = 0;
        for (;;) {
            if (c.index == cut_connection_ && replies == cut_after_) {
                {
                    std::lock_guard lock(mu_);
                    c.cut = true;
                }
                cut_done_ = true;  // before the client can see the end of its stream
                ::shutdown(c.client, SHUT_WR);
                ::shutdown(c.server, SHUT_RDWR);
                return;
            }
            std::uint8_t opcode = 0;
            {
                std::unique_lock lock(mu_);
                if (!c.more.wait_for(lock, std::chrono::seconds(30),
                                     [&] { return !c.expecting.empty() || c.requests_ended; })) {
                    return;
                }
                if (c.expecting.empty()) return;
                opcode = c.expecting.front();
                c.expecting.pop_front();
            }
            if (opcode == kOpRead) {
                std::uint8_t len[8];
                if (!recv_exact(c.server, len, 8) || !send_all(c.client, len, 8)) return;
                const auto n = decode_u64(std::span<const std::uint8_t, 8>(len, 8));
                if (n != kNotHeld && !relay(c.server, c.client, n)) return;
            } else if (!relay(c.server, c.client, 1)) {
                return;
            }
            ++replies;
        }
    }

    std::uint16_t upstream_port_;
    std::size_t cut_connection_;
    std::size_t cut_after_;
    int listener_ = -1;
    std::string endpoint_;
    std::thread acceptor_;
    std::atomic<bool> cut_done_{false};
    mutable std::mutex mu_;
    std::list<Conn> conns_;  // guarded by mu_ (each element's own threads touch its sockets)
};

}  // namespace kestrum::client::testing
