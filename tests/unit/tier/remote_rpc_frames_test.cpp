// The control-RPC frames on real loopback sockets: the exact bytes of every request and reply,
// decoding when the bytes arrive one at a time, and the receiver's refusals.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kestrum/error/error.hpp"
#include "kestrum/model/json.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/runtime/coroutine_frame_warning.hpp"
#include "kestrum/tier/remote_rpc/stream.hpp"
#include "loopback.hpp"
#include "sample_metadata.hpp"

namespace kestrum::tier::remote_rpc {
namespace {

using namespace tier::testing;
using kestrum::testing::run;

// The two regions differ in every field. The second has an address above 32 bits and different
// values in its last two fields (1 and 3), so a truncated address or two swapped fields would
// change the encoded bytes.
transport::TransportSource sample_source() {
    transport::TransportSource s;
    s.md = text("agent-md");
    s.regions.push_back(transport::RawRegion{0x1000, 4096, 0, 0});
    s.regions.push_back(transport::RawRegion{0x7f0000002000ULL, 512, 1, 3});
    return s;
}

// The metadata part as the node reads it: ttl, JSON length, the stored JSON form.
Bytes metadata_part(const model::ObjectMetadata& m, std::uint64_t ttl) {
    // The JSON comes from the same `model::to_json` for any record, so the tests built on this pin
    // the framing around the JSON and not its text.
    auto json = model::to_json(m);
    return cat({be(ttl, 8), be(json.size(), 8), text(json)});
}

// What follows the opcode byte in a frame with a header: 8 + 4 + 8 + 8 = 28 bytes, so such a frame
// starts with 29 bytes. The first value has its top bit set, which would expose a signed or 32-bit
// conversion on the way.
const Bytes kHeaderFields = cat({be(0x8000000000000042ULL, 8), be(7, 4), be(8192, 8), be(4096, 8)});
// `sample_source()` on the wire: an 8-byte length and the text, a 4-byte region count, then 25
// bytes per region. The memory kind byte and the 8-byte value after it come before address and
// length, unlike the field order of `RawRegion`. In all 8 + 8 + 4 + 2 * 25 = 70 bytes.
const Bytes kSourceBytes = cat({be(8, 8), text("agent-md"), be(2, 4),                       //
                                Bytes{0}, be(0, 8), be(0x1000, 8), be(4096, 8),            //
                                Bytes{1}, be(3, 8), be(0x7f0000002000ULL, 8), be(512, 8)});

// The opcode is left at 0. Senders such as `send_write` and `send_pull_bind` put their own opcode
// on the wire, while `send_header` sends the one it is given, so its callers set `h.opcode` first.
FrameHeader header() { return FrameHeader{0, 0x8000000000000042ULL, 7, 8192, 4096}; }

// What `send` wrote, read from the far end, with nothing left over.
Bytes sent_by(const std::function<runtime::Task<void>(SocketPtr)>& send, std::size_t expected_len) {
    auto [near, far] = loopback_pair();
    // The send has finished before anything is read, so a frame passed here has to fit into the
    // socket buffers.
    run(send(near));
    auto got = read_n(far, expected_len);
    // `read_n` stops at the expected length, so without this check a frame with extra bytes at its
    // end would still compare equal.
    EXPECT_EQ(far.available(), 0u);
    return got;
}

// Each case sends one request over a fresh socket pair, and the bytes are compared with a frame
// put together by hand rather than with what the project's own reader makes of it. An encoder and
// a decoder that changed in the same way would still fail here.
TEST(RemoteRpcFrames, EveryRequestHasItsGoldenBytes) {
    const auto md = sample_metadata();
    const Bytes payload{0xde, 0xad, 0xbe, 0xef};
    struct Case {
        std::string name;
        std::function<runtime::Task<void>(SocketPtr)> send;
        // Its size also tells `sent_by` how many bytes to wait for.
        Bytes expected;
    };
    // The cases that capture by reference borrow `md` and `payload` from this scope, so the sends
    // must run before the test body ends, as they do in the loop below.
    const std::vector<Case> cases = {
        {"reserve", [](SocketPtr s) { return send_reserve(s, "k1", 4096); },
         cat({Bytes{1}, be(2, 4), text("k1"), be(4096, 8)})},
        {"reserve of the empty key is 13 bytes", [](SocketPtr s) { return send_reserve(s, "", 0x0102030405060708ULL); },
         Bytes{1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"free", [](SocketPtr s) { return send_free(s, FreeRequest{7, 8192, 4096}); },
         cat({Bytes{3}, be(7, 4), be(8192, 8), be(4096, 8)})},
        {"bind", [](SocketPtr s) { auto h = header(); h.opcode = kOpBind; return send_header(s, h); },
         cat({Bytes{4}, kHeaderFields})},
        {"write", [&](SocketPtr s) { return send_write(s, header(), payload); }, cat({Bytes{2}, kHeaderFields, payload})},
        {"pull-bind", [](SocketPtr s) { return send_pull_bind(s, header(), sample_source()); },
         cat({Bytes{5}, kHeaderFields, kSourceBytes})},
        {"pull-bind without regions is 12 bytes plus the metadata",
         [](SocketPtr s) { return send_pull_bind(s, header(), transport::TransportSource{text("md"), {}, nullptr}); },
         cat({Bytes{5}, kHeaderFields, be(2, 8), text("md"), be(0, 4)})},
        {"pull-commit", [&](SocketPtr s) { return send_pull_commit(s, header(), md, 60000, sample_source()); },
         cat({Bytes{6}, kHeaderFields, metadata_part(md, 60000), kSourceBytes})},
        {"write-commit", [&](SocketPtr s) { return send_write_commit(s, header(), md, 60000, payload); },
         cat({Bytes{7}, kHeaderFields, metadata_part(md, 60000), payload})},
        {"track-committed carries ttl 0", [&](SocketPtr s) { return send_track_committed(s, header(), md); },
         cat({Bytes{8}, kHeaderFields, metadata_part(md, 0)})},
        {"release names the object", [](SocketPtr s) { auto h = header(); h.opcode = kOpRelease; return send_header(s, h); },
         cat({Bytes{9}, kHeaderFields})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sent_by(c.send, c.expected.size()), c.expected);
    }
}

// A node's replies as they go out: queued on the node's end of `s`, then sent.
std::function<runtime::Task<void>(SocketPtr)> replied(std::function<void(ServedStream&)> queue) {
    // `queue` is captured by value because the returned function is called after the parameter of
    // `replied` is gone.
    return [queue](SocketPtr s) {
        auto served = std::make_shared<ServedStream>(std::move(s));
        queue(*served);
        return flush_replies(served);
    };
}

ServedPtr served(SocketPtr s) { return std::make_shared<ServedStream>(std::move(s)); }

// The reply functions only queue bytes on the stream and return no task; `flush_replies` does the
// sending. A reply carries no opcode, so a client has to know from the order of its requests which
// kind of reply comes next.
TEST(RemoteRpcFrames, EveryReplyHasItsGoldenBytes) {
    struct Case {
        std::string name;
        std::function<void(ServedStream&)> queue;
        Bytes expected;
    };
    // The status byte decides the length. A reserve reply has its two values only with status 0,
    // which makes 1 + 4 + 8 = 13 bytes; the 9s in the "no room" case are there to show that they
    // are not sent. A commit reply is 1 byte when applied and 9 bytes with status 3, even if the
    // id is 0.
    const std::vector<Case> cases = {
        {"reserved", [](ServedStream& s) { send_reserve_reply(s, ReserveReply{0, 7, 0x0102030405060708ULL}); },
         cat({Bytes{0}, be(7, 4), Bytes{1, 2, 3, 4, 5, 6, 7, 8}})},
        {"no room", [](ServedStream& s) { send_reserve_reply(s, ReserveReply{1, 9, 9}); }, Bytes{1}},
        {"reserve refused", [](ServedStream& s) { send_reserve_reply(s, ReserveReply{2, 0, 0}); }, Bytes{2}},
        {"status done", [](ServedStream& s) { send_status(s, kOpFree, 0); }, Bytes{0}},
        {"status refused", [](ServedStream& s) { send_status(s, kOpBind, 2); }, Bytes{2}},
        {"commit applied", [](ServedStream& s) { send_commit_reply(s, kOpWriteCommit, CommitReply{0, 0}); }, Bytes{0}},
        {"stale reply is 9 bytes",
         [](ServedStream& s) { send_commit_reply(s, kOpPullCommit, CommitReply{3, 0x8000000000000099ULL}); },
         Bytes{3, 0x80, 0, 0, 0, 0, 0, 0, 0x99}},
        {"stale reply for a record without id",
         [](ServedStream& s) { send_commit_reply(s, kOpWriteCommit, CommitReply{3, 0}); }, cat({Bytes{3}, be(0, 8)})},
        {"replies queued together go out in order",
         [](ServedStream& s) {
             // Four replies with nothing between them: 1 + 1 + 13 + 9 = 24 bytes. The refused bind
             // in the middle does not stop the ones queued after it.
             send_status(s, kOpBind, 0);
             send_status(s, kOpBind, 2);
             send_reserve_reply(s, ReserveReply{0, 1, 2});
             send_commit_reply(s, kOpWriteCommit, CommitReply{3, 5});
         },
         cat({Bytes{0, 2, 0}, be(1, 4), be(2, 8), Bytes{3}, be(5, 8)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sent_by(replied(c.queue), c.expected.size()), c.expected);
    }
}

// A run of requests sent in one write is parsed from the node's receive buffer and answered
// in one write: nothing goes out while requests that arrived are still unanswered, and the
// replies go out when the node runs out of requests (here: the writer's clean close).
TEST(RemoteRpcFrames, NodeAnswersARunOnceEveryRequestThatArrivedIsAnswered) {
    auto [near, far] = loopback_pair();
    // The run is 29 bytes of bind, 21 of free (opcode, 4 + 8 + 8) and 29 of release, 79 bytes in
    // all.
    write_bytes(far, cat({Bytes{kOpBind}, kHeaderFields, Bytes{kOpFree}, be(7, 4), be(8192, 8), be(4096, 8),
                          Bytes{kOpRelease}, kHeaderFields}));
    // Only the sending direction is closed. The node sees the end of the stream after the release,
    // and `far` can still receive the replies read at the end of the test.
    far.shutdown(Socket::shutdown_send);
    // The coroutine takes what it needs as parameters and captures nothing. `writer` is a
    // reference to `far`, which stays alive because the test body waits in `run` until the
    // coroutine is done.
    auto node = [](ServedPtr s, Socket& writer) -> runtime::Task<void> {
        // The whole run is in before the node starts, so no request waits for the socket.
        while (s->socket()->available() < 2 * kHeaderBlockLen + kFreeBlockLen) {
            co_await runtime::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(co_await read_opcode(s), std::optional<std::uint8_t>(kOpBind));
        EXPECT_EQ((co_await read_frame_header(s, kOpBind)).offset, 8192u);
        // Taken before the first reply is queued, so the time measured below is never shorter than
        // the time that reply has been held.
        const auto first_reply = std::chrono::steady_clock::now();
        send_status(*s, kOpBind, 0);
        EXPECT_EQ(co_await read_opcode(s), std::optional<std::uint8_t>(kOpFree));
        EXPECT_EQ(co_await read_free_request(s), (FreeRequest{7, 8192, 4096}));
        send_status(*s, kOpFree, 2);
        EXPECT_EQ(co_await read_opcode(s), std::optional<std::uint8_t>(kOpRelease));
        co_await read_frame_header(s, kOpRelease);
        send_status(*s, kOpRelease, 0);
        // Replies held a quarter of the I/O limit would go out before the next request: a
        // machine that stalled this test that long shows nothing here.
        if (std::chrono::steady_clock::now() - first_reply < io_timeout() / 4) {
            // `writer` is the client's end, so zero bytes available there means that none of the
            // three replies has reached the socket, although all three are queued.
            EXPECT_EQ(writer.available(), 0u);
            EXPECT_TRUE(s->has_replies());
        }
        EXPECT_EQ(co_await read_opcode(s), std::nullopt);
        // Nothing in this coroutine flushes explicitly. The `read_opcode` call that found no
        // further request sent the queued replies before it reported the close.
        EXPECT_FALSE(s->has_replies());
    };
    run(node(served(near), far));
    // One status byte for each request in the order of the run: bind 0, free 2, release 0.
    EXPECT_EQ(read_n(far, 3), (Bytes{0, 2, 0}));
}

// Four requests follow each other on one connection, so each reader must consume exactly its own
// frame. One byte too many or too few would make the next `read_opcode` return the wrong value or
// fail.
TEST(RemoteRpcFrames, NodeDecodesRequestsArrivingOneByteAtATime) {
    const auto md = sample_metadata();
    const auto source = sample_source();
    auto [near, far] = loopback_pair();
    // The key holds a byte that is not valid UTF-8 and a zero byte. The explicit length 5 keeps
    // the literal from ending at the zero, which would leave only 2 characters.
    write_byte_by_byte(far, cat({Bytes{1}, be(5, 4), text(std::string_view("k\xff\0yz", 5)), be(77, 8)}));
    write_byte_by_byte(far, cat({Bytes{6}, kHeaderFields, metadata_part(md, 60000), kSourceBytes}));
    write_byte_by_byte(far, cat({Bytes{3}, be(7, 4), be(8192, 8), be(4096, 8)}));
    write_byte_by_byte(far, cat({Bytes{9}, kHeaderFields}));
    far.shutdown(Socket::shutdown_send);

    // The expected values are passed by value, so the coroutine compares against its own copies.
    auto node = [](ServedPtr s, model::ObjectMetadata want_md,
                   transport::TransportSource want_src) -> runtime::Task<void> {
        EXPECT_EQ(co_await read_opcode(s), std::optional<std::uint8_t>(kOpReserve));
        auto reserve = co_await read_reserve_request(s);
        EXPECT_EQ(reserve, (ReserveRequestFrame{std::string("k\xff\0yz", 5), 77}));

        EXPECT_EQ(co_await read_opcode(s), std::optional<std::uint8_t>(kOpPullCommit));
        auto h = co_await read_frame_header(s, kOpPullCommit);
        // `read_opcode` has already taken the opcode byte off the stream, so the caller passes the
        // opcode in, and it comes back in the header.
        EXPECT_EQ(h, (FrameHeader{kOpPullCommit, 0x8000000000000042ULL, 7, 8192, 4096}));
        // The parts have to be read in wire order, metadata before source. The JSON length in
        // front of the metadata tells the reader where the source begins.
        auto [got_md, ttl] = co_await read_object_metadata(s, "pull-commit metadata");
        EXPECT_EQ(got_md, want_md);
        EXPECT_EQ(ttl, 60000u);
        auto got_src = co_await read_transport_source(s, "pull-commit source");
        EXPECT_EQ(got_src.md, want_src.md);
        EXPECT_EQ(got_src.regions, want_src.regions);

        EXPECT_EQ(co_await read_opcode(s), std::optional<std::uint8_t>(kOpFree));
        EXPECT_EQ(co_await read_free_request(s), (FreeRequest{7, 8192, 4096}));
        EXPECT_EQ(co_await read_opcode(s), std::optional<std::uint8_t>(kOpRelease));
        EXPECT_EQ(co_await read_frame_header(s, kOpRelease), (FrameHeader{kOpRelease, 0x8000000000000042ULL, 7, 8192, 4096}));
        // The sender's clean close where an opcode is due ends the connection quietly.
        EXPECT_EQ(co_await read_opcode(s), std::nullopt);
    };
    run(node(served(near), md, source));
}

TEST(RemoteRpcFrames, ClientDecodesRepliesArrivingOneByteAtATime) {
    auto [near, far] = loopback_pair();
    write_byte_by_byte(far, cat({Bytes{0}, be(7, 4), be(0x1122334455667788ULL, 8)}));  // reserved
    write_byte_by_byte(far, Bytes{1});                                                  // no room
    write_byte_by_byte(far, cat({Bytes{3}, be(0x8000000000000099ULL, 8)}));           // stale
    write_byte_by_byte(far, Bytes{0});                                                  // applied
    write_byte_by_byte(far, Bytes{2});                                                  // refused

    auto client = [](SocketPtr s) -> runtime::Task<void> {
        EXPECT_EQ(co_await read_reserve_reply(s), (ReserveReply{0, 7, 0x1122334455667788ULL}));
        // A "no room" reply is a single byte and the other two fields come back as 0. A reader
        // that took 13 bytes for every reserve reply would swallow the stale reply that follows.
        EXPECT_EQ(co_await read_reserve_reply(s), (ReserveReply{1, 0, 0}));
        EXPECT_EQ(co_await read_commit_reply(s, kOpWriteCommit), (CommitReply{3, 0x8000000000000099ULL}));
        EXPECT_EQ(co_await read_commit_reply(s, kOpPullCommit), (CommitReply{0, 0}));
        // A refusal comes back as the value 2 and is not thrown; what it means is left to the
        // caller.
        EXPECT_EQ(co_await read_status(s, kOpTrackCommitted), 2);
    };
    run(client(near));
}

// A pipelined run's replies read with one wait: when the connection breaks partway, the
// replies that arrived whole count and the failure says why the rest are missing.
TEST(RemoteRpcFrames, PipelinedRepliesKeepWhatArrivedBeforeTheConnectionBroke) {
    const Bytes reserved = cat({Bytes{0}, be(7, 4), be(0x1122334455667788ULL, 8)});
    struct Case {
        std::string name;
        Bytes far_sends;
        // Whether the far end closes after sending. It doubles as the expected presence of
        // `failure`, since the cases that close are those that send less than was asked for.
        bool close;
        std::size_t reserves, statuses;  // asked for
        std::size_t reserves_read, statuses_read;
    };
    // In the second case 13 + 1 + 5 = 19 bytes arrive for 4 requested replies: a full reply, a
    // one-byte refusal and 5 of the 13 bytes of a third. The cut one does not count, so 2 are
    // read. In the last case 2 of 5 statuses arrive and both are kept.
    const std::vector<Case> cases = {
        {"every reply, one byte at a time", cat({reserved, Bytes{1}, reserved}), false, 3, 0, 3, 0},
        {"reserve replies cut inside a slot", cat({reserved, Bytes{2}, Bytes(reserved.begin(), reserved.begin() + 5)}),
         true, 4, 0, 2, 0},
        {"statuses, one byte at a time", Bytes{0, 2, 0, 0}, false, 0, 4, 0, 4},
        {"statuses cut short", Bytes{0, 2}, true, 0, 5, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [near, far] = loopback_pair();
        if (c.close) {
            write_bytes(far, c.far_sends);
            far.shutdown(Socket::shutdown_send);
        } else {
            // The far end stays open in these cases, so the reader must return once the requested
            // number of replies is in, without waiting for a close.
            write_byte_by_byte(far, c.far_sends);
        }
        if (c.reserves > 0) {
            auto got = run(read_reserve_replies(near, c.reserves));
            EXPECT_EQ(got.replies.size(), c.reserves_read);
            // A broken connection is reported inside the result instead of being thrown, because
            // an exception would lose the replies that did arrive.
            EXPECT_EQ(got.failure.has_value(), c.close);
            if (!got.replies.empty()) {
                EXPECT_EQ(got.replies.front(), (ReserveReply{0, 7, 0x1122334455667788ULL}));
            }
        } else {
            auto got = run(read_statuses(near, kOpBind, c.statuses));
            // The statuses come back as raw bytes. A 2 among them is an answer like any other: {0,
            // 2, 0, 0} gives four replies and no failure.
            EXPECT_EQ(got.replies, Bytes(c.far_sends.begin(), c.far_sends.begin() + c.statuses_read));
            EXPECT_EQ(got.failure.has_value(), c.close);
        }
    }
}

// The error a node-side read of `bytes` (after which the sender closes) fails with.
std::string node_read_failure(const Bytes& bytes, std::function<runtime::Task<void>(ServedPtr)> read) {
    auto [near, far] = loopback_pair();
    write_bytes(far, bytes);
    // With the stream closed after `bytes`, a reader that wants more gets an end of file instead
    // of waiting for bytes that never come.
    far.shutdown(Socket::shutdown_send);
    try {
        run(read(served(near)));
    } catch (const Error& e) {
        return e.message();
    }
    // Matches no expected text, so a read that wrongly succeeds shows up in the comparison of the
    // caller.
    return "<no error>";
}

TEST(RemoteRpcFrames, ReceiverRefusesMalformedFrames) {
    // These wrappers drop the result of each reader, so that readers with different return types
    // fit the one function type in `Case`.
    auto opcode = [](ServedPtr s) -> runtime::Task<void> { co_await read_opcode(s); };
    auto metadata = [](ServedPtr s) -> runtime::Task<void> { co_await read_object_metadata(s, "write-commit metadata"); };
    auto source = [](ServedPtr s) -> runtime::Task<void> { co_await read_transport_source(s, "pull-bind source"); };
    // Hides the function `header()` for the rest of this test.
    auto header = [](ServedPtr s) -> runtime::Task<void> { co_await read_frame_header(s, kOpBind); };
    struct Case {
        std::string name;
        Bytes bytes;
        std::function<runtime::Task<void>(ServedPtr)> read;
        std::string error;
    };
    // Opcodes 0 and 10 lie just outside the valid range of 1 to 9. The "memory kind 2" frame has
    // its region complete (kind byte plus 24 bytes), so the refusal must come from the kind and
    // not from missing data. The two headers cut short have 20 and 10 of the 28 bytes they need.
    const std::vector<Case> cases = {
        {"opcode 0", Bytes{0}, opcode, "unknown remote-dram RPC opcode 0x00"},
        {"opcode 10", Bytes{10}, opcode, "unknown remote-dram RPC opcode 0x0a"},
        {"a release header cut short", cat({Bytes(20, 0)}),
         [](ServedPtr s) -> runtime::Task<void> { co_await read_frame_header(s, kOpRelease); }, "End of file"},
        {"opcode 0xab", Bytes{0xab}, opcode, "unknown remote-dram RPC opcode 0xab"},
        {"memory kind 2", cat({be(0, 8), be(1, 4), Bytes{2}, be(0, 24)}), source, "unknown transport memory kind 2"},
        {"metadata that is not a record", cat({be(0, 8), be(2, 8), text("{}")}), metadata,
         "missing field `object_id` at line 1 column 2"},
        {"a header cut short", Bytes(10, 0), header, "End of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(node_read_failure(c.bytes, c.read), c.error);
    }
}

// The key length travels in 4 bytes, so 4294967295 is the largest that fits. The view is
// 4294967296 bytes long, one more, and would be written as length 0 if the value were simply cut
// to 32 bits.
TEST(RemoteRpcFrames, SenderRefusesAKeyLongerThanTheLengthField) {
    // A view longer than 4 GiB is never dereferenced: the check comes before any copy.
    const std::string_view huge(reinterpret_cast<const char*>(0x1000), (std::uint64_t{1} << 32));
    try {
        encode_reserve_request(huge, 1);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "remote reserve key is too large");
    }
}

}  // namespace
}  // namespace kestrum::tier::remote_rpc
