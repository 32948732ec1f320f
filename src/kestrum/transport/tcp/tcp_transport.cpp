#include "kestrum/transport/tcp/tcp_transport.hpp"

#include <sys/socket.h>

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

Task<void> send_or_throw(SocketPtr stream, ConstBuffers bufs) {
    auto sent = co_await send_buffers(std::move(stream), std::move(bufs));
    if (sent.ec) throw io_error(sent.ec);
}

Task<void> send_status(SocketPtr stream, std::uint8_t status) {
    ConstBuffers request_bufs{asio::buffer(&status, 1)};
    co_await send_or_throw(std::move(stream), std::move(request_bufs));
}

// The reply goes out straight from the arena under a lease on the object.
Task<void> serve_read(SocketPtr stream, std::shared_ptr<SocketDeadline> deadline, LocalStore store, std::uint64_t id) {
    auto held = co_await store.leased_object_ref(id);
    if (!held) {
        auto not_held = encode_u64(kNotHeld);
        ConstBuffers request_bufs{asio::buffer(not_held)};
        co_await send_or_throw(stream, std::move(request_bufs));
        co_return;
    }
    auto len = encode_u64(held->len());
    hold_until_deadline(*deadline, co_await asio::this_coro::executor, stream);
    ConstBuffers reply{asio::buffer(len), asio::buffer(held->data(), static_cast<std::size_t>(held->len()))};
    auto sent = co_await send_buffers(stream, std::move(reply), deadline);
    deadline->stop();
    if (sent.ec) throw holding_failure(sent, *deadline, "read reply");
}

// The payload is received straight into the arena range the store checked and claimed.
// false when the connection must end after the reply.
Task<bool> serve_write_at(SocketPtr stream, std::shared_ptr<SocketDeadline> deadline, LocalStore store,
                          std::uint64_t offset, std::uint64_t len) {
    // An empty payload has nothing to skip: the store refuses it below and the connection goes on.
    auto refusal = len == 0 ? std::nullopt : arena_range_refusal(offset, len, store.capacity());
    if (refusal) {
        // The payload is not read, so the stream cannot be resynchronised: refuse and close.
        KESTRUM_LOG_WARN(kTarget, "TCP data-plane write-at failed", log::field("err", *refusal));
        co_await send_status(stream, kStatusRefused);
        co_return false;
    }
    std::optional<Error> failure;
    if (len == 0) {
        try {
            co_await store.write_at_offset(offset, {});
        } catch (const Error& e) {
            failure = e;
        }
    } else {
        // Within the arena now, so `len` is bounded by its capacity.
        hold_until_deadline(*deadline, co_await asio::this_coro::executor, stream);
        std::optional<ArenaWrite> target;
        try {
            // Waits only behind an overlapping write in progress, whose own receive is bounded.
            target.emplace(co_await store.begin_write_at_offset(offset, len));
        } catch (const Error& e) {
            failure = e;
        }
        if (target) {
            MutableBuffers bufs{asio::buffer(target->data(), static_cast<std::size_t>(len))};
            auto got = co_await recv_buffers(stream, std::move(bufs), deadline);
            if (got.ec) throw holding_failure(got, *deadline, "write-at payload");
            target->finish();
        } else {
            // The refused payload is read and dropped, so the connection stays in step.
            auto skipped = co_await recv_discard(stream, len, deadline);
            if (skipped.ec) throw holding_failure(skipped, *deadline, "write-at payload");
        }
        deadline->stop();
    }
    if (failure) KESTRUM_LOG_WARN(kTarget, "TCP data-plane write-at failed", log::field("err", *failure));
    co_await send_status(stream, failure ? kStatusRefused : kStatusOk);
    co_return true;
}

// The most TOUCH requests one run takes, and so the most status bytes one reply write carries.
constexpr std::size_t kMaxTouchRun = 64;

