#include "kestrum/tier/remote_rpc/stream.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <fmt/format.h>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/model/json.hpp"
#include "kestrum/model/rules.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"

namespace kestrum::tier::remote_rpc {

namespace asio = boost::asio;
namespace tcp = transport::tcp;

std::chrono::milliseconds io_timeout() {
    return std::chrono::milliseconds(env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get());
}

std::string frame_name(std::uint8_t opcode) {
    switch (opcode) {
        case kOpReserve: return "reserve";
        case kOpWrite: return "write";
        case kOpFree: return "free";
        case kOpBind: return "bind";
        case kOpPullBind: return "pull-bind";
        case kOpPullCommit: return "pull-commit";
        case kOpWriteCommit: return "write-commit";
        case kOpTrackCommitted: return "track-committed";
        case kOpRelease: return "release";
        default: return "unknown";
    }
}

namespace {

Error timed_out(const std::string& label, const char* direction, std::chrono::milliseconds limit) {
    return Error(KestrumError::timeout(fmt::format("remote-rpc {} {}", label, direction),
                                       static_cast<std::uint64_t>(limit.count())));
}

template <std::size_t N>
Bytes to_bytes(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

template <std::size_t N>
runtime::Task<std::array<std::uint8_t, N>> read_array(SocketPtr stream, std::string label) {
    std::array<std::uint8_t, N> buf{};
    co_await read_exact_with_timeout(stream, std::move(label), asio::buffer(buf));
    co_return buf;
}

std::string step(std::uint8_t opcode, const char* part) { return fmt::format("{} {}", frame_name(opcode), part); }

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

void make_non_blocking(Socket& s) {
    boost::system::error_code ec;
    if (!s.non_blocking()) s.non_blocking(true, ec);
    if (ec) throw tcp::io_error(ec);
}

// Sends what the socket takes at once, dropping what went out from `bufs`; true when all did.
// A step that needs no wait needs no timer either.
bool send_now(Socket& s, tcp::ConstBuffers& bufs) {
    make_non_blocking(s);
    for (;;) {
        while (!bufs.empty() && bufs.front().size() == 0) bufs.erase(bufs.begin());
        if (bufs.empty()) return true;
        boost::system::error_code ec;
        std::size_t n = s.send(bufs, MSG_NOSIGNAL, ec);
        if (ec == asio::error::interrupted) continue;
        if (would_block(ec)) return false;
        if (ec) throw tcp::io_error(ec);
        for (auto& b : bufs) {
            const auto take = std::min(n, b.size());
            b += take;
            n -= take;
            if (n == 0) break;
        }
    }
}

// Reads what has arrived, up to the buffer's size, until at least `min` bytes are in; the
// bytes read, also when an error (set in `ec`; the end of the stream is one) stopped it.
std::size_t receive_now(Socket& s, asio::mutable_buffer buffer, std::size_t min, boost::system::error_code& ec) {
    make_non_blocking(s);
    auto* base = static_cast<std::uint8_t*>(buffer.data());
    std::size_t got = 0;
    while (got < min) {
        const auto n = s.receive(asio::buffer(base + got, buffer.size() - got), 0, ec);
        if (ec == asio::error::interrupted) continue;
        if (would_block(ec)) {
            ec = {};
            break;
        }
        if (ec) break;
        got += n;
    }
    return got;
}

// The same, with an error thrown (the bytes read before it are lost).
std::size_t receive_now(Socket& s, asio::mutable_buffer buffer, std::size_t min) {
    boost::system::error_code ec;
    const auto got = receive_now(s, buffer, min, ec);
    if (ec) throw tcp::io_error(ec);
    return got;
}

// The bytes that had not arrived at once, as they come; what was read is added to `got`
// however the read ends.
runtime::Task<void> receive_rest(SocketPtr stream, asio::mutable_buffer buffer, std::size_t min,
                                 std::shared_ptr<std::size_t> got) {
    auto receive = tcp::recv_at_least(std::move(stream), buffer, min);
    const auto moved = co_await std::move(receive);
    *got += static_cast<std::size_t>(moved.bytes);
    if (moved.ec) throw tcp::io_error(moved.ec);
}

// What a read that keeps its progress moved: the bytes, and the error that stopped it short.
struct Received {
    std::size_t bytes = 0;
    std::optional<Error> failure;
};

// Reads at least `min` bytes into `buffer`: what has arrived, then timed waits for the rest,
// each bounded by the I/O limit. Unlike read_at_least_with_timeout, a failure keeps the bytes
// read before it, so that the replies which did arrive count. A cancellation is thrown.
runtime::Task<Received> receive_keeping(SocketPtr stream, std::string label, asio::mutable_buffer buffer,
                                        std::size_t min) {
    Received out;
    boost::system::error_code ec;
    out.bytes = receive_now(*stream, buffer, min, ec);
    if (ec) {
        out.failure = tcp::io_error(ec);
        co_return out;
    }
    const auto limit = io_timeout();
    while (out.bytes < min) {
        auto got = std::make_shared<std::size_t>(0);
        auto rest = receive_rest(stream, buffer + out.bytes, min - out.bytes, got);
        bool done = false;
        try {
            done = co_await runtime::run_for(limit, std::move(rest));
        } catch (const Error& e) {
            if (e.is_cancelled()) throw;
            out.failure = e;
        }
        out.bytes += *got;
        if (out.failure) co_return out;
        // Replies that trickle in below the low-water mark wake nobody: a whole limit without
        // a byte fails the step, one in which some came starts the next limit, as a read of
        // each reply on its own would.
        if (!done && *got == 0) {
            out.failure = timed_out(label, "read", limit);
            co_return out;
        }
    }
    co_return out;
}

// The bytes that did not go out at once, as they go; what was sent is added to `sent` however
// the write ends.
runtime::Task<void> send_rest(SocketPtr stream, tcp::ConstBuffers bufs, std::shared_ptr<std::uint64_t> sent) {
    auto send = tcp::send_buffers(std::move(stream), std::move(bufs));
    const auto moved = co_await std::move(send);
    *sent += moved.bytes;
    if (moved.ec) throw tcp::io_error(moved.ec);
}

}  // namespace

runtime::Task<void> write_all_with_timeout(SocketPtr stream, std::string label, Bytes bytes) {
    tcp::ConstBuffers bufs{asio::buffer(bytes)};
    auto write = write_buffers_with_timeout(std::move(stream), std::move(label), std::move(bufs));
    co_await std::move(write);
}

runtime::Task<void> write_buffers_with_timeout(SocketPtr stream, std::string label, tcp::ConstBuffers bufs) {
    auto write = write_parts_with_timeout(std::move(stream), {std::move(label)}, std::move(bufs));
    co_await std::move(write);
}

runtime::Task<void> write_parts_with_timeout(SocketPtr stream, std::vector<std::string> labels,
                                             tcp::ConstBuffers bufs) {
    std::vector<std::size_t> sizes;
    sizes.reserve(bufs.size());
    for (const auto& b : bufs) sizes.push_back(b.size());
    const auto total = asio::buffer_size(bufs);
    if (send_now(*stream, bufs)) co_return;
    const auto sent_at_once = total - asio::buffer_size(bufs);
    const auto limit = io_timeout();
    auto sent_later = std::make_shared<std::uint64_t>(0);
    auto op = send_rest(stream, std::move(bufs), sent_later);
    const bool done = co_await runtime::run_for(limit, std::move(op));
    if (done) co_return;
    // Named by the part whose bytes were going out when the time ran out.
    auto sent = sent_at_once + *sent_later;
    std::size_t part = 0;
    while (part + 1 < sizes.size() && sent >= sizes[part]) sent -= sizes[part++];
    throw timed_out(labels[std::min(part, labels.size() - 1)], "write", limit);
}

runtime::Task<void> read_exact_with_timeout(SocketPtr stream, std::string label, asio::mutable_buffer buffer) {
    auto read = read_at_least_with_timeout(std::move(stream), std::move(label), buffer, buffer.size());
    co_await std::move(read);
}

namespace {

// The waiting part of a read step: at least `min` bytes into `buffer` by `deadline` (when
// none is given, the I/O limit counted from now), every attempt made by the reactor.
runtime::Task<std::size_t> wait_at_least(SocketPtr stream, std::string label, asio::mutable_buffer buffer,
                                         std::size_t min, std::optional<runtime::Deadline> deadline = std::nullopt) {
    const auto limit = io_timeout();
    auto op = tcp::recv_at_least(stream, buffer, min);
    auto moved = co_await runtime::run_until(deadline.value_or(runtime::deadline_after(limit)), std::move(op));
    if (!moved) throw timed_out(label, "read", limit);
    if (moved->ec) throw tcp::io_error(moved->ec);
    co_return static_cast<std::size_t>(moved->bytes);
}

}  // namespace

runtime::Task<std::size_t> read_at_least_with_timeout(SocketPtr stream, std::string label, asio::mutable_buffer buffer,
                                                      std::size_t min) {
    auto* base = static_cast<std::uint8_t*>(buffer.data());
    std::size_t got = receive_now(*stream, buffer, min);
    if (got >= min) co_return got;
    auto wait = wait_at_least(stream, std::move(label), asio::buffer(base + got, buffer.size() - got), min - got);
    co_return got + co_await std::move(wait);
}

runtime::Task<void> write_object_metadata(SocketPtr stream, std::string label, model::ObjectMetadata metadata,
                                          std::uint64_t ttl_ms) {
    co_await write_all_with_timeout(stream, std::move(label), encode_metadata_part(metadata, ttl_ms));
}

runtime::Task<void> write_transport_source(SocketPtr stream, std::string label, transport::TransportSource source) {
    co_await write_all_with_timeout(stream, std::move(label), encode_transport_source(source));
}

// ---- Client side ----

runtime::Task<void> send_reserve(SocketPtr stream, std::string key, std::uint64_t size) {
    auto block = encode_reserve_request(key, size);
    co_await write_all_with_timeout(stream, "reserve request", std::move(block));
}

runtime::Task<void> send_reserves(SocketPtr stream, std::vector<ReserveRequestFrame> requests) {
    Bytes frames;
    std::size_t total = 0;
    for (const auto& r : requests) total += 13 + r.key.size();
    frames.reserve(total);
    for (const auto& r : requests) {
        auto block = encode_reserve_request(r.key, r.size);
        frames.insert(frames.end(), block.begin(), block.end());
    }
    co_await write_all_with_timeout(stream, "reserve request", std::move(frames));
}

namespace {

ReserveReply decode_reserve_ok(std::span<const std::uint8_t, kReserveOkLen> b) {
    return ReserveReply{kStatusOk, get_u32(b.subspan<1, 4>()), get_u64(b.subspan<5, 8>())};
}

}  // namespace

runtime::Task<ReserveReply> read_reserve_reply(SocketPtr stream) {
    // The status byte alone first: a refusal is one byte, and a read never takes bytes of
    // whatever follows the reply on the stream. The rest of a slot is then there already.
    std::array<std::uint8_t, kReserveOkLen> buf{};
    auto first = read_at_least_with_timeout(stream, "reserve status", asio::buffer(buf.data(), 1), 1);
    const auto got = co_await std::move(first);
    if (buf[0] != kStatusOk) co_return ReserveReply{buf[0], 0, 0};
    if (got < kReserveOkLen) {
        co_await read_exact_with_timeout(stream, "reserve payload", asio::buffer(buf.data() + got, kReserveOkLen - got));
    }
    co_return decode_reserve_ok(buf);
}

runtime::Task<ReserveReplies> read_reserve_replies(SocketPtr stream, std::size_t count) {
    // The replies are read ahead into one buffer. Every reply is at most 13 bytes and the node
    // sends nothing on this connection but the replies until the next request, so a buffer of
    // count * 13 bytes never takes bytes of a later exchange. Each wait asks for the fewest
    // bytes the missing replies can take (a slot's rest, then one byte per reply): the node
    // answers a run in one write, so one wait usually brings them all.
    ReserveReplies out;
    out.replies.reserve(count);
    Bytes buf(count * kReserveOkLen);
    std::size_t have = 0;
    std::size_t pos = 0;
    // Takes every whole reply the buffer holds.
    const auto parse = [&] {
        while (out.replies.size() < count && pos < have) {
            if (buf[pos] == kStatusNoRoom || buf[pos] == kStatusRefused) {
                out.replies.push_back(ReserveReply{buf[pos], 0, 0});
                ++pos;
                continue;
            }
            // A status no RESERVE reply has: where the next reply starts is unknown.
            if (buf[pos] != kStatusOk) throw make_error("remote reserve returned unexpected status {}", unsigned{buf[pos]});
            if (have - pos < kReserveOkLen) return;
            out.replies.push_back(
                decode_reserve_ok(std::span<const std::uint8_t, kReserveOkLen>(buf.data() + pos, kReserveOkLen)));
            pos += kReserveOkLen;
        }
    };
    try {
        for (;;) {
            parse();
            if (out.replies.size() == count) break;
            const bool mid_slot = pos < have;
            const auto missing = count - out.replies.size();
            const auto need = mid_slot ? pos + kReserveOkLen - have + (missing - 1) : missing;
            auto more = receive_keeping(stream, mid_slot ? "reserve payload" : "reserve status",
                                        asio::buffer(buf.data() + have, buf.size() - have), need);
            auto got = co_await std::move(more);
            have += got.bytes;
            if (!got.failure) continue;
            // The replies that arrived whole before the failure still count.
            parse();
            throw *got.failure;
        }
    } catch (const Error& e) {
        if (e.is_cancelled()) throw;
        out.failure = e;
    }
    co_return out;
}

runtime::Task<void> send_free(SocketPtr stream, FreeRequest request) {
    co_await write_all_with_timeout(stream, "free request", to_bytes(encode_free_request(request)));
}

runtime::Task<void> send_header(SocketPtr stream, FrameHeader header) {
    co_await write_all_with_timeout(stream, step(header.opcode, "request"), to_bytes(encode_header(header)));
}

// Each frame below goes out in one gathered write of its opcode and header and its parts, from
// buffers this frame keeps until the write has ended; a timeout names the part it stopped in.

runtime::Task<void> send_pull_bind(SocketPtr stream, FrameHeader header, transport::TransportSource source) {
    header.opcode = kOpPullBind;
    auto head = to_bytes(encode_header(header));
    auto src = encode_transport_source(source);
    tcp::ConstBuffers bufs{asio::buffer(head), asio::buffer(src)};
    auto write = write_parts_with_timeout(stream, {step(header.opcode, "request"), step(header.opcode, "source")},
                                          std::move(bufs));
    co_await std::move(write);
}

runtime::Task<void> send_pull_commit(SocketPtr stream, FrameHeader header, model::ObjectMetadata metadata,
                                     std::uint64_t ttl_ms, transport::TransportSource source) {
    header.opcode = kOpPullCommit;
    auto head = to_bytes(encode_header(header));
    auto md = encode_metadata_part(metadata, ttl_ms);
    auto src = encode_transport_source(source);
    tcp::ConstBuffers bufs{asio::buffer(head), asio::buffer(md), asio::buffer(src)};
    auto write = write_parts_with_timeout(
        stream, {step(header.opcode, "request"), step(header.opcode, "metadata"), step(header.opcode, "source")},
        std::move(bufs));
    co_await std::move(write);
}

runtime::Task<void> send_write_commit(SocketPtr stream, FrameHeader header, model::ObjectMetadata metadata,
                                      std::uint64_t ttl_ms, Bytes payload) {
    header.opcode = kOpWriteCommit;
    auto head = to_bytes(encode_header(header));
    auto md = encode_metadata_part(metadata, ttl_ms);
    tcp::ConstBuffers bufs{asio::buffer(head), asio::buffer(md), asio::buffer(payload)};
    auto write = write_parts_with_timeout(
        stream, {step(header.opcode, "request"), step(header.opcode, "metadata"), step(header.opcode, "payload")},
        std::move(bufs));
    co_await std::move(write);
}

runtime::Task<void> send_write(SocketPtr stream, FrameHeader header, Bytes payload) {
    header.opcode = kOpWrite;
    auto head = to_bytes(encode_header(header));
    tcp::ConstBuffers bufs{asio::buffer(head), asio::buffer(payload)};
    auto write = write_parts_with_timeout(stream, {step(header.opcode, "request"), step(header.opcode, "payload")},
                                          std::move(bufs));
    co_await std::move(write);
}

runtime::Task<void> send_track_committed(SocketPtr stream, FrameHeader header, model::ObjectMetadata metadata) {
    header.opcode = kOpTrackCommitted;
    auto head = to_bytes(encode_header(header));
    auto md = encode_metadata_part(metadata, 0);
    tcp::ConstBuffers bufs{asio::buffer(head), asio::buffer(md)};
    auto write = write_parts_with_timeout(stream, {step(header.opcode, "request"), step(header.opcode, "metadata")},
                                          std::move(bufs));
    co_await std::move(write);
}

runtime::Task<std::uint8_t> read_status(SocketPtr stream, std::uint8_t opcode) {
    auto status = co_await read_array<1>(stream, step(opcode, "status"));
    co_return status[0];
}

runtime::Task<void> send_headers(SocketPtr stream, std::vector<FrameHeader> headers) {
    if (headers.empty()) co_return;
    const auto opcode = headers.front().opcode;
    Bytes frames;
    frames.reserve(headers.size() * kHeaderBlockLen);
    for (const auto& h : headers) {
        const auto block = encode_header(h);
        frames.insert(frames.end(), block.begin(), block.end());
    }
    co_await write_all_with_timeout(stream, step(opcode, "request"), std::move(frames));
}

runtime::Task<void> send_track_committeds(SocketPtr stream, std::vector<TrackCommittedFrame> frames) {
    Bytes out;
    for (auto& f : frames) {
        f.header.opcode = kOpTrackCommitted;
        const auto head = encode_header(f.header);
        const auto md = encode_metadata_part(f.metadata, 0);
        out.insert(out.end(), head.begin(), head.end());
        out.insert(out.end(), md.begin(), md.end());
    }
    co_await write_all_with_timeout(stream, step(kOpTrackCommitted, "request"), std::move(out));
}

runtime::Task<StatusReplies> read_statuses(SocketPtr stream, std::uint8_t opcode, std::size_t count) {
    // Each reply is one byte and the node sends nothing else on this connection until the next
    // request, so a buffer of `count` bytes never takes bytes of a later exchange. One wait
    // asks for all of them (the node answers a run in one write); the statuses that arrived
    // before a failure count.
    StatusReplies out;
    out.replies.resize(count);
    auto read = receive_keeping(stream, step(opcode, "status"), asio::buffer(out.replies), count);
    auto got = co_await std::move(read);
    out.replies.resize(got.bytes);
    out.failure = std::move(got.failure);
    co_return out;
}

runtime::Task<CommitReply> read_commit_reply(SocketPtr stream, std::uint8_t opcode) {
    // Status 3 carries 8 more bytes, read once the status says so (never past the reply).
    std::array<std::uint8_t, kStaleReplyLen> buf{};
    auto first = read_at_least_with_timeout(stream, step(opcode, "status"), asio::buffer(buf.data(), 1), 1);
    const auto got = co_await std::move(first);
    CommitReply reply;
    reply.status = buf[0];
    if (reply.status == kStatusStale) {
        if (got < kStaleReplyLen) {
            co_await read_exact_with_timeout(stream, step(opcode, "stale id"),
                                             asio::buffer(buf.data() + got, kStaleReplyLen - got));
        }
        reply.current_object_id = get_u64(std::span<const std::uint8_t, kStaleReplyLen>(buf).subspan<1, 8>());
    }
    co_return reply;
}

// ---- Node side ----

ServedStream::ServedStream(SocketPtr socket) : socket_(std::move(socket)) {}

std::size_t ServedStream::take(asio::mutable_buffer dst) {
    const auto n = std::min(dst.size(), buffered());
    if (n == 0) return 0;  // an empty buffer's data() may be null, which memcpy must not get
    std::memcpy(dst.data(), in_.data() + in_pos_, n);
    in_pos_ += n;
    return n;
}

Bytes ServedStream::take_bytes(std::size_t n) {
    n = std::min(n, buffered());
    const auto* first = in_.data() + in_pos_;
    in_pos_ += n;
    return Bytes(first, first + n);
}

std::size_t ServedStream::drop(std::size_t n) {
    n = std::min(n, buffered());
    in_pos_ += n;
    return n;
}

void ServedStream::queue_reply(std::string label, std::span<const std::uint8_t> bytes) {
    if (out_.empty()) first_queued_at_ = std::chrono::steady_clock::now();
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    if (!out_parts_.empty() && out_parts_.back().first == label) {
        out_parts_.back().second += bytes.size();
    } else {
        out_parts_.emplace_back(std::move(label), bytes.size());
    }
}

asio::mutable_buffer ServedStream::free_space() {
    if (in_.empty()) in_ = PageBuffer(kReceiveBufferLen);
    if (in_pos_ == in_end_) {
        in_pos_ = in_end_ = 0;
    } else if (in_pos_ > 0) {
        std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
        in_end_ -= in_pos_;
        in_pos_ = 0;
    }
    return asio::buffer(in_.data() + in_end_, in_.size() - in_end_);
}

std::chrono::steady_clock::duration ServedStream::replies_queued_for() const {
    if (out_.empty()) return std::chrono::steady_clock::duration::zero();
    return std::chrono::steady_clock::now() - first_queued_at_;
}

std::pair<Bytes, std::vector<std::pair<std::string, std::size_t>>> ServedStream::take_replies() {
    std::pair<Bytes, std::vector<std::pair<std::string, std::size_t>>> out{std::move(out_), std::move(out_parts_)};
    out_.clear();
    out_parts_.clear();
    return out;
}

runtime::Task<void> flush_replies(ServedPtr stream) {
    if (!stream->has_replies()) co_return;
    auto [bytes, parts] = stream->take_replies();
    tcp::ConstBuffers bufs;
    std::vector<std::string> labels;
    labels.reserve(parts.size());
    std::size_t at = 0;
    for (auto& [label, len] : parts) {
        bufs.push_back(asio::buffer(bytes.data() + at, len));
        labels.push_back(std::move(label));
        at += len;
    }
    co_await write_parts_with_timeout(stream->socket(), std::move(labels), std::move(bufs));
}

namespace {

// Makes at least `n` (at most the buffer's length) unread bytes available: first what has
// arrived; when that is not enough the queued replies go out, then one wait named `label`
// takes at least the rest (and whatever else has come by then), by `deadline` or within the
// I/O limit when none is given.
runtime::Task<void> fill(ServedPtr stream, std::string label, std::size_t n,
                         std::optional<runtime::Deadline> deadline = std::nullopt) {
    if (stream->buffered() >= n) co_return;
    stream->received(receive_now(*stream->socket(), stream->free_space(), n - stream->buffered()));
    if (stream->buffered() >= n) co_return;
    co_await flush_replies(stream);
    auto wait =
        wait_at_least(stream->socket(), std::move(label), stream->free_space(), n - stream->buffered(), deadline);
    stream->received(co_await std::move(wait));
}

// Fills `dst` exactly: from the buffer first; a rest the buffer could hold is read through it
// (one wait also takes the requests that follow), a longer one straight into `dst`. The wait
// ends by `deadline`, or within the I/O limit when none is given.
runtime::Task<void> read_exact(ServedPtr stream, std::string label, asio::mutable_buffer dst,
                               std::optional<runtime::Deadline> deadline = std::nullopt) {
    dst += stream->take(dst);
    if (dst.size() == 0) co_return;
    if (dst.size() <= ServedStream::kReceiveBufferLen) {
        co_await fill(stream, std::move(label), dst.size(), deadline);
        stream->take(dst);
        co_return;
    }
    dst += receive_now(*stream->socket(), dst, dst.size());
    if (dst.size() == 0) co_return;
    co_await flush_replies(stream);
    co_await wait_at_least(stream->socket(), std::move(label), dst, dst.size(), deadline);
}

template <std::size_t N>
runtime::Task<std::array<std::uint8_t, N>> read_array(ServedPtr stream, std::string label) {
    std::array<std::uint8_t, N> buf{};
    co_await fill(stream, std::move(label), N);
    stream->take(asio::buffer(buf));
    co_return buf;
}

}  // namespace

runtime::Task<std::optional<std::uint8_t>> read_opcode(ServedPtr stream) {
    // Replies held back for a while go out before the next request is handled, so that a
    // writer waiting for a long run sees them come within its limit.
    if (stream->replies_queued_for() >= io_timeout() / 4) co_await flush_replies(stream);
    if (stream->buffered() == 0) {
        // What has arrived is taken without waiting; the end of the stream here is the
        // peer's clean close. Only when nothing is there do the replies go out and the wait
        // begin.
        auto& socket = *stream->socket();
        make_non_blocking(socket);
        boost::system::error_code ec;
        std::size_t n = 0;
        do {
            n = socket.receive(stream->free_space(), 0, ec);
        } while (ec == asio::error::interrupted);
        if (!ec) {
            stream->received(n);
        } else if (ec == asio::error::eof) {
            co_await flush_replies(stream);
            co_return std::nullopt;
        } else if (!would_block(ec)) {
            throw tcp::io_error(ec);
        } else {
            co_await flush_replies(stream);
            auto [wait_ec, got] =
                co_await socket.async_read_some(stream->free_space(), asio::as_tuple(asio::use_awaitable));
            if (wait_ec == asio::error::eof && got == 0) co_return std::nullopt;
            if (wait_ec) throw tcp::io_error(wait_ec);
            stream->received(got);
        }
    }
    std::array<std::uint8_t, 1> op{};
    stream->take(asio::buffer(op));
    if (op[0] == 0 || op[0] > kOpLast) {
        throw Error(fmt::format("unknown remote-dram RPC opcode 0x{:02x}", op[0]));
    }
    co_return op[0];
}

runtime::Task<Bytes> read_payload_with_timeout(ServedPtr stream, std::string label, std::uint64_t len,
                                               std::uint64_t limit) {
    check_length(label, len, limit);
    // The whole payload is one timed step: one deadline, so that a peer trickling bytes cannot
    // keep the read alive past the limit. The first part arrives in the receive buffer, so a
    // peer that announces a payload and stalls holds no memory of its own; the payload's
    // buffer is then grown in doubling chunks as the bytes arrive, not to what the peer
    // announced.
    const auto deadline = runtime::deadline_after(io_timeout());
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(len, ServedStream::kReceiveBufferLen));
    co_await fill(stream, label, first, deadline);
    Bytes buf = stream->take_bytes(first);
    std::uint64_t have = first;
    while (have < len) {
        const auto target = std::min(len, 2 * have);
        buf.resize(static_cast<std::size_t>(target));
        auto chunk = asio::buffer(buf.data() + have, static_cast<std::size_t>(target - have));
        co_await read_exact(stream, label, chunk, deadline);
        have = target;
    }
    co_return buf;
}

runtime::Task<void> skip_payload(ServedPtr stream, std::string label, std::uint64_t len, std::uint64_t limit) {
    check_length(label, len, limit);
    // One deadline for the whole payload, as when it is read.
    const auto deadline = runtime::deadline_after(io_timeout());
    len -= stream->drop(static_cast<std::size_t>(std::min<std::uint64_t>(len, stream->buffered())));
    while (len > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len, ServedStream::kReceiveBufferLen));
        co_await fill(stream, label, n, deadline);
        len -= stream->drop(n);
    }
}

