// Control-RPC steps under a short I/O limit (KESTRUM_TRANSPORT_IO_TIMEOUT_MS=200 in this
// process): every step names its label when it times out; every length a peer announces is
// refused above its bound before anything of that size is allocated.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/tier/remote_rpc/stream.hpp"
#include "loopback.hpp"

// g++ 12 cannot see that the replacement new below allocates with malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The largest single allocation since the last reset, to show that a refused length was
// never allocated.
namespace {
std::atomic<std::size_t> g_largest_allocation{0};
}

void* operator new(std::size_t n) {
    std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
    while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kestrum::tier::remote_rpc {
namespace {

using namespace tier::testing;
using kestrum::testing::run;
using Step = std::function<runtime::Task<void>(SocketPtr)>;

constexpr std::size_t kHuge = 32u << 20;  // more than any socket buffer pair holds

// Fills the near socket's send path until the kernel refuses more (the far end never reads).
// Loopback moves queued bytes on to the far end's receive buffer a moment after a write, which
// frees send space again; the path is full only once several passes after a pause take nothing.
void fill_send_buffer(Socket& s) {
    s.non_blocking(true);
    Bytes junk(1 << 16, 0x5a);
    for (int quiet_passes = 0; quiet_passes < 3;) {
        std::size_t taken = 0;
        boost::system::error_code ec;
        while (!ec) taken += s.write_some(asio::buffer(junk), ec);
        quiet_passes = taken == 0 ? quiet_passes + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    s.non_blocking(false);
}

model::ObjectMetadata metadata_with_key(std::string key) {
    model::ObjectMetadata m;
    m.object_id = 0x8000000000000001ULL;
    m.key = std::move(key);
    m.location.holder = "node";
    return m;
}

struct TimeoutCase {
    std::string label;
    const char* direction;
    Bytes far_sends;        // what the peer sends before going silent
    bool fill_first;        // the near send buffer is full before the step
    Step step;
};

Error failure_of(const TimeoutCase& c) {
    // A filled send path can take a few bytes again: the kernel may pack the far end's queued
    // bytes tighter and open its window. A small write that then goes through proves nothing,
    // so such a case is run again on a fresh pair; a step that never times out fails every try.
    for (int attempt = 0;; ++attempt) {
        auto [near, far] = loopback_pair();
        if (!c.far_sends.empty()) write_bytes(far, c.far_sends);
        if (c.fill_first) fill_send_buffer(*near);
        try {
            run(c.step(near));
        } catch (const Error& e) {
            return e;
        }
        if (!c.fill_first || attempt == 2) return Error("<no error>");
    }
}

FrameHeader h(std::uint8_t op) { return FrameHeader{op, 1, 0, 0, 16}; }

ServedPtr served(SocketPtr s) { return std::make_shared<ServedStream>(std::move(s)); }

TEST(RemoteRpcLimits, EveryStepNamesItsLabelWhenItTimesOut) {
    const Bytes big_payload(kHuge, 1);
    const auto big_md = metadata_with_key(std::string(kHuge, 'k'));
    const auto small_md = metadata_with_key("k");
    const transport::TransportSource big_source{Bytes(kHuge, 2), {}, nullptr};
    const transport::TransportSource small_source{Bytes{1}, {}, nullptr};
    auto status = [](std::uint8_t op) -> Step { return [op](SocketPtr s) -> runtime::Task<void> { co_await read_status(s, op); }; };
    auto commit = [](std::uint8_t op) -> Step {
        return [op](SocketPtr s) -> runtime::Task<void> { co_await read_commit_reply(s, op); };
    };
    auto node_header = [](std::uint8_t op) -> Step {
        return [op](SocketPtr s) -> runtime::Task<void> { co_await read_frame_header(served(s), op); };
    };
    // A node's reply, queued and then sent.
    auto node_reply = [](std::function<void(ServedStream&)> queue) -> Step {
        return [queue](SocketPtr s) {
            auto node = served(s);
            queue(*node);
            return flush_replies(node);
        };
    };
    Step reserve_reply = [](SocketPtr s) -> runtime::Task<void> { co_await read_reserve_reply(s); };
    Step reserve_request = [](SocketPtr s) -> runtime::Task<void> { co_await read_reserve_request(served(s)); };

    const std::vector<TimeoutCase> cases = {
        // client requests
        {"reserve request", "write", {}, true, [](SocketPtr s) { return send_reserve(s, "k", 1); }},
        {"free request", "write", {}, true, [](SocketPtr s) { return send_free(s, FreeRequest{}); }},
        {"bind request", "write", {}, true, [](SocketPtr s) { return send_header(s, h(kOpBind)); }},
        {"pull-bind request", "write", {}, true, [&](SocketPtr s) { return send_pull_bind(s, h(0), small_source); }},
        {"pull-bind source", "write", {}, false, [&](SocketPtr s) { return send_pull_bind(s, h(0), big_source); }},
        {"pull-commit request", "write", {}, true,
         [&](SocketPtr s) { return send_pull_commit(s, h(0), small_md, 1, small_source); }},
        {"pull-commit metadata", "write", {}, false,
         [&](SocketPtr s) { return send_pull_commit(s, h(0), big_md, 1, small_source); }},
        {"pull-commit source", "write", {}, false,
         [&](SocketPtr s) { return send_pull_commit(s, h(0), small_md, 1, big_source); }},
        {"write-commit request", "write", {}, true,
         [&](SocketPtr s) { return send_write_commit(s, h(0), small_md, 1, Bytes(16, 0)); }},
        {"write-commit metadata", "write", {}, false,
         [&](SocketPtr s) { return send_write_commit(s, h(0), big_md, 1, Bytes(16, 0)); }},
        {"write-commit payload", "write", {}, false,
         [&](SocketPtr s) { return send_write_commit(s, h(0), small_md, 1, big_payload); }},
        {"track-committed request", "write", {}, true,
         [&](SocketPtr s) { return send_track_committed(s, h(0), small_md); }},
        {"track-committed metadata", "write", {}, false,
         [&](SocketPtr s) { return send_track_committed(s, h(0), big_md); }},
        {"write payload", "write", {}, false, [&](SocketPtr s) { return send_write(s, h(0), big_payload); }},
        // client replies
        {"reserve status", "read", {}, false, reserve_reply},
        {"reserve payload", "read", Bytes{0, 0, 0}, false, reserve_reply},
        {"free status", "read", {}, false, status(kOpFree)},
        {"bind status", "read", {}, false, status(kOpBind)},
        {"pull-bind status", "read", {}, false, status(kOpPullBind)},
        {"track-committed status", "read", {}, false, status(kOpTrackCommitted)},
        {"pull-commit status", "read", {}, false, commit(kOpPullCommit)},
        {"pull-commit stale id", "read", Bytes{3, 0, 0}, false, commit(kOpPullCommit)},
        {"write-commit status", "read", {}, false, commit(kOpWriteCommit)},
        {"write-commit stale id", "read", Bytes{3}, false, commit(kOpWriteCommit)},
        // node requests
        {"reserve key len", "read", Bytes{0, 0}, false, reserve_request},
        {"reserve key", "read", cat({be(3, 4), text("ab")}), false, reserve_request},
        {"reserve size", "read", cat({be(3, 4), text("abc"), be(0, 4)}), false, reserve_request},
        {"free payload", "read", Bytes(19, 0), false,
         [](SocketPtr s) -> runtime::Task<void> { co_await read_free_request(served(s)); }},
        {"write header", "read", {}, false, node_header(kOpWrite)},
        {"bind header", "read", {}, false, node_header(kOpBind)},
        {"pull-bind header", "read", {}, false, node_header(kOpPullBind)},
        {"pull-commit header", "read", Bytes(27, 0), false, node_header(kOpPullCommit)},
        {"write-commit header", "read", {}, false, node_header(kOpWriteCommit)},
        {"track-committed header", "read", {}, false, node_header(kOpTrackCommitted)},
        // node replies
        {"reserve response", "write", {}, true,
         node_reply([](ServedStream& s) { send_reserve_reply(s, ReserveReply{0, 1, 2}); })},
        {"free response", "write", {}, true, node_reply([](ServedStream& s) { send_status(s, kOpFree, 0); })},
        {"write-commit response", "write", {}, true,
         node_reply([](ServedStream& s) { send_commit_reply(s, kOpWriteCommit, CommitReply{3, 9}); })},
        // a run of replies is named by the reply whose bytes were going out
        {"bind response", "write", {}, true, node_reply([](ServedStream& s) {
             send_status(s, kOpBind, 0);
             send_status(s, kOpBind, 0);
             send_commit_reply(s, kOpWriteCommit, CommitReply{0, 0});
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto e = failure_of(c);
        EXPECT_EQ(e.message(), "remote-rpc " + c.label + " " + c.direction + " timed out after 200 ms");
        EXPECT_TRUE(e.is_timeout());
    }
}

// A node holds the replies of a run until it has answered every request that arrived, but
// not for long: replies that have waited a quarter of the limit go out before the next request
// is handled, so that the writer of a long run sees them come within its own limit.
TEST(RemoteRpcLimits, RepliesHeldForAQuarterOfTheLimitGoOutBeforeTheNextRequest) {
    auto [near, far] = loopback_pair();
    const auto release = cat({Bytes{kOpRelease}, Bytes(kHeaderLen, 0)});
    write_bytes(far, cat({release, release}));
    auto node = [](ServedPtr s, Socket& writer) -> runtime::Task<void> {
        const auto tick = std::chrono::milliseconds(1);
        while (s->socket()->available() < 2 * kHeaderBlockLen) co_await runtime::sleep_for(tick);
        EXPECT_EQ(co_await read_opcode(s), std::optional<std::uint8_t>(kOpRelease));
        co_await read_frame_header(s, kOpRelease);
        send_status(*s, kOpRelease, 2);
        co_await runtime::sleep_for(std::chrono::milliseconds(60));  // past 200 ms / 4
        // The next request is already here, so the node need not wait: the old reply goes
        // out anyway.
        EXPECT_EQ(co_await read_opcode(s), std::optional<std::uint8_t>(kOpRelease));
        for (int i = 0; i < 5000 && writer.available() == 0; ++i) co_await runtime::sleep_for(tick);
        EXPECT_EQ(writer.available(), 1u);
    };
    run(node(served(near), far));
    EXPECT_EQ(read_n(far, 1), Bytes{2});
}

// A payload is one step under one limit, also when it is longer than the node's receive
// buffer and taken in pieces, whether it is read or (for a refused frame) dropped: a peer
// sending each piece well within the limit, but the whole payload slower than it allows, is
// cut at the limit.
TEST(RemoteRpcLimits, APayloadTrickledSlowerThanTheLimitIsCutAtTheLimit) {
    // The pieces a read's buffer grows by (64, 64, 128 and 256 KiB), each sent whole after a
    // pause well under the limit; together they take more than twice the limit.
    const std::vector<std::size_t> pieces = {64 << 10, 64 << 10, 128 << 10, 256 << 10};
    std::uint64_t len = 0;
    for (auto p : pieces) len += p;
    const std::vector<std::pair<std::string, Step>> cases = {
        {"read", [len](SocketPtr s) -> runtime::Task<void> {
             co_await read_payload_with_timeout(served(s), "write payload", len, len);
         }},
        {"dropped", [len](SocketPtr s) { return skip_payload(served(s), "write payload", len, len); }},
    };
    for (const auto& [name, step] : cases) {
        SCOPED_TRACE(name);
        auto [near, far] = loopback_pair();
        std::atomic<bool> stop{false};
        std::thread peer([&, far = std::move(far)]() mutable {
            for (auto p : pieces) {
                for (int i = 0; i < 12 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                boost::system::error_code ec;
                asio::write(far, asio::buffer(Bytes(p, 7)), ec);
                if (ec || stop) break;
            }
        });
        std::string error = "<no error>";
        try {
            run(step(near));
        } catch (const Error& e) {
            error = e.message();
        }
        stop = true;
        near->close();
        peer.join();
        EXPECT_EQ(error, "remote-rpc write payload read timed out after 200 ms");
    }
}

TEST(RemoteRpcLimits, EachBoundRefusesAnOversizeLengthBeforeAllocating) {
    auto source = [](SocketPtr s) -> runtime::Task<void> {
        co_await read_transport_source(served(s), "pull-bind source");
    };
    struct Case {
        std::string name;
        Bytes bytes;  // the announcement; the peer then closes
        Step read;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"key", be(0xffffffffULL, 4),
         [](SocketPtr s) -> runtime::Task<void> { co_await read_reserve_request(served(s)); },
         "remote-rpc reserve key length 4294967295 exceeds the limit of 65536"},
        {"metadata JSON", cat({be(0, 8), be(~std::uint64_t{0}, 8)}),
         [](SocketPtr s) -> runtime::Task<void> { co_await read_object_metadata(served(s), "write-commit metadata"); },
         "remote-rpc write-commit metadata length 18446744073709551615 exceeds the limit of 1048576"},
        {"transport metadata", be((16u << 20) + 1, 8), source,
         "remote-rpc pull-bind source length 16777217 exceeds the limit of 16777216"},
        {"region count", cat({be(0, 8), be(65537, 4)}), source,
         "remote-rpc pull-bind source length 65537 exceeds the limit of 65536"},
        {"payload over the pending slot",  be(0, 0),
         [](SocketPtr s) -> runtime::Task<void> {
             co_await read_payload_with_timeout(served(s), "write payload", 1ULL << 40, 4096);
         },
         "remote-rpc write payload length 1099511627776 exceeds the limit of 4096"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [near, far] = loopback_pair();
        write_bytes(far, c.bytes);
        far.shutdown(Socket::shutdown_send);
        std::string error = "<no error>";
        g_largest_allocation = 0;
        try {
            run(c.read(near));
        } catch (const Error& e) {
            error = e.message();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_LT(g_largest_allocation.load(), std::size_t{1} << 20);
    }
}

TEST(RemoteRpcLimits, LengthsAtTheirBoundAreAccepted) {
    auto [near, far] = loopback_pair();
    const std::string key(kMaxKeyBytes, 'q');
    write_bytes(far, cat({be(kMaxKeyBytes, 4), text(key), be(5, 8)}));
    transport::TransportSource src;
    src.md = Bytes{7};
    src.regions.assign(kMaxSourceRegions, transport::RawRegion{1, 2, 0, 0});
    write_bytes(far, encode_transport_source(src));
    auto node = [](ServedPtr s, std::string want_key) -> runtime::Task<void> {
        auto reserve = co_await read_reserve_request(s);
        EXPECT_EQ(reserve.key, want_key);
        EXPECT_EQ(reserve.size, 5u);
        auto got = co_await read_transport_source(s, "pull-bind source");
        EXPECT_EQ(got.regions.size(), kMaxSourceRegions);
    };
    run(node(served(near), key));
}

}  // namespace
}  // namespace kestrum::tier::remote_rpc
