#pragma once
// A cache node's control-RPC server on 127.0.0.1 port 0 over a real arena, ledger and object
// table (and a real redis-server when the test gives one), and a raw peer that speaks the
// frames byte by byte from the test thread.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "fixtures/test_support.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/model/rules.hpp"
#include "kestrum/tier/cache_node/rpc_server.hpp"
#include "kestrum/tier/remote_rpc/wire.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"
#include "loopback.hpp"

namespace kestrum::tier::cache_node::testing {

namespace asio = boost::asio;
using kestrum::testing::run;
using kestrum::tier::testing::be;
using kestrum::tier::testing::cat;
using kestrum::tier::testing::text;
using transport::Bytes;

inline constexpr const char* kNodeId = "node-a";

inline runtime::Task<std::shared_ptr<metadata::RedisMetadataStore>> open_store(std::string url) {
    auto store = co_await metadata::RedisMetadataStore::connect_from_url(std::move(url), "default");
    co_return std::make_shared<metadata::RedisMetadataStore>(std::move(store));
}

struct NodeOptions {
    std::uint64_t capacity = 4096;
    std::optional<std::string> redis_url;  // none: no metadata store (frames that commit fail)
    std::shared_ptr<runtime::TimeSource> clock = runtime::system_time();
    // Long enough that the reaper never runs unless a test asks for it.
    ReaperTiming reaper{3'600'000, 1'800'000};
    // The node's data-plane transport for its store; null: plain TCP (which cannot pull).
    std::function<std::shared_ptr<transport::Transport>(transport::LocalStore)> make_transport;
    // The control-RPC port; 0: any free one. A node started on the port of a stopped one with
    // the same id is that node restarted: a fresh arena, allocator and ledger.
    std::uint16_t port = 0;
};

inline RemoteDramRpcState make_state(const NodeOptions& o) {
    auto metrics = observability::ProcessMetrics::create("test");
    // The allocator's quarantines run on the node's clock too.
    auto backend = LocalDramBackend::create_with(model::SegmentId{kNodeId, 0}, o.capacity, false,
                                                 std::chrono::milliseconds(0), o.clock);
    return RemoteDramRpcState{
        .local_store = backend->store(),
        .transport = o.make_transport ? o.make_transport(backend->store())
                                      : std::make_shared<transport::tcp::TcpTransport>(),
        .policy = std::make_shared<DefaultPlacementPolicy>(o.capacity, 2, false, 0.0),
        .local_backend = backend,
        .metadata = o.redis_url ? run(open_store(*o.redis_url)) : nullptr,
        .local_table = local_objects::LocalObjectTable::create(),
        .metrics = metrics,
        .ledger = RemoteSlotLedger::create(
            RemoteSlotLedger::Config{LedgerState::from_settings(), std::nullopt, metrics, o.clock}),
        .shared_fs = nullptr,
    };
}

// One node: the state the server works on and the running server.
struct Node {
    RemoteDramRpcState state;
    std::shared_ptr<RemoteDramRpcServer> server;
    std::uint16_t port = 0;

    explicit Node(NodeOptions o = {}) : state(make_state(o)) {
        server = run(serve_remote_dram_rpc("127.0.0.1:" + std::to_string(o.port), state,
                                           RemoteDramRpcOptions{o.reaper, o.clock}));
        port = static_cast<std::uint16_t>(std::stoi(server->endpoint().substr(server->endpoint().rfind(':') + 1)));
    }
    ~Node() { stop(); }
    // Stops the server: its listener and every connection close.
    void stop() {
        if (server) run(RemoteDramRpcServer::stop(server));
        server.reset();
    }

    std::uint64_t used() const { return state.local_backend->used_now(); }
    bool bound(std::uint64_t id) const { return state.local_store.ptr_len_blocking(id).has_value(); }
    std::optional<Bytes> bytes(std::uint64_t id) const { return run(state.local_store.get_cloned(id)); }
    observability::RemoteSlotLedgerStats ledger_stats() const { return run(RemoteSlotLedger::stats(state.ledger)); }
};

// Waits (bounded, 20 s) until `done` holds; false when it never did.
inline bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// A peer on its own blocking socket. Every read gives up after 20 s, so a missing reply fails
// the test instead of hanging it.
class RawPeer {
public:
    explicit RawPeer(std::uint16_t port) : RawPeer() { connect(port); }
    // A peer whose socket exists but is not connected yet.
    RawPeer() : socket_(io_) { socket_.open(asio::ip::tcp::v4()); }

