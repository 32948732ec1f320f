#pragma once
// The remote-DRAM control RPC on a TCP stream: timed steps, the metadata and source parts,
// and each side's frames. Every step (one whole write, or one exact read) must finish within
// KESTRUM_TRANSPORT_IO_TIMEOUT_MS, counted from its start, and names its part of the frame
// in its error: "remote-rpc {label} write timed out after {ms} ms" (a typed timeout), or the
// I/O error itself. After any failure inside an exchange the connection is unusable and its
// owner closes it. Each step holds the stream by a shared handle, so it stays valid however
// long the step waits.
//
// A step first moves what the socket takes or has at once; only a step that has to wait
// starts the timer.
//
// A client frame goes out in one gathered write (opcode, header and parts together) whose
// timeout names the part it stopped in. Labels: a client step is
// "<frame> request|metadata|source|payload|status|stale id" (RESERVE's 12 bytes after status
// 0 are "reserve payload"); a node step is
// "<frame> header|metadata|source|payload|response", RESERVE's "reserve key len|key|size" and
// FREE's "free payload". <frame> is the lower-case opcode name, see frame_name.
//
// The node reads its side through a receive buffer and queues its replies, which go out in
// one write for a run of requests (ServedStream); the bytes on the wire are the same.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/tier/remote_rpc/page_buffer.hpp"
#include "kestrum/tier/remote_rpc/wire.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::tier::remote_rpc {

using Socket = boost::asio::ip::tcp::socket;
using SocketPtr = std::shared_ptr<Socket>;

// The per-step limit, KESTRUM_TRANSPORT_IO_TIMEOUT_MS.
std::chrono::milliseconds io_timeout();

// "reserve", "write", "free", "bind", "pull-bind", "pull-commit", "write-commit",
// "track-committed", "release"; "unknown" for any other opcode.
std::string frame_name(std::uint8_t opcode);

// ---- Timed steps ----
runtime::Task<void> write_all_with_timeout(SocketPtr stream, std::string label, Bytes bytes);
// Writes every byte of `bufs` as one step, in as few system calls as the socket allows. The
// buffers must stay valid until the step ends, whatever the outcome.
runtime::Task<void> write_buffers_with_timeout(SocketPtr stream, std::string label, transport::tcp::ConstBuffers bufs);
// The same with one label per buffer: a timeout is named by the buffer whose bytes were going
// out (the last label serves any buffer beyond the labels).
runtime::Task<void> write_parts_with_timeout(SocketPtr stream, std::vector<std::string> labels,
                                             transport::tcp::ConstBuffers bufs);
// Fills `buffer` exactly; the end of the stream first is an I/O error. The buffer must stay
// valid until the step ends, whatever the outcome.
runtime::Task<void> read_exact_with_timeout(SocketPtr stream, std::string label, boost::asio::mutable_buffer buffer);
// Reads at least `min` bytes (min <= the buffer's size) and at most the buffer's size, taking
// whatever has arrived: the bytes read. The buffer must end where the caller's part of the
// stream may end.
runtime::Task<std::size_t> read_at_least_with_timeout(SocketPtr stream, std::string label,
                                                      boost::asio::mutable_buffer buffer, std::size_t min);

// ---- Parts ----
// ttl_ms, the JSON length, the record's JSON text, in one step.
runtime::Task<void> write_object_metadata(SocketPtr stream, std::string label, model::ObjectMetadata metadata,
                                          std::uint64_t ttl_ms);
// The source part in one step (without its keep-alive value).
runtime::Task<void> write_transport_source(SocketPtr stream, std::string label, transport::TransportSource source);

// ---- Client side ----
// One RESERVE request: the key and the size wanted.
struct ReserveRequestFrame {
    std::string key;  // as sent: not checked for UTF-8 here
    std::uint64_t size = 0;

    bool operator==(const ReserveRequestFrame&) const = default;
};

struct ReserveReply {
    std::uint8_t status = kStatusOk;  // 0 reserved, 1 no room, 2 refused (any other value is passed on)
    std::uint32_t segment_index = 0;  // status 0 only
    std::uint64_t offset = 0;         // status 0 only

    bool operator==(const ReserveReply&) const = default;
};

struct CommitReply {
    std::uint8_t status = kStatusOk;       // 0 applied, 2 refused, 3 stale
    std::uint64_t current_object_id = 0;   // status 3 only

    bool operator==(const CommitReply&) const = default;
};

