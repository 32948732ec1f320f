#include <fcntl.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <list>
#include <map>
#include <set>
#include <utility>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "fixtures/descriptors.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/transport/inmemory/inmemory_transport.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/tcp/client_ops.hpp"
#include "kestrum/transport/tcp/connection_pool.hpp"
#include "kestrum/transport/tcp/placement.hpp"
#include "kestrum/transport/tcp/request.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"
#include "kestrum/transport/tcp/wire.hpp"
#include "unit/transport/test_util.hpp"

namespace kestrum::transport::tcp {
namespace {

// Callers run on one context of the test runtime: a pooled connection serves only operations
// of the context it was made on, and the pool's counts below are those of one context.
template <class T>
T run(runtime::Task<T> task) {
    auto ex = kestrum::testing::test_runtime().context(0).get_executor();
    return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}
using test::addr;
using test::error_of;
using test::pattern;
using test::TouchLog;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

std::uint16_t port_of(const std::string& endpoint) {
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// A data-plane server over a fresh store of `capacity` bytes whose touches are logged, holding
// `object` as object `id` at offset 0.
struct ServedStore {
    ServedStore(std::uint64_t capacity, std::uint64_t id, Bytes held)
        : store(LocalStore::create(capacity, false)), object(std::move(held)) {
        store.add_touch_hook(touches.hook());
        run(store.insert(id, 0, object));
        ep = run(t.serve_local("127.0.0.1:0", store));
    }
    TcpTransport t;
    LocalStore store;
    TouchLog touches;
    Bytes object;
    std::string ep;
};

// The process's peak resident set in bytes (VmHWM).
std::uint64_t peak_rss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// How far the peak resident size rose above `before`. The kernel refreshes its recorded peak
// lazily and reports the larger of it and the current size, so a later reading can be lower
// than an earlier one: that is no growth.
std::uint64_t peak_rss_growth(std::uint64_t before) {
    const auto now = peak_rss();
    return now > before ? now - before : 0;
}

// Waits (generously) until `message` has been logged `n` times.
bool wait_for_event(const log::Capture& capture, std::string_view message, std::size_t n = 1) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (capture.count(message) < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int loopback_socket(int type = SOCK_STREAM) {
    int fd = ::socket(AF_INET, type, 0);
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

// A blocking listener on 127.0.0.1 with a kernel-chosen port; its endpoint text.
std::pair<int, std::string> loopback_listener(int backlog) {
    int fd = loopback_socket();
    auto sa = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
        throw std::runtime_error("listen");
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return {fd, "127.0.0.1:" + std::to_string(ntohs(sa.sin_port))};
}

// A blocking client socket that speaks the wire format byte by byte (every wait bounded).
class RawPeer {
public:
    explicit RawPeer(std::uint16_t port) : fd_(loopback_socket()) {
        auto sa = loopback(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("connect");
    }
    explicit RawPeer(int accepted_fd) : fd_(accepted_fd) {}
    ~RawPeer() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    void send(const Bytes& b) {
        std::size_t done = 0;
        while (done < b.size()) {
            auto n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send");
            done += static_cast<std::size_t>(n);
        }
    }
    // Exactly n bytes, or nullopt when the peer closed first.
    std::optional<Bytes> recv_exact(std::size_t n) {
        Bytes out(n);
        std::size_t done = 0;
        while (done < n) {
            auto got = ::recv(fd_, out.data() + done, n - done, 0);
            if (got == 0) return std::nullopt;
            if (got < 0) {
                if (errno == ECONNRESET) return std::nullopt;
                throw std::runtime_error("recv timed out or failed");
            }
            done += static_cast<std::size_t>(got);
        }
        return out;
    }
    // Whether the peer has closed the connection (waits for it, bounded).
    bool closed_by_peer() { return !recv_exact(1).has_value(); }
    int fd() const { return fd_; }
    // Hands the descriptor over to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes u64(std::uint64_t v) {
    auto e = encode_u64(v);
    return Bytes(e.begin(), e.end());
}
Bytes request(std::uint8_t opcode, std::uint64_t id) { return concat({{opcode}, u64(id)}); }
Bytes write_at_header(std::uint64_t offset, std::uint64_t len) {
    auto h = encode_write_at_header(offset, len);
    return Bytes(h.begin(), h.end());
}

// A server that speaks the wire format from plain threads, for watching a client's connections:
// it counts the connections it accepted and those the client closed, can end every connection
// it holds, and can hold its replies until a number of requests wait together. READ of any id
// returns `object`; WRITE_AT takes the payload and answers 0; TOUCH answers 0. Every wait is
// bounded by the sockets' 30 s limits.
class CountingServer {
public:
    explicit CountingServer(Bytes object) : object_(std::move(object)) {
        auto [fd, endpoint] = loopback_listener(64);
        listener_ = fd;
        endpoint_ = endpoint;
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~CountingServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        close_all();
        ::close(listener_);
    }

    const std::string& endpoint() const { return endpoint_; }
    std::size_t accepted() const { return accepted_.load(); }
    std::size_t closed_by_client() const { return closed_by_client_.load(); }
    // Replies wait until `n` requests are waiting (0: no holding).
    void hold_replies_until(std::size_t n) {
        std::lock_guard lock(mu_);
        hold_ = n;
    }
    // Ends every connection from this side and waits until their threads are done.
    void close_all() {
        std::list<Conn> conns;
        {
            std::lock_guard lock(mu_);
            for (auto& c : conns_) {
                c.closing = true;
                if (!c.done) ::shutdown(c.fd, SHUT_RDWR);
            }
            conns.swap(conns_);
        }
        for (auto& c : conns) c.thread.join();
    }

private:
    struct Conn {
        int fd = -1;
        bool closing = false;  // ended from this side
        bool done = false;     // its descriptor is closed
        std::thread thread;
    };

    void accept_loop() {
        for (;;) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            timeval tv{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            ++accepted_;
            std::lock_guard lock(mu_);
            auto& c = conns_.emplace_back();
            c.fd = fd;
            c.thread = std::thread([this, &c] { serve(c); });
        }
    }

    void serve(Conn& c) {
        RawPeer conn(c.fd);
        try {
            for (;;) {
                auto opcode = conn.recv_exact(1);
                if (!opcode) break;
                if ((*opcode)[0] == kOpWriteAt) {
                    auto head = conn.recv_exact(16);
                    if (!head) break;
                    const auto len = decode_u64(std::span<const std::uint8_t, 8>(head->data() + 8, 8));
                    if (!conn.recv_exact(len)) break;
                    wait_for_company();
                    conn.send(Bytes{kStatusOk});
                    continue;
                }
                if (!conn.recv_exact(8)) break;
                wait_for_company();
                if ((*opcode)[0] == kOpRead) {
                    conn.send(concat({u64(object_.size()), object_}));
                } else {
                    conn.send(Bytes{kStatusOk});
                }
            }
        } catch (const std::exception&) {
        }
        std::lock_guard lock(mu_);
        if (!c.closing) ++closed_by_client_;
        ::close(conn.release());
        c.done = true;
    }

    void wait_for_company() {
        std::unique_lock lock(mu_);
        if (hold_ == 0) return;
        ++waiting_;
        arrived_.notify_all();
        arrived_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_ >= hold_; });
    }

    Bytes object_;
    int listener_ = -1;
    std::string endpoint_;
    std::thread acceptor_;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> closed_by_client_{0};
    std::mutex mu_;
    std::condition_variable arrived_;
    std::size_t hold_ = 0;
    std::size_t waiting_ = 0;
    std::list<Conn> conns_;
};

// One client operation of each kind, against `endpoint`, as a table row.
struct ClientOp {
    const char* name;
    std::function<void(TcpTransport&, const std::string&)> run;
};

std::vector<ClientOp> client_ops(std::size_t object_len) {
    return {
        {"read",
         [object_len](TcpTransport& t, const std::string& ep) { EXPECT_EQ(run(t.read(ep, 1)).size(), object_len); }},
        {"read_into",
         [object_len](TcpTransport& t, const std::string& ep) {
             Bytes dst(object_len);
             EXPECT_EQ(run(t.read_into(ep, 1, addr(dst.data()), dst.size())), object_len);
         }},
        {"write_at", [](TcpTransport& t, const std::string& ep) { run(t.write_at(ep, 0, pattern(3000))); }},
        {"touch", [](TcpTransport& t, const std::string& ep) { run(t.touch(ep, 1)); }},
    };
}

TEST(TcpWireTest, BigEndianLayout) {
    EXPECT_EQ(u64(0x0102030405060708ULL), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(decode_u64(encode_u64(kMax)), kMax);
    EXPECT_EQ(write_at_header(0x10, 0x20),
              (Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x20}));
}

TEST(TcpTransportTest, TwoStoresServeEachOther) {
    auto transport = std::make_shared<TcpTransport>();
    auto a = LocalStore::create(1 << 20, false);
    auto b = LocalStore::create(16 << 20, false);
    TouchLog a_touches;
    a.add_touch_hook(a_touches.hook());

    log::Capture capture;
    const auto ea = run(transport->serve_local("127.0.0.1:0", a));
    const auto eb = run(transport->serve_local("127.0.0.1:0", b));
    EXPECT_NE(ea, eb);
    EXPECT_EQ(ea.rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(port_of(ea), 0);
    auto served = capture.with_message("serving TCP data plane");
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(*served[0].field("endpoint"), ea);
    EXPECT_EQ(*served[0].field("requested"), "127.0.0.1:0");

    // B reads A's object; a zero-length object arrives as empty bytes.
    run(a.insert(1, 0, pattern(100)));
    run(a.insert(2, 128, {}));
    EXPECT_EQ(run(transport->read(ea, 1)), pattern(100));
    EXPECT_TRUE(run(transport->read(ea, 2)).empty());
    EXPECT_EQ(error_of(transport->read(ea, 42)), "endpoint " + ea + " does not hold object 42");

    // A writes raw bytes into B's arena; B binds them, and they read back (larger than one
    // payload chunk, so the receive buffer grows).
    const Bytes big = pattern(5 * (1 << 20) + 7, 3);
    run(transport->write_at(eb, 4096, big));
    EXPECT_EQ(error_of(transport->read(eb, 9)), "endpoint " + eb + " does not hold object 9");
    run(b.bind_object(9, 4096, big.size()));
    EXPECT_EQ(run(transport->read(eb, 9)), big);

    // TOUCH runs the holder's hooks, bound object or not.
    run(transport->touch(ea, 1));
    run(transport->touch(ea, 777));
    EXPECT_EQ(a_touches.seen(), (std::vector<std::uint64_t>{1, 777}));

    // A refused write: the client sees the status, the server logs the store's error.
    EXPECT_EQ(error_of(transport->write_at(ea, 50, pattern(10))), "TCP write-at returned status 2");
    ASSERT_TRUE(wait_for_event(capture, "TCP data-plane write-at failed"));
    auto refused = capture.with_message("TCP data-plane write-at failed");
    EXPECT_EQ(*refused[0].field("err"), "local arena range [50, 60) overlaps bound object 1 range [0, 100)");
    EXPECT_EQ(run(transport->read(ea, 1)), pattern(100));  // arena unchanged
    EXPECT_EQ(capture.count("TCP data-plane connection failed"), 0u);
}

// The server refuses a range beyond its arena before reading the payload and closes the
// connection; a payload larger than the socket buffers then meets a reset while it is being
// written, and the client still reports the server's status rather than the reset.
TEST(TcpTransportTest, WriteBeyondTheArenaReportsTheStatusWhateverThePayloadSize) {
    TcpTransport t;
    const std::uint64_t capacity = 1 << 20;
    auto store = LocalStore::create(capacity, false);
    const auto ep = run(t.serve_local("127.0.0.1:0", store));
    for (std::size_t size : {std::size_t{10}, std::size_t{64} << 10, std::size_t{32} << 20}) {
        SCOPED_TRACE(size);
        for (int attempt = 0; attempt < 3; ++attempt) {
            EXPECT_EQ(error_of(t.write_at(ep, capacity - 5, pattern(size))), "TCP write-at returned status 2");
        }
    }
    // The node keeps serving.
    run(t.write_at(ep, capacity - 5, pattern(5)));
}

TEST(TcpTransportTest, DefaultOperationsGoThroughReadAndWriteAt) {
    TcpTransport t;
    auto store = LocalStore::create(1 << 16, false);
    const auto ep = run(t.serve_local("127.0.0.1:0", store));

    Bytes a = pattern(10, 1), b = pattern(6, 50);
    run(t.write_gathered_at(ep, 256, {{addr(a.data()), 10}, {addr(b.data()), 6}}, 20));
    run(store.bind_object(5, 256, 20));
    Bytes expected = concat({a, b, Bytes(4, 0)});
    Bytes r1(7), r2(13);
    EXPECT_EQ(run(t.read_into_scatter(ep, 5, {{addr(r1.data()), 7}, {0, 0}, {addr(r2.data()), 13}})), 20u);
    EXPECT_EQ(concat({r1, r2}), expected);
    Bytes range(5);
    EXPECT_EQ(run(t.read_range_into_scatter(ep, 5, 15, 5, {{addr(range.data()), 5}})), 5u);
    EXPECT_EQ(range, Bytes(expected.begin() + 15, expected.end()));
}

std::string error_text(const std::optional<Error>& e) { return e ? e->message() : ""; }
bool all_ok(const std::vector<std::optional<Error>>& v) {
    return std::all_of(v.begin(), v.end(), [](const auto& e) { return !e.has_value(); });
}

// A batch's writes, reads and touches each go back to back on one connection; an item the
// server refuses, or whose reply the read cannot take, fails alone and the connection stays in
// step for the items after it.
TEST(TcpPipelineTest, BatchItemsFailAloneAndTheRestLand) {
    ServedStore served(1 << 20, 1, pattern(100));
    auto& [t, store, touches, held, ep] = served;

    const Bytes a = pattern(3000, 1), b = pattern(600, 7), big = pattern(256 << 10, 11);
    std::vector<GatherWrite> writes;
    writes.push_back({4096, {{addr(a.data()), a.size()}, {addr(b.data()), b.size()}}, 4000});  // padded
    writes.push_back({50, {{addr(b.data()), 10}}, 10});                                          // overlaps object 1
    writes.push_back({8192, {{0, 10}}, 10});                                                     // null source
    writes.push_back({65536, {{addr(big.data()), big.size()}}, big.size()});
    const auto written = run(t.write_gathered_at_many(ep, std::move(writes)));
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(error_text(written[0]), "");
    EXPECT_EQ(error_text(written[1]), "TCP write-at returned status 2");
    EXPECT_EQ(error_text(written[2]), "source buffer pointer is null");
    EXPECT_EQ(error_text(written[3]), "");
    run(store.bind_object(10, 4096, 4000));
    run(store.bind_object(11, 65536, big.size()));

    Bytes r1(1000), r2(3000), ranged(5000), small(10, 0xEE), one(100);
    std::vector<ScatterRead> reads;
    reads.push_back({10, {{addr(r1.data()), r1.size()}, {addr(r2.data()), r2.size()}}});
    reads.push_back({42, {{addr(one.data()), one.size()}}});
    reads.push_back({11, {{addr(ranged.data()), ranged.size()}}, true, 1000, 5000});
    reads.push_back({11, {{addr(small.data()), small.size()}}});
    reads.push_back({1, {{addr(one.data()), one.size()}}});
    const auto got = run(t.read_many_into_scatter(ep, std::move(reads)));
    ASSERT_EQ(got.size(), 5u);
    ASSERT_TRUE(got[0].ok()) << got[0].error().message();
    EXPECT_EQ(got[0].value(), 4000u);
    EXPECT_EQ(concat({r1, r2}), concat({a, b, Bytes(400, 0)}));
    EXPECT_EQ(got[1].error().message(), "endpoint " + ep + " does not hold object 42");
    ASSERT_TRUE(got[2].ok()) << got[2].error().message();
    EXPECT_EQ(got[2].value(), 5000u);
    EXPECT_EQ(ranged, Bytes(big.begin() + 1000, big.begin() + 6000));
    EXPECT_EQ(got[3].error().message(), "object 11 is 262144 bytes, total dst capacity is 10");
    EXPECT_EQ(small, Bytes(10, 0xEE));  // nothing of a refused reply lands
    ASSERT_TRUE(got[4].ok()) << got[4].error().message();
    EXPECT_EQ(one, pattern(100));

    const auto touched = run(t.touch_many(ep, {10, 11, 777}));
    EXPECT_EQ(touched.size(), 3u);
    EXPECT_TRUE(all_ok(touched));
    EXPECT_EQ(touches.seen(), (std::vector<std::uint64_t>{10, 11, 777}));
}

// The server answers a run of TOUCH requests that came in together with one write: the run
// takes only whole TOUCH frames, so a READ behind it, the touches after that and a TOUCH still
// arriving in pieces are each answered as alone, in order, and every touch runs the hooks once.
TEST(TcpPipelineTest, ARunOfTouchesEndsAtTheFirstOtherFrame) {
    ServedStore served(1 << 20, 5, pattern(300, 3));
    auto& [t, store, touches, held, ep] = served;

    // More touches than one run takes, a READ, two touches, then the first 4 bytes of a TOUCH.
    std::vector<std::uint64_t> expected;
    Bytes burst;
    for (std::uint64_t id = 100; id < 250; ++id) {
        burst = concat({burst, request(kOpTouch, id)});
        expected.push_back(id);
    }
    const Bytes split = request(kOpTouch, 9);
    burst = concat({burst, request(kOpRead, 5), request(kOpTouch, 7), request(kOpTouch, 8),
                    Bytes(split.begin(), split.begin() + 4)});
    RawPeer peer(port_of(ep));
    peer.send(burst);
    EXPECT_EQ(peer.recv_exact(150), Bytes(150, kStatusOk));
    EXPECT_EQ(peer.recv_exact(8 + 300), concat({u64(300), pattern(300, 3)}));
    EXPECT_EQ(peer.recv_exact(2), Bytes(2, kStatusOk));
    peer.send(Bytes(split.begin() + 4, split.end()));
    EXPECT_EQ(peer.recv_exact(1), Bytes(1, kStatusOk));
    // The connection is still in step.
    peer.send(request(kOpRead, 5));
    EXPECT_EQ(peer.recv_exact(8 + 300), concat({u64(300), pattern(300, 3)}));
    for (const std::uint64_t id : {7, 8, 9}) expected.push_back(id);
    EXPECT_EQ(touches.seen(), expected);
}

TEST(TcpPipelineTest, ABatchTakesOneConnection) {
    CountingServer server(pattern(64 << 10));
    TcpTransport t;
    const Bytes src = pattern(64 << 10);
    std::vector<GatherWrite> writes;
    std::vector<ScatterRead> reads;
    std::vector<Bytes> dst(8, Bytes(64 << 10));
    for (std::size_t i = 0; i < 8; ++i) {
        writes.push_back({i << 16, {{addr(src.data()), src.size()}}, src.size()});
        reads.push_back({i, {{addr(dst[i].data()), dst[i].size()}}});
    }
    EXPECT_TRUE(all_ok(run(t.write_gathered_at_many(server.endpoint(), std::move(writes)))));
    for (const auto& r : run(t.read_many_into_scatter(server.endpoint(), std::move(reads)))) {
        ASSERT_TRUE(r.ok()) << r.error().message();
    }
    for (const auto& d : dst) EXPECT_EQ(d, src);
    EXPECT_TRUE(all_ok(run(t.touch_many(server.endpoint(), {1, 2, 3}))));
    EXPECT_EQ(server.accepted(), 1u);
}

// A peer that answers the first frames of a pipeline, then refuses one or closes: what it
// answered stands, and only what it did not take fails; a broken connection is not reused.
TEST(TcpPipelineTest, APeerEndingMidPipelineFailsOnlyWhatItDidNotTake) {
    struct Case {
        const char* name;
        std::size_t answered;  // frames answered with 0 before the end
        bool refuse_next;      // the next frame is answered with 2 and the connection goes on
    };
    for (const auto& c : {Case{"close after 2", 2, false}, Case{"refuse the third", 2, true},
                          Case{"close at once", 0, false}}) {
        SCOPED_TRACE(c.name);
        constexpr std::size_t kFrames = 5;
        constexpr std::size_t kLen = 64 << 10;
        auto [listener, ep] = loopback_listener(4);
        std::thread peer([listener = listener, c] {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            timeval tv{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            RawPeer conn(fd);
            const auto take = [&] {
                auto head = conn.recv_exact(kWriteAtHeaderLen);
                return head && conn.recv_exact(kLen);
            };
            for (std::size_t i = 0; i < c.answered; ++i) {
                if (!take()) return;
                conn.send(Bytes{kStatusOk});
            }
            if (!c.refuse_next) return;  // closes with the rest unread
            if (!take()) return;
            conn.send(Bytes{kStatusRefused});
            for (std::size_t i = c.answered + 1; i < kFrames; ++i) {
                if (!take()) return;
                conn.send(Bytes{kStatusOk});
            }
            conn.closed_by_peer();
        });
        {
            TcpTransport t;
            const Bytes src = pattern(kLen);
            std::vector<GatherWrite> writes;
            for (std::size_t i = 0; i < kFrames; ++i) writes.push_back({i * kLen, {{addr(src.data()), kLen}}, kLen});
            const auto out = run(t.write_gathered_at_many(ep, std::move(writes)));
            ASSERT_EQ(out.size(), kFrames);
            for (std::size_t i = 0; i < kFrames; ++i) {
                const bool ok = i < c.answered || (c.refuse_next && i > c.answered);
                EXPECT_EQ(!out[i].has_value(), ok) << i << ": " << error_text(out[i]);
            }
            if (c.refuse_next) {
                EXPECT_EQ(error_text(out[c.answered]), "TCP write-at returned status 2");
            }
        }
        peer.join();
        ::close(listener);
    }
}

TEST(TcpTransportTest, OneSidedOperationsRefuseOnTcpAndInProcess) {
    std::vector<std::shared_ptr<Transport>> transports = {std::make_shared<TcpTransport>(),
                                                          std::make_shared<inmemory::InMemoryTransport>()};
    Bytes src = pattern(4);
    for (const auto& t : transports) {
        EXPECT_FALSE(t->prefers_pinned_host_arena());
        EXPECT_FALSE(run(t->local_md()).has_value());
        EXPECT_FALSE(run(t->export_source_regions({{addr(src.data()), 4}})).has_value());
        run(t->register_buffer(addr(src.data()), 4));
        EXPECT_EQ(error_of(t->read_into_scatter_with_md({}, 0, 1, {})),
                  "read_into_scatter_with_md not supported by this transport");
        EXPECT_EQ(error_of(t->pull_source_to_local({}, {}, 0, 1)), "pull_source_to_local not supported by this transport");
        EXPECT_EQ(error_of(t->write_at_with_md({}, 0, pattern(2))), "write_at_with_md not supported by this transport");
        EXPECT_EQ(error_of(t->write_gathered_at_with_md({}, 0, {}, 1)),
                  "write_gathered_at_with_md not supported by this transport");
    }
}

TEST(TcpTransportTest, WildcardBindAdvertisesAReachableAddress) {
    TcpTransport t;
    auto store = LocalStore::create(4096, false);
    run(store.insert(1, 0, pattern(16)));
    const auto ep = run(t.serve_local("0.0.0.0:0", store));
    EXPECT_EQ(ep.rfind("0.0.0.0", 0), std::string::npos);
    EXPECT_NE(port_of(ep), 0);
    EXPECT_EQ(run(t.read(ep, 1)), pattern(16));
}

TEST(TcpTransportTest, ServeAndConnectErrors) {
    TcpTransport t;
    auto store = LocalStore::create(4096, false);
    const auto ep = run(t.serve_local("127.0.0.1:0", store));
    EXPECT_EQ(error_of(t.serve_local(ep, store)), "Address already in use");
    EXPECT_EQ(error_of(t.serve_local("7000", store)), "invalid socket address");

    const auto nobody = "127.0.0.1:" + std::to_string(kestrum::testing::free_tcp_port());
    EXPECT_EQ(error_of(t.read(nobody, 1)), "Connection refused");
    EXPECT_EQ(error_of(t.write_at(nobody, 0, pattern(1))), "Connection refused");
    EXPECT_EQ(error_of(t.touch(nobody, 1)), "Connection refused");
    EXPECT_EQ(error_of(t.read("no-port", 1)), "invalid socket address");
}

TEST(TcpServerTest, RefusedWriteAtThenReadOnTheSameConnection) {
    TcpTransport t;
    auto store = LocalStore::create(4096, false);
    run(store.insert(1, 0, pattern(100)));
    RawPeer peer(port_of(run(t.serve_local("127.0.0.1:0", store))));

    peer.send(concat({write_at_header(50, 10), pattern(10)}));
    EXPECT_EQ(peer.recv_exact(1), Bytes{kStatusRefused});
    peer.send(request(kOpRead, 1));
    EXPECT_EQ(peer.recv_exact(8), u64(100));
    EXPECT_EQ(peer.recv_exact(100), pattern(100));
    // Accepted write, TOUCH (always 0) and a READ of an id that is not held, still on one
    // connection.
    peer.send(concat({write_at_header(200, 3), pattern(3)}));
    EXPECT_EQ(peer.recv_exact(1), Bytes{kStatusOk});
    peer.send(request(kOpTouch, 12345));
    EXPECT_EQ(peer.recv_exact(1), Bytes{kStatusOk});
    peer.send(request(kOpRead, 2));
    EXPECT_EQ(peer.recv_exact(8), u64(kMax));
}

TEST(TcpServerTest, ImpossibleWriteAtLengthIsRefusedBeforeThePayload) {
    TcpTransport t;
    const std::uint64_t capacity = 1 << 20;
    auto store = LocalStore::create(capacity, false);
    const auto port = port_of(run(t.serve_local("127.0.0.1:0", store)));
    log::Capture capture;
    const auto peak_before = peak_rss();

    struct Case {
        std::uint64_t offset, len;
        std::string err;
    };
    const std::vector<Case> cases = {
        {0, capacity + 1, "local arena write out of bounds: end=1048577 capacity=1048576"},
        {0, 40 * kGiB, "local arena write out of bounds: end=42949672960 capacity=1048576"},
        {0, kMax, "local arena write out of bounds: end=18446744073709551615 capacity=1048576"},
        {1, kMax, "local arena offset overflow"},
        {capacity, 1, "local arena write out of bounds: end=1048577 capacity=1048576"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.err);
        RawPeer peer(port);
        peer.send(write_at_header(c.offset, c.len));  // the 17-byte header alone
        EXPECT_EQ(peer.recv_exact(1), Bytes{kStatusRefused});
        EXPECT_TRUE(peer.closed_by_peer());
        ASSERT_TRUE(wait_for_event(capture, "TCP data-plane write-at failed", i + 1));
        EXPECT_EQ(*capture.with_message("TCP data-plane write-at failed")[i].field("err"), c.err);
    }
    EXPECT_LT(peak_rss_growth(peak_before), 256u << 20);
    // The node keeps serving; an empty write beyond the arena has no payload to skip, so it is
    // refused by the store and its connection goes on.
    RawPeer peer(port);
    peer.send(concat({write_at_header(capacity - 4, 4), pattern(4)}));
    EXPECT_EQ(peer.recv_exact(1), Bytes{kStatusOk});
    peer.send(write_at_header(capacity + 1, 0));
    EXPECT_EQ(peer.recv_exact(1), Bytes{kStatusRefused});
    peer.send(write_at_header(capacity, 0));
    EXPECT_EQ(peer.recv_exact(1), Bytes{kStatusOk});
}

TEST(TcpServerTest, ConnectionEndings) {
    TcpTransport t;
    auto store = LocalStore::create(4096, false);
    const auto port = port_of(run(t.serve_local("127.0.0.1:0", store)));
    log::Capture capture;

    // Connect and close at once: a normal end, no log line.
    { RawPeer quiet(port); }

    // An unknown opcode ends the connection with the opcode in the warning.
    {
        RawPeer peer(port);
        peer.send(Bytes{0x04});
        EXPECT_TRUE(peer.closed_by_peer());
    }
    ASSERT_TRUE(wait_for_event(capture, "TCP data-plane connection failed"));
    auto failed = capture.with_message("TCP data-plane connection failed");
    EXPECT_EQ(failed[0].level, log::Level::warn);
    EXPECT_EQ(*failed[0].field("err"), "unknown TCP data-plane opcode 0x04");

    // A peer that closes in the middle of a request ends its connection with an error.
    {
        RawPeer peer(port);
        peer.send(Bytes{kOpRead, 0, 0, 0});
    }
    ASSERT_TRUE(wait_for_event(capture, "TCP data-plane connection failed", 2));
    EXPECT_EQ(capture.count("TCP data-plane connection failed"), 2u);
    EXPECT_EQ(capture.count("TCP data-plane write-at failed"), 0u);
}

// Whether a new connection to 127.0.0.1:port is refused.
bool connection_refused(std::uint16_t port) {
    int fd = loopback_socket();
    auto sa = loopback(port);
    const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

TEST(TcpServerTest, StoppedServerEndsItsConnectionsAndReleasesItsStore) {
    for (bool by_destruction : {false, true}) {
        SCOPED_TRACE(by_destruction ? "transport destroyed" : "stop_serving");
        auto t = std::make_unique<TcpTransport>();
        auto sentinel = std::make_shared<int>(0);
        std::weak_ptr<int> watch = sentinel;
        std::uint16_t port = 0;
        {
            auto store = LocalStore::create(1 << 20, false);
            store.add_touch_hook([sentinel](std::uint64_t) {});  // lives exactly as long as the store
            run(store.insert(1, 0, pattern(16)));
            port = port_of(run(t->serve_local("127.0.0.1:0", store)));
        }
        sentinel.reset();
        log::Capture capture;
        // Connections the server has surely accepted (each got a reply): one now idle between
        // requests, one in the middle of its next request.
        RawPeer idle(port);
        idle.send(request(kOpRead, 1));
        EXPECT_EQ(idle.recv_exact(24), concat({u64(16), pattern(16)}));
        RawPeer partial(port);
        partial.send(request(kOpTouch, 1));
        EXPECT_EQ(partial.recv_exact(1), Bytes{kStatusOk});
        partial.send(Bytes{kOpRead, 0, 0});
        EXPECT_FALSE(watch.expired());

        if (by_destruction) {
            t.reset();
            EXPECT_TRUE(test::eventually([&] { return watch.expired(); }));
        } else {
            run(t->stop_serving());
            EXPECT_TRUE(watch.expired());  // every server task has ended by now
        }
        EXPECT_TRUE(idle.closed_by_peer());
        EXPECT_TRUE(partial.closed_by_peer());
        EXPECT_TRUE(connection_refused(port));
        // Ending on purpose is no failure.
        EXPECT_EQ(capture.count("TCP data-plane accept failed"), 0u);
        EXPECT_EQ(capture.count("TCP data-plane connection failed"), 0u);
    }
}

// The runtime that runs the server is torn down after a stop (running elsewhere) aborted the
// server's tasks and began to wait for them, before they saw the abort. They are destroyed
// unfinished, and the stop still ends and lets the transport go.
TEST(TcpServerTest, StopEndsWhenTheServersRuntimeIsTornDownUnderIt) {
    auto served_on = std::make_unique<runtime::Runtime>(runtime::RuntimeOptions{1, "served-on", {}});
    auto& served_io = served_on->io();
    auto t = std::make_shared<TcpTransport>();
    std::weak_ptr<TcpTransport> transport_gone = t;
    served_on->block_on(t->serve_local("127.0.0.1:0", LocalStore::create(4096, false)));

    // The server's one thread is held, so the abort the stop sends waits behind this handler.
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> holding;
    boost::asio::post(served_io, [&holding, released] {
        holding.set_value();
        released.wait();
    });
    holding.get_future().get();

    auto stop_ex = kestrum::testing::test_runtime().context(0).get_executor();
    auto parking = std::make_shared<std::promise<void>>();
    auto stopped = boost::asio::co_spawn(stop_ex,
                                         [](std::shared_ptr<TcpTransport> t,
                                            std::shared_ptr<std::promise<void>> parking) -> runtime::Task<void> {
                                             // The transport stays in this frame until the stop ends, as
                                             // in a client's stop.
                                             auto stop = t->stop_serving();
                                             parking->set_value();
                                             co_await std::move(stop);
                                         }(std::move(t), parking),
                                         boost::asio::use_future);
    parking->get_future().get();
    // The stop aborts and parks on its join within the handler that set `parking`: this runs after.
    boost::asio::co_spawn(stop_ex, []() -> runtime::Task<void> { co_return; }(), boost::asio::use_future).get();

    // Stopped while the thread is still held, the context never runs the abort.
    std::thread tear_down([&served_on] { served_on.reset(); });
    EXPECT_TRUE(test::eventually([&] { return served_io.stopped(); }));
    release.set_value();
    tear_down.join();

    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    stopped.get();
    EXPECT_TRUE(test::eventually([&] { return transport_gone.expired(); }));
}

TEST(TcpServerTest, ServesAgainAfterAStop) {
    TcpTransport t;
    auto store = LocalStore::create(4096, false);
    run(store.insert(1, 0, pattern(8, 3)));
    const auto first = run(t.serve_local("127.0.0.1:0", store));
    run(t.stop_serving());
    EXPECT_TRUE(connection_refused(port_of(first)));
    const auto second = run(t.serve_local("127.0.0.1:0", store));
    EXPECT_EQ(run(t.read(second, 1)), pattern(8, 3));
}

// A raw server that answers one READ with a length far beyond what it then sends.
TEST(TcpClientTest, LyingReadLengthDoesNotSizeTheBuffer) {
    const auto [listener, endpoint] = loopback_listener(4);

    std::thread server([listener] {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        RawPeer conn(fd);
        if (!conn.recv_exact(9)) return;
        conn.send(concat({u64(std::uint64_t{1} << 62), pattern(16)}));
    });
    const auto peak_before = peak_rss();
    TcpTransport t;
    EXPECT_EQ(error_of(t.read(endpoint, 7)), "End of file");
    EXPECT_LT(peak_rss_growth(peak_before), 256u << 20);
    server.join();
    ::close(listener);
}

// Every kind of operation, again and again, goes over one connection; close() ends it, and
// later operations each use a connection of their own.
TEST(TcpClientPoolTest, OperationsShareOnePooledConnection) {
    CountingServer server(pattern(3000));
    TcpTransport t;
    const auto ops = client_ops(3000);
    for (int round = 0; round < 5; ++round) {
        for (const auto& op : ops) {
            SCOPED_TRACE(op.name);
            op.run(t, server.endpoint());
        }
    }
    EXPECT_EQ(server.accepted(), 1u);
    EXPECT_EQ(server.closed_by_client(), 0u);

    t.close();
    EXPECT_TRUE(test::eventually([&] { return server.closed_by_client() == 1; }));
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        op.run(t, server.endpoint());
    }
    EXPECT_EQ(server.accepted(), 1u + ops.size());
    EXPECT_TRUE(test::eventually([&] { return server.closed_by_client() == 1u + ops.size(); }));
}

// A pooled connection the server closed while it was idle is replaced, and the operation
// succeeds.
TEST(TcpClientPoolTest, ConnectionClosedWhileIdleIsReplaced) {
    for (const auto& op : client_ops(3000)) {
        SCOPED_TRACE(op.name);
        CountingServer server(pattern(3000));
        TcpTransport t;
        op.run(t, server.endpoint());
        server.close_all();
        op.run(t, server.endpoint());
        op.run(t, server.endpoint());
        EXPECT_EQ(server.accepted(), 2u);
    }
}

// A write goes out on a pooled connection without a look at it first. When the server closed that
// connection while it was idle, the write is made again on a fresh one, once, whether it met
// the close as the end of the stream (a small payload) or as a reset while it was still being
// sent (a payload far larger than the socket buffers).
TEST(TcpClientPoolTest, WriteOnAConnectionClosedWhileIdleIsMadeAgain) {
    for (const std::size_t len : {std::size_t{3000}, std::size_t{16} << 20}) {
        SCOPED_TRACE(len);
        CountingServer server(pattern(10));
        TcpTransport t;
        run(t.write_at(server.endpoint(), 0, pattern(10)));
        server.close_all();
        run(t.write_at(server.endpoint(), 0, pattern(len)));
        EXPECT_EQ(server.accepted(), 2u);
        run(t.write_at(server.endpoint(), 0, pattern(len)));
        EXPECT_EQ(server.accepted(), 2u);
    }
}

// A batch's run of reads goes out on a pooled connection without a look at it first. When the
// server closed that connection while it was idle, the whole run is made again on a fresh one,
// once, and every item reads back exact.
TEST(TcpClientPoolTest, ReadRunOnAConnectionClosedWhileIdleIsMadeAgain) {
    constexpr std::size_t kLen = 64 << 10;
    CountingServer server(pattern(kLen, 5));
    TcpTransport t;
    const auto read_batch = [&] {
        std::vector<Bytes> dst(8, Bytes(kLen));
        std::vector<ScatterRead> reads;
        for (std::size_t i = 0; i < dst.size(); ++i) reads.push_back({i, {{addr(dst[i].data()), kLen}}});
        for (const auto& r : run(t.read_many_into_scatter(server.endpoint(), std::move(reads)))) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(r.value(), kLen);
        }
        for (const auto& d : dst) EXPECT_EQ(d, pattern(kLen, 5));
    };
    read_batch();
    server.close_all();
    read_batch();
    EXPECT_EQ(server.accepted(), 2u);
    read_batch();
    EXPECT_EQ(server.accepted(), 2u);
}

// A peer that answers part of a run of reads on a pooled connection, or only some bytes of the
// first reply, then closes: what it answered stands, exactly the unanswered items fail, and the
// run is not sent again.
TEST(TcpClientPoolTest, ReadRunCutAfterAnyReplyByteIsNotMadeAgain) {
    struct Case {
        const char* name;
        std::size_t answered;  // whole replies before the close
        std::size_t partial;   // bytes of the next reply sent before the close
    };
    constexpr std::size_t kReads = 5;
    constexpr std::size_t kLen = 4096;
    const Bytes object = pattern(kLen, 9);
    const Bytes reply = concat({u64(kLen), object});
    for (const auto& c : {Case{"two answered", 2, 0}, Case{"part of a length", 0, 3},
                          Case{"part of a payload", 1, 8 + 100}}) {
        SCOPED_TRACE(c.name);
        auto [listener, ep] = loopback_listener(4);
        std::thread peer([listener = listener, &c, &reply] {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            RawPeer conn(fd);
            // The first batch is answered whole, so the connection goes back to the pool.
            if (!conn.recv_exact(kReads * kIdRequestLen)) return;
            for (std::size_t i = 0; i < kReads; ++i) conn.send(reply);
            if (!conn.recv_exact(kReads * kIdRequestLen)) return;
            for (std::size_t i = 0; i < c.answered; ++i) conn.send(reply);
            if (c.partial > 0) conn.send(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(c.partial)));
        });
        TcpTransport t;
        const auto read_batch = [&] {
            std::vector<Bytes> dst(kReads, Bytes(kLen));
            std::vector<ScatterRead> reads;
            for (std::size_t i = 0; i < kReads; ++i) reads.push_back({i, {{addr(dst[i].data()), kLen}}});
            auto out = run(t.read_many_into_scatter(ep, std::move(reads)));
            return std::pair{std::move(out), std::move(dst)};
        };
        const auto [first, first_dst] = read_batch();
        for (const auto& r : first) ASSERT_TRUE(r.ok()) << r.error().message();
        const auto [second, second_dst] = read_batch();
        ASSERT_EQ(second.size(), kReads);
        for (std::size_t i = 0; i < kReads; ++i) {
            EXPECT_EQ(second[i].ok(), i < c.answered) << i;
            if (i < c.answered) {
                EXPECT_EQ(second_dst[i], object) << i;
            }
        }
        peer.join();
        // No second connection was made for the run.
        const int flags = ::fcntl(listener, F_GETFL);
        ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
        const int again = ::accept(listener, nullptr, nullptr);
        EXPECT_LT(again, 0);
        if (again >= 0) ::close(again);
        ::close(listener);
    }
}

// The same with a real server that stopped and serves again at the same address.
TEST(TcpClientPoolTest, ServerRestartedAtTheSameAddressIsReachedAgain) {
    TcpTransport server;
    TcpTransport client;
    auto store = LocalStore::create(1 << 16, false);
    run(store.insert(1, 0, pattern(500)));
    const auto ep = run(server.serve_local("127.0.0.1:0", store));
    EXPECT_EQ(run(client.read(ep, 1)), pattern(500));
    run(server.stop_serving());
    EXPECT_EQ(run(server.serve_local(ep, store)), ep);
    EXPECT_EQ(run(client.read(ep, 1)), pattern(500));
    run(client.write_at(ep, 1024, pattern(10)));
    run(client.touch(ep, 1));
    // A write is the first operation after another restart: it lands once, whole.
    run(server.stop_serving());
    EXPECT_EQ(run(server.serve_local(ep, store)), ep);
    const Bytes large = pattern(40000, 7);
    run(client.write_at(ep, 4096, large));
    run(store.bind_object(2, 4096, large.size()));
    EXPECT_EQ(run(client.read(ep, 2)), large);
}

namespace {
runtime::Task<void> read_expecting(std::shared_ptr<TcpTransport> t, std::string ep, std::size_t len) {
    auto bytes = co_await t->read(std::move(ep), 1);
    if (bytes.size() != len) throw Error("short read");
}
}  // namespace

// Operations in flight together each get a connection; afterwards the pool keeps no more than
// its bound and closes the rest.
TEST(TcpClientPoolTest, IdleConnectionsAreBounded) {
    constexpr std::size_t kExtra = 3;
    const std::size_t together = ConnectionPool::kIdlePerEndpoint + kExtra;
    CountingServer server(pattern(100));
    server.hold_replies_until(together);
    auto t = std::make_shared<TcpTransport>();
    std::vector<runtime::TaskHandle> ops;
    for (std::size_t i = 0; i < together; ++i) {
        auto op = read_expecting(t, server.endpoint(), 100);
        ops.push_back(runtime::TaskHandle::spawn_on(kestrum::testing::test_runtime().context(0).get_executor(), std::move(op)));
    }
    for (const auto& op : ops) run(op.join());
    for (const auto& op : ops) EXPECT_FALSE(op.failed());
    EXPECT_EQ(server.accepted(), together);
    EXPECT_TRUE(test::eventually([&] { return server.closed_by_client() == kExtra; }));

    server.hold_replies_until(0);
    for (std::size_t i = 0; i < together; ++i) run(t->read(server.endpoint(), 1));
    EXPECT_EQ(server.accepted(), together);
}

// A connection kept longer than the pool's bound is closed rather than reused: a server closes
// a connection that stays silent for its I/O limit, and a request sent just then would be lost.
TEST(TcpClientPoolTest, ConnectionKeptTooLongIsNotReused) {
    boost::asio::io_context io;
    const auto [listener, endpoint] = loopback_listener(4);
    auto connected = [&] {
        auto socket = std::make_shared<Socket>(io);
        socket->connect({boost::asio::ip::address_v4::loopback(), port_of(endpoint)});
        return socket;
    };
    ConnectionPool patient(std::chrono::hours(1));
    auto kept = connected();
    patient.give_back(endpoint, Connection{kept, nullptr});
    EXPECT_EQ(patient.take(endpoint, io.get_executor()).socket, kept);

    ConnectionPool strict(std::chrono::nanoseconds(1));
    strict.give_back(endpoint, Connection{kept, nullptr});
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(strict.take(endpoint, io.get_executor()).socket, nullptr);
    EXPECT_FALSE(kept->is_open());
    EXPECT_EQ(strict.idle_count(), 0u);
    ::close(listener);
}

// Operations on every context of a runtime, in flight together beyond the pool's bound: once
// they are done, the pool keeps kIdlePerEndpoint connections to the endpoint for the whole
// process, whichever contexts made them, and closes the rest.
TEST(TcpClientPoolTest, IdleBoundHoldsForTheWholeProcess) {
    constexpr std::size_t kContexts = 4;
    constexpr std::size_t kPerContext = ConnectionPool::kIdlePerEndpoint / 2;  // under the bound on each context
    const std::size_t together = kContexts * kPerContext;
    runtime::Runtime rt(runtime::RuntimeOptions{kContexts, "bound-test", {}});
    CountingServer server(pattern(100));
    server.hold_replies_until(together);
    auto t = std::make_shared<TcpTransport>();
    std::vector<runtime::TaskHandle> ops;
    for (std::size_t i = 0; i < together; ++i) {
        auto op = read_expecting(t, server.endpoint(), 100);
        ops.push_back(runtime::TaskHandle::spawn_on(rt.context(i % kContexts).get_executor(), std::move(op)));
    }
    for (const auto& op : ops) run(op.join());
    for (const auto& op : ops) EXPECT_FALSE(op.failed());
    EXPECT_EQ(server.accepted(), together);
    EXPECT_TRUE(test::eventually(
        [&] { return server.closed_by_client() == together - ConnectionPool::kIdlePerEndpoint; }));
}

namespace {
// Runs `fn` on `ex`'s context and returns its result.
template <class F>
auto on_context(const runtime::Executor& ex, F fn) {
    std::promise<decltype(fn())> done;
    auto got = done.get_future();
    boost::asio::post(ex, [&] { done.set_value(fn()); });
    return got.get();
}

// Waits (bounded) until the peer's close has reached the socket `fd`.
bool peer_close_arrived(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 10000) == 1;
}
}  // namespace

// The sweep closes an idle connection the peer has closed, and one idle longer than the pool
// reuses them, without the connection being picked and on its own context; it keeps one that
// is alive. The swept connection's descriptor is gone. The last row leaves the sweep to the
// pool's own timer.
TEST(TcpClientPoolTest, SweepClosesIdleConnectionsThatCannotServeAgain) {
    struct Case {
        const char* name;
        std::chrono::nanoseconds max_idle;
        bool peer_closes;
        bool by_timer;
        bool swept;
    };
    const Case cases[] = {
        {"alive", std::chrono::hours(1), false, false, false},
        {"closed by the peer", std::chrono::hours(1), true, false, true},
        {"idle too long", std::chrono::nanoseconds(1), false, false, true},
        {"closed by the peer, found by the timer", std::chrono::hours(1), true, true, true},
    };
    const auto ex = kestrum::testing::test_runtime().context(0).get_executor();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [listener, endpoint] = loopback_listener(4);
        ConnectionPool::Limits limits;
        limits.max_idle = c.max_idle;
        limits.sweep_every = c.by_timer ? std::chrono::milliseconds(10) : std::chrono::hours(1);
        ConnectionPool pool(limits);
        auto socket = std::make_shared<Socket>(ex);
        socket->connect({boost::asio::ip::address_v4::loopback(), port_of(endpoint)});
        const int far = ::accept(listener, nullptr, nullptr);
        const int fd = socket->native_handle();
        pool.give_back(endpoint, Connection{std::move(socket), nullptr});
        const auto before = kestrum::testing::open_descriptor_count();

        if (c.peer_closes) {
            ::close(far);
            ASSERT_TRUE(peer_close_arrived(fd));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // past the 1 ns limit
        const auto expected_open = before - (c.peer_closes ? 1 : 0) - (c.swept ? 1 : 0);
        if (c.by_timer) {
            // The sweep takes the connection off the idle list before it closes it: wait for both.
            EXPECT_TRUE(test::eventually([&] {
                return pool.idle_count() == 0 && kestrum::testing::open_descriptor_count() == expected_open;
            }));
        } else {
            EXPECT_EQ(on_context(ex, [&] { return pool.sweep(ex); }), c.swept ? 1u : 0u);
        }
        EXPECT_EQ(pool.idle_count(), c.swept ? 0u : 1u);
        EXPECT_EQ(kestrum::testing::open_descriptor_count(), expected_open);
        if (!c.peer_closes) ::close(far);
        ::close(listener);
    }
}

// Reads from tasks on every context while each context's sweep runs every millisecond and a
// connection idle for 2 ms is no longer reused: sweeps, takes and returns interleave on every
// context, every read gets its object's bytes, no connection takes a step off its context, and
// the bound holds afterwards.
TEST(TcpClientPoolTest, SweepsRacingReadsOnEveryContext) {
    constexpr std::size_t kContexts = 3;
    runtime::Runtime rt(runtime::RuntimeOptions{kContexts, "sweep-test", {}});
    TcpTransport server;
    auto store = LocalStore::create(1 << 16, false);
    const Bytes object = pattern(3000, 3);
    rt.block_on(store.insert(1, 0, object));
    const auto ep = rt.block_on(server.serve_local("127.0.0.1:0", store));
    ConnectionPool::Limits limits;
    limits.max_idle = std::chrono::milliseconds(2);
    limits.sweep_every = std::chrono::milliseconds(1);
    auto pool = std::make_shared<ConnectionPool>(limits);
    const auto off_before = runtime::off_context_connection_steps();

    auto reads = [](client::PoolPtr pool, std::string ep, Bytes object) -> runtime::Task<int> {
        int good = 0;
        for (int r = 0; r < 30; ++r) {
            if (co_await client::read(pool, ep, 1) == object) ++good;
        }
        co_return good;
    };
    std::vector<std::future<int>> done;
    for (std::size_t i = 0; i < kContexts * 4; ++i) {
        done.push_back(boost::asio::co_spawn(rt.context(i % kContexts).get_executor(), reads(pool, ep, object),
                                             boost::asio::use_future));
    }
    for (auto& d : done) EXPECT_EQ(d.get(), 30);
    EXPECT_LE(pool->idle_count(), ConnectionPool::kIdlePerEndpoint);
    EXPECT_EQ(runtime::off_context_connection_steps(), off_before);
    pool->close();
    rt.block_on(server.stop_serving());
}

// Runs `op` as a task on `ex` and reports whether it resumed on the thread it started on.
template <class Op>
bool stays_on_its_thread(runtime::Executor ex, Op op) {
    auto task = [](Op op) -> runtime::Task<bool> {
        const auto before = std::this_thread::get_id();
        co_await op();
        co_return std::this_thread::get_id() == before;
    }(std::move(op));
    return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

// On a runtime of several one-thread contexts, a data-plane exchange made from a context runs
// on that context's thread from start to end (no hand-off between threads), on the client and
// the server side, and a pooled connection is only ever used from the context it was made on:
// each context makes its own, and a concurrent load spread over the contexts never takes a
// step on a connection from another thread.
TEST(TcpClientPoolTest, ConnectionsStayOnTheContextTheyWereMadeOn) {
    constexpr std::size_t kContexts = 3;
    runtime::Runtime rt(runtime::RuntimeOptions{kContexts, "pin-test", {}});
    auto t = std::make_shared<TcpTransport>();
    auto store = LocalStore::create(1 << 20, false);
    const Bytes object = pattern(4096, 7);
    rt.block_on(store.insert(1, 0, object));
    const auto ep = rt.block_on(t->serve_local("127.0.0.1:0", store));
    const auto off_before = runtime::off_context_connection_steps();

    // Two rounds on every context: the second reuses the connection the first left in the pool.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < kContexts; ++i) {
            auto ex = rt.context(i).get_executor();
            EXPECT_TRUE(stays_on_its_thread(ex, [t, ep]() -> runtime::Task<void> { co_await t->touch(ep, 1); }));
            EXPECT_TRUE(stays_on_its_thread(ex, [t, ep, object]() -> runtime::Task<void> {
                auto got = co_await t->read(ep, 1);
                EXPECT_EQ(got, object);
            }));
            EXPECT_TRUE(stays_on_its_thread(ex, [t, ep, object]() -> runtime::Task<void> {
                co_await t->write_at(ep, 8192, object);
            }));
        }
    }
    EXPECT_EQ(runtime::off_context_connection_steps(), off_before);

    // A concurrent load from tasks spread over the contexts; every read checked afterwards.
    auto load = [](std::shared_ptr<TcpTransport> t, std::string ep, Bytes object) -> runtime::Task<bool> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto ok = std::make_shared<std::atomic<int>>(0);
        std::vector<runtime::TaskHandle> tasks;
        constexpr int kTasks = 24, kRounds = 20;
        for (int i = 0; i < kTasks; ++i) {
            tasks.push_back(runtime::TaskHandle::spawn(ex, [](std::shared_ptr<TcpTransport> t, std::string ep, Bytes object,
                                                              std::shared_ptr<std::atomic<int>> ok) -> runtime::Task<void> {
                for (int r = 0; r < kRounds; ++r) {
                    if (co_await t->read(ep, 1) == object) (*ok)++;
                }
            }(t, ep, object, ok)));
        }
        for (auto& h : tasks) co_await runtime::join_even_if_cancelled(h);
        co_return ok->load() == kTasks * kRounds;
    };
    EXPECT_TRUE(rt.block_on(load(t, ep, object)));
    EXPECT_EQ(runtime::off_context_connection_steps(), off_before);
    rt.block_on(t->stop_serving());
}

// A reply goes straight into the caller's regions: exactly the object's bytes (or the range's)
// land there and nothing after them is written. A destination too small is refused before any
// byte is written, and the transport goes on working.
TEST(TcpClientTest, ReplyLandsExactlyInTheCallerRegions) {
    TcpTransport t;
    auto store = LocalStore::create(1 << 16, false);
    const Bytes object = pattern(1000, 200);  // crosses zero, so a zero-filled byte would show
    run(store.insert(1, 0, object));
    const auto ep = run(t.serve_local("127.0.0.1:0", store));
    constexpr std::uint8_t kFill = 0xAB;

    struct Case {
        const char* name;
        std::vector<std::size_t> region_lens;  // of one buffer, laid out in order
        std::function<std::uint64_t(TcpTransport&, const std::vector<MemRegion>&)> read;
        std::uint64_t first, count;  // the object's bytes expected at the buffer's start
        std::string err;             // when the read must fail
    };
    auto whole = [&](TcpTransport& tt, const std::vector<MemRegion>& r) { return run(tt.read_into_scatter(ep, 1, r)); };
    auto into = [&](TcpTransport& tt, const std::vector<MemRegion>& r) {
        return run(tt.read_into(ep, 1, r[0].ptr, r[0].len));
    };
    auto range = [&](TcpTransport& tt, const std::vector<MemRegion>& r) {
        return run(tt.read_range_into_scatter(ep, 1, 100, 600, r));
    };
    const std::vector<Case> cases = {
        {"read_into", {1500}, into, 0, 1000, ""},
        {"read_into exact", {1000}, into, 0, 1000, ""},
        {"scatter", {300, 0, 1200}, whole, 0, 1000, ""},
        {"range", {250, 1000}, range, 100, 600, ""},
        {"read_into too small", {999}, into, 0, 0, "object 1 is 1000 bytes, dst buffer is 999"},
        {"scatter too small", {500, 499}, whole, 0, 0, "object 1 is 1000 bytes, total dst capacity is 999"},
        {"range too small", {599}, range, 0, 0, "range is 600 bytes, total dst capacity is 599"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t total = 0;
        for (auto len : c.region_lens) total += len;
        Bytes dst(total, kFill);
        std::vector<MemRegion> regions;
        std::size_t at = 0;
        for (auto len : c.region_lens) {
            regions.push_back({addr(dst.data() + at), len});
            at += len;
        }
        if (!c.err.empty()) {
            try {
                c.read(t, regions);
                ADD_FAILURE() << "no error";
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), c.err);
            }
            EXPECT_EQ(dst, Bytes(total, kFill));
        } else {
            EXPECT_EQ(c.read(t, regions), c.count);
            Bytes expected(object.begin() + static_cast<std::ptrdiff_t>(c.first),
                           object.begin() + static_cast<std::ptrdiff_t>(c.first + c.count));
            expected.resize(total, kFill);
            EXPECT_EQ(dst, expected);
        }
        EXPECT_EQ(run(t.read(ep, 1)), object);  // the connection is never left half-read
    }
}

