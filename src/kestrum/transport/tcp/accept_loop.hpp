#pragma once
// The accept loop that every TCP server of this library runs (the data plane, the NIXL control
// channel, the cache node's RPC server): one task per accepted connection, each on a strand of
// its own (the runtime's next context in turn, or where the server's placement says), tracked
// so that a stop can end them.
//
// An accept error (out of descriptors, say) does not end the loop: it waits a little longer
// after each failure in a row (10 ms, doubling up to 1 s) and accepts again, and it warns on the
// first failure of a run only. With a connection limit, the loop accepts nothing while that many
// connections are open, so further peers wait in the listen backlog until one ends.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/transport/tcp/placement.hpp"
#include "kestrum/transport/tcp/socket_deadline.hpp"

namespace kestrum::transport::tcp {

// The tasks of one running server: its accept loop and its connections. A stopped server starts
// nothing new: the loop checks the mark under the lock before it spawns a connection, and stop()
// sets it under the same lock before it hands over the tasks to abort.
struct ServerTasks {
    std::mutex mu;
    bool stopped = false;
    runtime::TaskHandle accept_loop;
    std::vector<runtime::TaskHandle> connections;  // finished ones are dropped at the next accept

    bool is_stopped();
    // Marks the server stopped and hands over its loop and connection tasks, for the caller to
    // abort.
    std::vector<runtime::TaskHandle> stop();
};

struct AcceptLoopOptions {
    std::string log_target;
    // The warning logged on the first accept failure of a run, with the error in `err`.
    std::string failure_message;
    // At most this many connections served at once; 0 for no limit.
    std::size_t max_connections = 0;
    // Where each connection is served (placement.hpp); none for the runtime's next context.
    std::shared_ptr<ConnectionPlacement> placement;
};

// Serves one accepted connection until it ends.
using ServeConnection = std::function<runtime::Task<void>(SocketPtr)>;

// Accepts on `acceptor` until the server is stopped (its task aborted, or `tasks` marked
// stopped), and serves each connection with `serve`. Owns the listener, which closes when it ends.
runtime::Task<void> accept_connections(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<ServerTasks> tasks,
                                       AcceptLoopOptions options, ServeConnection serve);

}  // namespace kestrum::transport::tcp