runtime::Task<void> send_reserve(SocketPtr stream, std::string key, std::uint64_t size);
// One reply: the status byte, then the slot after a 0; never a byte past the reply.
runtime::Task<ReserveReply> read_reserve_reply(SocketPtr stream);
// Pipelined RESERVEs: every request in one write; the node answers them in order.
runtime::Task<void> send_reserves(SocketPtr stream, std::vector<ReserveRequestFrame> requests);
// The replies to `count` pipelined RESERVEs, in request order, read into one buffer; each
// wait asks for the fewest bytes the missing replies can take, so a run the node answers in
// one write costs one wait. A failed read, or a status no RESERVE reply has ("remote reserve
// returned unexpected status {}"), ends the exchange: the replies that arrived whole before it
// are kept, and the failure says why the rest are missing (the connection is then unusable).
// The replies to a run of pipelined frames, in request order, as far as they were read; the
// failure, when there is one, ended the exchange and says why the rest are missing.
template <class Reply>
struct PipelinedReplies {
    std::vector<Reply> replies;
    std::optional<Error> failure;
};
using ReserveReplies = PipelinedReplies<ReserveReply>;
runtime::Task<ReserveReplies> read_reserve_replies(SocketPtr stream, std::size_t count);
runtime::Task<void> send_free(SocketPtr stream, FreeRequest request);
// BIND, RELEASE, or the header of any header frame on its own: "<frame> request".
runtime::Task<void> send_header(SocketPtr stream, FrameHeader header);
runtime::Task<void> send_pull_bind(SocketPtr stream, FrameHeader header, transport::TransportSource source);
runtime::Task<void> send_pull_commit(SocketPtr stream, FrameHeader header, model::ObjectMetadata metadata,
                                     std::uint64_t ttl_ms, transport::TransportSource source);
runtime::Task<void> send_write_commit(SocketPtr stream, FrameHeader header, model::ObjectMetadata metadata,
                                      std::uint64_t ttl_ms, Bytes payload);
// WRITE: the header and the payload ("write request", "write payload").
runtime::Task<void> send_write(SocketPtr stream, FrameHeader header, Bytes payload);
// The metadata part carries ttl_ms 0: the node commits nothing.
runtime::Task<void> send_track_committed(SocketPtr stream, FrameHeader header, model::ObjectMetadata metadata);
// Pipelined header frames (BINDs of a batch): every header in one write, "<frame> request".
runtime::Task<void> send_headers(SocketPtr stream, std::vector<FrameHeader> headers);
// One TRACK_COMMITTED of a pipelined run: the slot's header and the record.
struct TrackCommittedFrame {
    FrameHeader header;
    model::ObjectMetadata metadata;
};
// Pipelined TRACK_COMMITTEDs: every frame, each as send_track_committed writes it, in one write
// ("track-committed request").
runtime::Task<void> send_track_committeds(SocketPtr stream, std::vector<TrackCommittedFrame> frames);
// The status byte of a FREE, BIND, PULL_BIND, TRACK_COMMITTED or RELEASE reply: "<frame> status".
runtime::Task<std::uint8_t> read_status(SocketPtr stream, std::uint8_t opcode);
// The one-byte replies to `count` pipelined frames of `opcode`, in request order, read into one
// buffer of `count` bytes with one wait for all of them (never a byte past the last reply). A
// failed read ends the exchange: the statuses that arrived before it are kept, and the failure
// says why the rest are missing (the connection is then unusable).
using StatusReplies = PipelinedReplies<std::uint8_t>;
runtime::Task<StatusReplies> read_statuses(SocketPtr stream, std::uint8_t opcode, std::size_t count);
// A PULL_COMMIT or WRITE_COMMIT reply: "<frame> status", then "<frame> stale id" after a 3.
runtime::Task<CommitReply> read_commit_reply(SocketPtr stream, std::uint8_t opcode);

// ---- Node side ----
// The cache node's end of one connection. Requests are parsed out of one receive buffer that
// takes whatever has arrived (up to kReceiveBufferLen), so a run of frames the writer sent
// back to back costs one receive rather than several per frame. Replies are queued and go
// out together in one write once the node has answered every request it has received: just
// before it would wait for more bytes, and when the connection ends; replies that have waited
// a quarter of the I/O limit go out before the next request, so a long run's writer sees
// them come. A payload longer than the buffer is received straight into its own memory after
// the buffered part.
//
// The receive buffer is mapped for the connection alone (PageBuffer) and unmapped when it
// ends: a connection holds only the pages its bytes reached, and a burst of connections that
// stall mid-frame, or send nothing, leaves no memory behind once they have closed.
//
// One task serves a connection, so the object needs no lock; the steps below take it by a
// shared handle, which keeps it alive however long a step waits.
class ServedStream {
public:
    static constexpr std::size_t kReceiveBufferLen = 64 * 1024;