// A payload sent in pieces with pauses between them: a little, then as much as one wait asks
// the kernel for at most, then less than is still missing, then the rest. Each wait may ask for
// no more than is still missing, or the receive would sleep through the last pieces until its
// limit; so the mark the first wait raised must come down for the later ones.
constexpr std::uint64_t kTrickledLen = kLowWaterFrom / 2 + kMaxLowWater + kLowWaterFrom + 1;

std::vector<Bytes> trickled(const Bytes& payload) {
    std::vector<Bytes> pieces;
    std::size_t at = 0;
    for (std::uint64_t len : {kLowWaterFrom / 2, kMaxLowWater, kLowWaterFrom / 2, kLowWaterFrom / 2 + 1}) {
        pieces.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(at),
                            payload.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    }
    return pieces;
}

// Sends the pieces, pausing between them so that the receiver is likely waiting for more.
void send_trickled(RawPeer& peer, const Bytes& head, const Bytes& payload) {
    auto pieces = trickled(payload);
    pieces.front().insert(pieces.front().begin(), head.begin(), head.end());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        peer.send(pieces[i]);
    }
}

// The client reads a reply that trickles in, in full and into the caller's memory; the same
// pooled connection then carries a TOUCH, whose one-byte status arrives although no receive
// wants many bytes any more.
TEST(TcpClientTest, ReplyArrivingInPiecesIsReadInFullAndTheConnectionGoesOn) {
    const Bytes object = pattern(kTrickledLen, 9);
    const auto [listener, endpoint] = loopback_listener(4);
    std::atomic<int> accepted{0};
    std::thread server([listener = listener, &object, &accepted] {
        for (;;) {
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            ++accepted;
            timeval tv{30, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            RawPeer conn(fd);
            try {
                while (auto req = conn.recv_exact(kIdRequestLen)) {
                    if ((*req)[0] == kOpRead) {
                        send_trickled(conn, u64(object.size()), object);
                    } else {
                        conn.send(Bytes{kStatusOk});
                    }
                }
            } catch (const std::exception&) {
            }
        }
    });
    {
        TcpTransport t;
        Bytes dst(object.size() + 16, 0xAB);
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(run(t.read_into(endpoint, 1, addr(dst.data()), dst.size())), object.size());
            EXPECT_EQ(Bytes(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(object.size())), object);
            EXPECT_EQ(Bytes(dst.begin() + static_cast<std::ptrdiff_t>(object.size()), dst.end()), Bytes(16, 0xAB));
            EXPECT_NO_THROW(run(t.touch(endpoint, 1)));
        }
        EXPECT_EQ(run(t.read(endpoint, 1)), object);
        EXPECT_EQ(accepted.load(), 1);
    }
    ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
}

