#include "kestrum/transport/tcp/client_ops.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include <boost/asio/strand.hpp>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"
#include "kestrum/transport/tcp/wire.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::transport::tcp::client {

namespace asio = boost::asio;
using runtime::Task;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The executor a client socket is made with: the context's own, not the strand of the operation
// that opens it, since later operations on other strands reuse the connection.
runtime::Executor io_executor(const runtime::Executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
    return ex;
}

// One operation's connection and its single deadline. The connection returns to the pool only
// through recycle(), after a complete reply; otherwise it is closed with the exchange.
struct Exchange {
    PoolPtr pool;
    std::string endpoint;
    std::uint64_t object_id = 0;
    std::uint64_t limit_ms = 0;
    runtime::Deadline at;
    std::shared_ptr<SocketDeadline> deadline;
    SocketPtr socket;
    // Set when the request could not be sent in full (and no retry was allowed).
    std::optional<boost::system::error_code> send_failure;

    Exchange() = default;
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;
    ~Exchange() {
        if (deadline) deadline->stop();
        if (socket) close_quietly(*socket);
    }

    Error timed_out(std::string_view label) const {
        return make_error("transport {} timed out for endpoint {} object {} after {} ms", label, endpoint,
                          object_id, limit_ms);
    }

    void recycle() {
        deadline->stop();
        pool->give_back(endpoint, Connection{std::move(socket), std::move(deadline)});
        socket = nullptr;
        deadline = nullptr;
    }
};

using ExchangePtr = std::shared_ptr<Exchange>;

// The reply steps, named in time-out errors.
enum class Step { ReadLength, ReadPayload, ReadStatus, ReadTouchStatus };

std::string_view step_name(Step step) {
    switch (step) {
        case Step::ReadLength:
            return "read length";
        case Step::ReadPayload:
            return "read payload";
        case Step::ReadStatus:
            return "read status";
        case Step::ReadTouchStatus:
            return "read touch status";
    }
    return "read";
}

Task<SocketPtr> connect_fresh(ExchangePtr x) {
    auto ex = co_await asio::this_coro::executor;
    auto socket = std::make_shared<Socket>(io_executor(ex));
    auto attempt = connect_any(socket, x->endpoint);
    const bool connected = co_await runtime::run_until(x->at, std::move(attempt));
    if (!connected) throw x->timed_out("connect");
    if (auto ec = prepare_data_socket(*socket)) throw io_error(ec);
    co_return socket;
}

// Takes a connection and sends `request` on it. A pooled connection that failed before any
// byte went out is replaced once by a fresh one; any other send failure is left in
// send_failure for the operation to judge.
Task<ExchangePtr> start(PoolPtr pool, std::string endpoint, std::uint64_t object_id, ConstBuffers request) {
    auto x = std::make_shared<Exchange>();
    x->pool = std::move(pool);
    x->endpoint = std::move(endpoint);
    x->object_id = object_id;
    x->limit_ms = env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get();
    x->at = runtime::deadline_after(std::chrono::milliseconds(x->limit_ms));
    const auto ex = co_await asio::this_coro::executor;
    auto pooled = x->pool->take(x->endpoint, ex);
    x->socket = std::move(pooled.socket);
    x->deadline = std::move(pooled.deadline);
    bool reused = x->socket != nullptr;
    for (;;) {
        if (!x->socket) {
            x->socket = co_await connect_fresh(x);
            x->deadline = std::make_shared<SocketDeadline>(ex);
        }
        runtime::note_connection_step(x->socket->get_executor());
        x->deadline->start(ex, x->socket, x->at);
        auto sent = co_await send_buffers(x->socket, request, x->deadline);
        if (!sent.ec) co_return x;
        if (x->deadline->expired()) throw x->timed_out("write request");
        if (reused && sent.bytes == 0) {
            x->deadline->stop();
            close_quietly(*x->socket);
            x->socket = nullptr;
            x->deadline = nullptr;
            reused = false;
            continue;
        }
        x->send_failure = sent.ec;
        co_return x;
    }
}

void require_sent(const Exchange& x) {
    if (x.send_failure) throw io_error(*x.send_failure);
}

