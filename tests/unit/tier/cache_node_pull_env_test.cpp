// PULL_BIND and PULL_COMMIT carried out: the cache node pulls a writer's exported bytes
// straight into the reserved slot through NIXL (the fake NIXL library of tests/fakes), with a
// real redis-server for the commits. A process of its own: NIXL is loaded once per process.

#include <gtest/gtest.h>

#include "cache_node_harness.hpp"
#include "fixtures/redis_fixture.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/nixl/nixl_transport.hpp"

namespace kestrum::tier::cache_node {
namespace {

using namespace testing;
using namespace remote_rpc;

// Runs the two pull opcodes end to end: a test reserves a slot over a raw connection, has a writer
// register and export a buffer, and sends the exported source in a pull frame for the node to act
// on. The status reply is read before node state is checked. Both the node and the writer get
// their transport from the same helper, which serves the store and registers its arena. One
// redis-server is shared by the suite, while nodes and writers are built afresh inside the tests.
constexpr std::uint64_t kId = 0x8000000000000001ULL;

runtime::Task<std::string> serve_nixl(std::shared_ptr<transport::nixl::NixlTransport> t, transport::LocalStore store) {
    auto endpoint = co_await t->serve_local("127.0.0.1:0", store);
    const auto arena = store.arena_ptr_len();
    co_await t->register_buffer(arena.ptr, arena.len);
    co_return endpoint;
}

// Every transport gets an agent name of its own: the names share one process-wide namespace.
std::shared_ptr<transport::Transport> nixl_transport(std::string name, transport::LocalStore store) {
    static std::atomic<int> made{0};
    auto t = transport::nixl::NixlTransport::create(name + "-" + std::to_string(made++));
    run(serve_nixl(t, std::move(store)));
    return t;
}

// A writer whose payload buffers the node pulls from.
struct Writer {
    std::shared_ptr<transport::Transport> transport =
        nixl_transport("writer", transport::LocalStore::create(1 << 16, false));

    // Registers the buffer and exports it as a single region described by its raw address and
    // length. The buffer must therefore stay alive and unmoved until the node has answered the
    // pull.
    transport::TransportSource exported(const Bytes& buffer) {
        const auto ptr = reinterpret_cast<std::uint64_t>(buffer.data());
        // The inputs are parameters, which the coroutine frame keeps for itself; captures would
        // live in the closure object instead.
        auto go = [](std::shared_ptr<transport::Transport> t, std::uint64_t p,
                     std::uint64_t n) -> runtime::Task<std::optional<transport::TransportSource>> {
            co_await t->register_buffer(p, n);
            std::vector<transport::MemRegion> regions{transport::MemRegion{p, n}};
            co_return co_await t->export_source_regions(std::move(regions));
        };
        auto source = run(go(transport, ptr, buffer.size()));
        // An empty export would leave no source to encode, so it fails the test here.
        if (!source) throw std::runtime_error("nothing exported");
        return std::move(*source);
    }
};

class CacheNodePull : public ::testing::Test {
protected:
    // Must run before options(), which reads the server's URL.
    static void SetUpTestSuite() { redis_ = new kestrum::testing::RedisServer(); }
    static void TearDownTestSuite() {
        delete redis_;
        redis_ = nullptr;
    }
    static NodeOptions options() {
        NodeOptions o;
        o.redis_url = redis_->url();
        o.make_transport = [](transport::LocalStore store) { return nixl_transport("node-a", std::move(store)); };
        return o;
    }
    static kestrum::testing::RedisServer* redis_;
};
kestrum::testing::RedisServer* CacheNodePull::redis_ = nullptr;

// Gives the expected slot content: 100 bytes sent for a 256-byte slot become those bytes followed
// by 156 zeros.
Bytes zero_padded(Bytes b, std::size_t n) {
    b.resize(n, 0);
    return b;
}

TEST_F(CacheNodePull, PullBindFillsTheSlotAndZeroesWhatThePullLeftOut) {
    Node node(options());
    Writer writer;
    RawPeer peer(node.port);
    struct Case {
        std::string name;
        std::size_t sent;  // bytes the writer exports for a 256-byte slot
    };
    for (const auto& c : std::vector<Case>{{"whole slot", 256}, {"short source", 100}}) {
        SCOPED_TRACE(c.name);
        static std::vector<Bytes> buffers;  // stay registered for the process
        buffers.push_back(pattern(c.sent, static_cast<std::uint8_t>(c.sent)));
        const auto off = peer.reserve_ok(c.name, 256);
        // With the short source, bytes 100 to 255 would still read 0xee if the bind did not zero
        // them.
        run(node.state.local_store.write_at_offset(off, Bytes(256, 0xee)));  // stale bytes from an earlier use
        // The ids differ by case (kId + 256, then kId + 100) because both objects are bound on the
        // same node.
        const auto id = kId + c.sent;
        peer.send(cat({RawPeer::header(kOpPullBind, id, off, 256), encode_transport_source(writer.exported(buffers.back()))}));
        EXPECT_EQ(peer.status(), kStatusOk);
        EXPECT_EQ(node.bytes(id), zero_padded(buffers.back(), 256));
    }
    // One node serves both cases, so the counts add up to two.
    EXPECT_EQ(node.ledger_stats().slots, 2u);
    EXPECT_EQ(node.state.metrics->remote_dram_bind_total.get(), 2u);
}

TEST_F(CacheNodePull, PullCommitChecksTheFingerprintOfThePaddedSlot) {
    struct Case {
        std::string name;
        std::size_t sent;
        bool spoil_fingerprint;
        std::uint8_t status;
    };
    const std::vector<Case> cases = {
        {"whole payload", 256, false, kStatusOk},
        {"short pull, fingerprint of the padded payload", 100, false, kStatusOk},
        {"fingerprint mismatch", 256, true, kStatusRefused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case commits the same key, so a record left by the previous one must not meet the
        // next commit.
        redis_->command({"FLUSHALL"});
        Node node(options());
        Writer writer;
        log::Capture capture;
        RawPeer peer(node.port);
        // Static, so the registered memory outlives the writer of each case.
        static std::vector<Bytes> buffers;
        buffers.push_back(pattern(c.sent, 3));
        const auto off = peer.reserve_ok("k", 256);
        // The fingerprint covers all 256 padded bytes, even when only 100 are sent.
        auto rec = record(kId, "k", off, zero_padded(buffers.back(), 256));
        // Flipping one bit keeps the fingerprint's length, so the mismatch lies in its content
        // alone.
        if (c.spoil_fingerprint) rec.fingerprint[0] ^= 1;
        peer.send(cat({RawPeer::header(kOpPullCommit, kId, off, 256), encode_metadata_part(rec, 60000),
                       encode_transport_source(writer.exported(buffers.back()))}));
        EXPECT_EQ(peer.commit_reply().first, c.status);
        if (c.status == kStatusOk) {
            EXPECT_EQ(node.bytes(kId), zero_padded(buffers.back(), 256));
            EXPECT_EQ(node.state.metrics->local_objects_current.get(), 1);
            continue;
        }
        EXPECT_EQ(capture.count("remote-dram RPC pull-commit fingerprint validation failed"), 1u);
        EXPECT_EQ(node.state.metrics->put_fingerprint_mismatch_total.get(), 1u);
        // A refused commit leaves nothing bound and gives back the node's only reservation, hence
        // zero bytes used.
        EXPECT_FALSE(node.bound(kId));
        EXPECT_EQ(node.used(), 0u);
    }
}

}  // namespace
}  // namespace kestrum::tier::cache_node