// The server receives a WRITE_AT payload that trickles in, answers it, and then reads the
// short requests that follow on the same connection.
TEST(TcpServerTest, WriteAtPayloadArrivingInPiecesThenShortRequestsOnTheSameConnection) {
    TcpTransport t;
    const Bytes payload = pattern(kTrickledLen, 4);
    auto store = LocalStore::create(payload.size() + 4096, false);
    const auto port = port_of(run(t.serve_local("127.0.0.1:0", store)));
    RawPeer peer(port);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        send_trickled(peer, write_at_header(4096, payload.size()), payload);
        ASSERT_EQ(peer.recv_exact(1), Bytes{kStatusOk});
        peer.send(request(kOpTouch, 1));
        ASSERT_EQ(peer.recv_exact(1), Bytes{kStatusOk});
    }
    run(store.bind_object(5, 4096, payload.size()));
    peer.send(request(kOpRead, 5));
    EXPECT_EQ(peer.recv_exact(8 + payload.size()), concat({u64(payload.size()), payload}));
}

// A receive on a client socket whose peer sends `before` ahead of it (in the receive buffer by
// the time it starts) and `after` once it is likely waiting, then with `close_after` closes its
// side. `receive` is given the socket; the socket is closed once the peer is done.
Transfer receive_from_late_peer(const Bytes& before, const Bytes& after, bool close_after,
                                const std::function<Transfer(const SocketPtr&)>& receive) {
    const auto ex = kestrum::testing::test_runtime().context(0).get_executor();
    const auto [listener, endpoint] = loopback_listener(4);
    auto socket = std::make_shared<Socket>(ex);
    socket->connect({boost::asio::ip::address_v4::loopback(), port_of(endpoint)});
    RawPeer far(::accept(listener, nullptr, nullptr));
    if (!before.empty()) {
        far.send(before);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // in the receive buffer by now
    }
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (!after.empty()) far.send(after);
        if (close_after) ::shutdown(far.fd(), SHUT_WR);
    });
    const auto got = receive(socket);
    late.join();
    close_quietly(*socket);
    ::close(listener);
    return got;
}