// The first bytes of a reply (its length or status) cannot be there before a round trip, so
// their receive leaves the first attempt to the reactor; payload bytes that follow may be.
Task<void> receive(ExchangePtr x, MutableBuffers bufs, Step step) {
    const auto first = step == Step::ReadPayload ? Arrival::MayBeThere : Arrival::NotYet;
    auto got = co_await recv_buffers(x->socket, std::move(bufs), x->deadline, first);
    runtime::note_connection_step(x->socket->get_executor());
    if (!got.ec) co_return;
    if (x->deadline->expired()) throw x->timed_out(step_name(step));
    throw io_error(got.ec);
}

// Reads the 8-byte READ reply length; throws when the object is not held.
Task<std::uint64_t> receive_length(ExchangePtr x) {
    U64Be raw{};
    MutableBuffers bufs{asio::buffer(raw)};
    co_await receive(x, std::move(bufs), Step::ReadLength);
    const std::uint64_t len = decode_u64(raw);
    if (len == kNotHeld) {
        x->recycle();  // the reply is complete
        throw object_not_held(x->endpoint, x->object_id);
    }
    co_return len;
}

// Reads and drops `len` bytes of the reply.
Task<void> skip(ExchangePtr x, std::uint64_t len) {
    auto got = co_await recv_discard(x->socket, len, x->deadline);
    if (!got.ec) co_return;
    if (x->deadline->expired()) throw x->timed_out(step_name(Step::ReadPayload));
    throw io_error(got.ec);
}

// The first `len` bytes of `regions`, in order, as receive buffers.
MutableBuffers region_buffers(const std::vector<MemRegion>& regions, std::uint64_t len) {
    MutableBuffers out;
    for (const auto& r : regions) {
        if (len == 0) break;
        const std::uint64_t piece = std::min(r.len, len);
        if (piece == 0) continue;
        out.push_back(asio::buffer(reinterpret_cast<void*>(r.ptr), static_cast<std::size_t>(piece)));
        len -= piece;
    }
    return out;
}

// Which bytes of an object of `len` bytes go to `regions`: [first, first + count). Throws the
// error of a destination too small or a range outside the object.
std::pair<std::uint64_t, std::uint64_t> wanted_bytes(const ReplyShape& shape, std::uint64_t object_id,
                                                     std::uint64_t len, std::uint64_t capacity) {
    switch (shape.kind) {
        case ReplyShape::Kind::WholeIntoOne:
            if (capacity < len)
                throw make_error("object {} is {} bytes, dst buffer is {}", object_id, len, capacity);
            return {0, len};
        case ReplyShape::Kind::WholeScattered:
            if (capacity < len)
                throw make_error("object {} is {} bytes, total dst capacity is {}", object_id, len, capacity);
            return {0, len};
        case ReplyShape::Kind::Range: {
            if (shape.range_len > kU64Max - shape.range_offset) throw Error("range offset overflow");
            const std::uint64_t end = shape.range_offset + shape.range_len;
            if (len < end)
                throw make_error("range {}..{} exceeds object {} size {}", shape.range_offset, end, object_id,
                                 len);
            if (capacity < shape.range_len)
                throw make_error("range is {} bytes, total dst capacity is {}", shape.range_len, capacity);
            return {shape.range_offset, shape.range_len};
        }
    }
    return {0, len};
}

// Sends a WRITE_AT request and reads its status.
Task<void> write_request(PoolPtr pool, std::string endpoint, ConstBuffers request) {
    auto x = co_await start(std::move(pool), std::move(endpoint), 0, std::move(request));
    std::uint8_t status = 0;
    if (x->send_failure) {
        // A server refuses a range beyond its arena before reading the payload and closes the
        // connection, so a large payload meets a reset; the refusal's status byte may still be
        // waiting to be read, and it says more than the reset.
        bool refused = false;
        try {
            MutableBuffers bufs{asio::buffer(&status, 1)};
            co_await receive(x, std::move(bufs), Step::ReadStatus);
            refused = status != kStatusOk;
        } catch (const Error&) {
        }
        if (!refused) throw io_error(*x->send_failure);
    } else {
        MutableBuffers bufs{asio::buffer(&status, 1)};
        co_await receive(x, std::move(bufs), Step::ReadStatus);
    }
    // A refusal may be followed by the server closing the connection: it is not reused.
    if (status != kStatusOk)
        throw make_error("TCP write-at returned status {}", static_cast<unsigned>(status));
    x->recycle();
}

}  // namespace

