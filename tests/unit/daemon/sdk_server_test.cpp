// SdkServer over a real Unix socket (and TCP where the listener matters): a call under way when
// the drain starts completes and its answer arrives, while new connections are already refused
// and calls arriving meanwhile are refused as unavailable; drop() cancels such a call instead.
// The connection bounds: silent connections are closed after the first-request bound, the
// listener's cap closes connections beyond it, and working connections are cut by neither. The
// service holds every Stats call until the test lets it go.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "daemon/listener.hpp"
#include "daemon/sdk_server.hpp"
#include "fixtures/descriptors.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/sync.hpp"

namespace kestrum::daemon {
namespace {

using runtime::Task;

constexpr auto kWait = std::chrono::seconds(60);

// Every method answered Unimplemented; the services below override what they serve.
class UnimplementedService : public ClientDaemonService {
public:
    Task<Reply<StatsResponse>> stats(Request<StatsRequest>) override { co_return none(); }
    Task<Reply<SdkPutResponse>> put(Request<SdkPutRequest>) override { co_return none(); }
    Task<Reply<SdkGetResponse>> get(Request<SdkGetRequest>) override { co_return none(); }
    Task<Reply<SdkExistsResponse>> exists(Request<SdkExistsRequest>) override { co_return none(); }
    Task<Reply<SdkRemoveResponse>> remove(Request<SdkRemoveRequest>) override { co_return none(); }
    Task<Reply<SdkPutBatchResponse>> put_batch(Request<SdkPutBatchRequest>) override { co_return none(); }
    Task<Reply<SdkGetBatchResponse>> get_batch(Request<SdkGetBatchRequest>) override { co_return none(); }

private:
    static Status none() { return Status{StatusCode::Unimplemented, ""}; }
};

// Answers Stats with "released" once `release` is set; reports each call's start, and counts
// the Stats operations begun and ended (however they end: an aborted one too).
class HeldService final : public UnimplementedService {
public:
    std::promise<void> started;
    runtime::Event release;
    std::atomic<int> begun{0};
    std::atomic<int> ended{0};

    Task<Reply<StatsResponse>> stats(Request<StatsRequest>) override {
        struct Ends {
            std::atomic<int>& n;
            ~Ends() { ++n; }
        } ends{ended};
        ++begun;
        std::call_once(started_once, [this] { started.set_value(); });
        co_await release.wait();
        co_return Response<StatsResponse>{{"released"}, {}};
    }

private:
    std::once_flag started_once;
};

bool connects(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// One Stats call, started at once on a channel of its own to `target`; its status and answer
// arrive in the future.
struct PendingStats {
    explicit PendingStats(const std::string& target)
        : PendingStats(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())) {}
    explicit PendingStats(std::shared_ptr<grpc::Channel> on) : channel(std::move(on)), stub(channel) {
        grpc::Slice empty("");  // an empty StatsRequest
        request = grpc::ByteBuffer(&empty, 1);
        stub.UnaryCall(&ctx, "/kestrum.v1.ClientDaemonService/Stats", {}, &request, &response,
                       [this](grpc::Status s) { done.set_value(std::move(s)); });
    }
    std::string answer() {
        std::vector<grpc::Slice> slices;
        EXPECT_TRUE(response.Dump(&slices).ok());
        std::string out;
        for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
        return out;
    }

    std::shared_ptr<grpc::Channel> channel;
    grpc::GenericStub stub;
    grpc::ClientContext ctx;
    grpc::ByteBuffer request;
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
};

// A call of `method` with an empty request on `channel`; its status.
grpc::Status unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method) {
    grpc::GenericStub stub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    grpc::Slice empty("");
    grpc::ByteBuffer request(&empty, 1), response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&ctx, "/kestrum.v1.ClientDaemonService/" + method, {}, &request, &response,
                   [&done](grpc::Status s) { done.set_value(std::move(s)); });
    return done.get_future().get();
}

