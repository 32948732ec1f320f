// SdkServer over a real Unix socket: a call under way when the drain starts completes and its
// answer arrives, while new connections are already refused; drop() cancels such a call
// instead. The service holds every Stats call until the test lets it go.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "daemon/listener.hpp"
#include "daemon/sdk_server.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/runtime/sync.hpp"

namespace kestrum::daemon {
namespace {

using runtime::Task;

constexpr auto kWait = std::chrono::seconds(60);

// Answers Stats with "released" once `release` is set; reports each call's start.
class HeldService final : public ClientDaemonService {
public:
    std::promise<void> started;
    runtime::Event release;

    Task<Reply<StatsResponse>> stats(Request<StatsRequest>) override {
        started.set_value();
        co_await release.wait();
        co_return Response<StatsResponse>{{"released"}, {}};
    }
    Task<Reply<SdkPutResponse>> put(Request<SdkPutRequest>) override { co_return none(); }
    Task<Reply<SdkGetResponse>> get(Request<SdkGetRequest>) override { co_return none(); }
    Task<Reply<SdkExistsResponse>> exists(Request<SdkExistsRequest>) override { co_return none(); }
    Task<Reply<SdkRemoveResponse>> remove(Request<SdkRemoveRequest>) override { co_return none(); }
    Task<Reply<SdkPutBatchResponse>> put_batch(Request<SdkPutBatchRequest>) override { co_return none(); }
    Task<Reply<SdkGetBatchResponse>> get_batch(Request<SdkGetBatchRequest>) override { co_return none(); }

private:
    static Status none() { return Status{StatusCode::Unimplemented, ""}; }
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

// One Stats call, started at once; its status and answer arrive in the future.
struct PendingStats {
    explicit PendingStats(const std::string& socket)
        : channel(grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials())), stub(channel) {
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

struct Rig {
    Rig() : socket((dir.path() / "sdk.sock").string()), service(std::make_shared<HeldService>()) {
        server = std::make_unique<SdkServer>(ClientDaemonServiceServer(service, rt.executor()));
        server->serve(bind_unix_listener(socket), false, rt.executor());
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
};

TEST(SdkServer, DrainLetsACallUnderWayFinishWhileRefusingNewConnections) {
    Rig rig;
    PendingStats call(rig.socket);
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

TEST(SdkServer, DropCancelsACallUnderWay) {
    Rig rig;
    PendingStats call(rig.socket);
    ASSERT_EQ(rig.service->started.get_future().wait_for(kWait), std::future_status::ready);
    rig.server->drop();
    auto done = call.done.get_future();
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    EXPECT_FALSE(done.get().ok());
}

}  // namespace
}  // namespace kestrum::daemon
