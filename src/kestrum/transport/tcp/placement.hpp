#pragma once
// Where the data-plane server serves an accepted connection. The socket copies of a connection
// run on the thread of its context, so the contexts a server's connections sit on decide which
// copies can run at once:
// - A connection whose client side is a pooled connection of this same process (two clients of
//   one process, a cache node and its writer in tests and benches) is served on the context its
//   client side lives on. Both ends' copies of one stripe then run in turn on one thread, with no
//   wake-up between them, and the stripes of a batch, each on a context of its own, still run at
//   once; served elsewhere, one thread could carry two stripes' copies, or wake another for each.
// - Any other connection goes to the context that serves the fewest of this server's open
//   connections, so that the stripes of a peer's batch land on different threads rather than
//   wherever the runtime's shared turn counter happens to point.
// A client connecting to a loopback address binds its socket first and notes the connection
// before it exists (client_ops.cpp, connect_any_bound_first), so a server of this process always
// finds the note when it accepts it. To any other address the note follows the connect's
// completion, and a connection accepted before it is placed as one from elsewhere. Placement
// decides only which thread serves a connection, never what it answers.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/tcp/socket_deadline.hpp"

namespace kestrum::transport::tcp {

// Notes a client connection just made on the context behind `ex`, by both its endpoints, so that
// a server of this process that accepts it can serve it on the same context. Remembers a bounded
// number of the newest ones; each is forgotten once a server of this process accepts it, and
// counts only while its socket is still open (a later connection between the same two ports is
// not taken for it). With `to`, the socket is bound but not yet connected, and `to` is where it
// is about to connect.
void note_client_connection(const SocketPtr& socket, const runtime::Executor& ex,
                            std::optional<boost::asio::ip::tcp::endpoint> to = std::nullopt);

// The open connections of one server by runtime context, and the choice of a context for the
// next one. Shared by the accept loop and the connections it placed.
class ConnectionPlacement : public std::enable_shared_from_this<ConnectionPlacement> {
public:
    // Counts a connection as open on its context until dropped.
    class Ticket;
    struct Choice {
        runtime::RuntimeContext* context = nullptr;  // null: the accept loop's own choice
        std::shared_ptr<Ticket> ticket;
    };
    // The context for the connection `accepted` (still on the accept loop's context), of the
    // runtime behind `loop_ex`; none when `loop_ex` is not a runtime's.
    Choice place(const Socket& accepted, const runtime::Executor& loop_ex);

private:
    void release(std::size_t index);

    std::mutex mu_;
    std::vector<std::size_t> open_;  // by context index
    std::size_t next_ = 0;           // where the search for the least loaded context starts
};

class ConnectionPlacement::Ticket {
public:
    Ticket(std::shared_ptr<ConnectionPlacement> owner, std::size_t index) : owner_(std::move(owner)), index_(index) {}
    ~Ticket() { owner_->release(index_); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

private:
    std::shared_ptr<ConnectionPlacement> owner_;
    std::size_t index_;
};

}  // namespace kestrum::transport::tcp