Task<Bytes> read(PoolPtr pool, std::string endpoint, std::uint64_t object_id) {
    const auto request = encode_id_request(kOpRead, object_id);
    ConstBuffers request_bufs{asio::buffer(request)};
    auto x = co_await start(std::move(pool), std::move(endpoint), object_id, std::move(request_bufs));
    require_sent(*x);
    const std::uint64_t len = co_await receive_length(x);
    // The vector grows with what has arrived, at most doubling it.
    Bytes out;
    std::uint64_t have = 0;
    while (have < len) {
        const std::uint64_t target = std::min(len, std::max(kFirstPayloadChunk, 2 * have));
        out.resize(static_cast<std::size_t>(target));
        auto piece = asio::buffer(out.data() + have, static_cast<std::size_t>(target - have));
        MutableBuffers bufs{piece};
        co_await receive(x, std::move(bufs), Step::ReadPayload);
        have = target;
    }
    x->recycle();
    co_return out;
}

Task<std::uint64_t> read_into(PoolPtr pool, std::string endpoint, std::uint64_t object_id,
                              std::vector<MemRegion> regions, ReplyShape shape) {
    const auto request = encode_id_request(kOpRead, object_id);
    ConstBuffers request_bufs{asio::buffer(request)};
    auto x = co_await start(std::move(pool), std::move(endpoint), object_id, std::move(request_bufs));
    require_sent(*x);
    const std::uint64_t len = co_await receive_length(x);
    // A refusal here leaves the payload unread: the connection closes with the exchange.
    const auto [first, count] = wanted_bytes(shape, object_id, len, total_region_len(regions));
    co_await skip(x, first);
    auto into_regions = region_buffers(regions, count);
    co_await receive(x, std::move(into_regions), Step::ReadPayload);
    co_await skip(x, len - first - count);
    x->recycle();
    co_return shape.kind == ReplyShape::Kind::Range ? count : len;
}

Task<void> write_at(PoolPtr pool, std::string endpoint, std::uint64_t offset, Bytes bytes) {
    const auto header = encode_write_at_header(offset, bytes.size());
    ConstBuffers request_bufs{asio::buffer(header), asio::buffer(bytes)};
    co_await write_request(std::move(pool), std::move(endpoint), std::move(request_bufs));
}

Task<void> write_gathered_at(PoolPtr pool, std::string endpoint, std::uint64_t offset,
                             std::vector<MemRegion> sources, std::uint64_t stored_size) {
    static const std::array<std::uint8_t, 64 << 10> kZeros{};
    ConstBuffers request;
    const auto header = encode_write_at_header(offset, stored_size);
    request.push_back(asio::buffer(header));
    std::uint64_t pos = 0;
    for (const auto& src : sources) {
        if (src.len == 0) continue;
        if (src.ptr == 0) throw Error("source buffer pointer is null");
        if (src.len > stored_size - pos)
            throw make_error("gather payload overflows stored_size ({})", stored_size);
        request.push_back(
            asio::buffer(reinterpret_cast<const void*>(src.ptr), static_cast<std::size_t>(src.len)));
        pos += src.len;
    }
    for (std::uint64_t tail = stored_size - pos; tail > 0;) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(tail, kZeros.size()));
        request.push_back(asio::buffer(kZeros.data(), piece));
        tail -= piece;
    }
    co_await write_request(std::move(pool), std::move(endpoint), std::move(request));
}

Task<void> touch(PoolPtr pool, std::string endpoint, std::uint64_t object_id) {
    const auto request = encode_id_request(kOpTouch, object_id);
    ConstBuffers request_bufs{asio::buffer(request)};
    auto x = co_await start(std::move(pool), std::move(endpoint), object_id, std::move(request_bufs));
    require_sent(*x);
    std::uint8_t status = 0;
    MutableBuffers bufs{asio::buffer(&status, 1)};
    co_await receive(x, std::move(bufs), Step::ReadTouchStatus);
    if (status != kStatusOk) throw make_error("TCP touch returned status {}", static_cast<unsigned>(status));
    x->recycle();
}

}  // namespace kestrum::transport::tcp::client
