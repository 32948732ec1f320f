#include "kestrum/tier/remote_rpc/stream.hpp"

#include <array>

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

}  // namespace

runtime::Task<void> write_all_with_timeout(SocketPtr stream, std::string label, Bytes bytes) {
    const auto limit = io_timeout();
    auto op = tcp::write_all(stream, asio::buffer(bytes));
    const bool done = co_await runtime::run_for(limit, std::move(op));
    if (!done) throw timed_out(label, "write", limit);
}

runtime::Task<void> read_exact_with_timeout(SocketPtr stream, std::string label, asio::mutable_buffer buffer) {
    const auto limit = io_timeout();
    auto op = tcp::read_exact(stream, buffer);
    const bool done = co_await runtime::run_for(limit, std::move(op));
    if (!done) throw timed_out(label, "read", limit);
}

runtime::Task<Bytes> read_payload_with_timeout(SocketPtr stream, std::string label, std::uint64_t len,
                                               std::uint64_t limit) {
    check_length(label, len, limit);
    const auto io_limit = io_timeout();
    auto op = tcp::read_payload(stream, len);
    auto bytes = co_await runtime::run_for(io_limit, std::move(op));
    if (!bytes) throw timed_out(label, "read", io_limit);
    co_return std::move(*bytes);
}

runtime::Task<void> write_object_metadata(SocketPtr stream, std::string label, model::ObjectMetadata metadata,
                                          std::uint64_t ttl_ms) {
    co_await write_all_with_timeout(stream, std::move(label), encode_metadata_part(metadata, ttl_ms));
}