// Waits (bounded) until `done` holds; false if it never did.
template <class Pred>
bool eventually(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

enum class Kind { Unix, Tcp };

struct Rig {
    explicit Rig(Kind kind = Kind::Unix, ConnectionLimits limits = {})
        : socket((dir.path() / "sdk.sock").string()), service(std::make_shared<HeldService>()) {
        server = std::make_unique<SdkServer>(ClientDaemonServiceServer(service, rt.executor()), limits,
                                             kind == Kind::Tcp ? "tcp" : "uds");
        if (kind == Kind::Unix) {
            target = "unix:" + socket;
            server->serve(bind_unix_listener(socket), false, rt.executor());
            return;
        }
        Listener listener = bind_tcp_listener(parse_socket_address("127.0.0.1:0"));
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len);
        port = ntohs(bound.sin_port);
        target = "127.0.0.1:" + std::to_string(port);
        server->serve(std::move(listener), true, rt.executor());
    }

    // A raw connection to the listener; -1 when the connect fails.
    int connect_raw() const {
        int fd = -1;
        if (port == 0) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        } else {
            fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        }
        ::close(fd);
        return -1;
    }

    std::shared_ptr<grpc::Channel> channel() const {
        return grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
    }
    ~Rig() {
        server.reset();
        rt.shutdown();
    }

    runtime::Runtime rt{runtime::RuntimeOptions{2, "sdk-srv-test", {}}};
    testing::TempDir dir;
    std::string socket;
    std::shared_ptr<HeldService> service;
    std::unique_ptr<SdkServer> server;
    std::string target;
    std::uint16_t port = 0;
};

void release_calls(Rig& rig) {
    boost::asio::post(rig.rt.executor(), [s = rig.service] { s->release.set(); });
}

TEST(SdkServer, DrainLetsACallUnderWayFinishWhileRefusingNewConnections) {
    Rig rig;
    PendingStats call(rig.target);
    ASSERT_EQ(rig.service->started.get_future().wait_for(kWait), std::future_status::ready);

    auto drained = std::async(std::launch::async, [&] { rig.server->drain(); });
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (connects(rig.socket)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the drain never stopped accepting";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The drain waits for the call.
    EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    boost::asio::post(rig.rt.executor(), [s = rig.service] { s->release.set(); });
    auto done = call.done.get_future();
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    grpc::Status status = done.get();
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(call.answer(), std::string("\x0a\x08released", 10));
    ASSERT_EQ(drained.wait_for(kWait), std::future_status::ready);
}

// With no call under way, connections that stay open (a channel kept after its call, a client
// that connected and never spoke) do not hold the drain.
TEST(SdkServer, DrainDoesNotWaitForIdleConnections) {
    Rig rig;
    int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, rig.socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Connections are accepted in order: once the channel's handshake is answered, the silent
    // connection is in the server's hands too.
    auto channel = grpc::CreateChannel("unix:" + rig.socket, grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kWait));

    // gRPC itself gives up on the silent connection after about 20 seconds; the drain's own
    // grace is one second. The bound between them is generous for a loaded machine.
    auto drained = std::async(std::launch::async, [&] { rig.server->drain(); });
    const bool ended = drained.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::close(silent);  // lets a drain that waits for it end, so that a failure does not hang
    channel.reset();
    EXPECT_TRUE(ended) << "the drain waited for idle connections";
}

