#include "kestrum/transport/tcp/tcp_transport.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/strand.hpp>

#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/caller_copy.hpp"
#include "kestrum/transport/tcp/accept_loop.hpp"
#include "kestrum/transport/endpoint/endpoint.hpp"
#include "kestrum/transport/tcp/client_ops.hpp"
#include "kestrum/transport/tcp/request.hpp"
#include "kestrum/transport/tcp/wire.hpp"

namespace kestrum::transport::tcp {

namespace asio = boost::asio;
using runtime::Task;

namespace {

constexpr std::string_view kTarget = "kestrum::transport::tcp";

// A deadline of one I/O limit for a step a stalled peer must not stretch for good: the wait for
// a request's header (which holds a connection slot), and the part of a request that holds
// something of the arena (a lease on the object being sent, a claimed range being received).
// `deadline` is the connection's own, reused by each request.
void hold_until_deadline(SocketDeadline& deadline, const runtime::Executor& ex, SocketPtr stream) {
    const auto limit = std::chrono::milliseconds(env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get());
    deadline.start(ex, std::move(stream), runtime::deadline_after(limit));
}

std::size_t max_connections() {
    const auto limit = env::KESTRUM_TRANSPORT_MAX_CONNECTIONS.get();
    return static_cast<std::size_t>(std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
}

Error holding_failure(const Transfer& t, const SocketDeadline& deadline, std::string_view what) {
    if (deadline.expired()) {
        return make_error("TCP data-plane {} timed out after {} ms", what, env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get());
    }
    return io_error(t.ec);
}

// One server connection: the bytes received and not yet handled, the small replies owed and
// not yet sent (status bytes and the lengths of objects not held, in request order), and the
// deadline its waits share. Held by its connection's task and the steps it awaits.
struct ServerConn {
    ServerConn(SocketPtr s, LocalStore st, runtime::Executor e)
        : stream(std::move(s)), store(std::move(st)), ex(std::move(e)),
          deadline(std::make_shared<SocketDeadline>(ex)) {
        replies.reserve(kRequestBufferLen);
    }

    SocketPtr stream;
    LocalStore store;
    runtime::Executor ex;
    std::shared_ptr<SocketDeadline> deadline;
    RequestBuffer in;
    // Replies are owed only for requests of the bytes received since the last flush, so this
    // holds at most about kRequestBufferLen bytes.
    std::vector<std::uint8_t> replies;
    // Whether the next receive may find bytes at once: a receive that filled all the room
    // it had may have left more in the socket; one that did not found it drained, and the
    // next one is left to the reactor's read (no plain call that would find nothing).
    Arrival next = Arrival::NotYet;
};

using ConnPtr = std::shared_ptr<ServerConn>;

// Sends the small replies owed, in one write. Called before every receive that may wait, so a
// reply never waits for the peer to send more; the send is bounded by the I/O limit.
Task<void> flush_replies(ConnPtr c) {
    if (c->replies.empty()) co_return;
    hold_until_deadline(*c->deadline, c->ex, c->stream);
    ConstBuffers bufs{asio::buffer(c->replies)};
    auto sent = co_await send_buffers(c->stream, std::move(bufs), c->deadline);
    c->deadline->stop();
    c->replies.clear();
    if (sent.ec) throw holding_failure(sent, *c->deadline, "reply");
}

// Makes the header at the front of the received bytes whole: the owed replies go out, then one
// receive takes whatever has arrived, as often as needed. false when the peer closed, or stayed
// silent for the I/O limit, between requests. The wait for a header, its first byte included,
// is bounded by the I/O limit: a peer that stays silent, or stops inside a header, gives its
// connection back.
Task<bool> receive_header(ConnPtr c) {
    for (;;) {
        const auto missing = c->in.header_missing();
        if (missing == std::size_t{0}) co_return true;
        // The requests before this one are answered before the connection ends.
        co_await flush_replies(c);
        if (!missing) {
            throw make_error("unknown TCP data-plane opcode 0x{:02x}", static_cast<unsigned>(c->in.front()));
        }
        const bool between_requests = c->in.empty();
        hold_until_deadline(*c->deadline, c->ex, c->stream);
        const auto room = c->in.room();
        auto got = co_await recv_at_least(c->stream, asio::buffer(room.data(), room.size()), *missing, c->deadline,
                                          c->next);
        runtime::note_connection_step(c->stream->get_executor());
        c->in.received(static_cast<std::size_t>(got.bytes));
        c->next = got.bytes == room.size() ? Arrival::MayBeThere : Arrival::NotYet;
        if (got.ec) {
            if (between_requests && got.bytes == 0 && (got.ec == asio::error::eof || c->deadline->expired())) {
                c->deadline->stop();
                co_return false;
            }
            throw holding_failure(got, *c->deadline, "request header");
        }
        c->deadline->stop();
    }
}

// The reply goes out straight from the arena under a lease on the object, behind the replies
// owed, in one write.
Task<void> serve_read(ConnPtr c, std::uint64_t id) {
    auto held = c->store.lease_now(id);
    if (!held) {
        const auto not_held = encode_u64(kNotHeld);
        c->replies.insert(c->replies.end(), not_held.begin(), not_held.end());
        co_return;
    }
    const auto len = encode_u64(held->len());
    hold_until_deadline(*c->deadline, c->ex, c->stream);
    ConstBuffers reply;
    if (!c->replies.empty()) reply.push_back(asio::buffer(c->replies));
    reply.push_back(asio::buffer(len));
    reply.push_back(asio::buffer(held->data(), static_cast<std::size_t>(held->len())));
    auto sent = co_await send_buffers(c->stream, std::move(reply), c->deadline);
    c->deadline->stop();
    c->replies.clear();
    if (sent.ec) throw holding_failure(sent, *c->deadline, "read reply");
}

// The payload is received straight into the arena range the store checked and claimed (what
// came in with the header is copied from the received bytes). false when the connection must
// end after the reply.
Task<bool> serve_write_at(ConnPtr c, std::uint64_t offset, std::uint64_t len) {
    // An empty payload has nothing to skip: the store refuses it below and the connection goes on.
    auto refusal = len == 0 ? std::nullopt : arena_range_refusal(offset, len, c->store.capacity());
    if (refusal) {
        // The payload is not read, so the stream cannot be resynchronised: refuse and close.
        KESTRUM_LOG_WARN(kTarget, "TCP data-plane write-at failed", log::field("err", *refusal));
        c->replies.push_back(kStatusRefused);
        co_await flush_replies(c);
        co_return false;
    }
    std::optional<Error> failure;
    if (len == 0) {
        try {
            co_await c->store.write_at_offset(offset, {});
        } catch (const Error& e) {
            failure = e;
        }
    } else {
        // The rest of the payload is waited for: the replies owed go first.
        const auto rest_to_receive = len - std::min<std::uint64_t>(len, c->in.held());
        if (rest_to_receive > 0) co_await flush_replies(c);
        // Within the arena now, so `len` is bounded by its capacity.
        hold_until_deadline(*c->deadline, c->ex, c->stream);
        std::optional<ArenaWrite> target;
        try {
            // Waits only behind an overlapping write in progress, whose own receive is bounded.
            target.emplace(co_await c->store.begin_write_at_offset(offset, len));
        } catch (const Error& e) {
            failure = e;
        }
        // A refused payload is read and dropped, so the connection stays in step.
        const auto taken = c->in.take_payload(target ? target->data() : nullptr, len);
        if (rest_to_receive > 0) {
            Transfer got;
            if (target) {
                // Every byte held was payload, so the request buffer is empty: whatever follows
                // the payload and is already in (the next requests of a peer that sends them back
                // to back) comes in with the payload's last receive, into the request buffer.
                const auto wanted = len - taken;
                const auto room = c->in.room();
                MutableBuffers bufs{asio::buffer(target->data() + taken, static_cast<std::size_t>(wanted)),
                                    asio::buffer(room.data(), room.size())};
                got = co_await recv_buffers_at_least(c->stream, std::move(bufs), wanted, c->deadline);
                if (!got.ec) {
                    const auto after = static_cast<std::size_t>(got.bytes - wanted);
                    c->in.received(after);
                    // A receive that did not fill the room found the socket drained: the next
                    // one is left to the reactor's read.
                    c->next = after == room.size() ? Arrival::MayBeThere : Arrival::NotYet;
                }
            } else {
                got = co_await recv_discard(c->stream, len - taken, c->deadline);
            }
            if (got.ec) throw holding_failure(got, *c->deadline, "write-at payload");
        }
        if (target) target->finish();
        c->deadline->stop();
    }
    if (failure) KESTRUM_LOG_WARN(kTarget, "TCP data-plane write-at failed", log::field("err", *failure));
    c->replies.push_back(failure ? kStatusRefused : kStatusOk);
    co_return true;
}

Task<void> connection_task(SocketPtr stream, LocalStore store) {
    std::optional<Error> failure;
    try {
        co_await serve_conn(stream, std::move(store));
    } catch (const Error& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure = Error(e.what());
    }
    // A stopped server ends its connections on purpose: that is no failure to report.
    auto state = co_await asio::this_coro::cancellation_state;
    if (failure && state.cancelled() == asio::cancellation_type::none) {
        KESTRUM_LOG_WARN(kTarget, "TCP data-plane connection failed", log::field("err", *failure));
    }
}

}  // namespace

// The servers one transport started.
struct TcpTransport::Servers {
    std::mutex mu;
    std::vector<std::shared_ptr<ServerTasks>> running;