    void connect(std::uint16_t port) {
        socket_.connect({asio::ip::address_v4::loopback(), port});
        socket_.set_option(asio::ip::tcp::no_delay(true));
        timeval tv{20, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    void send(const Bytes& b) { asio::write(socket_, asio::buffer(b)); }
    Bytes recv(std::size_t n) {
        Bytes b(n);
        asio::read(socket_, asio::buffer(b));
        return b;
    }
    std::uint8_t status() { return recv(1)[0]; }
    // True when the node closed the connection (no further byte arrives).
    bool closed_by_node() {
        std::uint8_t b = 0;
        boost::system::error_code ec;
        asio::read(socket_, asio::buffer(&b, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
    void close() { socket_.close(); }
    asio::ip::tcp::socket& socket() { return socket_; }

    // RESERVE: (status, segment, offset).
    std::tuple<std::uint8_t, std::uint32_t, std::uint64_t> reserve(std::string_view key, std::uint64_t size) {
        send(cat({Bytes{remote_rpc::kOpReserve}, be(key.size(), 4), text(key), be(size, 8)}));
        const auto st = status();
        if (st != remote_rpc::kStatusOk) return {st, 0, 0};
        auto rest = recv(12);
        std::uint32_t seg = 0;
        std::uint64_t off = 0;
        for (int i = 0; i < 4; ++i) seg = (seg << 8) | rest[i];
        for (int i = 4; i < 12; ++i) off = (off << 8) | rest[i];
        return {st, seg, off};
    }
    // The offset of a fresh reservation (status 0 expected).
    std::uint64_t reserve_ok(std::string_view key, std::uint64_t size) {
        auto [st, seg, off] = reserve(key, size);
        if (st != 0 || seg != 0) throw std::runtime_error("reserve refused");
        return off;
    }
    std::uint8_t free(std::uint64_t offset, std::uint64_t size) {
        send(cat({Bytes{remote_rpc::kOpFree}, be(0, 4), be(offset, 8), be(size, 8)}));
        return status();
    }
    std::uint8_t release(std::uint64_t id, std::uint64_t offset, std::uint64_t size) {
        send(header(remote_rpc::kOpRelease, id, offset, size));
        return status();
    }
    std::uint8_t track_committed(const model::ObjectMetadata& m) {
        send(cat({header(remote_rpc::kOpTrackCommitted, m.object_id, m.location.offset, m.size),
                  remote_rpc::encode_metadata_part(m, 0)}));
        return status();
    }
    std::uint8_t write(std::uint64_t id, std::uint64_t offset, const Bytes& payload) {
        send(cat({header(remote_rpc::kOpWrite, id, offset, payload.size()), payload}));
        return status();
    }
    std::uint8_t bind(std::uint64_t id, std::uint64_t offset, std::uint64_t size) {
        send(header(remote_rpc::kOpBind, id, offset, size));
        return status();
    }
    // A commit reply: (status, current id after a 3).
    std::pair<std::uint8_t, std::uint64_t> commit_reply() {
        const auto st = status();
        if (st != remote_rpc::kStatusStale) return {st, 0};
        auto id = recv(8);
        std::uint64_t v = 0;
        for (auto b : id) v = (v << 8) | b;
        return {st, v};
    }
    std::pair<std::uint8_t, std::uint64_t> write_commit(std::uint64_t id, std::uint64_t offset, const Bytes& payload,
                                                        const model::ObjectMetadata& m, std::uint64_t ttl = 60000) {
        send(cat({header(remote_rpc::kOpWriteCommit, id, offset, payload.size()),
                  remote_rpc::encode_metadata_part(m, ttl), payload}));
        return commit_reply();
    }

    static Bytes header(std::uint8_t op, std::uint64_t id, std::uint64_t offset, std::uint64_t size,
                        std::uint32_t segment = 0) {
        auto h = remote_rpc::encode_header(remote_rpc::FrameHeader{op, id, segment, offset, size});
        return Bytes(h.begin(), h.end());
    }

private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

inline Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

// A Visible record of this node's DRAM slot with the payload's fingerprint.
inline model::ObjectMetadata record(std::uint64_t id, std::string key, std::uint64_t offset, const Bytes& payload) {
    model::ObjectMetadata m;
    m.object_id = id;
    m.key = std::move(key);
    m.size = payload.size();
    m.layout = model::SliceLayout::for_size(payload.size());
    m.creator_client = "writer";
    m.location = model::ObjectLocation{kNodeId, {kNodeId, 0}, model::Tier::Dram, offset, payload.size(), std::nullopt};
    m.created_at_ms = runtime::system_time()->wall_ms();
    m.expire_at_ms = m.created_at_ms + 600000;
    m.version = 1;
    m.fingerprint = model::payload_fingerprint(payload, 48);
    return m;
}

}  // namespace kestrum::tier::cache_node::testing
