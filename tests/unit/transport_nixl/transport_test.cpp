// The NIXL transport's control channel and its transport-level behaviour, over loopback and the
// fake NIXL C API: DESCRIBE and TOUCH on the wire, connection failures, read lanes, buffer
// pre-registration, DESCRIBE's on-demand registrations and the control steps' time limits.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdlib>
#include <thread>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "fake_nixl_env.hpp"
#include "fixtures/descriptors.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/nixl/control.hpp"
#include "kestrum/transport/tcp/wire.hpp"

namespace kestrum::transport::nixl::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A blocking client connection to an endpoint "host:port", for speaking the wire format by hand.
class RawConn {
public:
    explicit RawConn(const std::string& endpoint) : socket_(io_) {
        const auto colon = endpoint.rfind(':');
        tcp::resolver resolver(io_);
        asio::connect(socket_, resolver.resolve(endpoint.substr(0, colon), endpoint.substr(colon + 1)));
    }
    void send(std::uint8_t opcode, std::uint64_t id) {
        std::array<std::uint8_t, 9> frame{};
        frame[0] = opcode;
        const auto be = transport::tcp::encode_u64(id);
        std::copy(be.begin(), be.end(), frame.begin() + 1);
        asio::write(socket_, asio::buffer(frame));
    }
    void send_bytes(const Bytes& b) { asio::write(socket_, asio::buffer(b)); }
    Bytes read(std::size_t n) {
        Bytes b(n);
        asio::read(socket_, asio::buffer(b));
        return b;
    }
    std::uint64_t read_u64() {
        auto b = read(8);
        return transport::tcp::decode_u64(std::span<const std::uint8_t, 8>(b.data(), 8));
    }
    // True when the server closed the connection (end of stream on the next read).
    bool closed_by_peer() {
        std::uint8_t b = 0;
        boost::system::error_code ec;
        asio::read(socket_, asio::buffer(&b, 1), ec);
        return ec == asio::error::eof;
    }
    void close() { socket_.close(); }

private:
    asio::io_context io_;
    tcp::socket socket_;
};

Task<void> insert(LocalStore store, std::uint64_t id, std::uint64_t offset, Bytes bytes) {
    co_await store.insert(id, offset, std::move(bytes));
}

const char* kConnFailed = "NIXL control connection failed";

TEST(NixlControl, ReadReturnsTheObjectThroughALane) {
    auto& w = NixlWorld::get();
    const auto bytes = pattern(100, 3);
    run(insert(w.holder.store, 1001, kPlaced + 0, bytes));
    EXPECT_EQ(run(w.reader.transport->read(w.holder.endpoint, 1001)), bytes);
    EXPECT_EQ(FakeNixl::get().last_agent().rfind("reader-read-", 0), 0u);
    EXPECT_EQ(FakeNixl::get().last_direction(), 0);
}

TEST(NixlControl, DescribeOfAnAbsentObjectKeepsTheConnectionForTheNextRequest) {
    auto& w = NixlWorld::get();
    run(insert(w.holder.store, 1002, kPlaced + 4096, pattern(77, 5)));
    RawConn c(w.holder.endpoint);
    c.send(kOpDescribe, 999999);
    EXPECT_EQ(c.read(8), Bytes(8, 0xFF));
    c.send(kOpDescribe, 1002);
    const std::uint64_t md_len = c.read_u64();
    const Bytes md = c.read(md_len);
    EXPECT_EQ(Bytes(md.begin(), md.begin() + 4), (Bytes{'F', 'K', 'N', 'X'}));
    EXPECT_EQ(c.read_u64(), w.holder.arena_base() + kPlaced + 4096);
    EXPECT_EQ(c.read_u64(), 77u);
    // The same request through the transport.
    EXPECT_EQ(error_of(w.reader.transport->read(w.holder.endpoint, 999999)),
              fmt::format("endpoint {} does not hold object 999999", w.holder.endpoint));
}