runtime::Task<std::pair<model::ObjectMetadata, std::uint64_t>> read_object_metadata(ServedPtr stream,
                                                                                    std::string label) {
    auto ttl = co_await read_array<8>(stream, label);
    auto len = co_await read_array<8>(stream, label);
    auto json = co_await read_payload_with_timeout(stream, label, get_u64(len), kMaxMetadataJsonBytes);
    auto parsed = model::deserialize<model::ObjectMetadata>(
        std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    if (!parsed) throw parsed.error();
    co_return std::pair{std::move(*parsed), get_u64(ttl)};
}

runtime::Task<transport::TransportSource> read_transport_source(ServedPtr stream, std::string label) {
    transport::TransportSource source;
    auto md_len = co_await read_array<8>(stream, label);
    source.md = co_await read_payload_with_timeout(stream, label, get_u64(md_len), kMaxTransportMdBytes);
    auto count_bytes = co_await read_array<4>(stream, label);
    const std::uint32_t count = get_u32(count_bytes);
    check_length(label, count, kMaxSourceRegions);
    for (std::uint32_t i = 0; i < count; ++i) {
        auto region = co_await read_array<kRegionLen>(stream, label);
        source.regions.push_back(decode_region(region));
    }
    co_return source;
}

// Every key a client may be given fits a RESERVE frame, so every object can be placed on a node.
static_assert(kMaxKeyBytes == model::kMaxKeyBytes);

runtime::Task<ReserveRequestFrame> read_reserve_request(ServedPtr stream) {
    ReserveRequestFrame frame;
    auto len = co_await read_array<4>(stream, "reserve key len");
    auto key = co_await read_payload_with_timeout(stream, "reserve key", get_u32(len), kMaxKeyBytes);
    frame.key.assign(key.begin(), key.end());
    auto size = co_await read_array<8>(stream, "reserve size");
    frame.size = get_u64(size);
    co_return frame;
}

runtime::Task<FrameHeader> read_frame_header(ServedPtr stream, std::uint8_t opcode) {
    auto body = co_await read_array<kHeaderLen>(stream, step(opcode, "header"));
    co_return decode_header(opcode, body);
}

runtime::Task<FreeRequest> read_free_request(ServedPtr stream) {
    auto body = co_await read_array<kFreeBodyLen>(stream, "free payload");
    co_return decode_free_body(body);
}

void send_reserve_reply(ServedStream& stream, ReserveReply reply) {
    if (reply.status == kStatusOk) {
        stream.queue_reply("reserve response", encode_reserve_ok(reply.segment_index, reply.offset));
    } else {
        stream.queue_reply("reserve response", std::span<const std::uint8_t>(&reply.status, 1));
    }
}

void send_status(ServedStream& stream, std::uint8_t opcode, std::uint8_t status) {
    stream.queue_reply(step(opcode, "response"), std::span<const std::uint8_t>(&status, 1));
}

void send_commit_reply(ServedStream& stream, std::uint8_t opcode, CommitReply reply) {
    if (reply.status == kStatusStale) {
        stream.queue_reply(step(opcode, "response"), encode_stale_reply(reply.current_object_id));
    } else {
        stream.queue_reply(step(opcode, "response"), std::span<const std::uint8_t>(&reply.status, 1));
    }
}

}  // namespace kestrum::tier::remote_rpc
