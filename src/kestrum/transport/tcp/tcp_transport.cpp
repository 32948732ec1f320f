#include "kestrum/transport/tcp/tcp_transport.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/endpoint/endpoint.hpp"
#include "kestrum/transport/tcp/wire.hpp"

namespace kestrum::transport::tcp {

namespace asio = boost::asio;
using runtime::Task;
using Acceptor = asio::ip::tcp::acceptor;

namespace {

constexpr std::string_view kTarget = "kestrum::transport::tcp";
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);


// The refusal of a WRITE_AT range that cannot lie inside an arena of `capacity` bytes, with the
// store's own words; checked before the payload is read so that a peer's length never sizes a
// buffer beyond the arena.
std::optional<Error> arena_range_refusal(std::uint64_t offset, std::uint64_t len, std::uint64_t capacity) {
    if (len > std::numeric_limits<std::uint64_t>::max() - offset) return Error("local arena offset overflow");
    const std::uint64_t end = offset + len;
    if (end > capacity) return make_error("local arena write out of bounds: end={} capacity={}", end, capacity);
    return std::nullopt;
}

Task<void> write_status(SocketPtr stream, std::uint8_t status) {
    co_await write_all(std::move(stream), asio::buffer(&status, 1));
}

Task<std::uint64_t> read_u64(SocketPtr stream) {
    U64Be raw{};
    co_await read_exact(std::move(stream), asio::buffer(raw));
    co_return decode_u64(raw);
}

Task<void> serve_read(SocketPtr stream, LocalStore store) {
    const std::uint64_t id = co_await read_u64(stream);
    auto bytes = co_await store.get_cloned(id);
    if (!bytes) {
        auto len = encode_u64(kNotHeld);
        co_await write_all(stream, asio::buffer(len));
        co_return;
    }
    auto len = encode_u64(bytes->size());
    std::array<asio::const_buffer, 2> reply{asio::buffer(len), asio::buffer(*bytes)};
    auto [ec, n] = co_await asio::async_write(*stream, reply, kTuple);
    if (ec) throw io_error(ec);
}

// false when the connection must end after the reply.
Task<bool> serve_write_at(SocketPtr stream, LocalStore store) {
    const std::uint64_t offset = co_await read_u64(stream);
    const std::uint64_t len = co_await read_u64(stream);
    // An empty payload has nothing to skip: the store refuses it below and the connection goes on.
    auto refusal = len == 0 ? std::nullopt : arena_range_refusal(offset, len, store.capacity());
    if (refusal) {
        // The payload is not read, so the stream cannot be resynchronised: refuse and close.
        log::warn(kTarget, "TCP data-plane write-at failed", {log::field("err", *refusal)});
        co_await write_status(stream, kStatusRefused);
        co_return false;
    }
    auto payload = co_await read_payload(stream, len);
    std::optional<Error> failure;
    try {
        co_await store.write_at_offset(offset, std::move(payload));
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) log::warn(kTarget, "TCP data-plane write-at failed", {log::field("err", *failure)});
    co_await write_status(stream, failure ? kStatusRefused : kStatusOk);
    co_return true;
}

Task<void> serve_touch(SocketPtr stream, LocalStore store) {
    const std::uint64_t id = co_await read_u64(stream);
    store.touch(id);
    co_await write_status(stream, kStatusOk);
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
        log::warn(kTarget, "TCP data-plane connection failed", {log::field("err", *failure)});
    }
}

}  // namespace

// One running server: its accept loop and connection tasks. A stopped server starts nothing
// new: the accept loop checks the mark under the lock before it spawns a connection, and stop
// sets it under the same lock before it hands over the tasks to abort.
struct Server {
    std::mutex mu;
    bool stopped = false;
    runtime::TaskHandle accept_loop;
    std::vector<runtime::TaskHandle> connections;  // finished ones are dropped at the next accept

    std::vector<runtime::TaskHandle> stop() {
        std::lock_guard lock(mu);
        stopped = true;
        std::vector<runtime::TaskHandle> tasks = std::move(connections);
        connections.clear();
        tasks.push_back(accept_loop);
        return tasks;
    }
};