runtime::Task<std::pair<model::ObjectMetadata, std::uint64_t>> read_object_metadata(SocketPtr stream,
                                                                                    std::string label) {
    auto ttl = co_await read_array<8>(stream, label);
    auto len = co_await read_array<8>(stream, label);
    auto json = co_await read_payload_with_timeout(stream, label, get_u64(len), kMaxMetadataJsonBytes);
    auto parsed = model::deserialize<model::ObjectMetadata>(
        std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    if (!parsed) throw parsed.error();
    co_return std::pair{std::move(*parsed), get_u64(ttl)};
}

runtime::Task<void> write_transport_source(SocketPtr stream, std::string label, transport::TransportSource source) {
    co_await write_all_with_timeout(stream, std::move(label), encode_transport_source(source));
}

runtime::Task<transport::TransportSource> read_transport_source(SocketPtr stream, std::string label) {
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

// ---- Client side ----

runtime::Task<void> send_reserve(SocketPtr stream, std::string key, std::uint64_t size) {
    auto block = encode_reserve_request(key, size);
    co_await write_all_with_timeout(stream, "reserve request", std::move(block));
}

runtime::Task<ReserveReply> read_reserve_reply(SocketPtr stream) {
    ReserveReply reply;
    auto status = co_await read_array<1>(stream, "reserve status");
    reply.status = status[0];
    if (reply.status != kStatusOk) co_return reply;
    auto rest = co_await read_array<12>(stream, "reserve payload");
    reply.segment_index = get_u32(std::span<const std::uint8_t, 12>(rest).subspan<0, 4>());
    reply.offset = get_u64(std::span<const std::uint8_t, 12>(rest).subspan<4, 8>());
    co_return reply;
}

runtime::Task<void> send_free(SocketPtr stream, FreeRequest request) {
    co_await write_all_with_timeout(stream, "free request", to_bytes(encode_free_request(request)));
}

runtime::Task<void> send_header(SocketPtr stream, FrameHeader header) {
    co_await write_all_with_timeout(stream, step(header.opcode, "request"), to_bytes(encode_header(header)));
}

runtime::Task<void> send_pull_bind(SocketPtr stream, FrameHeader header, transport::TransportSource source) {
    header.opcode = kOpPullBind;
    co_await send_header(stream, header);
    co_await write_transport_source(stream, step(header.opcode, "source"), std::move(source));
}

runtime::Task<void> send_pull_commit(SocketPtr stream, FrameHeader header, model::ObjectMetadata metadata,
                                     std::uint64_t ttl_ms, transport::TransportSource source) {
    header.opcode = kOpPullCommit;
    co_await send_header(stream, header);
    co_await write_object_metadata(stream, step(header.opcode, "metadata"), std::move(metadata), ttl_ms);
    co_await write_transport_source(stream, step(header.opcode, "source"), std::move(source));
}

runtime::Task<void> send_write_commit(SocketPtr stream, FrameHeader header, model::ObjectMetadata metadata,
                                      std::uint64_t ttl_ms, Bytes payload) {
    header.opcode = kOpWriteCommit;
    co_await send_header(stream, header);
    co_await write_object_metadata(stream, step(header.opcode, "metadata"), std::move(metadata), ttl_ms);
    co_await write_all_with_timeout(stream, step(header.opcode, "payload"), std::move(payload));
}

runtime::Task<void> send_write(SocketPtr stream, FrameHeader header, Bytes payload) {
    header.opcode = kOpWrite;
    co_await send_header(stream, header);
    co_await write_all_with_timeout(stream, step(header.opcode, "payload"), std::move(payload));
}

runtime::Task<void> send_track_committed(SocketPtr stream, FrameHeader header, model::ObjectMetadata metadata) {
    header.opcode = kOpTrackCommitted;
    co_await send_header(stream, header);
    co_await write_object_metadata(stream, step(header.opcode, "metadata"), std::move(metadata), 0);
}

runtime::Task<std::uint8_t> read_status(SocketPtr stream, std::uint8_t opcode) {
    auto status = co_await read_array<1>(stream, step(opcode, "status"));
    co_return status[0];
}

runtime::Task<CommitReply> read_commit_reply(SocketPtr stream, std::uint8_t opcode) {
    CommitReply reply;
    reply.status = co_await read_status(stream, opcode);
    if (reply.status == kStatusStale) {
        auto id = co_await read_array<8>(stream, step(opcode, "stale id"));
        reply.current_object_id = get_u64(id);
    }
    co_return reply;
}

// ---- Node side ----

runtime::Task<std::optional<std::uint8_t>> read_opcode(SocketPtr stream) {
    std::array<std::uint8_t, 1> op{};
    auto [ec, n] = co_await asio::async_read(*stream, asio::buffer(op), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof && n == 0) co_return std::nullopt;
    if (ec) throw tcp::io_error(ec);
    if (op[0] == 0 || op[0] > kOpLast) {
        throw Error(fmt::format("unknown remote-dram RPC opcode 0x{:02x}", op[0]));
    }
    co_return op[0];
}

// Every key a client may be given fits a RESERVE frame, so every object can be placed on a node.
static_assert(kMaxKeyBytes == model::kMaxKeyBytes);

runtime::Task<ReserveRequestFrame> read_reserve_request(SocketPtr stream) {
    ReserveRequestFrame frame;
    auto len = co_await read_array<4>(stream, "reserve key len");
    auto key = co_await read_payload_with_timeout(stream, "reserve key", get_u32(len), kMaxKeyBytes);
    frame.key.assign(key.begin(), key.end());
    auto size = co_await read_array<8>(stream, "reserve size");
    frame.size = get_u64(size);
    co_return frame;
}

runtime::Task<FrameHeader> read_frame_header(SocketPtr stream, std::uint8_t opcode) {
    auto body = co_await read_array<kHeaderLen>(stream, step(opcode, "header"));
    co_return decode_header(opcode, body);
}

runtime::Task<FreeRequest> read_free_request(SocketPtr stream) {
    auto body = co_await read_array<kFreeBodyLen>(stream, "free payload");
    co_return decode_free_body(body);
}

runtime::Task<void> send_reserve_reply(SocketPtr stream, ReserveReply reply) {
    Bytes block = reply.status == kStatusOk ? to_bytes(encode_reserve_ok(reply.segment_index, reply.offset))
                                            : Bytes(1, reply.status);
    co_await write_all_with_timeout(stream, "reserve response", std::move(block));
}

runtime::Task<void> send_status(SocketPtr stream, std::uint8_t opcode, std::uint8_t status) {
    Bytes block(1, status);
    co_await write_all_with_timeout(stream, step(opcode, "response"), std::move(block));
}

runtime::Task<void> send_commit_reply(SocketPtr stream, std::uint8_t opcode, CommitReply reply) {
    Bytes block = reply.status == kStatusStale ? to_bytes(encode_stale_reply(reply.current_object_id))
                                               : Bytes(1, reply.status);
    co_await write_all_with_timeout(stream, step(opcode, "response"), std::move(block));
}

}  // namespace kestrum::tier::remote_rpc