// A call the client cancels while its operation waits: the operation is aborted, and the call
// no longer counts as under way, so a drain that follows does not wait for it (the service is
// never released).
TEST(SdkServer, ACallTheClientCancelsEndsItsOperationAndNoLongerHoldsTheDrain) {
    Rig rig;
    PendingStats call(rig.target);
    ASSERT_EQ(rig.service->started.get_future().wait_for(kWait), std::future_status::ready);
    call.ctx.TryCancel();
    auto done = call.done.get_future();
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(done.get().error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_TRUE(eventually([&] { return rig.service->ended.load() == 1; })) << "the operation was not aborted";
    auto drained = std::async(std::launch::async, [&] { rig.server->drain(); });
    const bool ended = drained.wait_for(kWait) == std::future_status::ready;
    if (!ended) release_calls(rig);  // lets a drain that waits for the call end, so that a failure does not hang
    EXPECT_TRUE(ended) << "the drain waited for a cancelled call";
}

// Calls under way on several connections when the server is dropped: every one is cancelled, every operation ends, and the server's
// shutdown returns with none of them released.
TEST(SdkServer, DropCancelsEveryCallUnderWayOnEveryConnection) {
    constexpr int kCalls = 6;
    Rig rig;
    std::vector<std::unique_ptr<PendingStats>> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back(std::make_unique<PendingStats>(rig.target));
    ASSERT_TRUE(eventually([&] { return rig.service->begun.load() == kCalls; }));
    rig.server->drop();
    for (auto& call : calls) {
        auto done = call->done.get_future();
        ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
        EXPECT_FALSE(done.get().ok());
    }
    EXPECT_TRUE(eventually([&] { return rig.service->ended.load() == kCalls; }));
    rig.server.reset();
}

TEST(SdkServer, DropCancelsACallUnderWay) {
    Rig rig;
    PendingStats call(rig.target);
    ASSERT_EQ(rig.service->started.get_future().wait_for(kWait), std::future_status::ready);
    rig.server->drop();
    auto done = call.done.get_future();
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(done.get().ok());
}

// Answers PutBatch on the gRPC thread that received it and Stats as a task, each response with
// work held back until its answer: the work counts its runs.
class AfterAnswerService final : public UnimplementedService {
public:
    std::atomic<int> after_runs{0};

    Started<SdkPutBatchResponse> start_put_batch(Request<SdkPutBatchRequest>) override {
        return Reply<SdkPutBatchResponse>(
            Response<SdkPutBatchResponse>{{{SdkPutResult{true, 7, 1, {}}}}, {}, counted_after()});
    }
    Task<Reply<StatsResponse>> stats(Request<StatsRequest>) override {
        co_return Response<StatsResponse>{{"stats"}, {}, counted_after()};
    }

private:
    AfterAnswer counted_after() {
        return AfterAnswer([this] { ++after_runs; });
    }
};

// A response's held-back work runs exactly once however the call ends: after an answer sent, and
// after an answer too large to send (the call then ends OutOfRange), for an answer made on the
// gRPC thread and one made by a task. The call stays counted until the work has run, so a drain
// afterwards does not hang on it.
TEST(SdkServer, AResponsesHeldBackWorkRunsOnceWhetherItsAnswerIsSentOrRefused) {
    struct Case {
        const char* method;
        std::size_t max_encoding;
        grpc::StatusCode expected;
    };
    const std::vector<Case> cases = {
        {"PutBatch", 1 << 20, grpc::StatusCode::OK},
        {"PutBatch", 1, grpc::StatusCode::OUT_OF_RANGE},
        {"Stats", 1 << 20, grpc::StatusCode::OK},
        {"Stats", 1, grpc::StatusCode::OUT_OF_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " with an encoding limit of " + std::to_string(c.max_encoding));
        runtime::Runtime rt{runtime::RuntimeOptions{2, "sdk-after-test", {}}};
        testing::TempDir dir;
        const auto socket = (dir.path() / "sdk.sock").string();
        auto service = std::make_shared<AfterAnswerService>();
        ClientDaemonServiceServer wrapper(service, rt.executor());
        wrapper.set_max_encoding_message_size(c.max_encoding);
        auto server = std::make_unique<SdkServer>(std::move(wrapper), ConnectionLimits{}, "uds");
        server->serve(bind_unix_listener(socket), false, rt.executor());
        const auto status =
            unary(grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()), c.method);
        EXPECT_EQ(status.error_code(), c.expected) << status.error_message();
        EXPECT_TRUE(eventually([&] { return service->after_runs.load() >= 1; }))
            << "the held-back work never ran";
        auto drained = std::async(std::launch::async, [&] { server->drain(); });
        EXPECT_EQ(drained.wait_for(kWait), std::future_status::ready) << "the drain waited for the call";
        EXPECT_EQ(service->after_runs.load(), 1);
        server.reset();
        rt.shutdown();
    }
}

