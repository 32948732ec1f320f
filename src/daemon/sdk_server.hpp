#pragma once
// SdkServer: one gRPC server of the SDK service on a listening socket that the daemon bound
// itself. An accept loop on the runtime hands every accepted connection to the gRPC server; the
// server owns the service wrapper it mounts, so the wrapper outlives it.
//
// The connections are watched (connection_watch.hpp): the listener holds at most a bounded
// number, one that sends no request in time is closed, and so is one whose answer lent from the
// arena still holds it a second after its loan's end, or whose answer of any kind is still held
// once the answer send timeout has passed since its send started. The calls under way on one
// connection are bounded too.
//
// Lifecycle: serve() starts the accept loop; drain() or drop() ends it. Both stop accepting
// first; drain() then refuses new calls (UNAVAILABLE, "the server is shutting down"), waits
// without a time limit until every call under way has ended (its answer sent), keeps refusing
// calls for a second while clients may close their connections on their own, and then closes
// the connections still open: an idle connection does not hold the drain. The connections are
// closed before gRPC's own shutdown runs, which would cancel a call arriving meanwhile
// (CANCELLED) instead of refusing it. drop() cancels the calls under way at once. drain() and
// drop() block, so they are called from a thread that is not a runtime thread (the daemon's
// main thread or the blocking pool), and before the runtime stops.

#include <future>
#include <memory>
#include <string_view>

#include "daemon/connection_watch.hpp"
#include "daemon/listener.hpp"
#include "daemon/service_server.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace grpc {
class Server;
}

namespace kestrum::daemon {

class SdkServer {
public:
    // Builds and starts the gRPC server (no port of its own) with `service` mounted. `listener`
    // names the listener in log lines ("uds", "tcp").
    explicit SdkServer(ClientDaemonServiceServer service, ConnectionLimits limits = {},
                       std::string_view listener = "uds");
    ~SdkServer();
    SdkServer(const SdkServer&) = delete;
    SdkServer& operator=(const SdkServer&) = delete;

    // Takes over `listener` and accepts on it from
    // a task on `executor`. A failed accept does not end the loop; it pauses, longer after each
    // failure in a row (up to a second), so a lasting error such as a full descriptor table
    // does not keep a thread busy. `tcp` turns on TCP_NODELAY for accepted connections.
    void serve(Listener listener, bool tcp, runtime::Executor executor);

    void drain();
    void drop();

    // The connections open on the listener now.
    std::size_t open_connections() { return watch_->open(); }

    // The accept loop's state (sdk_server.cpp).
    struct Accepting;

private:
    void stop_accepting();

    ClientDaemonServiceServer service_;
    std::shared_ptr<ConnectionWatch> watch_;
    std::unique_ptr<grpc::Server> server_;
    std::shared_ptr<Accepting> accepting_;
    std::future<void> accept_loop_done_;
};

}  // namespace kestrum::daemon