    // Stops every server and hands over their tasks, for the caller to abort.
    std::vector<runtime::TaskHandle> stop_all() {
        std::vector<std::shared_ptr<ServerTasks>> servers;
        {
            std::lock_guard lock(mu);
            servers = std::move(running);
            running.clear();
        }
        std::vector<runtime::TaskHandle> tasks;
        for (const auto& server : servers) {
            auto mine = server->stop();
            tasks.insert(tasks.end(), mine.begin(), mine.end());
        }
        return tasks;
    }
};

Task<void> serve_conn(SocketPtr stream, LocalStore store) {
    if (auto ec = prepare_data_socket(*stream)) throw io_error(ec);
    auto c = std::make_shared<ServerConn>(std::move(stream), std::move(store), co_await asio::this_coro::executor);
    // Requests already received are handled one after another with no system call between
    // them; their small replies are sent together, before the next receive or with the next
    // READ's payload.
    while (co_await receive_header(c)) {
        const auto request = c->in.take_request();
        switch (request.opcode) {
            case kOpRead:
                co_await serve_read(c, request.first);
                break;
            case kOpWriteAt:
                if (!co_await serve_write_at(c, request.first, request.len)) co_return;
                break;
            case kOpTouch:
                c->store.touch(request.first);
                c->replies.push_back(kStatusOk);
                break;
        }
    }
}

TcpTransport::TcpTransport() : servers_(std::make_shared<Servers>()), pool_(std::make_shared<ConnectionPool>()) {}

TcpTransport::~TcpTransport() {
    pool_->close();
    for (const auto& task : servers_->stop_all()) task.abort();
}

namespace {

Task<void> stop_servers(std::shared_ptr<TcpTransport::Servers> servers) {
    auto tasks = servers->stop_all();
    for (const auto& task : tasks) task.abort();
    // Every server task honours cancellation, so this wait is short.
    for (const auto& task : tasks) co_await task.join();
}

Task<std::string> serve(std::shared_ptr<TcpTransport::Servers> servers, std::string bind_addr, LocalStore store) {
    auto addrs = co_await endpoint::resolve_socket_addrs(bind_addr);
    auto ex = co_await asio::this_coro::executor;
    auto loop_ex = runtime::fresh_strand(ex);
    auto listener = bind_first_listener(loop_ex, addrs);
    const auto bound = listener.local_endpoint();
    auto advertised = endpoint::resolve_bound_endpoint(bind_addr, bound);
    KESTRUM_LOG_INFO(kTarget, "serving TCP data plane", log::field("endpoint", advertised),
                     log::field("requested", bind_addr));
    auto server = std::make_shared<ServerTasks>();
    AcceptLoopOptions options{std::string(kTarget), "TCP data-plane accept failed", max_connections(),
                              std::make_shared<ConnectionPlacement>()};
    auto serve_one = [store = std::move(store)](SocketPtr stream) { return connection_task(std::move(stream), store); };
    auto loop = accept_connections(std::move(listener), server, std::move(options), std::move(serve_one));
    {
        // The loop's first connection waits for this lock, so the server knows its loop by then.
        std::lock_guard server_lock(server->mu);
        server->accept_loop = runtime::TaskHandle::spawn(loop_ex, std::move(loop));
        std::lock_guard lock(servers->mu);
        servers->running.push_back(std::move(server));
    }
    co_return advertised;
}

}  // namespace

// Both hand the servers' shared state to the coroutine, which never reads the transport object.
Task<void> TcpTransport::stop_serving() { return stop_servers(servers_); }

Task<std::string> TcpTransport::serve_local(std::string bind_addr, LocalStore store) {
    return serve(servers_, std::move(bind_addr), std::move(store));
}

Task<Bytes> TcpTransport::read(std::string endpoint, std::uint64_t object_id) {
    KESTRUM_LOG_DEBUG(kTarget, "TCP peer read", log::field("endpoint", endpoint),
                      log::field("object_id", object_id));
    return client::read(pool_, std::move(endpoint), object_id);
}

Task<std::uint64_t> TcpTransport::read_into(std::string endpoint, std::uint64_t object_id, std::uint64_t dst,
                                            std::uint64_t dst_len) {
    // Device memory cannot take a socket's bytes: such a destination goes through a host copy.
    if (device_copies_possible()) return Transport::read_into(std::move(endpoint), object_id, dst, dst_len);
    return client::read_into(pool_, std::move(endpoint), object_id, {{dst, dst_len}},
                             client::ReplyShape::whole_into_one());
}

Task<std::uint64_t> TcpTransport::read_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                    std::vector<MemRegion> regions) {
    if (device_copies_possible()) {
        return Transport::read_into_scatter(std::move(endpoint), object_id, std::move(regions));
    }
    return client::read_into(pool_, std::move(endpoint), object_id, std::move(regions),
                             client::ReplyShape::whole_scattered());
}

Task<std::uint64_t> TcpTransport::read_range_into_scatter(std::string endpoint, std::uint64_t object_id,
                                                          std::uint64_t range_offset, std::uint64_t range_len,
                                                          std::vector<MemRegion> regions) {
    if (device_copies_possible()) {
        return Transport::read_range_into_scatter(std::move(endpoint), object_id, range_offset, range_len,
                                                  std::move(regions));
    }
    return client::read_into(pool_, std::move(endpoint), object_id, std::move(regions),
                             client::ReplyShape::range(range_offset, range_len));
}

Task<void> TcpTransport::write_at(std::string endpoint, std::uint64_t offset, Bytes bytes) {
    KESTRUM_LOG_DEBUG(kTarget, "TCP peer write-at", log::field("endpoint", endpoint),
                      log::field("offset", offset), log::field("bytes", bytes.size()));
    return client::write_at(pool_, std::move(endpoint), offset, std::move(bytes));
}

Task<void> TcpTransport::write_gathered_at(std::string endpoint, std::uint64_t offset, std::vector<MemRegion> sources,
                                           std::uint64_t stored_size) {
    if (device_copies_possible()) {
        return Transport::write_gathered_at(std::move(endpoint), offset, std::move(sources), stored_size);
    }
    return client::write_gathered_at(pool_, std::move(endpoint), offset, std::move(sources), stored_size);
}

Task<std::vector<std::optional<Error>>> TcpTransport::write_gathered_at_many(std::string endpoint,
                                                                            std::vector<GatherWrite> writes) {
    if (device_copies_possible()) return Transport::write_gathered_at_many(std::move(endpoint), std::move(writes));
    return client::write_gathered_at_many(pool_, std::move(endpoint), std::move(writes));
}

Task<std::vector<Result<std::uint64_t>>> TcpTransport::read_many_into_scatter(std::string endpoint,
                                                                              std::vector<ScatterRead> reads) {
    if (device_copies_possible()) return Transport::read_many_into_scatter(std::move(endpoint), std::move(reads));
    return client::read_many_into(pool_, std::move(endpoint), std::move(reads));
}

Task<std::vector<std::optional<Error>>> TcpTransport::touch_many(std::string endpoint,
                                                                 std::vector<std::uint64_t> object_ids) {
    return client::touch_many(pool_, std::move(endpoint), std::move(object_ids));
}

Task<void> TcpTransport::touch(std::string endpoint, std::uint64_t object_id) {
    return client::touch(pool_, std::move(endpoint), object_id);
}

void TcpTransport::close() { pool_->close(); }

}  // namespace kestrum::transport::tcp