// Whether the server closes `fd` (whatever it sent before, such as its HTTP/2 settings).
bool closed_by_server(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

void send_preface(int fd) {
    static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    ASSERT_EQ(::send(fd, kPreface.data(), kPreface.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kPreface.size()));
}

class SdkConnections : public ::testing::TestWithParam<Kind> {};

INSTANTIATE_TEST_SUITE_P(Listeners, SdkConnections, ::testing::Values(Kind::Unix, Kind::Tcp),
                         [](const auto& info) { return info.param == Kind::Unix ? "Unix" : "Tcp"; });

constexpr std::string_view kSilentClosed = "closing SDK connection that sent no request in time";
constexpr std::string_view kLimitReached = "SDK connection limit reached; closing new connections";

// Connections that send only the HTTP/2 preface are closed once the first-request bound has
// passed, and their descriptors come back; a connection that carried a call is older than every
// one of them, so its bound passed too, and it is not cut. The bound leaves the working channel
// time to connect and call on a loaded machine.
TEST_P(SdkConnections, SilentConnectionsAreClosedAfterTheBoundWhileWorkingOnesStay) {
    Rig rig(GetParam(), ConnectionLimits{512, std::chrono::milliseconds(2000)});
    release_calls(rig);
    log::Capture capture;
    auto working = rig.channel();
    ASSERT_TRUE(unary(working, "Stats").ok());
    const auto before = testing::open_descriptor_count();

    constexpr int kSilent = 20;
    std::vector<int> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(rig.connect_raw());
        ASSERT_GE(silent.back(), 0);
        send_preface(silent.back());
    }
    for (int fd : silent) EXPECT_TRUE(closed_by_server(fd));
    for (int fd : silent) ::close(fd);

    EXPECT_TRUE(unary(working, "Stats").ok());
    EXPECT_TRUE(eventually([&] { return rig.server->open_connections() == 1; }));
    EXPECT_EQ(capture.count(kSilentClosed), static_cast<std::size_t>(kSilent));
    EXPECT_TRUE(eventually([&] { return testing::open_descriptor_count() == before; }))
        << testing::open_descriptor_count() << " descriptors open, " << before << " before";
}

// At the cap, a new connection is accepted and closed at once, with one warning for a run of
// refusals; the connections already open keep being served, and once one of them ends, the
// listener takes a new one again.
TEST_P(SdkConnections, AtTheCapNewConnectionsAreClosedWhileOpenOnesAreServed) {
    Rig rig(GetParam(), ConnectionLimits{3, kWait * 2});
    release_calls(rig);
    log::Capture capture;
    auto working = rig.channel();
    ASSERT_TRUE(unary(working, "Stats").ok());
    const int idle_a = rig.connect_raw(), idle_b = rig.connect_raw();
    ASSERT_GE(idle_a, 0);
    ASSERT_GE(idle_b, 0);
    ASSERT_TRUE(eventually([&] { return rig.server->open_connections() == 3; }));

    for (int i = 0; i < 5; ++i) {
        const int extra = rig.connect_raw();
        ASSERT_GE(extra, 0);
        EXPECT_TRUE(closed_by_server(extra)) << i;
        ::close(extra);
        EXPECT_TRUE(unary(working, "Stats").ok()) << i;
    }
    EXPECT_EQ(capture.count(kLimitReached), 1u);
    EXPECT_EQ(rig.server->open_connections(), 3u);

    ::close(idle_a);
    ASSERT_TRUE(eventually([&] { return rig.server->open_connections() == 2; }));
    const int again = rig.connect_raw();
    ASSERT_GE(again, 0);
    EXPECT_TRUE(eventually([&] { return rig.server->open_connections() == 3; }));
    EXPECT_TRUE(unary(working, "Stats").ok());
    ::close(again);
    ::close(idle_b);
}

// A call that arrives during the drain on a connection that was busy at its start is refused as
// unavailable, like a call on a new connection: while the call under way runs, and after it has
// ended, until the drain is over. Never cancelled, which a client takes for its own doing.
TEST_P(SdkConnections, CallsArrivingDuringTheDrainAreRefusedAsUnavailable) {
    Rig rig(GetParam());
    auto channel = rig.channel();
    PendingStats held(channel);
    ASSERT_EQ(rig.service->started.get_future().wait_for(kWait), std::future_status::ready);

    auto drained = std::async(std::launch::async, [&] { rig.server->drain(); });
    // Put is answered at once (Unimplemented) until the drain closes the door.
    grpc::Status refused;
    ASSERT_TRUE(eventually([&] {
        refused = unary(channel, "Put");
        return refused.error_code() != grpc::StatusCode::UNIMPLEMENTED;
    }));
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(refused.error_message(), "the server is shutting down");

    release_calls(rig);
    auto done = held.done.get_future();
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(done.get().ok());
    while (drained.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        grpc::Status status = unary(channel, "Put");
        EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
    }
}