// A receive that tries plain calls first (Arrival::MayBeThere): bytes already in are taken
// without the reactor; bytes still to come, in full or in part, are waited for; a peer that
// closes ends it with what did arrive.
TEST(TcpStreamTest, ReceiveTryingPlainCallsFirst) {
    struct Case {
        const char* name;
        Bytes before;       // sent before the receive starts
        Bytes after;        // sent once the receive is likely waiting
        bool close_after;   // the peer then closes its side
        std::uint64_t min;
        std::uint64_t want_bytes;
        bool all_in_before;  // then nothing is waited for; otherwise it depends on timing
        bool want_eof;
    };
    const std::vector<Case> cases = {
        {"all in already", Bytes{1, 2, 3, 4, 5, 6}, {}, false, 4, 6, true, false},
        {"nothing in yet", {}, Bytes{1, 2, 3}, false, 3, 3, false, false},
        {"part in, the rest later", Bytes{1, 2}, Bytes{3, 4, 5}, false, 5, 5, false, false},
        {"peer closes before the least", Bytes{1}, {}, true, 4, 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buf(8, 0);
        const auto got = receive_from_late_peer(c.before, c.after, c.close_after, [&](const SocketPtr& socket) {
            return run(recv_at_least(socket, boost::asio::buffer(buf), c.min, nullptr, Arrival::MayBeThere));
        });
        EXPECT_EQ(got.bytes, c.want_bytes);
        if (c.all_in_before) {
            EXPECT_FALSE(got.waited);
        }
        EXPECT_EQ(got.ec == boost::asio::error::eof, c.want_eof) << got.ec.message();
        if (!c.want_eof) {
            EXPECT_FALSE(got.ec) << got.ec.message();
        }
        Bytes sent = c.before;
        sent.insert(sent.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got.bytes)), sent);
    }
}

