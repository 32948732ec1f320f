#include "kestrum/transport/tcp/client_ops.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

#include <boost/asio/strand.hpp>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/tcp/placement.hpp"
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
    // The connection came from the pool without a look at whether the peer still holds it.
    bool unprobed = false;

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
    // A server of this process serves the connection on this context when it finds it noted
    // (placement.hpp): to a loopback address it is noted before it exists, so always in time.
    BoundFirst note = [](const SocketPtr& bound, const asio::ip::tcp::endpoint& to) {
        note_client_connection(bound, bound->get_executor(), to);
    };
    auto attempt = connect_any_bound_first(socket, x->endpoint, std::move(note));
    const auto connected = co_await runtime::run_until(x->at, std::move(attempt));
    if (!connected) throw x->timed_out("connect");
    if (auto ec = prepare_data_socket(*socket)) throw io_error(ec);
    if (!*connected) note_client_connection(socket, socket->get_executor());
    co_return socket;
}

runtime::Deadline operation_deadline() {
    return runtime::deadline_after(std::chrono::milliseconds(env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get()));
}

// Takes a connection and sends `request` on it, within the operation's deadline `at`. A pooled
// connection that failed before any byte went out is replaced once by a fresh one; any other
// send failure is left in send_failure for the operation to judge.
Task<ExchangePtr> start(PoolPtr pool, std::string endpoint, std::uint64_t object_id, ConstBuffers request,
                        runtime::Deadline at, ConnectionPool::Probe probe = ConnectionPool::Probe::Always) {
    auto x = std::make_shared<Exchange>();
    x->pool = std::move(pool);
    x->endpoint = std::move(endpoint);
    x->object_id = object_id;
    x->limit_ms = env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get();
    x->at = at;
    const auto ex = co_await asio::this_coro::executor;
    auto pooled = x->pool->take(x->endpoint, ex, probe);
    x->socket = std::move(pooled.socket);
    x->deadline = std::move(pooled.deadline);
    bool reused = x->socket != nullptr;
    x->unprobed = reused && probe == ConnectionPool::Probe::Skip;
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
            x->unprobed = false;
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
// their receive leaves the first attempt to the reactor; payload bytes that follow may be, and
// so may a pipelined reply's length that follows the reply before it (`first_try`).
Task<void> receive(ExchangePtr x, MutableBuffers bufs, Step step, std::optional<Arrival> first_try = std::nullopt) {
    const auto first = first_try ? *first_try : step == Step::ReadPayload ? Arrival::MayBeThere : Arrival::NotYet;
    auto got = co_await recv_buffers(x->socket, std::move(bufs), x->deadline, first);
    runtime::note_connection_step(x->socket->get_executor());
    if (!got.ec) co_return;
    if (x->deadline->expired()) throw x->timed_out(step_name(step));
    throw io_error(got.ec);
}

// Sends `request` and receives the first bytes of its reply into `head` (in the awaiting
// frame). The request goes out on a pooled connection without a look at it first (one system
// call fewer); should the peer have closed that connection before answering anything, the
// request goes out once more on a connection that was looked at, or a fresh one, within the
// same deadline: only for a request that may be sent again. With `reply_outranks_send`, the
// reply is read even after a failed send (a refusal's status byte may be waiting, and it says
// more than the reset that followed it); the caller then checks the send (require_sent).
Task<ExchangePtr> request_head(PoolPtr pool, std::string endpoint, std::uint64_t object_id, ConstBuffers request,
                               asio::mutable_buffer head, Step step, bool reply_outranks_send) {
    const auto at = operation_deadline();
    for (auto probe = ConnectionPool::Probe::Skip;; probe = ConnectionPool::Probe::Always) {
        auto x = co_await start(pool, endpoint, object_id, request, at, probe);
        if (!reply_outranks_send) require_sent(*x);
        MutableBuffers bufs{head};
        auto got = co_await recv_buffers(x->socket, std::move(bufs), x->deadline, Arrival::NotYet);
        runtime::note_connection_step(x->socket->get_executor());
        if (!got.ec) co_return x;
        const bool expired = x->deadline->expired();
        const bool peer_gone = got.ec == asio::error::eof || got.ec == asio::error::connection_reset;
        if (!expired && x->unprobed && got.bytes == 0 && peer_gone) continue;
        require_sent(*x);
        if (expired) throw x->timed_out(step_name(step));
        throw io_error(got.ec);
    }
}

// Sends the READ or TOUCH of `object_id` and receives the first bytes of its reply into
// `head` (in the awaiting frame).
Task<ExchangePtr> ask(PoolPtr pool, std::string endpoint, std::uint8_t opcode, std::uint64_t object_id,
                      asio::mutable_buffer head, Step step) {
    const auto request = encode_id_request(opcode, object_id);
    ConstBuffers request_bufs{asio::buffer(request)};
    co_return co_await request_head(std::move(pool), std::move(endpoint), object_id, std::move(request_bufs), head,
                                    step, false);
}

// Sends a READ and reads the 8-byte reply length; throws when the object is not held.
Task<std::pair<ExchangePtr, std::uint64_t>> ask_length(PoolPtr pool, std::string endpoint, std::uint64_t object_id) {
    U64Be raw{};
    auto x = co_await ask(std::move(pool), std::move(endpoint), kOpRead, object_id, asio::buffer(raw),
                          Step::ReadLength);
    const std::uint64_t len = decode_u64(raw);
    if (len == kNotHeld) {
        x->recycle();  // the reply is complete
        throw object_not_held(x->endpoint, x->object_id);
    }
    co_return std::pair{std::move(x), len};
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

// Sends a WRITE_AT request and reads its status. Writing the same bytes at the same offset
// again leaves the arena as one write does, so the request may go out a second time
// (request_head).
Task<void> write_request(PoolPtr pool, std::string endpoint, ConstBuffers request) {
    std::uint8_t status = 0;
    auto x = co_await request_head(std::move(pool), std::move(endpoint), 0, std::move(request),
                                   asio::buffer(&status, 1), Step::ReadStatus, true);
    // A refusal may be followed by the server closing the connection: it is not reused.
    if (status != kStatusOk) throw make_error("TCP write-at returned status {}", static_cast<unsigned>(status));
    require_sent(*x);
    x->recycle();
}

// The WRITE_AT request of a gathered write: `header`, the host sources packed from the start,
// and zero padding up to `stored_size`. Throws for a null source or sources beyond
// `stored_size`. The buffers name `header`, the sources and a static block of zeros.
ConstBuffers gathered_request(const WriteAtHeader& header, const std::vector<MemRegion>& sources,
                              std::uint64_t stored_size) {
    static const std::array<std::uint8_t, 64 << 10> kZeros{};
    ConstBuffers request;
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
    return request;
}

// A pipelined exchange gives each frame sent, and each reply read, a whole limit of its own.
void renew(Exchange& x, const runtime::Executor& ex) {
    x.at = runtime::deadline_after(std::chrono::milliseconds(x.limit_ms));
    x.deadline->start(ex, x.socket, x.at);
}

// Requests of one kind for many objects, packed into one buffer: one write sends them all.
Bytes packed_id_requests(std::uint8_t opcode, const std::vector<std::uint64_t>& ids) {
    Bytes out;
    out.reserve(ids.size() * kIdRequestLen);
    for (const auto id : ids) {
        const auto r = encode_id_request(opcode, id);
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

// Sends every request of `packed` on one connection. The exchange, or the error that ended it.
Task<Result<ExchangePtr>> start_pipelined(PoolPtr pool, std::string endpoint, std::uint64_t first_id,
                                          Bytes packed) {
    std::optional<Error> failure;
    ExchangePtr x;
    try {
        ConstBuffers bufs{asio::buffer(packed)};
        x = co_await start(std::move(pool), std::move(endpoint), first_id, std::move(bufs), operation_deadline());
        require_sent(*x);
    } catch (const Error& e) {
        if (e.is_cancelled()) throw;
        failure = e;
    }
    if (failure) co_return Result<ExchangePtr>(std::move(*failure));
    co_return Result<ExchangePtr>(std::move(x));
}

// Sends every READ of `packed` on one connection and receives the first reply's length into
// `head` (in the awaiting frame), as a single READ does (request_head): the run goes out on a
// pooled connection without a look at it first, and once more, whole, should the peer have
// closed that connection before answering any of it (READs change nothing on the node). The
// exchange, or the error that ended it.
Task<Result<ExchangePtr>> start_read_run(PoolPtr pool, std::string endpoint, std::uint64_t first_id, Bytes packed,
                                         asio::mutable_buffer head) {
    std::optional<Error> failure;
    ExchangePtr x;
    try {
        ConstBuffers bufs{asio::buffer(packed)};
        x = co_await request_head(std::move(pool), std::move(endpoint), first_id, std::move(bufs), head,
                                  Step::ReadLength, false);
    } catch (const Error& e) {
        if (e.is_cancelled()) throw;
        failure = e;
    }
    if (failure) co_return Result<ExchangePtr>(std::move(*failure));
    co_return Result<ExchangePtr>(std::move(x));
}

// The reply to one READ of a pipeline, into the read's regions: the bytes delivered, or the
// read's own error when the reply is complete and the stream still in step (the object not
// held, a destination too small, a range outside the object). The reply's length is read
// first, unless it came in already (`known_len`). An I/O failure or a time-out is thrown: the
// connection is then out of step.
Task<Result<std::uint64_t>> receive_read_reply(ExchangePtr x, ScatterRead read, std::optional<std::uint64_t> known_len) {
    std::uint64_t len = 0;
    if (known_len) {
        len = *known_len;
    } else {
        // The server answers in order, each reply's length sent with its payload: once one
        // reply is in, the next one's length often follows it already.
        U64Be raw{};
        MutableBuffers length_bufs{asio::buffer(raw)};
        co_await receive(x, std::move(length_bufs), Step::ReadLength, Arrival::MayBeThere);
        len = decode_u64(raw);
    }
    if (len == kNotHeld) co_return Result<std::uint64_t>(object_not_held(x->endpoint, read.object_id));
    const auto shape = read.range ? ReplyShape::range(read.range_offset, read.range_len) : ReplyShape::whole_scattered();
    std::optional<Error> refused;
    std::pair<std::uint64_t, std::uint64_t> wanted{0, 0};
    try {
        wanted = wanted_bytes(shape, read.object_id, len, total_region_len(read.regions));
    } catch (const Error& e) {
        refused = e;
    }
    if (refused) {
        // Nothing of it lands anywhere: the payload is read and dropped to keep the stream in step.
        co_await skip(x, len);
        co_return Result<std::uint64_t>(std::move(*refused));
    }
    const auto [first, count] = wanted;
    co_await skip(x, first);
    auto into_regions = region_buffers(read.regions, count);
    co_await receive(x, std::move(into_regions), Step::ReadPayload);
    co_await skip(x, len - first - count);
    co_return Result<std::uint64_t>(read.range ? count : len);
}

}  // namespace

Task<Bytes> read(PoolPtr pool, std::string endpoint, std::uint64_t object_id) {
    auto [x, len] = co_await ask_length(std::move(pool), std::move(endpoint), object_id);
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
    auto [x, len] = co_await ask_length(std::move(pool), std::move(endpoint), object_id);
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
    const auto header = encode_write_at_header(offset, stored_size);
    auto request = gathered_request(header, sources, stored_size);
    co_await write_request(std::move(pool), std::move(endpoint), std::move(request));
}

// g++ 12 reports -Wmismatched-new-delete for this coroutine's frame: it inlines Asio's frame
// operator new (aligned_alloc) and sees the frame's class operator delete, which does free that
// memory correctly. A false positive of its analysis of inlined class allocators in coroutine
// frames (GCC bug 109224), silenced for this function alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
Task<std::vector<std::optional<Error>>> write_gathered_at_many(PoolPtr pool, std::string endpoint,
                                                              std::vector<GatherWrite> writes) {
    const auto n = writes.size();
    std::vector<std::optional<Error>> out(n);
    std::vector<WriteAtHeader> headers(n);
    std::vector<ConstBuffers> requests(n);
    std::vector<std::size_t> sendable;  // the writes whose request could be built, in order
    for (std::size_t i = 0; i < n; ++i) {
        headers[i] = encode_write_at_header(writes[i].offset, writes[i].stored_size);
        try {
            requests[i] = gathered_request(headers[i], writes[i].sources, writes[i].stored_size);
            sendable.push_back(i);
        } catch (const Error& e) {
            out[i] = e;
        }
    }
    if (sendable.empty()) co_return out;

    // The frames go out one after another, each within a limit of its own; the status bytes
    // are read once every frame is out (the peer answers each frame once it has taken it, and
    // one byte per frame waits in our receive buffer meanwhile).
    ExchangePtr x;
    std::optional<Error> cut;  // why the frames from `sent` on did not go out whole
    try {
        x = co_await start(std::move(pool), endpoint, 0, requests[sendable.front()], operation_deadline());
    } catch (const Error& e) {
        if (e.is_cancelled()) throw;
        cut = e;
    }
    if (!x) {
        for (const auto i : sendable) out[i] = *cut;
        co_return out;
    }
    const auto ex = co_await asio::this_coro::executor;
    std::size_t sent = 0;
    if (x->send_failure) {
        cut = io_error(*x->send_failure);
    } else {
        sent = 1;
    }
    while (!cut && sent < sendable.size()) {
        renew(*x, ex);
        auto moved = co_await send_buffers(x->socket, requests[sendable[sent]], x->deadline);
        if (!moved.ec) {
            ++sent;
        } else {
            cut = x->deadline->expired() ? x->timed_out("write request") : io_error(moved.ec);
        }
    }
    // A frame cut short may still have its refusal waiting: a server refuses a range beyond its
    // arena before reading the payload, then closes the connection.
    const auto asked = std::min(sendable.size(), sent + (cut ? 1 : 0));
    std::vector<std::uint8_t> statuses(asked);
    std::size_t answered = 0;
    std::optional<Error> unanswered;
    bool refused = false;
    renew(*x, ex);
    while (answered < asked) {
        // One wait for every status still missing, not one per arrival; the statuses that did
        // arrive count however the wait ends.
        auto got = co_await recv_at_least(x->socket, asio::buffer(statuses.data() + answered, asked - answered),
                                          asked - answered, x->deadline);
        runtime::note_connection_step(x->socket->get_executor());
        for (auto k = answered; k < answered + got.bytes; ++k) {
            if (statuses[k] == kStatusOk) continue;
            refused = true;
            out[sendable[k]] = make_error("TCP write-at returned status {}", static_cast<unsigned>(statuses[k]));
        }
        answered += static_cast<std::size_t>(got.bytes);
        if (got.ec) {
            unanswered = x->deadline->expired() ? x->timed_out("read status") : io_error(got.ec);
            break;
        }
    }
    // A write without its status may or may not be in the arena: it fails, as does every write
    // that never went out whole.
    for (auto k = answered; k < sendable.size(); ++k) out[sendable[k]] = k < sent && unanswered ? *unanswered : *cut;
    // A refusal may be followed by the server closing the connection: it is not reused.
    if (!cut && !unanswered && !refused) x->recycle();
    co_return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Task<std::vector<Result<std::uint64_t>>> read_many_into(PoolPtr pool, std::string endpoint,
                                                         std::vector<ScatterRead> reads) {
    const auto n = reads.size();
    std::vector<Result<std::uint64_t>> out;
    out.reserve(n);
    if (n == 0) co_return out;
    std::vector<std::uint64_t> ids;
    ids.reserve(n);
    for (const auto& r : reads) ids.push_back(r.object_id);
    auto packed = packed_id_requests(kOpRead, ids);
    U64Be first_len{};
    auto started = co_await start_read_run(std::move(pool), std::move(endpoint), ids.front(), std::move(packed),
                                           asio::buffer(first_len));
    if (!started) {
        while (out.size() < n) out.emplace_back(started.error());
        co_return out;
    }
    auto x = std::move(started).value();
    const auto ex = co_await asio::this_coro::executor;
    // The replies come in request order, each given a whole limit; the first one's length came
    // in within the run's own.
    std::optional<Error> broken;
    while (out.size() < n && !broken) {
        auto& read = reads[out.size()];
        std::optional<std::uint64_t> known_len;
        if (out.empty()) known_len = decode_u64(first_len);
        x->object_id = read.object_id;
        renew(*x, ex);
        try {
            auto reply = co_await receive_read_reply(x, std::move(read), known_len);
            out.push_back(std::move(reply));
        } catch (const Error& e) {
            if (e.is_cancelled()) throw;
            broken = e;
        }
    }
    if (broken) {
        while (out.size() < n) out.emplace_back(*broken);
        co_return out;
    }
    x->recycle();
    co_return out;
}

Task<std::vector<std::optional<Error>>> touch_many(PoolPtr pool, std::string endpoint,
                                                  std::vector<std::uint64_t> object_ids) {
    const auto n = object_ids.size();
    std::vector<std::optional<Error>> out(n);
    if (n == 0) co_return out;
    auto packed = packed_id_requests(kOpTouch, object_ids);
    auto started = co_await start_pipelined(std::move(pool), std::move(endpoint), object_ids.front(), std::move(packed));
    if (!started) {
        for (auto& o : out) o = started.error();
        co_return out;
    }
    auto x = std::move(started).value();
    std::vector<std::uint8_t> statuses(n);
    std::optional<Error> failure;
    try {
        MutableBuffers bufs{asio::buffer(statuses)};
        co_await receive(x, std::move(bufs), Step::ReadTouchStatus);
    } catch (const Error& e) {
        if (e.is_cancelled()) throw;
        failure = e;
    }
    if (failure) {
        for (auto& o : out) o = *failure;
        co_return out;
    }
    bool refused = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (statuses[i] == kStatusOk) continue;
        refused = true;
        out[i] = make_error("TCP touch returned status {}", static_cast<unsigned>(statuses[i]));
    }
    if (!refused) x->recycle();
    co_return out;
}

Task<void> touch(PoolPtr pool, std::string endpoint, std::uint64_t object_id) {
    std::uint8_t status = 0;
    auto x = co_await ask(std::move(pool), std::move(endpoint), kOpTouch, object_id, asio::buffer(&status, 1),
                          Step::ReadTouchStatus);
    if (status != kStatusOk) throw make_error("TCP touch returned status {}", static_cast<unsigned>(status));
    x->recycle();
}

}  // namespace kestrum::transport::tcp::client
