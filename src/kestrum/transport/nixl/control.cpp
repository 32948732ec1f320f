/*
 * Implements both ends of the control channel. On the server, the accept loop gives each
 * connection to control_connection_task, and serve_control_conn then reads and answers its
 * requests one after another. DESCRIBE looks the object up under the main state's lock on a
 * blocking thread, while TOUCH needs just the store from the slot. On the client, fetch_descriptor
 * and touch_control open a new connection per call through send_request and run each network step
 * inside bounded.
 */
#include "kestrum/transport/nixl/control.hpp"

#include <array>
#include <chrono>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/tcp/accept_loop.hpp"
#include "kestrum/transport/tcp/wire.hpp"

namespace kestrum::transport::nixl {

namespace asio = boost::asio;
using runtime::Task;
using tcp::Socket;
using tcp::SocketPtr;

namespace {

// Makes an operation return its error code as a value instead of throwing, so that the code here
// can tell an end of stream from other errors.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A DESCRIBE that waited this long for a blocking thread, or held the main state this long, is
// worth a warning: lock contention or an on-demand registration.
constexpr std::uint64_t kSlowDescribeUs = 50000;

std::uint64_t micros(std::chrono::steady_clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

Task<std::uint64_t> read_u64(SocketPtr stream) {
    // The buffer lives in the coroutine frame, so it stays valid while the read is suspended.
    tcp::U64Be raw{};
    co_await tcp::read_exact(std::move(stream), asio::buffer(raw));
    co_return tcp::decode_u64(raw);
}

// An empty descriptor means that the object is not held. waited_us runs from the request's arrival
// in serve_describe to the start of the job; held_us times describe_object alone, with the lock
// already taken.
struct DescribeOutcome {
    std::optional<ObjectDescriptor> descriptor;
    std::uint64_t waited_us = 0;
    std::uint64_t held_us = 0;
};

// The lookup takes a mutex and may register memory, so it goes through spawn_blocking and does not
// stall the I/O coroutines. The reply is written after the job has returned and released the lock,
// so a slow peer cannot hold up the main state.
Task<void> serve_describe(SocketPtr stream, std::uint64_t object_id, std::shared_ptr<LockedState> main,
                          std::shared_ptr<StoreSlot> slot) {
    const auto t0 = std::chrono::steady_clock::now();
    // The store is copied out before the job starts, so the slot's lock and the main state's lock
    // are never held together here.
    auto store = slot->get();
    // The job owns its share of main, which keeps the state and its mutex alive until the job has
    // finished.
    auto job = [main, store = std::move(store), object_id, t0]() {
        DescribeOutcome out;
        out.waited_us = micros(std::chrono::steady_clock::now() - t0);
        std::lock_guard lock(main->mu);
        const auto t1 = std::chrono::steady_clock::now();
        out.descriptor = main->state->describe_object(object_id, store);
        out.held_us = micros(std::chrono::steady_clock::now() - t1);
        return out;
    };
    auto out = co_await runtime::spawn_blocking(std::move(job));
    if (out.waited_us > kSlowDescribeUs || out.held_us > kSlowDescribeUs) {
        KESTRUM_LOG_WARN(kNixlLogTarget, "slow describe_object: lock contention or NIXL register",
                         log::field("object_id", object_id), log::field("waited_us", out.waited_us),
                         log::field("held_us", out.held_us));
    }
    // This reply is the 8-byte marker alone, with no address or size after it. The connection
    // stays open for the next request.
    if (!out.descriptor) {
        const auto not_held = tcp::encode_u64(kNotHeld);
        co_await tcp::write_all(stream, asio::buffer(not_held));
        co_return;
    }
    const auto& d = *out.descriptor;
    // The buffers below only refer to these locals and to the descriptor, which must all live
    // until the write ends. With 100 bytes of metadata the reply is 8 + 100 + 8 + 8 = 124 bytes.
    const auto len = tcp::encode_u64(d.md.size());
    const auto address = tcp::encode_u64(d.address);
    const auto size = tcp::encode_u64(d.size);
    std::array<asio::const_buffer, 4> reply{asio::buffer(len), asio::buffer(d.md), asio::buffer(address),
                                            asio::buffer(size)};
    auto [ec, n] = co_await asio::async_write(*stream, reply, kTuple);
    if (ec) throw tcp::io_error(ec);
}

// Keeps a failure within its own connection: standard exceptions and Error end here as one warning
// and do not reach the accept loop. A peer that closes between requests leaves `failure` empty, so
// nothing is logged.
Task<void> control_connection_task(SocketPtr stream, std::shared_ptr<LockedState> main,
                                   std::shared_ptr<StoreSlot> slot) {
    std::optional<Error> failure;
    try {
        co_await serve_control_conn(stream, std::move(main), std::move(slot));
    } catch (const Error& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure = Error(e.what());
    }
    if (failure)
        KESTRUM_LOG_WARN(kNixlLogTarget, "NIXL control connection failed", log::field("err", *failure));
}

// ---- client steps ----

// One client step under the transport I/O limit; `what` names it in the time-out message
// ("NIXL control connect", "NIXL metadata read", ...). I/O errors pass through unchanged.
template <class T>
Task<T> bounded(std::string what, std::string endpoint, std::uint64_t object_id, Task<T> step) {
    const std::uint64_t limit_ms = env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get();
    // The deadline starts afresh for each step, so a call can last longer than the limit.
    // fetch_descriptor has six steps: with a limit of 1000 ms it may take up to about 6 seconds.
    const auto deadline = runtime::deadline_after(std::chrono::duration<double, std::milli>(limit_ms));
    auto outcome = co_await runtime::run_until(deadline, std::move(step));
    // An empty outcome means that the deadline passed before the step was done.
    if (!outcome) {
        throw make_error("{} timed out for endpoint {} object {} after {} ms", what, endpoint, object_id, limit_ms);
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome);
}

// The step coroutines take their arguments by value, so each frame owns its share of the socket
// and its request bytes for as long as the step runs.
Task<void> connect_step(SocketPtr s, std::string endpoint) {
    co_await tcp::connect_any(std::move(s), std::move(endpoint));
}
Task<void> write_step(SocketPtr s, std::array<std::uint8_t, 9> request) {
    co_await tcp::write_all(std::move(s), asio::buffer(request));
}
Task<std::uint64_t> read_u64_step(SocketPtr s) { co_return co_await read_u64(std::move(s)); }
Task<std::uint8_t> read_u8_step(SocketPtr s) {
    std::uint8_t b = 0;
    co_await tcp::read_exact(std::move(s), asio::buffer(&b, 1));
    co_return b;
}
Task<Bytes> read_payload_step(SocketPtr s, std::uint64_t len) {
    co_return co_await tcp::read_payload(std::move(s), len);
}

// Opcode first, then the id in big-endian order: opcode 0x02 with object 258 gives 02 00 00 00 00
// 00 00 01 02.
std::array<std::uint8_t, 9> request_frame(std::uint8_t opcode, std::uint64_t object_id) {
    std::array<std::uint8_t, 9> frame{};
    frame[0] = opcode;
    const auto id = tcp::encode_u64(object_id);
    std::copy(id.begin(), id.end(), frame.begin() + 1);
    return frame;
}

// Connects and sends one request, each step under its own limit.
Task<SocketPtr> send_request(std::string endpoint, std::uint64_t object_id, std::uint8_t opcode,
                             std::string connect_label, std::string write_label) {
    // The socket runs on this coroutine's own executor. It is handed back open with the reply
    // unread, so the caller must read the fields in wire order.
    auto ex = co_await asio::this_coro::executor;
    auto s = std::make_shared<Socket>(ex);
    auto connecting = bounded(std::move(connect_label), endpoint, object_id, connect_step(s, endpoint));
    co_await std::move(connecting);
    auto writing = bounded(std::move(write_label), endpoint, object_id, write_step(s, request_frame(opcode, object_id)));
    co_await std::move(writing);
    co_return s;
}

}  // namespace

// A later attach replaces the store; a request that has already taken its copy finishes with the
// old one.
void StoreSlot::attach(LocalStore store) {
    std::lock_guard lock(mu_);
    store_ = std::move(store);
}

// Returns a copy made under the lock, empty until the first attach, so the caller uses the store
// with no slot lock held.
std::optional<LocalStore> StoreSlot::get() const {
    std::lock_guard lock(mu_);
    return store_;
}

Task<void> serve_control_conn(SocketPtr stream, std::shared_ptr<LockedState> main, std::shared_ptr<StoreSlot> slot) {
    for (;;) {
        std::uint8_t opcode = 0;
        // The opcode is read apart from the id because an end of stream counts as a normal close
        // only here, before the first byte of a request.
        auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(&opcode, 1), kTuple);
        if (ec == asio::error::eof) co_return;  // the peer closed between requests
        if (ec) throw tcp::io_error(ec);
        tcp::U64Be raw_id{};
        co_await tcp::read_exact(stream, asio::buffer(raw_id));
        // An unknown opcode throws here, so the else branch below handles TOUCH and nothing else.
        const auto request = decode_control_request(opcode, raw_id);
        if (request.opcode == kOpDescribe) {
            co_await serve_describe(stream, request.object_id, main, slot);
        } else {
            auto store = slot->get();
            if (store) store->touch(request.object_id);
            // The status tells whether a store was attached, not whether it holds the object.
            const std::uint8_t status = store ? kTouchOk : kTouchNoStore;
            co_await tcp::write_all(stream, asio::buffer(&status, 1));
        }
    }
}

Task<void> control_accept_loop(asio::ip::tcp::acceptor acceptor, std::shared_ptr<LockedState> main,
                               std::shared_ptr<StoreSlot> slot) {
    // The channel is never stopped: its tasks end with the runtime.
    auto tasks = std::make_shared<tcp::ServerTasks>();
    tcp::AcceptLoopOptions options{std::string(kNixlLogTarget), "NIXL control accept failed", 0, nullptr};
    auto serve_one = [main = std::move(main), slot = std::move(slot)](SocketPtr stream) {
        // main and slot are copied, not moved, because this lambda is called again for the next
        // connection.
        return control_connection_task(std::move(stream), main, slot);
    };
    co_await tcp::accept_connections(std::move(acceptor), std::move(tasks), std::move(options), std::move(serve_one));
}

Task<ObjectDescriptor> fetch_descriptor(std::string endpoint, std::uint64_t object_id) {
    auto sending = send_request(endpoint, object_id, kOpDescribe, "NIXL control connect", "NIXL control write");
    SocketPtr s = co_await std::move(sending);
    auto reading_len = bounded("NIXL control read", endpoint, object_id, read_u64_step(s));
    const std::uint64_t md_len = co_await std::move(reading_len);
    // This test must come before the payload read: nothing follows the marker on the wire, and
    // taken as a length it would ask for 2^64 - 1 bytes.
    if (md_len == kNotHeld) throw object_not_held(endpoint, object_id);
    // The buffer grows with the bytes that arrive, so a peer's length alone sizes nothing.
    auto reading_md = bounded("NIXL metadata read", endpoint, object_id, read_payload_step(s, md_len));
    ObjectDescriptor d;
    d.md = co_await std::move(reading_md);
    auto reading_address = bounded("NIXL address read", endpoint, object_id, read_u64_step(s));
    d.address = co_await std::move(reading_address);
    auto reading_size = bounded("NIXL size read", endpoint, object_id, read_u64_step(s));
    d.size = co_await std::move(reading_size);
    // The descriptor is complete by now, so an error on closing does not matter.
    boost::system::error_code ignored;
    s->close(ignored);
    co_return d;
}

Task<void> touch_control(std::string endpoint, std::uint64_t object_id) {
    auto sending =
        send_request(endpoint, object_id, kOpTouch, "NIXL control touch connect", "NIXL control touch write");
    SocketPtr s = co_await std::move(sending);
    auto reading = bounded("NIXL control touch status", endpoint, object_id, read_u8_step(s));
    const std::uint8_t status = co_await std::move(reading);
    // A peer with no store attached answers 2, which ends up in this error as well.
    if (status != kTouchOk) throw make_error("NIXL control touch returned status {}", static_cast<unsigned>(status));
}

}  // namespace kestrum::transport::nixl