TEST(NixlControl, UnknownOpcodeClosesTheConnectionWithItsWarning) {
    auto& w = NixlWorld::get();
    const std::vector<std::pair<std::uint8_t, std::string>> cases = {{0x7f, "0x7f"}, {0x05, "0x05"}};
    for (const auto& [opcode, shown] : cases) {
        SCOPED_TRACE(shown);
        log::Capture capture;
        RawConn c(w.holder.endpoint);
        c.send(opcode, 1);
        EXPECT_TRUE(c.closed_by_peer());
        ASSERT_TRUE(eventually([&] { return capture.count(kConnFailed) == 1; }));
        EXPECT_EQ(*capture.with_message(kConnFailed)[0].field("err"), "unknown NIXL control opcode " + shown);
    }
}

TEST(NixlControl, OnlyAPeerThatClosesMidRequestIsAConnectionFailure) {
    auto& w = NixlWorld::get();
    log::Capture capture;
    {
        RawConn after_reply(w.holder.endpoint);
        after_reply.send(kOpTouch, 1);
        EXPECT_EQ(after_reply.read(1), Bytes{0});
    }
    {
        RawConn mid_request(w.holder.endpoint);
        mid_request.send_bytes(Bytes{kOpDescribe, 0, 0});
    }
    ASSERT_TRUE(eventually([&] { return capture.count(kConnFailed) >= 1; }));
    EXPECT_EQ(capture.count(kConnFailed), 1u);
}

TEST(NixlControl, TouchReachesTheStoreWhileTheMainAgentIsBusy) {
    auto& w = NixlWorld::get();
    auto touched = std::make_shared<std::atomic<std::uint64_t>>(0);
    w.holder.store.add_touch_hook([touched](std::uint64_t id) { touched->store(id); });
    auto main = w.holder.transport->main_state();
    // A long transfer or registration holds the main agent's lock: TOUCH must not wait for it
    // (the client's step limit would turn a wait into a time-out).
    std::lock_guard busy(main->mu);
    run(w.reader.transport->touch(w.holder.endpoint, 4242));
    EXPECT_EQ(touched->load(), 4242u);
}

TEST(NixlControl, ServingAStoreDoesNotWaitForTheMainAgent) {
    auto t = NixlTransport::create("late-server");
    std::lock_guard busy(t->main_state()->mu);
    auto endpoint = run(t->serve_local("127.0.0.1:0", LocalStore::create(4096, false)));
    EXPECT_EQ(endpoint.rfind("127.0.0.1:", 0), 0u);
}

TEST(NixlControl, ReadsRotateOverTheLanes) {
    auto& w = NixlWorld::get();
    ASSERT_EQ(w.reader.transport->read_lane_count(), 4u);
    run(insert(w.holder.store, 1003, kPlaced + 8192, pattern(16, 1)));
    std::vector<std::string> agents;
    for (int i = 0; i < 8; ++i) {
        run(w.reader.transport->read(w.holder.endpoint, 1003));
        agents.push_back(FakeNixl::get().last_agent());
    }
    const int first = agents[0].back() - '0';
    for (int i = 0; i < 8; ++i) EXPECT_EQ(agents[i], fmt::format("reader-read-{}", (first + i) % 4));
}

TEST(NixlControl, RegisterBufferTargetsMainForTheArenaAndEveryAgentOtherwise) {
    auto& w = NixlWorld::get();
    auto& fake = FakeNixl::get();
    auto counts = [&] {
        std::vector<long long> v{fake.registrations("holder")};
        for (int j = 0; j < 4; ++j) v.push_back(fake.registrations(fmt::format("holder-read-{}", j)));
        return v;
    };
    const char* kAlready = "NIXL caller buffer already pre-registered";
    const auto arena = w.holder.store.arena_ptr_len();
    // Registrations outlive the call, so the buffer must too.
    static Bytes caller(4096);
    const auto before = counts();
    log::Capture capture;

    // The arena was registered with the main agent at start: again is a no-op for it alone.
    run(w.holder.transport->register_buffer(arena.ptr + 64, 128));
    EXPECT_EQ(counts(), before);
    EXPECT_EQ(capture.count(kAlready), 1u);

    run(w.holder.transport->register_buffer(addr(caller.data()), caller.size()));
    auto after = before;
    for (auto& n : after) ++n;
    EXPECT_EQ(counts(), after);

    capture.clear();
    run(w.holder.transport->register_buffer(addr(caller.data()), caller.size()));
    EXPECT_EQ(counts(), after);
    EXPECT_EQ(capture.count(kAlready), 5u);
}