// How many whole TOUCH requests lead the bytes already received on `stream` (at most
// kMaxTouchRun), found by a look that leaves them in the socket: a client that pipelines its
// touches sends them in one write, so they are all in by the time the first one is read. A
// request of another kind, or one not yet in whole, ends the run.
std::size_t touches_waiting(Socket& stream) {
    std::array<std::uint8_t, kMaxTouchRun * kIdRequestLen> peeked{};
    const auto n = ::recv(stream.native_handle(), peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return 0;
    std::size_t whole = 0;
    while ((whole + 1) * kIdRequestLen <= static_cast<std::size_t>(n) && peeked[whole * kIdRequestLen] == kOpTouch) {
        ++whole;
    }
    return whole;
}

// A TOUCH (`first`), and the TOUCH requests right behind it that are already in: each runs the
// store's touch hooks, in request order, and the run is answered with one write of one status
// byte per request, as the requests one by one would have been.
Task<void> serve_touch_run(SocketPtr stream, std::shared_ptr<SocketDeadline> deadline, LocalStore store,
                           std::uint64_t first) {
    std::vector<std::uint64_t> ids{first};
    if (const auto more = touches_waiting(*stream); more > 0) {
        std::vector<std::uint8_t> frames(more * kIdRequestLen);
        hold_until_deadline(*deadline, co_await asio::this_coro::executor, stream);
        MutableBuffers bufs{asio::buffer(frames)};
        auto got = co_await recv_buffers(stream, std::move(bufs), deadline, Arrival::MayBeThere);
        deadline->stop();
        if (got.ec) throw holding_failure(got, *deadline, "request header");
        for (std::size_t i = 0; i < more; ++i) {
            ids.push_back(decode_u64(std::span<const std::uint8_t, 8>(frames.data() + i * kIdRequestLen + 1, 8)));
        }
    }
    for (const auto id : ids) store.touch(id);
    const std::vector<std::uint8_t> statuses(ids.size(), kStatusOk);
    ConstBuffers reply{asio::buffer(statuses)};
    co_await send_or_throw(std::move(stream), std::move(reply));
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
    std::array<std::uint8_t, kWriteAtHeaderLen> head{};
    const auto ex = co_await asio::this_coro::executor;
    auto deadline = std::make_shared<SocketDeadline>(ex);
    // Where the next request's header is looked for first. A client that pipelines its requests
    // sends them in one write, so once a header was read the next one is usually in already and a
    // plain call takes it without a trip through the runtime's queue; a client that waits for
    // each reply has sent nothing yet, so after a plain call that found nothing the next header
    // is left to the reactor's read, and the plain call is tried again after that one.
    auto next = Arrival::NotYet;
    for (;;) {
        // The wait for a request's header, its first byte included, is bounded by the I/O limit:
        // a peer that stays silent, or stops inside a header, gives its connection back.
        hold_until_deadline(*deadline, ex, stream);
        // At most the shortest request, so nothing of a following request or payload is taken.
        auto got = co_await recv_at_least(stream, asio::buffer(head.data(), kIdRequestLen), 1, deadline, next);
        next = next == Arrival::MayBeThere && got.waited ? Arrival::NotYet : Arrival::MayBeThere;
        runtime::note_connection_step(stream->get_executor());
        if (got.bytes == 0 && (got.ec == asio::error::eof || deadline->expired())) {
            deadline->stop();
            co_return;  // the peer closed, or stayed silent for the whole limit, between requests
        }
        if (got.ec) throw holding_failure(got, *deadline, "request header");
        const std::uint8_t opcode = head[0];
        const std::size_t need = request_len(opcode);
        if (need == 0) throw make_error("unknown TCP data-plane opcode 0x{:02x}", static_cast<unsigned>(opcode));
        if (got.bytes < need) {
            const auto have = static_cast<std::size_t>(got.bytes);
            MutableBuffers bufs{asio::buffer(head.data() + have, need - have)};
            auto rest = co_await recv_buffers(stream, std::move(bufs), deadline);
            if (rest.ec) throw holding_failure(rest, *deadline, "request header");
        }
        deadline->stop();
        const auto request = decode_request(head);
        switch (request.opcode) {
            case kOpRead:
                co_await serve_read(stream, deadline, store, request.first);
                break;
            case kOpWriteAt:
                if (!co_await serve_write_at(stream, deadline, store, request.first, request.len)) co_return;
                break;
            case kOpTouch:
                co_await serve_touch_run(stream, deadline, store, request.first);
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