// The servers one transport started.
struct TcpTransport::Servers {
    std::mutex mu;
    std::vector<std::shared_ptr<Server>> running;

    // Stops every server and hands over their tasks, for the caller to abort.
    std::vector<runtime::TaskHandle> stop_all() {
        std::vector<std::shared_ptr<Server>> servers;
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

namespace {

// Accepts until an accept error or until the server is stopped (its task aborted). Owns the
// listener and one store handle; each connection task owns its socket and another.
Task<void> accept_loop(Acceptor acceptor, LocalStore store, std::shared_ptr<Server> server) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto conn_ex = runtime::fresh_strand(ex);
        auto [ec, stream] = co_await acceptor.async_accept(conn_ex, kTuple);
        if (ec) {
            bool stopped = false;
            {
                std::lock_guard lock(server->mu);
                stopped = server->stopped;
            }
            if (!stopped) log::warn(kTarget, "TCP data-plane accept failed", {log::field("err", io_error(ec))});
            boost::system::error_code ignored;
            acceptor.close(ignored);
            co_return;
        }
        auto socket = std::make_shared<Socket>(std::move(stream));
        {
            std::lock_guard lock(server->mu);
            if (server->stopped) co_return;  // the socket closes with this frame
            std::erase_if(server->connections, [](const runtime::TaskHandle& h) { return h.finished(); });
            auto conn = connection_task(std::move(socket), store);
            server->connections.push_back(runtime::TaskHandle::spawn(conn_ex, std::move(conn)));
        }
    }
}

// ---- client steps ----

Error step_timeout(const std::string& label, const std::string& endpoint, std::uint64_t object_id,
                   std::uint64_t limit_ms) {
    return make_error("transport {} timed out for endpoint {} object {} after {} ms", label, endpoint, object_id,
                      limit_ms);
}

// Runs one client step under KESTRUM_TRANSPORT_IO_TIMEOUT_MS; an I/O error of the step passes
// through unchanged.
template <class T>
Task<T> io_timeout(std::string label, std::string endpoint, std::uint64_t object_id, Task<T> step) {
    const std::uint64_t limit_ms = env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get();
    const auto deadline = runtime::deadline_after(std::chrono::duration<double, std::milli>(limit_ms));
    auto outcome = co_await runtime::run_until(deadline, std::move(step));
    if constexpr (std::is_void_v<T>) {
        if (!outcome) throw step_timeout(label, endpoint, object_id, limit_ms);
    } else {
        if (!outcome) throw step_timeout(label, endpoint, object_id, limit_ms);
        co_return std::move(*outcome);
    }
}

Task<void> connect_step(SocketPtr s, std::string endpoint) { co_await connect_any(std::move(s), std::move(endpoint)); }

Task<void> write_step(SocketPtr s, asio::const_buffer buf) { co_await write_all(std::move(s), buf); }

// A write whose I/O error is returned rather than thrown.
Task<boost::system::error_code> try_write_step(SocketPtr s, asio::const_buffer buf) {
    auto [ec, n] = co_await asio::async_write(*s, buf, kTuple);
    co_return ec;
}

Task<void> read_step(SocketPtr s, asio::mutable_buffer buf) { co_await read_exact(std::move(s), buf); }

Task<Bytes> read_payload_step(SocketPtr s, std::uint64_t len) { co_return co_await read_payload(std::move(s), len); }

Task<SocketPtr> connected(std::string endpoint, std::uint64_t object_id) {
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_shared<Socket>(ex);
    auto step = io_timeout("connect", endpoint, object_id, connect_step(s, endpoint));
    co_await std::move(step);
    co_return s;
}

// Connects and sends a one-byte opcode and an 8-byte object id as two bounded steps.
Task<SocketPtr> send_id_request(std::string endpoint, std::uint64_t object_id, std::uint8_t opcode,
                                std::string opcode_label, std::string request_label) {
    auto connecting = connected(endpoint, object_id);
    SocketPtr s = co_await std::move(connecting);
    auto write_opcode = io_timeout(std::move(opcode_label), endpoint, object_id, write_step(s, asio::buffer(&opcode, 1)));
    co_await std::move(write_opcode);
    const auto request = encode_u64(object_id);
    auto write_request = io_timeout(std::move(request_label), endpoint, object_id, write_step(s, asio::buffer(request)));
    co_await std::move(write_request);
    co_return s;
}

}  // namespace