    explicit ServedStream(SocketPtr socket);
    const SocketPtr& socket() const { return socket_; }
    // Bytes received and not parsed yet.
    std::size_t buffered() const { return in_end_ - in_pos_; }
    // Whether replies are queued that have not gone out.
    bool has_replies() const { return !out_.empty(); }
    // How long the oldest queued reply has waited (zero with none).
    std::chrono::steady_clock::duration replies_queued_for() const;

    // Moves up to dst.size() buffered bytes into `dst`: how many.
    std::size_t take(boost::asio::mutable_buffer dst);
    // The first `n` buffered bytes (n <= buffered()) in new memory of exactly that length.
    Bytes take_bytes(std::size_t n);
    // Drops up to `n` buffered bytes: how many.
    std::size_t drop(std::size_t n);
    // Queues a reply; `label` names the step if the write that carries it times out.
    void queue_reply(std::string label, std::span<const std::uint8_t> bytes);

    // The space after the buffered bytes (moved to the front of the buffer first).
    boost::asio::mutable_buffer free_space();
    // `n` bytes were received into free_space().
    void received(std::size_t n) { in_end_ += n; }
    // Hands the queued replies over (the queue is empty afterwards): the bytes, and the
    // label and length of each run of replies sharing a label.
    std::pair<Bytes, std::vector<std::pair<std::string, std::size_t>>> take_replies();

private:
    SocketPtr socket_;
    PageBuffer in_;  // mapped on the first receive
    std::size_t in_pos_ = 0;
    std::size_t in_end_ = 0;
    Bytes out_;
    std::vector<std::pair<std::string, std::size_t>> out_parts_;
    std::chrono::steady_clock::time_point first_queued_at_{};
};
using ServedPtr = std::shared_ptr<ServedStream>;

// Sends the queued replies in one write (one timed step, named by the reply whose bytes were
// going out when the time ran out); nothing when none are queued.
runtime::Task<void> flush_replies(ServedPtr stream);

// The opcode of the next request, waited for without a time limit (the queued replies go out
// first); nothing when the peer closed the stream cleanly. An opcode of 0 or above 9 fails
// with "unknown remote-dram RPC opcode 0x{:02x}".
runtime::Task<std::optional<std::uint8_t>> read_opcode(ServedPtr stream);

// Reads `len` bytes into a new buffer as one timed step: the whole payload must arrive within
// the I/O limit, however it trickles in. A `len` above `limit` fails before anything is
// allocated. The buffer grows with the bytes that arrive, not with what the peer announced:
// the first kReceiveBufferLen bytes gather in the receive buffer before any memory is taken
// for them, and each later part at most doubles what has arrived.
runtime::Task<Bytes> read_payload_with_timeout(ServedPtr stream, std::string label, std::uint64_t len,
                                               std::uint64_t limit);
// Reads and drops `len` bytes as one timed step named `label`, as read_payload_with_timeout
// reads them. A length above `limit` fails before anything is read (the connection cannot stay
// in step then).
runtime::Task<void> skip_payload(ServedPtr stream, std::string label, std::uint64_t len, std::uint64_t limit);
// The record and its ttl_ms. A JSON text over kMaxMetadataJsonBytes ends the read before
// its buffer exists; text that does not read as a record fails with the JSON reader's error.
runtime::Task<std::pair<model::ObjectMetadata, std::uint64_t>> read_object_metadata(ServedPtr stream,
                                                                                    std::string label);
// Field by field; transport metadata over kMaxTransportMdBytes or a region count over
// kMaxSourceRegions fails before the buffers are allocated.
runtime::Task<transport::TransportSource> read_transport_source(ServedPtr stream, std::string label);
// The rest of a RESERVE request; a key over kMaxKeyBytes ends the read before its buffer exists.
runtime::Task<ReserveRequestFrame> read_reserve_request(ServedPtr stream);
// The 28 header bytes of a header frame whose opcode was read: "<frame> header".
runtime::Task<FrameHeader> read_frame_header(ServedPtr stream, std::uint8_t opcode);
// The 20 bytes of a FREE request: "free payload".
runtime::Task<FreeRequest> read_free_request(ServedPtr stream);
// The replies are queued (see ServedStream), each named "<frame> response".
void send_reserve_reply(ServedStream& stream, ReserveReply reply);
// A one-byte reply.
void send_status(ServedStream& stream, std::uint8_t opcode, std::uint8_t status);
// A commit reply: status, plus the current object id after a 3.
void send_commit_reply(ServedStream& stream, std::uint8_t opcode, CommitReply reply);

}  // namespace kestrum::tier::remote_rpc