// A receive of at least the first buffer's bytes (a payload) that takes into a second buffer
// whatever follows them and is already in: it never waits for more than the payload, also
// when the payload is large enough to raise the low-water mark, and what the second buffer has
// no room for stays in the socket.
TEST(TcpStreamTest, ReceiveOfAtLeastAPayloadTakesWhatFollowsIt) {
    struct Case {
        const char* name;
        std::uint64_t min;   // the first buffer's length
        Bytes before;        // sent before the receive starts
        Bytes after;         // sent once the receive is likely waiting
        bool close_after;    // the peer then closes its side
        std::uint64_t want_bytes;
        bool want_eof;
    };
    constexpr std::size_t kSpare = 8;
    const Bytes large = pattern(kLowWaterFrom + 100, 3);
    const std::vector<Case> cases = {
        {"the payload and less than the room behind it", 6, pattern(9, 1), {}, false, 9, false},
        {"the payload and more than the room behind it", 6, pattern(20, 1), {}, false, 6 + kSpare, false},
        {"the payload arrives later, nothing behind it", 6, Bytes{1, 2}, Bytes{3, 4, 5, 6}, false, 6, false},
        {"a large payload arrives later, nothing behind it", large.size(),
         Bytes(large.begin(), large.begin() + 50), Bytes(large.begin() + 50, large.end()), false, large.size(), false},
        {"the peer closes inside the payload", 6, Bytes{1}, {}, true, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes sent = concat({c.before, c.after});
        Bytes payload(c.min, 0);
        Bytes spare(kSpare, 0);
        Bytes left;  // what stayed in the socket
        const auto got = receive_from_late_peer(c.before, c.after, c.close_after, [&](const SocketPtr& socket) {
            MutableBuffers bufs{boost::asio::buffer(payload), boost::asio::buffer(spare)};
            auto t = run(recv_buffers_at_least(socket, std::move(bufs), c.min));
            if (!t.ec && t.bytes < sent.size()) {
                left.resize(sent.size() - t.bytes);
                run(read_exact(socket, boost::asio::buffer(left)));
            }
            return t;
        });
        EXPECT_EQ(got.bytes, c.want_bytes);
        EXPECT_EQ(got.ec == boost::asio::error::eof, c.want_eof) << got.ec.message();
        if (!c.want_eof) {
            EXPECT_FALSE(got.ec) << got.ec.message();
        }
        const Bytes received = concat({payload, spare});
        EXPECT_EQ(Bytes(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(got.bytes)),
                  Bytes(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(got.bytes)));
        // What had no room stays in the socket, in order.
        if (!got.ec) {
            EXPECT_EQ(left, Bytes(sent.begin() + static_cast<std::ptrdiff_t>(got.bytes), sent.end()));
        }
    }
}

// The server looks for a request that follows another with a plain call first: requests sent
// together, one at a time, split inside their header, or mixed with a WRITE_AT are all answered
// in order on one connection, and a peer that closes between requests ends the connection.
TEST(TcpServerTest, RequestsPipelinedSplitOrOneAtATimeOnOneConnection) {
    TcpTransport t;
    const Bytes a = pattern(4096, 1);
    const Bytes b = pattern(100, 2);
    auto store = LocalStore::create(3 * 4096, false);
    run(store.insert(1, 0, a));
    run(store.insert(2, 4096, b));
    const auto port = port_of(run(t.serve_local("127.0.0.1:0", store)));
    RawPeer peer(port);
    const auto reply = [](const Bytes& object) { return concat({u64(object.size()), object}); };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Together in one write: READ, TOUCH, READ of an object not held, READ.
        peer.send(concat({request(kOpRead, 1), request(kOpTouch, 1), request(kOpRead, 9), request(kOpRead, 2)}));
        ASSERT_EQ(peer.recv_exact(8 + a.size() + 1 + 8 + 8 + b.size()),
                  concat({reply(a), Bytes{kStatusOk}, u64(kNotHeld), reply(b)}));
        // One at a time.
        for (int i = 0; i < 3; ++i) {
            peer.send(request(kOpRead, 2));
            ASSERT_EQ(peer.recv_exact(8 + b.size()), reply(b));
        }
        // A header split after its first bytes, then the rest with a WRITE_AT behind it.
        const auto split = request(kOpRead, 1);
        peer.send(Bytes(split.begin(), split.begin() + 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const Bytes payload = pattern(512, static_cast<std::uint8_t>(round + 5));
        peer.send(concat({Bytes(split.begin() + 3, split.end()), write_at_header(2 * 4096, payload.size()), payload}));
        ASSERT_EQ(peer.recv_exact(8 + a.size() + 1), concat({reply(a), Bytes{kStatusOk}}));
    }
    ::shutdown(peer.fd(), SHUT_WR);
    EXPECT_TRUE(peer.closed_by_peer());
}

// Every request kind split into two receives at each byte boundary, one after another on one
// connection: the server waits for the rest of a header (and of a WRITE_AT payload) and answers
// each request once, in order, whatever part of it came first.
TEST(TcpServerTest, RequestSplitAtEveryByteOnOneConnection) {
    ServedStore served(2 * 4096, 1, pattern(40, 7));
    auto& [t, store, touches, object, ep] = served;
    RawPeer peer(port_of(ep));
    int one = 1;  // each piece goes out at once, not held back until the first is acknowledged
    ::setsockopt(peer.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    struct Case {
        const char* name;
        Bytes frame;
        Bytes reply;
    };
    const Bytes payload = pattern(12, 9);
    const std::vector<Case> cases = {
        {"READ", request(kOpRead, 1), concat({u64(object.size()), object})},
        {"READ not held", request(kOpRead, 2), u64(kNotHeld)},
        {"TOUCH", request(kOpTouch, 3), Bytes{kStatusOk}},
        {"WRITE_AT", concat({write_at_header(4096, payload.size()), payload}), Bytes{kStatusOk}},
    };
    std::size_t touched = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t at = 1; at < c.frame.size(); ++at) {
            SCOPED_TRACE(at);
            peer.send(Bytes(c.frame.begin(), c.frame.begin() + static_cast<std::ptrdiff_t>(at)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // likely received alone by now
            peer.send(Bytes(c.frame.begin() + static_cast<std::ptrdiff_t>(at), c.frame.end()));
            ASSERT_EQ(peer.recv_exact(c.reply.size()), c.reply);
            if (c.frame[0] == kOpTouch) ++touched;
        }
    }
    EXPECT_EQ(touches.seen(), std::vector<std::uint64_t>(touched, 3));
    run(store.bind_object(4, 4096, payload.size()));
    EXPECT_EQ(run(t.read(ep, 4)), payload);
}

// A run of requests of every kind sent in one write, longer than one receive takes: each is
// answered once and in order, WRITE_AT payloads that came with their header land as exactly as
// one that has to be waited for, and the requests after them are still read in step.
TEST(TcpServerTest, RunOfRequestsInOneWriteCrossingReceives) {
    constexpr std::uint64_t kCapacity = 64 << 10;
    ServedStore served(kCapacity, 1, pattern(300, 3));
    auto& [t, store, touches, object, ep] = served;
    RawPeer peer(port_of(ep));

    const Bytes small = pattern(100, 4);   // comes in whole with its header
    const Bytes large = pattern(20000, 5); // more than one receive takes
    Bytes run_bytes;
    Bytes replies;
    std::vector<std::uint64_t> touched;
    const auto add = [&](const Bytes& frame, const Bytes& reply) {
        run_bytes = concat({run_bytes, frame});
        replies = concat({replies, reply});
    };
    for (std::uint64_t id = 100; id < 400; ++id) {  // 2700 bytes of touches
        add(request(kOpTouch, id), Bytes{kStatusOk});
        touched.push_back(id);
    }
    add(concat({write_at_header(4096, small.size()), small}), Bytes{kStatusOk});
    add(request(kOpRead, 1), concat({u64(object.size()), object}));
    add(request(kOpRead, 9), u64(kNotHeld));
    add(write_at_header(kCapacity + 1, 0), Bytes{kStatusRefused});  // the store refuses; the run goes on
    add(concat({write_at_header(8192, large.size()), large}), Bytes{kStatusOk});
    // More than the request buffer holds, right behind a payload: a header split between
    // receives among them.
    for (std::uint64_t id = 500; id < 1100; ++id) {
        add(request(kOpTouch, id), Bytes{kStatusOk});
        touched.push_back(id);
    }
    add(request(kOpRead, 1), concat({u64(object.size()), object}));
    ASSERT_GT(run_bytes.size(), 3 * kRequestBufferLen);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        peer.send(run_bytes);
        ASSERT_EQ(peer.recv_exact(replies.size()), replies);
    }
    touched.insert(touched.end(), touched.begin(), touched.end());
    EXPECT_EQ(touches.seen(), touched);
    run(store.bind_object(2, 4096, small.size()));
    run(store.bind_object(3, 8192, large.size()));
    EXPECT_EQ(run(t.read(ep, 2)), small);
    EXPECT_EQ(run(t.read(ep, 3)), large);
}

// A peer that closes in the middle of a frame: the requests before it are answered, the
// connection ends with a warning, and a WRITE_AT cut short gives its range back, so that the
// same range can be written again at once.
TEST(TcpServerTest, PeerClosingMidFrame) {
    TcpTransport t;
    auto store = LocalStore::create(64 << 10, false);
    run(store.insert(1, 0, pattern(50, 1)));
    const auto ep = run(t.serve_local("127.0.0.1:0", store));
    log::Capture capture;
    const Bytes payload = pattern(20000, 6);
    const auto write_frame = concat({write_at_header(8192, payload.size()), payload});
    const auto read_reply = concat({u64(50), pattern(50, 1)});

    struct Case {
        const char* name;
        Bytes before;  // whole requests sent ahead of the cut frame
        Bytes answered;
        Bytes cut;
    };
    const std::vector<Case> cases = {
        {"inside a header after a run", concat({request(kOpTouch, 1), request(kOpRead, 1)}),
         concat({Bytes{kStatusOk}, read_reply}), Bytes{kOpTouch, 0, 0, 0, 0}},
        {"inside a WRITE_AT header", {}, {}, Bytes(write_frame.begin(), write_frame.begin() + 10)},
        {"inside a payload that came with its header", request(kOpTouch, 2), Bytes{kStatusOk},
         Bytes(write_frame.begin(), write_frame.begin() + 1000)},
        {"inside a payload beyond the first receive", request(kOpRead, 1), read_reply,
         Bytes(write_frame.begin(), write_frame.begin() + 15000)},
    };
    std::size_t failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            RawPeer peer(port_of(ep));
            peer.send(concat({c.before, c.cut}));
            ::shutdown(peer.fd(), SHUT_WR);
            if (!c.answered.empty()) {
                EXPECT_EQ(peer.recv_exact(c.answered.size()), c.answered);
            }
            EXPECT_TRUE(peer.closed_by_peer());
        }
        ASSERT_TRUE(wait_for_event(capture, "TCP data-plane connection failed", ++failures));
        // The range is free again: a write over it lands at once.
        run(t.write_at(ep, 8192, payload));
    }
    run(store.bind_object(3, 8192, payload.size()));
    EXPECT_EQ(run(t.read(ep, 3)), payload);
}