Task<void> serve_conn(SocketPtr stream, LocalStore store) {
    for (;;) {
        std::uint8_t opcode = 0;
        auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(&opcode, 1), kTuple);
        if (ec == asio::error::eof) co_return;  // the peer closed between requests
        if (ec) throw io_error(ec);
        switch (opcode) {
            case kOpRead:
                co_await serve_read(stream, store);
                break;
            case kOpWriteAt:
                if (!co_await serve_write_at(stream, store)) co_return;
                break;
            case kOpTouch:
                co_await serve_touch(stream, store);
                break;
            default:
                throw make_error("unknown TCP data-plane opcode 0x{:02x}", static_cast<unsigned>(opcode));
        }
    }
}

TcpTransport::TcpTransport() : servers_(std::make_shared<Servers>()) {}

TcpTransport::~TcpTransport() {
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
    log::info(kTarget, "serving TCP data plane", {log::field("endpoint", advertised), log::field("requested", bind_addr)});
    auto server = std::make_shared<Server>();
    auto loop = accept_loop(std::move(listener), std::move(store), server);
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
    log::debug(kTarget, "TCP peer read", {log::field("endpoint", endpoint), log::field("object_id", object_id)});
    auto sending = send_id_request(endpoint, object_id, kOpRead, "write opcode", "write request");
    SocketPtr s = co_await std::move(sending);

    U64Be raw_len{};
    auto read_length = io_timeout("read length", endpoint, object_id, read_step(s, asio::buffer(raw_len)));
    co_await std::move(read_length);
    const std::uint64_t len = decode_u64(raw_len);
    if (len == kNotHeld) throw make_error("endpoint {} does not hold object {}", endpoint, object_id);

    auto read_body = io_timeout("read payload", endpoint, object_id, read_payload_step(s, len));
    co_return co_await std::move(read_body);
}

Task<void> TcpTransport::write_at(std::string endpoint, std::uint64_t offset, Bytes bytes) {
    log::debug(kTarget, "TCP peer write-at",
               {log::field("endpoint", endpoint), log::field("offset", offset), log::field("bytes", bytes.size())});
    auto connecting = connected(endpoint, 0);
    SocketPtr s = co_await std::move(connecting);

    const auto header = encode_write_at_header(offset, bytes.size());
    auto write_header = io_timeout("write header", endpoint, 0, write_step(s, asio::buffer(header)));
    co_await std::move(write_header);
    auto write_payload = io_timeout("write payload", endpoint, 0, try_write_step(s, asio::buffer(bytes)));
    const auto write_failure = co_await std::move(write_payload);

    std::uint8_t status = 0;
    auto read_status = io_timeout("read status", endpoint, 0, read_step(s, asio::buffer(&status, 1)));
    if (write_failure) {
        // A server refuses a range beyond its arena before reading the payload and closes the
        // connection, so a large payload meets a reset; the refusal's status byte may still be
        // waiting to be read, and it says more than the reset.
        bool refused = false;
        try {
            co_await std::move(read_status);
            refused = status != kStatusOk;
        } catch (const Error&) {
        }
        if (!refused) throw io_error(write_failure);
    } else {
        co_await std::move(read_status);
    }
    if (status != kStatusOk) throw make_error("TCP write-at returned status {}", static_cast<unsigned>(status));
}

Task<void> TcpTransport::touch(std::string endpoint, std::uint64_t object_id) {
    auto sending = send_id_request(endpoint, object_id, kOpTouch, "write touch opcode", "write touch request");
    SocketPtr s = co_await std::move(sending);

    std::uint8_t status = 0;
    auto read_status = io_timeout("read touch status", endpoint, object_id, read_step(s, asio::buffer(&status, 1)));
    co_await std::move(read_status);
    if (status != kStatusOk) throw make_error("TCP touch returned status {}", static_cast<unsigned>(status));
}

}  // namespace kestrum::transport::tcp
