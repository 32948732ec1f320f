/*
 * Accepts TCP connections in a loop and runs each as a task of its own until the server stops. The
 * loop and stop() share ServerTasks, whose mutex guards the stopped flag and the connection
 * handles. Each round takes a slot, accepts, places the socket, and only then spawns the task.
 */
#include "kestrum/transport/tcp/accept_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrum/log/log.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"

namespace kestrum::transport::tcp {

namespace asio = boost::asio;

namespace {

constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(10);
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(1000);

// One connection task; `slot` (when the server has a limit) is given back, and `placed` (when
// the server places its connections) dropped, when it ends, however it ends.
runtime::Task<void> hold_slot_while(runtime::Task<void> conn, [[maybe_unused]] std::optional<runtime::Permit> slot,
                                    [[maybe_unused]] std::shared_ptr<ConnectionPlacement::Ticket> placed) {
    co_await std::move(conn);
}

// `socket` moved to the context of `target`; left where it is when the move fails.
Socket moved_to(Socket socket, const runtime::Executor& target) {
    boost::system::error_code ec;
    // The protocol has to be read before release, which leaves this socket without a descriptor to
    // ask.
    const auto local = socket.local_endpoint(ec);
    if (ec) return socket;
    const auto fd = socket.release(ec);
    if (ec) return socket;
    Socket moved(target);
    moved.assign(local.protocol(), fd, ec);
    // After release no socket owns the descriptor, so a failed assign must close it by hand or it
    // leaks.
    if (ec) {
        ::close(fd);
        return Socket(target);  // closed: its connection task ends at its first read
    }
    return moved;
}

}  // namespace

bool ServerTasks::is_stopped() {
    std::lock_guard lock(mu);
    return stopped;
}

// Setting the flag and taking the handles under one lock leaves no gap: a connection accepted
// meanwhile is either in the returned list or is dropped by the loop when it sees the flag.
std::vector<runtime::TaskHandle> ServerTasks::stop() {
    std::lock_guard lock(mu);
    stopped = true;
    std::vector<runtime::TaskHandle> tasks = std::move(connections);
    connections.clear();
    tasks.push_back(accept_loop);
    return tasks;
}

runtime::Task<void> accept_connections(asio::ip::tcp::acceptor acceptor, std::shared_ptr<ServerTasks> tasks,
                                       AcceptLoopOptions options, ServeConnection serve) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<runtime::AsyncSemaphore> slots;
    if (options.max_connections > 0) slots.emplace(options.max_connections);
    auto backoff = kFirstAcceptBackoff;
    bool failing = false;
    for (;;) {
        // The permit is taken before accepting, so at the limit new peers wait in the listen
        // queue. With a limit of 2 and two connections open, the third is accepted only after one
        // ends.
        std::optional<runtime::Permit> slot;
        if (slots) {
            auto acquire = slots->acquire();
            slot = co_await std::move(acquire);
        }
        // A placed connection is accepted here and moved once its peer is known.
        auto conn_ex = options.placement ? ex : runtime::fresh_strand(ex);
        auto [ec, socket] = co_await acceptor.async_accept(conn_ex, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || tasks->is_stopped()) co_return;
            // One warning covers a whole streak of failures; the next successful accept arms it
            // again.
            if (!failing) {
                KESTRUM_LOG_WARN(options.log_target, options.failure_message,
                                 log::field("err", io_error(ec)));
                failing = true;
            }
            slot.reset();
            co_await runtime::sleep_for(backoff);
            // The waits double from 10 ms through 20, 40 and so on to 640, then stay at 1000.
            backoff = std::min(backoff * 2, kMaxAcceptBackoff);
            continue;
        }
        failing = false;
        backoff = kFirstAcceptBackoff;
        std::shared_ptr<ConnectionPlacement::Ticket> placed;
        if (options.placement) {
            auto choice = options.placement->place(socket, ex);
            placed = std::move(choice.ticket);
            // Without a chosen context the connection gets a strand of its own. When the choice is
            // the loop's own context the socket is already in place, and neither branch runs.
            if (!choice.context) {
                conn_ex = runtime::fresh_strand(ex);
                socket = moved_to(std::move(socket), conn_ex);
            } else if (choice.context != runtime::runtime_context_of(ex)) {
                conn_ex = choice.context->get_executor();
                socket = moved_to(std::move(socket), conn_ex);
            }
        }
        auto stream = std::make_shared<Socket>(std::move(socket));
        // Held from the stopped check through the push, so stop() cannot slip in between and miss
        // the new task. Nothing here suspends while the lock is held.
        std::lock_guard lock(tasks->mu);
        if (tasks->stopped) co_return;  // the socket closes with this frame
        // Finished handles are dropped at each accept, so the list does not grow with every
        // connection ever served.
        std::erase_if(tasks->connections, [](const runtime::TaskHandle& h) { return h.finished(); });
        auto conn = hold_slot_while(serve(std::move(stream)), std::move(slot), std::move(placed));
        tasks->connections.push_back(runtime::TaskHandle::spawn_on(conn_ex, std::move(conn)));
    }
}

}  // namespace kestrum::transport::tcp