// Requests and replies spread over more regions than one system call takes: a gathered write
// from many sources with a zero tail of several pieces, read back into many regions.
TEST(TcpClientTest, ManyRegionsEachWay) {
    TcpTransport t;
    auto store = LocalStore::create(4 << 20, false);
    const auto ep = run(t.serve_local("127.0.0.1:0", store));
    std::vector<Bytes> sources;
    std::vector<MemRegion> from;
    Bytes expected;
    for (int i = 0; i < 150; ++i) {
        sources.push_back(pattern(1000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
        expected.insert(expected.end(), sources.back().begin(), sources.back().end());
    }
    for (const auto& src : sources) from.push_back({addr(src.data()), src.size()});
    const std::uint64_t stored = expected.size() + 200'000;  // the zero tail takes several pieces
    expected.resize(stored, 0);
    run(t.write_gathered_at(ep, 4096, from, stored));
    run(store.bind_object(3, 4096, stored));

    Bytes dst(stored + 50, 0xAB);
    std::vector<MemRegion> into;
    for (std::size_t at = 0; at < dst.size(); at += 997) {
        into.push_back({addr(dst.data() + at), std::min<std::size_t>(997, dst.size() - at)});
    }
    ASSERT_GT(into.size(), 64u);
    EXPECT_EQ(run(t.read_into_scatter(ep, 3, into)), stored);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + static_cast<std::ptrdiff_t>(stored)), expected);
    EXPECT_EQ(Bytes(dst.begin() + static_cast<std::ptrdiff_t>(stored), dst.end()), Bytes(50, 0xAB));
}