TEST(NixlControl, RangeBeyondTheObjectFailsBeforeAnyTransfer) {
    auto& w = NixlWorld::get();
    run(insert(w.holder.store, 1004, kPlaced + 12288, pattern(25, 9)));
    Bytes dst(20);
    const auto requests = FakeNixl::get().calls("create_xfer_req");
    EXPECT_EQ(error_of(w.reader.transport->read_range_into_scatter(w.holder.endpoint, 1004, 10, 20,
                                                                   {MemRegion{addr(dst.data()), 20}})),
              "range 10..30 exceeds remote object 1004 size 25");
    EXPECT_EQ(FakeNixl::get().calls("create_xfer_req"), requests);
    // Inside the object it reads the range.
    EXPECT_EQ(run(w.reader.transport->read_range_into_scatter(w.holder.endpoint, 1004, 5, 20,
                                                              {MemRegion{addr(dst.data()), 20}})),
              20u);
    const auto whole = pattern(25, 9);
    EXPECT_EQ(dst, Bytes(whole.begin() + 5, whole.end()));
}

Task<void> remove_object(LocalStore store, std::uint64_t id, std::uint64_t offset, std::uint64_t len) {
    auto retired = co_await store.retire_matching(id, offset, len);
    if (retired) co_await retired->wait_until_unused();
    co_await store.finish_retirement(id, offset, len);
}

TEST(NixlControl, DescribeRegistersAnObjectOnceAndForgetsItWhenItLeavesTheStore) {
    auto& w = NixlWorld::get();
    auto& fake = FakeNixl::get();
    const auto bytes = pattern(64, 2);
    run(insert(w.plain.store, 2001, 0, bytes));
    const auto before = fake.registrations("plain");

    EXPECT_EQ(run(w.reader.transport->read(w.plain.endpoint, 2001)), bytes);
    EXPECT_EQ(fake.registrations("plain"), before + 1);
    EXPECT_EQ(run(w.reader.transport->read(w.plain.endpoint, 2001)), bytes);
    EXPECT_EQ(fake.registrations("plain"), before + 1);

    run(remove_object(w.plain.store, 2001, 0, 64));
    EXPECT_TRUE(eventually([&] { return fake.registrations("plain") == before; }));

    // An object inside a pre-registered arena needs no registration of its own.
    run(insert(w.holder.store, 2002, kPlaced + 16384, bytes));
    const auto holder_before = fake.registrations("holder");
    EXPECT_EQ(run(w.reader.transport->read(w.holder.endpoint, 2002)), bytes);
    EXPECT_EQ(fake.registrations("holder"), holder_before);
}

// ---- step limits (KESTRUM_TRANSPORT_IO_TIMEOUT_MS=50, its own process) ----

// A peer that accepts, reads one request, writes `reply` and then never says more.
class StallingPeer {
public:
    explicit StallingPeer(Bytes reply) : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        endpoint_ = fmt::format("127.0.0.1:{}", acceptor_.local_endpoint().port());
        thread_ = std::thread([this, reply = std::move(reply)] {
            tcp::socket s(io_);
            acceptor_.accept(s);
            Bytes request(9);
            boost::system::error_code ec;
            asio::read(s, asio::buffer(request), ec);
            if (!reply.empty()) asio::write(s, asio::buffer(reply), ec);
            std::unique_lock lock(mu_);
            done_cv_.wait(lock, [this] { return done_; });
        });
    }
    ~StallingPeer() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }
    const std::string& endpoint() const { return endpoint_; }

private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::string endpoint_;
    std::thread thread_;
    std::mutex mu_;
    std::condition_variable done_cv_;
    bool done_ = false;
};

