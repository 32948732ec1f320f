/*
 * Serves the process metrics over plain HTTP, one request per connection. The listening task binds
 * the address, then loops: it takes a slot, accepts a connection and spawns a task that owns the
 * socket and the slot. That task reads once, builds the response from what arrived, writes it and
 * closes. The tasks share one constant Serving record, and both the read and the write have a time
 * limit. Failures are logged as warnings and not passed on to whoever spawned the endpoint.
 */
#include "daemon/prometheus_endpoint.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "kestrum/client/failure.hpp"
#include "kestrum/error/kestrum_error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/endpoint/endpoint.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"

namespace kestrum::daemon {

namespace {

namespace asio = boost::asio;
using Acceptor = asio::ip::tcp::acceptor;
using transport::tcp::Socket;
using transport::tcp::SocketPtr;

constexpr std::string_view kTarget = "kestrum::daemon::metrics";
// The longest part of a request that is looked at; matching needs only its first 13 bytes.
constexpr std::size_t kRequestBuffer = 1024;

// The content length is the body's size in bytes, and the connection header tells the client that
// no second request will be answered.
std::string http_response(std::string_view status_line, std::string_view content_type, std::string_view body) {
    return fmt::format("{}\r\ncontent-type: {}\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}", status_line,
                       content_type, body.size(), body);
}

// What one connection's task holds: its own handles, never the listener's frame.
struct Serving {
    std::shared_ptr<observability::ProcessMetrics> metrics;
    std::string listen_addr;
    std::string role;
    std::string instance;
    PrometheusEndpointOptions options;
};

std::uint64_t millis(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); }

// One read of whatever has arrived, at most the buffer; the peer closing first reads 0 bytes.
runtime::Task<std::size_t> read_request(SocketPtr socket, std::shared_ptr<std::array<char, kRequestBuffer>> buf) {
    // The socket and the buffer come in as shared pointers held by this coroutine's frame, so both
    // stay valid while the read is pending.
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(*buf), asio::as_tuple(asio::use_awaitable));
    // Zero bytes is a normal result here, not a failure: the empty request matches nothing and
    // gets the 404 response.
    if (ec == asio::error::eof) co_return 0;
    if (ec) throw transport::tcp::io_error(ec);
    co_return n;
}

// The response is always written (also to an empty or unmatched request), then the connection
// closes. The permit holds the connection's place among the ones served at once.
runtime::Task<void> serve_connection(SocketPtr socket, std::string peer, std::shared_ptr<const Serving> serving,
                                     runtime::Permit permit) {
    auto buf = std::make_shared<std::array<char, kRequestBuffer>>();
    buf->fill(0);
    // The result has two layers: an error when the read failed, and an empty value inside a good
    // result when the time ran out. Both are folded into read_failure. The awaitable gets a name
    // before the co_await, as in release_loop (memory_release.cpp), where g++ 12 destroys some
    // temporaries twice.
    auto read = client::result_of(runtime::run_for(serving->options.read_timeout, read_request(socket, buf)));
    auto got = co_await std::move(read);
    std::optional<Error> read_failure;
    if (!got) {
        read_failure = got.error();
    } else if (!*got) {
        read_failure = Error(KestrumError::timeout("prometheus request read", millis(serving->options.read_timeout)));
    }
    if (read_failure) {
        KESTRUM_LOG_WARN(kTarget, "prometheus read failed", log::field("peer", peer),
                         log::field("err", *read_failure));
        // After a failed or timed-out read nothing is written to the peer.
        co_return;
    }

    // The response stays in this frame because the write below is given only a pointer to its
    // bytes. The request view covers just the bytes read, not the whole buffer.
    const auto response =
        prometheus_response(std::string_view(buf->data(), **got), *serving->metrics, serving->role, serving->instance);
    auto write = client::result_of(runtime::run_for(
        serving->options.write_timeout,
        transport::tcp::write_all(socket, asio::const_buffer(response.data(), response.size()))));
    auto written = co_await std::move(write);
    std::optional<Error> write_failure;
    if (!written) {
        write_failure = written.error();
    } else if (!*written) {
        write_failure =
            Error(KestrumError::timeout("prometheus response write", millis(serving->options.write_timeout)));
    }
    // A failed write is only logged; control goes on to the close and the release below.
    if (write_failure) {
        KESTRUM_LOG_WARN(kTarget, "prometheus write failed", log::field("peer", peer),
                         log::field("err", *write_failure));
    }
    boost::system::error_code ignored;
    // The overload with an error code does not throw, so the permit is still released when closing
    // fails. Closing comes first, so the slot is free only once this connection is gone.
    socket->close(ignored);
    permit.release();
}

