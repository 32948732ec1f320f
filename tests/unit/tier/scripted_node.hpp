#pragma once
// A cache node's control-RPC side reduced to a script, for the remote-DRAM backend's tests: it
// accepts connections on 127.0.0.1, parses every request by its opcode, records it, and sends
// the reply the test's answer function gives (none: it keeps the connection silent). Each
// connection runs on a thread of its own; all of them are joined before the node goes.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "loopback.hpp"

namespace kestrum::tier::testing {

// One request as the node read it.
struct NodeRequest {
    std::uint8_t opcode = 0;
    std::string key;                // RESERVE
    std::uint64_t object_id = 0;    // header frames
    std::uint64_t segment_index = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;         // RESERVE, FREE and header frames
    std::optional<std::uint64_t> ttl_ms;       // frames with a metadata part
    std::string metadata_json;
    Bytes payload;                  // WRITE, WRITE_COMMIT
    std::optional<Bytes> source;    // PULL_BIND, PULL_COMMIT: the whole source part
    Bytes raw;                      // every byte of the request, opcode first
    int connection = 0;             // which accepted connection carried it (1 = first)
};

class ScriptedNode {
public:
    // The reply to send, or none to stay silent.
    using Answer = std::function<std::optional<Bytes>(const NodeRequest&)>;

    explicit ScriptedNode(Answer answer) : answer_(std::move(answer)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~ScriptedNode() {
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        thread_.join();
        std::lock_guard lk(mu_);
        for (auto& s : conns_) {
            boost::system::error_code ec;
            s->shutdown(Socket::shutdown_both, ec);
        }
        for (auto& w : workers_) w.join();
    }

    std::string addr() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    int accepted() const { return accepted_.load(); }
    std::vector<NodeRequest> requests() const {
        std::lock_guard lk(mu_);
        return requests_;
    }

private:
    void accept_loop() {
        for (;;) {
            auto s = std::make_shared<Socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*s, ec);
            if (ec) return;
            const int id = ++accepted_;
            std::lock_guard lk(mu_);
            conns_.push_back(s);
            workers_.emplace_back([this, s, id] { serve(*s, id); });
        }
    }

    void serve(Socket& s, int id) {
        try {
            for (;;) {
                NodeRequest r;
                r.connection = id;
                auto take = [&](std::size_t n) {
                    Bytes b(n);
                    asio::read(s, asio::buffer(b));
                    r.raw.insert(r.raw.end(), b.begin(), b.end());
                    return b;
                };
                auto u = [&](std::size_t n) {
                    std::uint64_t v = 0;
                    for (auto byte : take(n)) v = (v << 8) | byte;
                    return v;
                };
                auto metadata = [&] {
                    r.ttl_ms = u(8);
                    auto json = take(u(8));
                    r.metadata_json.assign(json.begin(), json.end());
                };
                auto source = [&] {
                    const auto start = r.raw.size();
                    take(u(8));
                    take(u(4) * 25);
                    r.source = Bytes(r.raw.begin() + static_cast<std::ptrdiff_t>(start), r.raw.end());
                };
                r.opcode = static_cast<std::uint8_t>(u(1));
                if (r.opcode == 1) {
                    auto key = take(u(4));
                    r.key.assign(key.begin(), key.end());
                    r.size = u(8);
                } else if (r.opcode == 3) {
                    r.segment_index = u(4);
                    r.offset = u(8);
                    r.size = u(8);
                } else {
                    r.object_id = u(8);
                    r.segment_index = u(4);
                    r.offset = u(8);
                    r.size = u(8);
                    if (r.opcode == 6 || r.opcode == 7 || r.opcode == 8) metadata();
                    if (r.opcode == 5 || r.opcode == 6) source();
                    if (r.opcode == 2 || r.opcode == 7) r.payload = take(r.size);
                }
                auto reply = answer_(r);
                {
                    std::lock_guard lk(mu_);
                    requests_.push_back(r);
                }
                if (reply) asio::write(s, asio::buffer(*reply));
            }
        } catch (const std::exception&) {
            // The client closed the connection (or the node is going away).
        }
    }

    Answer answer_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<int> accepted_{0};
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Socket>> conns_;  // guarded by mu_
    std::vector<std::thread> workers_;            // guarded by mu_ while the accept thread runs
    std::vector<NodeRequest> requests_;           // guarded by mu_
};

}  // namespace kestrum::tier::testing
