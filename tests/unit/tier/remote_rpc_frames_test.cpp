// The control-RPC frames on real loopback sockets: the exact bytes of every request and reply,
// decoding when the bytes arrive one at a time, and the receiver's refusals.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kestrum/error/error.hpp"
#include "kestrum/model/json.hpp"
#include "kestrum/runtime/coroutine_frame_warning.hpp"
#include "kestrum/tier/remote_rpc/stream.hpp"
#include "loopback.hpp"
#include "sample_metadata.hpp"

namespace kestrum::tier::remote_rpc {
namespace {

using namespace tier::testing;
using kestrum::testing::run;

transport::TransportSource sample_source() {
    transport::TransportSource s;
    s.md = text("agent-md");
    s.regions.push_back(transport::RawRegion{0x1000, 4096, 0, 0});
    s.regions.push_back(transport::RawRegion{0x7f0000002000ULL, 512, 1, 3});
    return s;
}

// The metadata part as the node reads it: ttl, JSON length, the stored JSON form.
Bytes metadata_part(const model::ObjectMetadata& m, std::uint64_t ttl) {
    auto json = model::to_json(m);
    return cat({be(ttl, 8), be(json.size(), 8), text(json)});
}

const Bytes kHeaderFields = cat({be(0x8000000000000042ULL, 8), be(7, 4), be(8192, 8), be(4096, 8)});
const Bytes kSourceBytes = cat({be(8, 8), text("agent-md"), be(2, 4),                       //
                                Bytes{0}, be(0, 8), be(0x1000, 8), be(4096, 8),            //
                                Bytes{1}, be(3, 8), be(0x7f0000002000ULL, 8), be(512, 8)});

FrameHeader header() { return FrameHeader{0, 0x8000000000000042ULL, 7, 8192, 4096}; }

// What `send` wrote, read from the far end, with nothing left over.
Bytes sent_by(const std::function<runtime::Task<void>(SocketPtr)>& send, std::size_t expected_len) {
    auto [near, far] = loopback_pair();
    run(send(near));
    auto got = read_n(far, expected_len);
    EXPECT_EQ(far.available(), 0u);
    return got;
}

TEST(RemoteRpcFrames, EveryRequestHasItsGoldenBytes) {
    const auto md = sample_metadata();
    const Bytes payload{0xde, 0xad, 0xbe, 0xef};
    struct Case {
        std::string name;
        std::function<runtime::Task<void>(SocketPtr)> send;
        Bytes expected;
    };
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

TEST(RemoteRpcFrames, EveryReplyHasItsGoldenBytes) {
    struct Case {
        std::string name;
        std::function<runtime::Task<void>(SocketPtr)> send;
        Bytes expected;
    };
    const std::vector<Case> cases = {
        {"reserved", [](SocketPtr s) { return send_reserve_reply(s, ReserveReply{0, 7, 0x0102030405060708ULL}); },
         cat({Bytes{0}, be(7, 4), Bytes{1, 2, 3, 4, 5, 6, 7, 8}})},
        {"no room", [](SocketPtr s) { return send_reserve_reply(s, ReserveReply{1, 9, 9}); }, Bytes{1}},
        {"reserve refused", [](SocketPtr s) { return send_reserve_reply(s, ReserveReply{2, 0, 0}); }, Bytes{2}},
        {"status done", [](SocketPtr s) { return send_status(s, kOpFree, 0); }, Bytes{0}},
        {"status refused", [](SocketPtr s) { return send_status(s, kOpBind, 2); }, Bytes{2}},
        {"commit applied", [](SocketPtr s) { return send_commit_reply(s, kOpWriteCommit, CommitReply{0, 0}); }, Bytes{0}},
        {"stale reply is 9 bytes",
         [](SocketPtr s) { return send_commit_reply(s, kOpPullCommit, CommitReply{3, 0x8000000000000099ULL}); },
         Bytes{3, 0x80, 0, 0, 0, 0, 0, 0, 0x99}},
        {"stale reply for a record without id",
         [](SocketPtr s) { return send_commit_reply(s, kOpWriteCommit, CommitReply{3, 0}); }, cat({Bytes{3}, be(0, 8)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sent_by(c.send, c.expected.size()), c.expected);
    }
}

TEST(RemoteRpcFrames, NodeDecodesRequestsArrivingOneByteAtATime) {
    const auto md = sample_metadata();
    const auto source = sample_source();
    auto [near, far] = loopback_pair();
    write_byte_by_byte(far, cat({Bytes{1}, be(5, 4), text(std::string_view("k\xff\0yz", 5)), be(77, 8)}));
    write_byte_by_byte(far, cat({Bytes{6}, kHeaderFields, metadata_part(md, 60000), kSourceBytes}));
    write_byte_by_byte(far, cat({Bytes{3}, be(7, 4), be(8192, 8), be(4096, 8)}));
    write_byte_by_byte(far, cat({Bytes{9}, kHeaderFields}));
    far.shutdown(Socket::shutdown_send);

    auto node = [](SocketPtr s, model::ObjectMetadata want_md,
                   transport::TransportSource want_src) -> runtime::Task<void> {
        EXPECT_EQ(co_await read_opcode(s), std::optional<std::uint8_t>(kOpReserve));
        auto reserve = co_await read_reserve_request(s);
        EXPECT_EQ(reserve, (ReserveRequestFrame{std::string("k\xff\0yz", 5), 77}));

        EXPECT_EQ(co_await read_opcode(s), std::optional<std::uint8_t>(kOpPullCommit));
        auto h = co_await read_frame_header(s, kOpPullCommit);
        EXPECT_EQ(h, (FrameHeader{kOpPullCommit, 0x8000000000000042ULL, 7, 8192, 4096}));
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
    run(node(near, md, source));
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
        EXPECT_EQ(co_await read_reserve_reply(s), (ReserveReply{1, 0, 0}));
        EXPECT_EQ(co_await read_commit_reply(s, kOpWriteCommit), (CommitReply{3, 0x8000000000000099ULL}));
        EXPECT_EQ(co_await read_commit_reply(s, kOpPullCommit), (CommitReply{0, 0}));
        EXPECT_EQ(co_await read_status(s, kOpTrackCommitted), 2);
    };
    run(client(near));
}

// The error a node-side read of `bytes` (after which the sender closes) fails with.
std::string node_read_failure(const Bytes& bytes, std::function<runtime::Task<void>(SocketPtr)> read) {
    auto [near, far] = loopback_pair();
    write_bytes(far, bytes);
    far.shutdown(Socket::shutdown_send);
    try {
        run(read(near));
    } catch (const Error& e) {
        return e.message();
    }
    return "<no error>";
}

TEST(RemoteRpcFrames, ReceiverRefusesMalformedFrames) {
    auto opcode = [](SocketPtr s) -> runtime::Task<void> { co_await read_opcode(s); };
    auto metadata = [](SocketPtr s) -> runtime::Task<void> { co_await read_object_metadata(s, "write-commit metadata"); };
    auto source = [](SocketPtr s) -> runtime::Task<void> { co_await read_transport_source(s, "pull-bind source"); };
    auto header = [](SocketPtr s) -> runtime::Task<void> { co_await read_frame_header(s, kOpBind); };
    struct Case {
        std::string name;
        Bytes bytes;
        std::function<runtime::Task<void>(SocketPtr)> read;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"opcode 0", Bytes{0}, opcode, "unknown remote-dram RPC opcode 0x00"},
        {"opcode 10", Bytes{10}, opcode, "unknown remote-dram RPC opcode 0x0a"},
        {"a release header cut short", cat({Bytes(20, 0)}),
         [](SocketPtr s) -> runtime::Task<void> { co_await read_frame_header(s, kOpRelease); }, "End of file"},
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