// Runs as its own process with KESTRUM_TRANSPORT_IO_TIMEOUT_MS=1.
TEST(TcpIoLimitTest, SilentPeerTimesOutReadingTheLength) {
    if (env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get() != 1) GTEST_SKIP() << "needs KESTRUM_TRANSPORT_IO_TIMEOUT_MS=1";
    // A listener that never accepts: the kernel completes connections, nobody answers.
    const auto [listener, endpoint] = loopback_listener(128);

    // Earlier steps may also run out of a 1 ms limit on a busy machine; every failure must be
    // a step time-out, and the length step is reached sooner or later.
    auto timed_out = [&endpoint](const char* label) {
        return "transport " + std::string(label) + " timed out for endpoint " + endpoint + " object 7 after 1 ms";
    };
    const std::vector<std::string> earlier = {timed_out("connect"), timed_out("write opcode"), timed_out("write request")};
    TcpTransport t;
    bool saw_length = false;
    for (int attempt = 0; attempt < 100 && !saw_length; ++attempt) {
        const auto err = error_of(t.read(endpoint, 7));
        saw_length = err == timed_out("read length");
        ASSERT_TRUE(saw_length || std::find(earlier.begin(), earlier.end(), err) != earlier.end()) << err;
    }
    EXPECT_TRUE(saw_length);
    ::close(listener);
}

// A peer that asks for an object and never takes the reply holds the server's lease on it for
// one I/O limit at most: then its connection is closed and the object can be retired. The
// connection's time limit holds as well when earlier requests on it were served in full.
TEST(TcpIoLimitTest, StalledReaderReleasesTheLease) {
    if (env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get() != 1) GTEST_SKIP() << "needs KESTRUM_TRANSPORT_IO_TIMEOUT_MS=1";
    const std::uint64_t len = 32 << 20;  // far more than the socket buffers hold
    const std::uint64_t small = 4096;    // a reply the socket takes at once
    for (int earlier_reads : {0, 3}) {
        SCOPED_TRACE(earlier_reads);
        TcpTransport t;
        auto store = LocalStore::create(len + small, false);
        run(store.insert(1, 0, Bytes(len, 5)));
        run(store.insert(2, len, pattern(small)));
        log::Capture capture;
        const auto port = port_of(run(t.serve_local("127.0.0.1:0", store)));
        // Every request goes out at once; a connection the server dropped before they arrived
        // (it waits one limit for a header too) is tried again.
        Bytes requests;
        for (int i = 0; i < earlier_reads; ++i) requests = concat({requests, request(kOpRead, 2)});
        requests = concat({requests, request(kOpRead, 1)});
        bool stalled = false;
        for (int attempt = 0; attempt < 100 && !stalled; ++attempt) {
            RawPeer peer(port);
            try {
                peer.send(requests);
            } catch (const std::runtime_error&) {
                continue;
            }
            bool served = true;
            for (int i = 0; i < earlier_reads && served; ++i) {
                auto reply = peer.recv_exact(8 + small);
                served = reply.has_value();
                if (served) {
                    ASSERT_EQ(*reply, concat({u64(small), pattern(small)}));
                }
            }
            // The big reply has begun: the server holds the lease now, until the limit ends it.
            stalled = served && peer.recv_exact(8) == u64(len);
            if (stalled) {
                ASSERT_TRUE(wait_for_event(capture, "TCP data-plane connection failed"));
            }
        }
        ASSERT_TRUE(stalled);
        EXPECT_EQ(*capture.with_message("TCP data-plane connection failed")[0].field("err"),
                  "TCP data-plane read reply timed out after 1 ms");
        auto retired = run(store.retire_matching(1, 0, len));
        ASSERT_TRUE(retired.has_value());
        EXPECT_TRUE(run(runtime::run_for(std::chrono::seconds(30), retired->wait_until_unused())));
    }
}

// Connects to `port`, sends `bytes` and waits until the server closes the connection, again
// until the server logged `message` for one of them: on a busy machine the server may drop a
// connection for silence before its bytes arrive, which logs nothing. False when it never did.
bool until_logged(std::uint16_t port, const Bytes& bytes, const log::Capture& capture, std::string_view message) {
    const auto before = capture.count(message);
    for (int attempt = 0; attempt < 100; ++attempt) {
        RawPeer peer(port);
        try {
            peer.send(bytes);
        } catch (const std::runtime_error&) {
            continue;
        }
        if (!peer.closed_by_peer()) return false;
        // The warning goes out before the connection's socket closes.
        if (capture.count(message) > before) return true;
    }
    return false;
}

