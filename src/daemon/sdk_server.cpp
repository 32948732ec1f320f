#include "daemon/sdk_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <grpc/support/time.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::daemon {

namespace asio = boost::asio;
using Protocol = asio::generic::stream_protocol;
using Acceptor = asio::basic_socket_acceptor<Protocol>;

namespace {
constexpr std::string_view kTarget = "kestrum_client";

// How long a drain leaves open connections, once no call is under way, to close on their own
// (calls arriving meanwhile are refused): a client may still be reading the end of its last
// answer.
constexpr std::chrono::milliseconds kIdleConnectionGrace{1000};
}

// The accept loop's listener, on the loop's own strand, and the server connections go to.
struct SdkServer::Accepting {
    runtime::Executor strand;
    Acceptor acceptor;
    grpc::Server* server;
    std::shared_ptr<ConnectionWatch> watch;
    bool tcp;

    Accepting(runtime::Executor ex, Protocol protocol, int fd, grpc::Server* s, std::shared_ptr<ConnectionWatch> w,
              bool is_tcp)
        : strand(ex), acceptor(ex, protocol, fd), server(s), watch(std::move(w)), tcp(is_tcp) {}
};

namespace {

Protocol protocol_of(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return Protocol(addr.ss_family, 0);
}

// The send buffer asked for on each accepted Unix-socket connection.
constexpr int kUnixSendBuffer = 4 << 20;

// Hands an accepted connection to the gRPC server, which owns it from then on.
void hand_over(int fd, bool tcp, grpc::Server* server) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (tcp) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else {
        // A Unix socket holds only its sender's buffer (about 200 KiB by default), so an answer
        // of several MiB is written in many rounds, each waiting for the client to read. A
        // larger buffer (the kernel caps it at net.core.wmem_max) lets a batch answer go out in
        // a few writes. TCP is left to its own buffer tuning.
        int bytes = kUnixSendBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    grpc::AddInsecureChannelFromFd(server, fd);
}

// Reports the loop's end however it ends (also when the runtime drops it).
struct LoopEnd {
    std::shared_ptr<std::promise<void>> done;
    ~LoopEnd() { done->set_value(); }
};

runtime::Task<void> accept_loop(std::shared_ptr<SdkServer::Accepting> a, std::shared_ptr<std::promise<void>> done) {
    LoopEnd end{std::move(done)};
    std::chrono::milliseconds pause{0};
    while (a->acceptor.is_open()) {
        Protocol::socket socket(a->strand);
        auto [ec] = co_await a->acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
        if (!a->acceptor.is_open() || ec == asio::error::operation_aborted) break;
        if (ec) {
            pause = std::min<std::chrono::milliseconds>(std::max(pause * 2, std::chrono::milliseconds(10)),
                                                        std::chrono::seconds(1));
            KESTRUM_LOG_WARN(kTarget, "failed to accept SDK connection", log::field("err", ec.message()));
            try {
                co_await runtime::sleep_for(pause);
            } catch (...) {
                break;
            }
            continue;
        }
        pause = std::chrono::milliseconds(0);
        const int fd = socket.release();
        // At the listener's bound the connection is closed at once (the watch warns).
        if (!a->watch->admit(fd)) {
            ::close(fd);
            continue;
        }
        hand_over(fd, a->tcp, a->server);
    }
}

}  // namespace

SdkServer::SdkServer(ClientDaemonServiceServer service, ConnectionLimits limits, std::string_view listener)
    : service_(std::move(service)), watch_(std::make_shared<ConnectionWatch>(limits, listener)) {
    service_.on_call_arrival([watch = watch_](std::string_view peer) {
        const ConnectionId connection = watch->connection_of(peer);
        watch->call_arrived(connection);
        return connection;
    });
    // Weak: a pending loan's timer must not keep the watch (and its thread) alive.
    service_.on_held_answer([watch = std::weak_ptr(watch_)](CallConnection connection, std::weak_ptr<const void> held,
                                                           std::chrono::milliseconds within) {
        if (auto w = watch.lock()) w->cut_unless_released(connection, std::move(held), within);
    });
    service_.set_answer_send_timeout(limits.answer_send_timeout);
    service_.set_max_calls_per_connection(limits.max_calls_per_connection);
    grpc::ServerBuilder builder;
    service_.mount(builder);
    server_ = builder.BuildAndStart();
    if (!server_) throw Error("failed to start the SDK gRPC server");
    service_.start();
}

SdkServer::~SdkServer() {
    if (accepting_) stop_accepting();
    if (server_) server_->Shutdown(gpr_inf_past(GPR_CLOCK_MONOTONIC));
    // The queues are served until the server is down and its calls gone, then drained.
    service_.stop();
}

void SdkServer::serve(Listener listener, bool tcp, runtime::Executor executor) {
    auto strand = runtime::fresh_strand(executor);
    Protocol protocol = protocol_of(listener.get());
    accepting_ = std::make_shared<Accepting>(strand, protocol, listener.release(), server_.get(), watch_, tcp);
    auto done = std::make_shared<std::promise<void>>();
    accept_loop_done_ = done->get_future();
    asio::co_spawn(strand, accept_loop(accepting_, std::move(done)), asio::detached);
}

void SdkServer::stop_accepting() {
    auto a = std::exchange(accepting_, nullptr);
    std::promise<void> closed;
    auto closed_future = closed.get_future();
    asio::post(a->strand, [a, &closed] {
        boost::system::error_code ignored;
        a->acceptor.cancel(ignored);
        a->acceptor.close(ignored);
        closed.set_value();
    });
    closed_future.wait();
    // After the close, no connection is handed to the server any more.
    accept_loop_done_.wait();
}

void SdkServer::drain() {
    if (accepting_) stop_accepting();
    service_.close_and_wait_for_calls();
    // Every call under way has ended, and calls arriving from now on are refused. Connections
    // still open after the grace (a client that keeps an idle channel, or one that never spoke)
    // are closed here, before gRPC's shutdown: a call arriving on a connection while gRPC shuts
    // down would be cancelled by gRPC itself rather than refused, and the client could not tell
    // that from its own cancellation. A call in flight on a connection closed under it fails
    // as unavailable, like a refused one.
    watch_->wait_until_none_open(kIdleConnectionGrace);
    watch_->cut_all();
    server_->Shutdown(gpr_inf_past(GPR_CLOCK_MONOTONIC));
    server_->Wait();
    service_.stop();
}

void SdkServer::drop() {
    if (accepting_) stop_accepting();
    server_->Shutdown(gpr_inf_past(GPR_CLOCK_MONOTONIC));
    server_->Wait();
    service_.stop();
}

}  // namespace kestrum::daemon