runtime::Task<Acceptor> bind_listener(std::string listen_addr) {
    auto ex = co_await asio::this_coro::executor;
    auto addrs = co_await transport::endpoint::resolve_socket_addrs(std::move(listen_addr));
    co_return transport::tcp::bind_first_listener(ex, addrs);
}

runtime::Task<void> listen(std::shared_ptr<const Serving> serving) {
    // A reference into the shared record, valid for the whole loop because this frame holds the
    // record.
    const auto& addr = serving->listen_addr;
    auto bind = client::result_of(bind_listener(addr));
    auto bound = co_await std::move(bind);
    // The task ends normally after the warning, so a bad address costs the endpoint and raises no
    // error from this task.
    if (!bound) {
        KESTRUM_LOG_WARN(kTarget, "failed to bind prometheus endpoint", log::field("listen_addr", addr),
                         log::field("err", bound.error()));
        co_return;
    }
    Acceptor acceptor = std::move(*bound);
    KESTRUM_LOG_INFO(kTarget, "prometheus endpoint listening", log::field("listen_addr", addr),
                     log::field("role", serving->role), log::field("instance", serving->instance));

    auto ex = co_await asio::this_coro::executor;
    // At least one slot, since with none the loop would wait at its first acquire for ever.
    runtime::AsyncSemaphore slots(std::max<std::size_t>(serving->options.max_connections, 1));
    auto backoff = serving->options.first_accept_backoff;
    for (;;) {
        // The slot is taken before accepting, so at the limit further connections wait in the
        // system's listen queue instead of being accepted and left idle.
        auto acquire = slots.acquire();
        auto permit = co_await std::move(acquire);
        // The accepted socket is bound to this executor and its task is spawned on the same one,
        // so the socket's completions and the code using it run on one strand, apart from other
        // connections.
        auto conn_ex = runtime::fresh_strand(ex);
        auto [ec, socket] = co_await acceptor.async_accept(conn_ex, asio::as_tuple(asio::use_awaitable));
        // An aborted accept means that the operation was cancelled or the acceptor closed, so the
        // loop ends instead of retrying.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            KESTRUM_LOG_WARN(kTarget, "prometheus accept failed", log::field("listen_addr", addr),
                             log::field("err", transport::tcp::io_error(ec)));
            // Given back before the pause, as the next round acquires its own permit.
            permit.release();
            co_await runtime::sleep_for(backoff);
            // Repeated failures wait twice as long each time up to the maximum: a first wait of
            // 100 ms and a maximum of 1 s would give 100, 200, 400, 800, then 1000 ms. A
            // successful accept starts the series over.
            backoff = std::min(backoff * 2, serving->options.max_accept_backoff);
            continue;
        }
        backoff = serving->options.first_accept_backoff;
        boost::system::error_code peer_ec;
        // This can fail when the peer has already disconnected. The text is used only in log
        // lines, so the connection is served all the same.
        const auto remote = socket.remote_endpoint(peer_ec);
        auto peer = peer_ec ? std::string("unknown") : transport::endpoint::socket_addr_text(remote);
        auto stream = std::make_shared<Socket>(std::move(socket));
        runtime::TaskHandle::spawn_on(conn_ex, serve_connection(std::move(stream), std::move(peer), serving,
                                                             std::move(permit)));
    }
}

}  // namespace

// Decides from the start of the request alone. "GET /metrics?x=1" gets the metrics, while "GET
// /metricsfoo", another method or a request shorter than 13 bytes gets a 404. The metrics are
// rendered only on a match.
std::string prometheus_response(std::string_view request, observability::ProcessMetrics& metrics,
                                std::string_view role, std::string_view instance) {
    // Compared as bytes: a byte that is not valid UTF-8 within the first 13 can never match.
    const bool matches = request.size() >= 13 && request.substr(0, 12) == "GET /metrics" &&
                         (request[12] == ' ' || request[12] == '?');
    if (!matches) return http_response("HTTP/1.1 404 Not Found", "text/plain", "not found\n");
    return http_response("HTTP/1.1 200 OK", observability::ProcessMetrics::prometheus_content_type(),
                         metrics.render_prometheus(role, instance));
}

runtime::TaskHandle spawn_prometheus_endpoint(runtime::Executor ex, std::string listen_addr,
                                              std::shared_ptr<observability::ProcessMetrics> metrics,
                                              std::string role, std::string instance,
                                              PrometheusEndpointOptions options) {
    // One record is shared by the listener and every connection, so a connection still being
    // served keeps the metrics and labels alive after the listener has ended.
    auto serving = std::make_shared<const Serving>(
        Serving{std::move(metrics), std::move(listen_addr), std::move(role), std::move(instance), options});
    return runtime::TaskHandle::spawn(std::move(ex), listen(std::move(serving)));
}

}  // namespace kestrum::daemon