// A peer that announces a payload and stalls gives up the claimed arena range after one I/O
// limit: a later write to the range goes through.
TEST(TcpIoLimitTest, StalledWriterReleasesTheRange) {
    if (env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get() != 1) GTEST_SKIP() << "needs KESTRUM_TRANSPORT_IO_TIMEOUT_MS=1";
    TcpTransport t;
    auto store = LocalStore::create(1 << 20, false);
    log::Capture capture;
    const auto port = port_of(run(t.serve_local("127.0.0.1:0", store)));
    ASSERT_TRUE(until_logged(port, concat({write_at_header(0, 4096), pattern(10)}), capture,
                             "TCP data-plane connection failed"));
    EXPECT_EQ(*capture.with_message("TCP data-plane connection failed")[0].field("err"),
              "TCP data-plane write-at payload timed out after 1 ms");
    EXPECT_FALSE(run(store.range_in_use(0, 4096)));
    run(store.insert(7, 0, pattern(4096)));
    EXPECT_EQ(*run(store.get_cloned(7)), pattern(4096));
}

// The wait for a request's header is bounded too: a peer that sends nothing is closed quietly
// (an idle connection between requests is no failure), one that stops inside a header with a
// warning. The server goes on serving.
TEST(TcpIoLimitTest, SilentPeerBeforeItsHeaderIsClosed) {
    if (env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get() != 1) GTEST_SKIP() << "needs KESTRUM_TRANSPORT_IO_TIMEOUT_MS=1";
    TcpTransport t;
    auto store = LocalStore::create(4096, false);
    log::Capture capture;
    const auto port = port_of(run(t.serve_local("127.0.0.1:0", store)));
    {
        RawPeer silent(port);
        EXPECT_TRUE(silent.closed_by_peer());
    }
    auto write_at_start = write_at_header(0, 1);
    write_at_start.resize(9);
    const Bytes halves[] = {Bytes{kOpRead, 0, 0}, Bytes{kOpTouch}, write_at_start};
    for (std::size_t i = 0; i < std::size(halves); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(until_logged(port, halves[i], capture, "TCP data-plane connection failed"));
        EXPECT_EQ(*capture.with_message("TCP data-plane connection failed")[i].field("err"),
                  "TCP data-plane request header timed out after 1 ms");
    }
}


// Which context of the test runtime the calling thread runs; the context count when none.
std::size_t running_context() {
    auto& rt = kestrum::testing::test_runtime();
    for (std::size_t i = 0; i < rt.context_count(); ++i) {
        if (runtime::runs_here(rt.context(i).get_executor())) return i;
    }
    return rt.context_count();
}

// Where the server serves a connection, seen from the thread that runs the store's touch hook:
// a connection this process made is served on the context its client side lives on (so a
// stripe's two ends share one thread and the stripes of a batch run on different ones), and
// connections from elsewhere are spread over the contexts, one per context while no context
// serves more than the others.
// A server of this process whose store notes, for each object touched, the context of the
// thread that served the touch; the context count for one never touched.
struct ServedContexts {
    ServedContexts() {
        store.add_touch_hook([state = state](std::uint64_t id) {
            std::lock_guard lock(state->mu);
            state->served_on[id] = running_context();
        });
        ep = run(t.serve_local("127.0.0.1:0", store));
    }
    std::size_t context_of(std::uint64_t id) const {
        std::lock_guard lock(state->mu);
        const auto it = state->served_on.find(id);
        return it == state->served_on.end() ? kestrum::testing::test_runtime().context_count() : it->second;
    }

    struct State {
        std::mutex mu;
        std::map<std::uint64_t, std::size_t> served_on;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    TcpTransport t;
    LocalStore store = LocalStore::create(1 << 20, false);
    std::string ep;
};

TEST(TcpAcceptTest, EachConnectionIsServedWhereItsCopiesRunBest) {
    auto& rt = kestrum::testing::test_runtime();
    const auto contexts = rt.context_count();
    ServedContexts server;
    auto& t = server.t;
    const auto& ep = server.ep;
    const auto context_of = [&](std::uint64_t id) { return server.context_of(id); };

    for (std::size_t k = 0; k < contexts; ++k) {
        auto touch = t.touch(ep, k);
        boost::asio::co_spawn(rt.context(k).get_executor(), std::move(touch), boost::asio::use_future).get();
        EXPECT_EQ(context_of(k), k) << "the connection made on context " << k;
    }

    // Outside peers: each context serves one connection of this process already.
    const auto touch_from = [&](RawPeer& peer, std::uint64_t id) {
        const auto frame = encode_id_request(kOpTouch, id);
        peer.send(Bytes(frame.begin(), frame.end()));
        ASSERT_EQ(peer.recv_exact(1), Bytes{kStatusOk});
    };
    std::vector<std::unique_ptr<RawPeer>> peers;
    std::set<std::size_t> used;
    for (std::size_t c = 0; c < contexts; ++c) {
        peers.push_back(std::make_unique<RawPeer>(port_of(ep)));
        touch_from(*peers.back(), 100 + c);
        used.insert(context_of(100 + c));
    }
    EXPECT_EQ(used.size(), contexts) << "outside connections shared a context while another had fewer";
}

// Every fresh connection this process makes to its own server over loopback is served on its
// client's context, however soon the server's accept loop gets to it: the client notes the
// connection before the connection exists. The client keeps no connection (close() stops its
// pooling), so each touch connects anew, from each context in turn, walked backwards from a
// different one each round: the order the spread of outside connections would take is not this
// one, so only the note puts them right.
TEST(TcpAcceptTest, AFreshConnectionOfThisProcessIsAlwaysServedOnItsClientsContext) {
    auto& rt = kestrum::testing::test_runtime();
    const auto contexts = rt.context_count();
    ServedContexts server;
    server.t.close();
    constexpr std::size_t kRounds = 25;
    for (std::size_t round = 0; round < kRounds; ++round) {
        for (std::size_t j = 0; j < contexts; ++j) {
            const auto k = (round + contexts - j) % contexts;
            const auto id = round * contexts + j;
            auto touch = server.t.touch(server.ep, id);
            boost::asio::co_spawn(rt.context(k).get_executor(), std::move(touch), boost::asio::use_future).get();
            EXPECT_EQ(server.context_of(id), k) << "round " << round << ": the connection made on context " << k;
        }
    }
}

// The spread counts a connection until it ends: the context whose connection ended takes the next
// one, and a connection noted by a client of this process goes to its client's context once only.
TEST(TcpAcceptTest, ThePlacementCountsEachConnectionUntilItEnds) {
    auto& rt = kestrum::testing::test_runtime();
    const auto contexts = rt.context_count();
    const runtime::Executor loop_ex = rt.context(0).get_executor();
    boost::asio::ip::tcp::acceptor listener(loop_ex, {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = listener.local_endpoint().port();
    std::vector<std::unique_ptr<RawPeer>> peers;
    const auto accept_one = [&] {
        peers.push_back(std::make_unique<RawPeer>(port));
        return listener.accept(loop_ex);
    };
    auto placement = std::make_shared<ConnectionPlacement>();
    std::vector<ConnectionPlacement::Choice> held;
    std::set<std::size_t> used;
    for (std::size_t c = 0; c < contexts; ++c) {
        auto accepted = accept_one();
        held.push_back(placement->place(accepted, loop_ex));
        ASSERT_NE(held.back().context, nullptr);
        used.insert(held.back().context->index());
    }
    EXPECT_EQ(used.size(), contexts);
    const auto freed = held[2].context->index();
    held[2] = {};
    auto accepted = accept_one();
    auto next = placement->place(accepted, loop_ex);
    ASSERT_NE(next.context, nullptr);
    EXPECT_EQ(next.context->index(), freed);

    // A socket of this process, made and noted on context 1.
    auto mine = std::make_shared<Socket>(rt.context(1).get_executor());
    mine->connect({boost::asio::ip::address_v4::loopback(), port});
    note_client_connection(mine, rt.context(1).get_executor());
    auto from_mine = listener.accept(loop_ex);
    const auto to_mine = placement->place(from_mine, loop_ex);
    ASSERT_NE(to_mine.context, nullptr);
    EXPECT_EQ(to_mine.context->index(), 1u);
    // Its note is spent: the same peer again goes to a least loaded context, which context 1,
    // serving two now, is not.
    const auto again = placement->place(from_mine, loop_ex);
    ASSERT_NE(again.context, nullptr);
    EXPECT_NE(again.context->index(), 1u);
}

// Runs as its own process with KESTRUM_TRANSPORT_MAX_CONNECTIONS=2: two connections are served,
// a third waits in the listen backlog until one of them ends.
TEST(TcpAcceptTest, PeersBeyondTheCapWaitUntilOneCloses) {
    if (env::KESTRUM_TRANSPORT_MAX_CONNECTIONS.get() != 2) GTEST_SKIP() << "needs KESTRUM_TRANSPORT_MAX_CONNECTIONS=2";
    TcpTransport t;
    auto store = LocalStore::create(4096, false);
    run(store.insert(1, 0, pattern(16)));
    const auto port = port_of(run(t.serve_local("127.0.0.1:0", store)));
    const auto reply = concat({u64(16), pattern(16)});
    auto first = std::make_unique<RawPeer>(port);
    RawPeer second(port);
    for (auto* peer : {first.get(), &second}) {
        peer->send(request(kOpRead, 1));
        ASSERT_EQ(peer->recv_exact(reply.size()), reply);
    }
    // Both stay connected between requests. A third connection completes in the backlog, and its
    // request waits there.
    RawPeer third(port);
    third.send(request(kOpRead, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::uint8_t byte = 0;
    EXPECT_LT(::recv(third.fd(), &byte, 1, MSG_DONTWAIT), 0);
    first.reset();
    EXPECT_EQ(third.recv_exact(reply.size()), reply);
    second.send(request(kOpRead, 1));
    EXPECT_EQ(second.recv_exact(reply.size()), reply);
    // A stop ends a loop that waits for a free slot, and the connections it serves.
    run(t.stop_serving());
    EXPECT_TRUE(second.closed_by_peer());
    EXPECT_TRUE(connection_refused(port));
}

// Runs as its own process (it lowers the process's descriptor limit) with
// KESTRUM_TEST_EXHAUST_DESCRIPTORS set: accept fails while the process is out of descriptors,
// and the server accepts again once they are back, warning once per run of failures.
TEST(TcpAcceptTest, OutOfDescriptorsDoesNotEndTheServer) {
    if (!std::getenv("KESTRUM_TEST_EXHAUST_DESCRIPTORS")) GTEST_SKIP() << "needs its own process";
    constexpr std::string_view kAcceptFailed = "TCP data-plane accept failed";
    TcpTransport server;
    TcpTransport client;
    auto store = LocalStore::create(4096, false);
    run(store.insert(1, 0, pattern(16)));
    const auto endpoint = run(server.serve_local("127.0.0.1:0", store));
    const auto reply = concat({u64(16), pattern(16)});
    log::Capture capture;
    // Every peer stays connected to the end, so that no descriptor of the server is given back
    // while the next run of failures is under way.
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (std::size_t burst = 1; burst <= 2; ++burst) {
        SCOPED_TRACE(burst);
        // The peer's socket exists before the descriptors run out; the server cannot accept its
        // connection until they are given back.
        const int fd = loopback_socket();
        {
            kestrum::testing::DescriptorsExhausted exhausted;
            auto sa = loopback(port_of(endpoint));
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            ASSERT_TRUE(wait_for_event(capture, kAcceptFailed, burst));
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several retries
            EXPECT_EQ(capture.count(kAcceptFailed), burst);
        }
        auto& peer = *peers.emplace_back(std::make_unique<RawPeer>(fd));
        peer.send(request(kOpRead, 1));
        EXPECT_EQ(peer.recv_exact(reply.size()), reply);
    }
    EXPECT_EQ(run(client.read(endpoint, 1)), pattern(16));
    EXPECT_EQ(capture.with_message(kAcceptFailed)[0].field("err")->find("Too many open files"), 0u);
}

}  // namespace
}  // namespace kestrum::transport::tcp