Bytes be(std::uint64_t v) {
    auto a = transport::tcp::encode_u64(v);
    return Bytes(a.begin(), a.end());
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::shared_ptr<NixlTransport> step_reader() {
    static auto t = NixlTransport::create("step-reader");
    return t;
}

TEST(NixlStepTimeout, EachDescribeStepHasItsOwnLimitAndMessage) {
    struct Case {
        Bytes reply;
        std::string step;
    };
    const std::vector<Case> cases = {
        {{}, "NIXL control read"},
        {concat({be(10), Bytes(4, 1)}), "NIXL metadata read"},
        {concat({be(2), Bytes{1, 2}}), "NIXL address read"},
        {concat({be(0), be(0x1000)}), "NIXL size read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        StallingPeer peer(c.reply);
        EXPECT_EQ(error_of(step_reader()->read(peer.endpoint(), 9)),
                  fmt::format("{} timed out for endpoint {} object 9 after 50 ms", c.step, peer.endpoint()));
    }
}

TEST(NixlStepTimeout, TouchStatusHasItsLimit) {
    StallingPeer peer({});
    EXPECT_EQ(error_of(step_reader()->touch(peer.endpoint(), 9)),
              fmt::format("NIXL control touch status timed out for endpoint {} object 9 after 50 ms", peer.endpoint()));
}


// Runs as its own process (it lowers the process's descriptor limit) with
// KESTRUM_TEST_EXHAUST_DESCRIPTORS set: accept fails while the process is out of descriptors,
// and the channel accepts again once they are back, warning once per run of failures.
TEST(NixlControlAccept, OutOfDescriptorsDoesNotEndTheChannel) {
    if (!std::getenv("KESTRUM_TEST_EXHAUST_DESCRIPTORS")) GTEST_SKIP() << "needs its own process";
    constexpr std::string_view kAcceptFailed = "NIXL control accept failed";
    auto& w = NixlWorld::get();
    const auto bytes = pattern(64, 9);
    run(insert(w.holder.store, 1201, kPlaced + 8192, bytes));
    const auto colon = w.holder.endpoint.rfind(':');
    sockaddr_in holder{};
    holder.sin_family = AF_INET;
    holder.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    holder.sin_port = htons(static_cast<std::uint16_t>(std::stoi(w.holder.endpoint.substr(colon + 1))));
    log::Capture capture;
    // Every peer stays connected to the end, so that no descriptor of the holder is given back
    // while the next run of failures is under way.
    asio::io_context io;
    std::vector<tcp::socket> peers;
    for (std::size_t burst = 1; burst <= 2; ++burst) {
        SCOPED_TRACE(burst);
        // The peer's socket exists before the descriptors run out; the holder cannot accept its
        // connection until they are given back.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        {
            kestrum::testing::DescriptorsExhausted exhausted;
            const auto before = capture.count(kAcceptFailed);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&holder), sizeof holder), 0);
            ASSERT_TRUE(eventually([&] { return capture.count(kAcceptFailed) > before; }));
            // The run's warning is not repeated by its retries. Other channels of the process
            // that had a connection pending when the descriptors ran out warn at the same moment
            // (once each, for their own runs), so the count is taken once no warning has come for
            // 100 ms (bounded at 2 s); the holder's loop retries within that time too.
            auto warned = capture.count(kAcceptFailed);
            const auto settle_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            auto quiet_since = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - quiet_since < std::chrono::milliseconds(100) &&
                   std::chrono::steady_clock::now() < settle_until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (const auto now_warned = capture.count(kAcceptFailed); now_warned != warned) {
                    warned = now_warned;
                    quiet_since = std::chrono::steady_clock::now();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several more retries
            EXPECT_EQ(capture.count(kAcceptFailed), warned);
        }
        // A TOUCH on the connection that waited through the failures.
        auto& peer = peers.emplace_back(io, tcp::v4(), fd);
        std::array<std::uint8_t, 9> touch{kOpTouch};
        asio::write(peer, asio::buffer(touch));
        std::uint8_t status = 0xFF;
        boost::system::error_code ec;
        asio::read(peer, asio::buffer(&status, 1), ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(status, kTouchOk);
    }
    // DESCRIBE and TOUCH through the transport, on new connections.
    EXPECT_EQ(run(w.reader.transport->read(w.holder.endpoint, 1201)), bytes);
    run(w.reader.transport->touch(w.holder.endpoint, 1201));
    EXPECT_EQ(capture.with_message(kAcceptFailed)[0].field("err")->find("Too many open files"), 0u);
}

}  // namespace
}  // namespace kestrum::transport::nixl::test