// Whether the peer has closed `fd` by now (no waiting).
bool closed_now(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// A descriptor gRPC has closed may come back from accept before the watch has read its
// hang-up: the new connection replaces the old entry, whichever comes first, and is the one a
// call's peer names from then on. The old connection's call does not count for the new one:
// without a call of its own it is cut after the bound, also when the old call's note (which
// names its connection) is handled only after the new connection was admitted; with one, it is
// not (the connection admitted after it, silent, is cut first, so its bound has passed).
TEST(ConnectionWatch, AReusedDescriptorNamesTheNewConnection) {
    enum class Order { NewOneSilent, NewOneCalls, OldCallNotedLate };
    for (const auto order : {Order::NewOneSilent, Order::NewOneCalls, Order::OldCallNotedLate}) {
        SCOPED_TRACE(static_cast<int>(order));
        ConnectionWatch watch(ConnectionLimits{8, std::chrono::milliseconds(100)}, "uds");
        int first[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first), 0);
        ASSERT_TRUE(watch.admit(first[0]));
        const ConnectionId old_call = watch.connection_of("fd:" + std::to_string(first[0]));
        if (order != Order::OldCallNotedLate) watch.call_arrived(old_call);
        // Closed the way gRPC closes a connection, then the number comes back at once.
        const int reused = first[0];
        ::shutdown(first[0], SHUT_RDWR);
        ::close(first[0]);
        int second[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second), 0);
        ASSERT_EQ(second[0], reused);
        ASSERT_TRUE(watch.admit(second[0]));
        EXPECT_LE(watch.open(), 1u);
        if (order == Order::OldCallNotedLate) watch.call_arrived(old_call);
        if (order != Order::NewOneCalls) {
            EXPECT_TRUE(closed_by_server(second[1])) << "the old connection's call marked the new one";
            EXPECT_TRUE(eventually([&] { return watch.open() == 0; }));
        } else {
            watch.call_arrived(watch.connection_of("fd:" + std::to_string(second[0])));
            int silent[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, silent), 0);
            ASSERT_TRUE(watch.admit(silent[0]));
            EXPECT_TRUE(closed_by_server(silent[1]));
            EXPECT_FALSE(closed_now(second[1])) << "a connection that called was cut";
            EXPECT_TRUE(eventually([&] { return watch.open() == 1; }));
            for (int fd : silent) ::close(fd);
        }
        for (int fd : {first[1], second[0], second[1]}) ::close(fd);
    }
}

// An answer still holding memory past its end time has its connection cut once the grace has
// passed, unless what it holds is let go first; a connection that closed meanwhile is not
// touched (its descriptor may name another connection by then), nor is a peer the watch does
// not know.
TEST(ConnectionWatch, AnOverdueAnswerCutsItsConnectionUnlessItLetsGoFirst) {
    ConnectionWatch watch(ConnectionLimits{}, "uds");
    int released[2], held[2], gone[2];
    for (int* pair : {released, held, gone}) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_TRUE(watch.admit(pair[0]));
        watch.call_arrived(watch.connection_of("fd:" + std::to_string(pair[0])));
    }
    auto name = [&watch](int fd) { return watch.connection_of("fd:" + std::to_string(fd)); };
    // The same grace for all: they come due in this order, so once the held one is cut, the
    // others have been looked at.
    constexpr auto kGrace = std::chrono::milliseconds(1000);
    auto hold = std::make_shared<int>(0);
    std::weak_ptr<const void> let_go = std::make_shared<int>(0);
    watch.cut_unless_released(name(released[0]), let_go, kGrace);
    watch.cut_unless_released(name(gone[0]), hold, kGrace);
    watch.cut_unless_released(watch.connection_of("ipv4:127.0.0.1:1"), hold, kGrace);
    watch.cut_unless_released(name(held[0]), hold, kGrace);
    ::shutdown(gone[0], SHUT_RDWR);
    ASSERT_TRUE(eventually([&] { return watch.open() == 2; }));
    int after[2];  // the gone connection's number, now another connection's
    ::close(gone[0]);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, after), 0);
    ASSERT_EQ(after[0], gone[0]);
    ASSERT_TRUE(watch.admit(after[0]));
    watch.call_arrived(name(after[0]));

    EXPECT_TRUE(closed_by_server(held[1]));
    EXPECT_FALSE(closed_now(released[1])) << "an answer that let go had its connection cut";
    EXPECT_FALSE(closed_now(after[1])) << "a connection that took a closed one's number was cut";
    EXPECT_TRUE(eventually([&] { return watch.open() == 2; }));
    for (int fd : {released[0], released[1], held[0], held[1], gone[1], after[0], after[1]}) ::close(fd);
}

}  // namespace
}  // namespace kestrum::daemon
