// The remote-DRAM tier backend against a scripted control-RPC peer on 127.0.0.1: the frames it
// sends for each operation, how it reads every reply status, the `used` count, which
// connections go back to the pool, and the data-plane paths (a real TCP data plane, and a
// one-sided stand-in that exports source regions the way NIXL does).

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/model/json.hpp"
#include "kestrum/tier/remote_dram.hpp"
#include "kestrum/tier/remote_rpc/wire.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"
#include "scripted_node.hpp"
#include "sample_metadata.hpp"
#include "unit/transport/test_util.hpp"

namespace kestrum::tier {
namespace {

using namespace tier::testing;
// Callers run on one context of the test runtime: a pooled RPC connection serves only
// exchanges of the context it was made on, and the connection counts below are those of one.
template <class T>
T run(runtime::Task<T> task) {
    // The task runs on context 0 while get() blocks the calling thread until it ends, then returns
    // its value or rethrows its exception. A call from a coroutine on that context would block the
    // thread that has to finish the task, so only the test thread may call it.
    auto ex = kestrum::testing::test_runtime().context(0).get_executor();
    return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}
using transport::LocalStore;
using transport::Transport;
// The display text of the error the task ends with on that context, or "<no error>".
template <class T>
std::string error_of(runtime::Task<T> t) {
    // The task's value is dropped, so a caller that also needs it passes an out pointer into the
    // task. Only Error is turned into text; another exception type escapes and fails the test.
    try {
        run(std::move(t));
    } catch (const Error& e) {
        return e.message();
    }
    return "<no error>";
}
using transport::test::pattern;
using Backend = std::shared_ptr<RemoteDramBackend>;

constexpr std::uint64_t kObjectId = 0x8000000000000042ULL;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A reply starts with a status byte: 0 accepts and 2 refuses. These two have nothing after the
// status.
const Bytes kOk{0};
const Bytes kRefused{2};
// A granted RESERVE carries its segment and offset after the status. Status 3 in the next helper
// is a lost commit, followed by the id of the object that holds the key, or 0 when none is named.
Bytes reserved_at(std::uint32_t segment, std::uint64_t offset) { return cat({Bytes{0}, be(segment, 4), be(offset, 8)}); }
Bytes stale(std::uint64_t id) { return cat({Bytes{3}, be(id, 8)}); }

// Answers RESERVE with (0, 8192), FREE with 0, and every other frame with `reply`.
ScriptedNode::Answer node_answering(std::optional<Bytes> reply) {
    // The reply is captured by value because the handler outlives this call. An empty reply makes
    // the node stay silent for those frames. RESERVE and FREE keep their fixed answers even when
    // `reply` is a refusal, so a test can obtain a slot first and then have the next step refused.
    return [reply](const NodeRequest& r) -> std::optional<Bytes> {
        if (r.opcode == remote_rpc::kOpReserve) return reserved_at(0, 8192);
        if (r.opcode == remote_rpc::kOpFree) return kOk;
        return reply;
    };
}

// Builds a slot without asking the node, so its bytes are not in the backend's `used` count and no
// RESERVE shows up among the node's requests. Peer and segment match what backend_for and
// node_answering use.
Slot slot_of(std::uint64_t offset, std::uint64_t size) { return Slot{{"node-b", 0}, std::nullopt, offset, size}; }

// What a one-sided transport (NIXL) does for the backend, recorded: pushes addressed by the
// peer's metadata and an address, and source regions exported for the node to pull. The
// exported record's keep-alive is observable, to see that it lives until the node answered.
class OneSidedStandIn final : public Transport {
public:
    // One record shape serves the four push calls, so a test can compare target and address
    // without caring which call was made; `how` tells them apart.
    struct Push {
        std::string how;  // "write_at", "write_at_with_md", "write_gathered_at", "write_gathered_at_with_md"
        std::string target;  // endpoint, or the metadata's text
        std::uint64_t addr = 0;  // offset or remote address
        std::uint64_t len = 0;
    };
    // When false, export_source_regions offers nothing and a gathered write has to push the bytes
    // itself instead of letting the node pull them.
    bool exports = true;
    std::weak_ptr<void> last_keepalive;

    // Returns a copy made under the lock, because pushes are recorded on the runtime's thread
    // while the test thread reads them.
    std::vector<Push> pushes() const {
        std::lock_guard lk(mu_);
        return pushes_;
    }

    // Serving, reading and touching throw, so a backend that strays into one of them in these
    // tests ends with an error rather than an invented result.
    runtime::Task<std::string> serve_local(std::string, LocalStore) override { throw Error("not served"); }
    runtime::Task<Bytes> read(std::string, std::uint64_t) override { throw Error("no reads"); }
    runtime::Task<void> touch(std::string, std::uint64_t) override { throw Error("no touches"); }
    // Only the length of the payload is kept; the bytes are dropped. The tests that check content
    // use the TCP data plane instead.
    runtime::Task<void> write_at(std::string endpoint, std::uint64_t offset, Bytes bytes) override {
        record({"write_at", endpoint, offset, bytes.size()});
        co_return;
    }
    runtime::Task<void> write_at_with_md(Bytes md, std::uint64_t remote_addr, Bytes bytes) override {
        record({"write_at_with_md", std::string(md.begin(), md.end()), remote_addr, bytes.size()});
        co_return;
    }
    // The regions are left unnamed and are not dereferenced, which is why the tests can pass
    // made-up addresses such as 0x1000. The recorded length is the stored size, not the sum of the
    // regions.
    runtime::Task<void> write_gathered_at(std::string endpoint, std::uint64_t offset,
                                          std::vector<transport::MemRegion>, std::uint64_t stored_size) override {
        record({"write_gathered_at", endpoint, offset, stored_size});
        co_return;
    }
    runtime::Task<void> write_gathered_at_with_md(Bytes md, std::uint64_t remote_addr, std::vector<transport::MemRegion>,
                                                  std::uint64_t stored_size) override {
        record({"write_gathered_at_with_md", std::string(md.begin(), md.end()), remote_addr, stored_size});
        co_return;
    }
    runtime::Task<std::optional<transport::TransportSource>> export_source_regions(
        std::vector<transport::MemRegion> sources) override {
        // No record is made on this path, so last_keepalive keeps its earlier state.
        if (!exports) co_return std::nullopt;
        transport::TransportSource s;
        s.md = text("writer-md");
        // Pointer and length are copied from the caller's regions and the other two fields stay 0,
        // which is what the pull test expects to find in the frame's source bytes.
        for (const auto& r : sources) s.regions.push_back(transport::RawRegion{r.ptr, r.len, 0, 0});
        // The token's value means nothing; only its lifetime matters. Once this coroutine's frame
        // is gone, the returned record holds the remaining strong reference, so the weak pointer
        // expires exactly when the backend lets go of the record.
        auto keep = std::make_shared<int>(1);
        last_keepalive = keep;
        s.keepalive = keep;
        co_return s;
    }

private:
    void record(Push p) {
        std::lock_guard lk(mu_);
        pushes_.push_back(std::move(p));
    }
    mutable std::mutex mu_;
    std::vector<Push> pushes_;
};

Backend backend_for(const ScriptedNode& node, std::shared_ptr<Transport> transport,
                    std::string data_plane = "127.0.0.1:9", std::optional<std::uint64_t> arena_ptr = std::nullopt,
                    std::optional<Bytes> md = std::nullopt) {
    return RemoteDramBackend::new_with_advertised_free("node-b", node.addr(), std::move(data_plane), 1 << 20, 1 << 20,
                                                       arena_ptr, std::move(md), std::move(transport));
}

// The backend is taken by value so that the coroutine's frame holds a reference across its
// suspensions. The object id and the last field, 5, are non-zero on purpose: a frame that carried
// them would differ from the bytes the reserve test expects.
runtime::Task<std::optional<Slot>> reserve_4k(Backend b) {
    ReserveRequest request{"layer0/block7", kObjectId, 4096, 5};
    co_return co_await b->reserve(std::move(request));
}

TEST(RemoteDramBackend, BuiltFromAdvertisedValuesAndComparedWithLaterOnes) {
    auto transport = std::make_shared<OneSidedStandIn>();
    // Capacity is 1000 and the advertised free space 5000, so the constructor has to clamp the
    // second value to the first.
    auto b = RemoteDramBackend::new_with_advertised_free("node-b", "10.0.0.2:7100", "10.0.0.2:7000", 1000, 5000,
                                                         std::uint64_t{0x7f00}, text("md"), transport);
    EXPECT_EQ(b->advertised_free(), 1000u);  // never above the capacity
    EXPECT_EQ(b->used(), 0u);
    EXPECT_EQ(b->rpc_pool_size(), 32u);
    EXPECT_EQ(b->capacity_total(), 1000u);
    EXPECT_EQ(b->capabilities(), (TierCapabilities{1, 0, 0, 1}));
    // A later advertisement replaces the earlier one in both directions: 300 is taken as it is,
    // and the largest 64-bit value is cut back to the capacity of 1000.
    b->refresh_advertised_free(300);
    EXPECT_EQ(b->advertised_free(), 300u);
    EXPECT_EQ(b->free_bytes(), 300u);
    b->refresh_advertised_free(kU64Max);
    EXPECT_EQ(b->advertised_free(), 1000u);
    // The text tells whether transport metadata is present but not its bytes.
    EXPECT_EQ(b->debug(),
              "RemoteDramBackend { peer_id: \"node-b\", rpc_addr: \"10.0.0.2:7100\", data_plane_addr: "
              "\"10.0.0.2:7000\", capacity: 1000, advertised_free: 1000, rpc_pool_size: 32, has_transport_md: true, "
              "used: 0 }");

    // A peer's later advertisement, compared with what the backend was built from. The first row
    // repeats the original values and each other row changes exactly one, so a wrong match points
    // to the field that was not compared.
    struct Case {
        const char* what;
        std::string rpc, data_plane;
        std::uint64_t capacity;
        std::optional<std::uint64_t> arena;
        std::optional<Bytes> md;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"all equal", "10.0.0.2:7100", "10.0.0.2:7000", 1000, 0x7f00, text("md"), true},
        {"rpc address", "10.0.0.2:7101", "10.0.0.2:7000", 1000, 0x7f00, text("md"), false},
        {"data-plane address", "10.0.0.2:7100", "10.0.0.3:7000", 1000, 0x7f00, text("md"), false},
        {"capacity", "10.0.0.2:7100", "10.0.0.2:7000", 1001, 0x7f00, text("md"), false},
        {"arena absent", "10.0.0.2:7100", "10.0.0.2:7000", 1000, std::nullopt, text("md"), false},
        {"arena moved", "10.0.0.2:7100", "10.0.0.2:7000", 1000, 0x7f01, text("md"), false},
        {"metadata absent", "10.0.0.2:7100", "10.0.0.2:7000", 1000, 0x7f00, std::nullopt, false},
        {"metadata changed", "10.0.0.2:7100", "10.0.0.2:7000", 1000, 0x7f00, text("mD"), false},
    };
    // `b` was refreshed above, yet the first row still matches: advertised free space takes no
    // part in the comparison.
    for (const auto& c : cases) {
        EXPECT_EQ(b->matches_peer_metadata(c.rpc, c.data_plane, c.capacity, c.arena, c.md), c.matches) << c.what;
    }
    // Absent values equal absent ones: a peer with neither arena nor metadata still matches
    // itself.
    auto bare = RemoteDramBackend::new_with_advertised_free("node-c", "a:1", "b:2", 10, 10, std::nullopt,
                                                            std::nullopt, transport);
    EXPECT_TRUE(bare->matches_peer_metadata("a:1", "b:2", 10, std::nullopt, std::nullopt));
}

// Status 1 is an ordinary answer: no slot, no error, and the connection is kept. Another non-zero
// status is an error that costs the connection. `used` grows only with a granted slot.
TEST(RemoteDramBackend, ReserveReadsEachStatusAndCountsOnlyGrantedBytes) {
    struct Case {
        const char* what;
        Bytes reply;
        std::optional<Slot> slot;
        std::string error;
        bool pooled;
    };
    const std::vector<Case> cases = {
        {"granted", reserved_at(2, 8192), Slot{{"node-b", 2}, std::nullopt, 8192, 4096}, "<no error>", true},
        {"no room", Bytes{1}, std::nullopt, "<no error>", true},
        {"refused", kRefused, std::nullopt, "remote reserve returned unexpected status 2", false},
        {"unknown status", Bytes{9}, std::nullopt, "remote reserve returned unexpected status 9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The node and the backend are new for each case, so the connection, request and byte
        // counts start from zero.
        ScriptedNode node([&](const NodeRequest&) { return std::optional<Bytes>(c.reply); });
        auto b = backend_for(node, std::make_shared<OneSidedStandIn>());
        // One round cannot show what happened to the connection afterwards. The second either
        // reuses it, leaving one accepted connection, or has to open another, making two.
        for (int round = 1; round <= 2; ++round) {
            // The slot comes back through a pointer because error_of drops the task's value; after
            // an error it stays empty.
            std::optional<Slot> got;
            // The lambda captures nothing and gets what it needs as parameters. A coroutine keeps
            // its parameters in its own frame, whereas captures stay in the lambda object and
            // dangle if that object dies before the coroutine ends.
            auto task = [](Backend be, std::optional<Slot>* out) -> runtime::Task<void> {
                *out = co_await reserve_4k(std::move(be));
            };
            EXPECT_EQ(error_of(task(b, &got)), c.error);
            EXPECT_EQ(got, c.slot);
            // Granted slots add up: 4096 after the first round and 8192 after the second. It does
            // not matter to the count that the node granted the same offset twice.
            EXPECT_EQ(b->used(), c.slot ? 4096u * round : 0u);
        }
        // Only the key and the size travel; the object id and version stay here.
        auto requests = node.requests();
        ASSERT_EQ(requests.size(), 2u);
        // The frame is the opcode 1, the key's length (13 for "layer0/block7"), the key and the
        // size.
        EXPECT_EQ(requests[0].raw, cat({Bytes{1}, be(13, 4), text("layer0/block7"), be(4096, 8)}));
        EXPECT_EQ(node.accepted(), c.pooled ? 1 : 2);
    }
}

// Pipelined RESERVEs: every request goes out on one connection before any reply is read, the
// replies are matched to the requests in order whatever each says, and a node that stops
// answering midway leaves the slots granted before it with their items and fails the rest.
TEST(RemoteDramBackend, ReserveManyPipelinesOnOneConnectionAndMatchesRepliesInOrder) {
    using Answers = std::vector<std::optional<Bytes>>;  // per request; none: the node goes silent
    // Answers, offsets and errors are parallel lists indexed by request. An item with an empty
    // error and no offset is a plain "no room", which is a value and not a failure.
    struct Case {
        const char* what;
        Answers answers;
        std::vector<std::optional<std::uint64_t>> offsets;  // per request: granted offset, or none
        std::vector<std::string> errors;                     // per request; "" for a value
        bool pooled;
    };
    const std::string lost = "remote-rpc reserve status read timed out after 1000 ms";
    // A refusal here costs only its own item and leaves the connection usable, unlike a single
    // refused RESERVE. After status 9 the rest of the stream cannot be matched to requests, so the
    // later items fail with the same text although the node sent grants for them. The bytes
    // counted at the end are 8192, 8192 and 4096 for the three cases.
    const std::vector<Case> cases = {
        {"a refusal and no room in the middle",
         {reserved_at(0, 0), kRefused, Bytes{1}, reserved_at(1, 4096)},
         {0, std::nullopt, std::nullopt, 4096},
         {"", "remote reserve returned unexpected status 2", "", ""},
         true},
        {"the node goes silent after two answers",
         {reserved_at(0, 0), reserved_at(0, 4096), std::nullopt, std::nullopt},
         {0, 4096, std::nullopt, std::nullopt},
         {"", "", lost, lost},
         false},
        {"a status no reply has ends the exchange",
         {reserved_at(0, 0), Bytes{9}, reserved_at(0, 8192), reserved_at(0, 12288)},
         {0, std::nullopt, std::nullopt, std::nullopt},
         {"", "remote reserve returned unexpected status 9", "remote reserve returned unexpected status 9",
          "remote reserve returned unexpected status 9"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex mu;
        // Position in the scripted answers, shared by the handler's calls and therefore locked. It
        // wraps around: in the first case the four requests use up the four answers, and the extra
        // reservation at the end gets the first one again, a grant.
        std::size_t next = 0;
        ScriptedNode node([&](const NodeRequest& r) -> std::optional<Bytes> {
            if (r.opcode != remote_rpc::kOpReserve) return std::nullopt;
            std::lock_guard lk(mu);
            return c.answers[next++ % c.answers.size()];
        });
        auto b = backend_for(node, std::make_shared<OneSidedStandIn>());
        auto many = [](Backend be) -> runtime::Task<std::vector<Result<std::optional<Slot>>>> {
            std::vector<ReserveRequest> requests;
            // Keys k0 to k3 carry their position, so the order in which the frames arrived can be
            // read from their bytes.
            for (int i = 0; i < 4; ++i) requests.push_back({"k" + std::to_string(i), 0, 4096, 1});
            co_return co_await be->reserve_many(std::move(requests));
        };
        auto got = run(many(b));
        ASSERT_EQ(got.size(), 4u);
        std::uint64_t granted = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            // An item with an expected error has to hold exactly that text. The remaining items
            // hold a value, which may itself be an empty optional when the node had no room.
            if (!c.errors[i].empty()) {
                ASSERT_FALSE(got[i].ok());
                EXPECT_EQ(got[i].error().message(), c.errors[i]);
                continue;
            }
            ASSERT_TRUE(got[i].ok()) << got[i].error().message();
            if (!c.offsets[i]) {
                EXPECT_EQ(*got[i], std::nullopt);
                continue;
            }
            ASSERT_TRUE(*got[i]);
            EXPECT_EQ((*got[i])->offset, *c.offsets[i]);
            EXPECT_EQ((*got[i])->size, 4096u);
            granted += 4096;
        }
        // Only the items that got a slot are counted, also when the exchange broke off after them.
        EXPECT_EQ(b->used(), granted);
        auto requests = node.requests();
        // At least two, not four: a node that has gone silent need not have read the remaining
        // frames. What it did record must be the first requests in order, on the first connection.
        // The list is taken before the extra reservation below, so that one is not in it.
        ASSERT_GE(requests.size(), 2u);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].connection, 1);
            EXPECT_EQ(requests[i].raw, cat({Bytes{1}, be(2, 4), text("k" + std::to_string(i)), be(4096, 8)}));
        }
        // A connection whose exchange ended cleanly serves the next one; a broken one is not reused.
        auto again = run(reserve_4k(b));
        EXPECT_EQ(node.accepted(), c.pooled ? 1 : 2);
        (void)again;
    }
}

// Pipelined BINDs and TRACK_COMMITTEDs of a batch: every frame goes out on one connection with
// the bytes a single frame has, and each status byte is matched to its item in order. A refusal
// fails only its item (and the connection is not reused, as after a single refused frame); a
// node that stops answering fails the items it left unanswered.
TEST(RemoteDramBackend, BindAndTrackManyPipelineOnOneConnectionWithAStatusPerItem) {
    using Answers = std::vector<std::optional<Bytes>>;  // per frame; none: the node goes silent
    // The same table drives both batch calls; the opcode picks which one is made and which frames
    // the scripted answers apply to.
    struct Case {
        const char* what;
        std::uint8_t opcode;
        Answers answers;
        std::vector<std::string> errors;  // per item; "" for success
        bool pooled;
    };
    // Builds the timeout text from the name the frame has in messages, "bind" or
    // "track-committed".
    const auto lost = [](const char* frame) {
        return fmt::format("remote-rpc {} status read timed out after 1000 ms", frame);
    };
    // After a refusal the later frames are still read and succeed, yet the connection is given up.
    // That differs from the pipelined RESERVE, where a refusal leaves the connection in the pool.
    const std::vector<Case> cases = {
        {"binds all accepted", remote_rpc::kOpBind, {kOk, kOk, kOk}, {"", "", ""}, true},
        {"a bind refused in the middle", remote_rpc::kOpBind, {kOk, kRefused, kOk},
         {"", "remote bind returned status 2", ""}, false},
        {"the node goes silent after one bind", remote_rpc::kOpBind, {kOk, std::nullopt, std::nullopt},
         {"", lost("bind"), lost("bind")}, false},
        {"tracks all accepted", remote_rpc::kOpTrackCommitted, {kOk, kOk, kOk}, {"", "", ""}, true},
        {"a track refused first", remote_rpc::kOpTrackCommitted, {kRefused, kOk, kOk},
         {"remote track-committed returned status 2", "", ""}, false},
        {"the node goes silent after two tracks", remote_rpc::kOpTrackCommitted, {kOk, kOk, std::nullopt},
         {"", "", lost("track-committed")}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex mu;
        std::size_t next = 0;
        ScriptedNode node([&](const NodeRequest& r) -> std::optional<Bytes> {
            if (r.opcode != c.opcode) return kOk;
            std::lock_guard lk(mu);
            // The index wraps, so once three frames have been answered the single one sent at the
            // end gets the first answer again. That may be a refusal, which is why its result is
            // ignored.
            return c.answers[next++ % c.answers.size()];
        });
        auto b = backend_for(node, std::make_shared<OneSidedStandIn>());
        // Consecutive ids, together with offsets 0, 4096 and 8192, make each frame identify its
        // item, so a swapped pair would be noticed.
        const auto id_of = [](std::size_t i) { return kObjectId + i; };
        // This lambda may capture by reference because it is not a coroutine: run() blocks until
        // the batch is done. Both branches return the same type, one optional error per item,
        // where empty means success.
        auto many = [&](std::size_t count) {
            if (c.opcode == remote_rpc::kOpBind) {
                std::vector<RemoteDramBackend::ObjectSlot> items;
                for (std::size_t i = 0; i < count; ++i) items.push_back({id_of(i), slot_of(4096 * i, 4096)});
                return run(b->bind_many(std::move(items)));
            }
            std::vector<RemoteDramBackend::CommittedSlot> items;
            for (std::size_t i = 0; i < count; ++i) {
                // A committed item has no id field of its own, so the id expected in the frame has
                // to be set in the metadata.
                auto m = sample_metadata();
                m.object_id = id_of(i);
                items.push_back({slot_of(4096 * i, 4096), std::move(m)});
            }
            return run(b->track_committed_many(std::move(items)));
        };
        auto got = many(3);
        ASSERT_EQ(got.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            if (c.errors[i].empty()) {
                // The message is evaluated only if the expectation fails, that is when an error is
                // present, so the empty optional is not dereferenced.
                EXPECT_FALSE(got[i]) << got[i]->message();
                continue;
            }
            ASSERT_TRUE(got[i]);
            EXPECT_EQ(got[i]->message(), c.errors[i]);
            // A refusal keeps its cause, which the put uses to decide whether to release.
            const bool refusal = c.errors[i].find("returned status") != std::string::npos;
            // A timeout has no RemoteRefusal as its cause. The type separates "the node said no"
            // from "no answer came", after which the node may still have carried out the frame.
            EXPECT_EQ(got[i]->cause_as<RemoteRefusal>() != nullptr, refusal);
        }
        auto requests = node.requests();
        ASSERT_GE(requests.size(), 2u);
        for (std::size_t i = 0; i < requests.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(requests[i].connection, 1);
            EXPECT_EQ(requests[i].opcode, c.opcode);
            EXPECT_EQ(requests[i].object_id, id_of(i));
            EXPECT_EQ(requests[i].offset, 4096 * i);
            if (c.opcode == remote_rpc::kOpBind) {
                // The BIND layout is opcode, object id, segment, offset, size. For the second item
                // that means segment 0, offset 4096 and size 4096.
                EXPECT_EQ(requests[i].raw, cat({Bytes{remote_rpc::kOpBind}, be(id_of(i), 8), be(0, 4),
                                                be(4096 * i, 8), be(4096, 8)}));
            } else {
                auto m = sample_metadata();
                m.object_id = id_of(i);
                // Tracking sends a time to live of 0, while the commit frames in the other tests
                // carry the caller's 60000.
                EXPECT_EQ(requests[i].ttl_ms, 0u);
                EXPECT_EQ(requests[i].metadata_json, model::to_json(m));
            }
        }
        // A connection whose exchange ended with every frame accepted serves the next one.
        (void)many(1);
        EXPECT_EQ(node.accepted(), c.pooled ? 1 : 2);
    }
}

// An answer settles the count even when it is a refusal, though the caller still gets the error.
// Without an answer the slot may still be held, so its 4096 bytes stay counted.
TEST(RemoteDramBackend, FreeLowersUsedOnceTheStatusArrivesWhateverItSays) {
    struct Case {
        const char* what;
        std::optional<Bytes> reply;  // none: the node never answers
        std::uint64_t freed_size;
        std::string error;
        std::uint64_t used_after;
    };
    // Freeing 10000 bytes with only 4096 counted has to stop at 0; a plain unsigned subtraction
    // would wrap to a huge value.
    const std::vector<Case> cases = {
        {"freed", kOk, 4096, "<no error>", 0},
        {"refused", kRefused, 4096, "remote free returned status 2", 0},
        {"more than was reserved here", kOk, 10000, "<no error>", 0},
        {"no answer", std::nullopt, 4096, "remote-rpc free status read timed out after 1000 ms", 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedNode node([&](const NodeRequest& r) -> std::optional<Bytes> {
            // Segment 3 and offset 512 differ from the usual values, so the FREE frame checked
            // below can only have them from the granted slot.
            if (r.opcode == remote_rpc::kOpReserve) return reserved_at(3, 512);
            return c.reply;
        });
        auto b = backend_for(node, std::make_shared<OneSidedStandIn>());
        auto slot = run(reserve_4k(b));
        ASSERT_TRUE(slot);
        // Changes the size after the reservation, so that the amount given back can differ from
        // the amount counted.
        slot->size = c.freed_size;
        EXPECT_EQ(error_of(b->free(*slot)), c.error);
        EXPECT_EQ(b->used(), c.used_after);
        auto requests = node.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].raw, cat({Bytes{3}, be(3, 4), be(512, 8), be(c.freed_size, 8)}));
    }
}

TEST(RemoteDramBackend, AWriteOfTheWrongSizeFailsBeforeAnythingIsSent) {
    ScriptedNode node(node_answering(kOk));
    auto transport = std::make_shared<OneSidedStandIn>();
    // The peer is fully reachable one-sided and exports are on, so a missing size check would
    // leave a trace: a push, an export or a connection.
    auto b = backend_for(node, transport, "127.0.0.1:9", 0x10000, text("peer-md"));
    const auto slot = slot_of(8192, 4096);
    // One byte too few here and one too many for the gathers below, so the check must demand
    // equality and not just that the data fits.
    const Bytes short_payload(4095, 7);
    // The region holds only 100 bytes. The error is about the stored size of 4097 against the
    // slot's 4096, not about the sum of the regions.
    std::vector<transport::MemRegion> regions{{0x1000, 100}};
    const std::string payload_text = "remote write payload is 4095 bytes, slot size is 4096";
    const std::string gather_text = "remote gather stored_size is 4097 bytes, slot size is 4096";
    EXPECT_EQ(error_of(b->write_bytes(kObjectId, slot, short_payload)), payload_text);
    EXPECT_EQ(error_of(b->write_bytes_for_put(kObjectId, slot, short_payload, sample_metadata(), 60000)), payload_text);
    EXPECT_EQ(error_of(b->write_gathered(kObjectId, slot, regions, 4097)), gather_text);
    EXPECT_EQ(error_of(b->write_gathered_for_put(kObjectId, slot, regions, 4097, sample_metadata(), 60000)),
              gather_text);
    // Three separate traces are ruled out: no control connection was accepted, nothing was pushed,
    // and no source record was exported, since the weak pointer was never set.
    EXPECT_EQ(node.accepted(), 0);
    EXPECT_TRUE(transport->pushes().empty());
    EXPECT_TRUE(transport->last_keepalive.expired());
}

TEST(RemoteDramBackend, WriteCommitCarriesEverythingInlineAndReadsEachOutcome) {
    struct Case {
        const char* what;
        Bytes reply;
        std::optional<TierCommit> outcome;
        std::string error;
        bool slot_kept;  // still counted in `used`: a stale slot was given back by the node
        bool pooled;
    };
    // After a stale answer the writer stops counting the slot without sending a FREE. After a
    // refusal it goes on counting, and giving the slot back is left to the caller.
    const std::vector<Case> cases = {
        {"applied", kOk, TierCommit::applied(), "<no error>", true, true},
        {"stale", stale(0x8000000000000099ULL), TierCommit::stale(0x8000000000000099ULL), "<no error>", false, true},
        {"stale without an id", stale(0), TierCommit::stale(0), "<no error>", false, true},
        {"refused", kRefused, std::nullopt, "remote write-commit returned status 2", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedNode node(node_answering(c.reply));
        // The peer is reachable one-sided too, yet the payload still travels inside the frame.
        auto transport = std::make_shared<OneSidedStandIn>();
        auto b = backend_for(node, transport, "127.0.0.1:9", 0x10000, text("peer-md"));
        for (std::uint64_t round = 1; round <= 2; ++round) {
            auto slot = run(reserve_4k(b));
            ASSERT_TRUE(slot);
            std::optional<TierCommit> got;
            auto task = [](Backend be, Slot s, std::optional<TierCommit>* out) -> runtime::Task<void> {
                *out = co_await be->write_bytes_for_put(kObjectId, std::move(s), pattern(4096), sample_metadata(),
                                                        60000);
            };
            EXPECT_EQ(error_of(task(b, *slot, &got)), c.error);
            EXPECT_EQ(got, c.outcome);
            // A kept slot adds 4096 in each round, so 4096 and then 8192. A stale one returns the
            // count to 0 both times.
            EXPECT_EQ(b->used(), c.slot_kept ? 4096 * round : 0u);
        }
        EXPECT_EQ(node.accepted(), c.pooled ? 1 : 2);
        EXPECT_TRUE(transport->pushes().empty());
        // Request 0 is the RESERVE of the first round and request 1 its commit frame. at() throws
        // if there are fewer, where plain indexing would be undefined.
        auto r = node.requests().at(1);
        EXPECT_EQ(r.opcode, remote_rpc::kOpWriteCommit);
        // Offset 8192 is the one node_answering grants, so the frame names the reserved slot.
        EXPECT_EQ(std::tie(r.object_id, r.segment_index, r.offset, r.size),
                  std::make_tuple(kObjectId, std::uint64_t{0}, std::uint64_t{8192}, std::uint64_t{4096}));
        EXPECT_EQ(r.ttl_ms, 60000u);
        EXPECT_EQ(r.metadata_json, model::to_json(sample_metadata()));
        EXPECT_EQ(r.payload, pattern(4096));
    }
}

// The TCP data plane: the bytes go into the peer's arena at the slot's offset, then BIND names
// the slot; the caller commits and the node is told with TRACK_COMMITTED.
class TcpDataPlane : public ::testing::Test {
protected:
    // Port 0 lets the system pick a free port, and the returned address is what the tests hand to
    // the backend. The server gets a copy of `store`; the tests rely on that copy sharing its
    // arena, since they look for the pushed bytes through their own.
    void SetUp() override { endpoint = run(tcp->serve_local("127.0.0.1:0", store)); }
    void TearDown() override { run(tcp->stop_serving()); }

    // The object bound over what the backend pushed at `offset`.
    Bytes arena_bytes(std::uint64_t offset, std::uint64_t len) {
        // The scripted node answers BIND without touching the store, so the test binds the range
        // itself before reading by id. A missing object reads as empty bytes, which differs from
        // the non-empty content the tests expect.
        run(store.bind_object(kObjectId, offset, len));
        return run(store.get_cloned(kObjectId)).value_or(Bytes{});
    }

    LocalStore store = LocalStore::create(1 << 16, false);
    std::shared_ptr<transport::tcp::TcpTransport> tcp = std::make_shared<transport::tcp::TcpTransport>();
    std::string endpoint;
};

TEST_F(TcpDataPlane, WriteBytesPushesThenBinds) {
    ScriptedNode node(node_answering(kOk));
    auto b = backend_for(node, tcp, endpoint);
    // The slot was not reserved through the node, so BIND is the only frame it sees.
    run(b->write_bytes(kObjectId, slot_of(1024, 100), pattern(100)));
    auto requests = node.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw, cat({Bytes{4}, be(kObjectId, 8), be(0, 4), be(1024, 8), be(100, 8)}));
    EXPECT_EQ(arena_bytes(1024, 100), pattern(100));
}

TEST_F(TcpDataPlane, AFailedPushOrBindIsReportedAndNothingMoreIsSent) {
    {
        ScriptedNode node(node_answering(kOk));
        // A port that was just found free has no listener, so the push cannot connect. The text
        // depends on the system, hence the check is only that some error came back.
        auto b = backend_for(node, tcp, "127.0.0.1:" + std::to_string(kestrum::testing::free_tcp_port()));
        EXPECT_NE(error_of(b->write_bytes(kObjectId, slot_of(0, 64), pattern(64))), "<no error>");
        EXPECT_EQ(node.accepted(), 0);  // no BIND after a failed push
    }
    {
        // RESERVE is still granted by node_answering; the refusal reaches only the BIND that
        // follows the successful push.
        ScriptedNode node(node_answering(kRefused));
        auto b = backend_for(node, tcp, endpoint);
        auto slot = run(reserve_4k(b));
        ASSERT_TRUE(slot);
        // A failed plain write leaves the slot reserved: the caller decides.
        EXPECT_EQ(error_of(b->write_bytes(kObjectId, *slot, pattern(4096))), "remote bind returned status 2");
        EXPECT_EQ(b->used(), 4096u);
        // RESERVE and BIND, with nothing sent afterwards to give the slot back.
        EXPECT_EQ(node.requests().size(), 2u);
    }
}

TEST_F(TcpDataPlane, GatheredPutIsNotCommittedUntilTheCallerTracksIt) {
    ScriptedNode node(node_answering(kOk));
    auto b = backend_for(node, tcp, endpoint);
    const auto head = pattern(300, 1);
    const auto tail = pattern(200, 9);
    std::vector<transport::MemRegion> regions{{transport::test::addr(head.data()), head.size()},
                                              {transport::test::addr(tail.data()), tail.size()}};
    auto metadata = sample_metadata();
    // The regions hold 300 + 200 = 500 bytes for a slot of 512. Over TCP the backend pushes them
    // and sends a BIND, so the node has no metadata to commit and the result is "not committed".
    const auto outcome = run(b->write_gathered_for_put(kObjectId, slot_of(2048, 512), regions, 512, metadata, 60000));
    EXPECT_EQ(outcome, TierCommit::not_committed());
    // The caller's part after its own commit. The backend does not send this frame by itself.
    run(b->note_committed_object(slot_of(2048, 512), metadata));

    auto requests = node.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].opcode, remote_rpc::kOpBind);
    EXPECT_EQ(requests[1].opcode, remote_rpc::kOpTrackCommitted);
    EXPECT_EQ(requests[1].object_id, kObjectId);
    EXPECT_EQ(requests[1].offset, 2048u);
    EXPECT_EQ(requests[1].ttl_ms, 0u);
    EXPECT_EQ(requests[1].metadata_json, model::to_json(metadata));
    // BIND was accepted, so its connection went back to the pool and served TRACK_COMMITTED as
    // well.
    EXPECT_EQ(node.accepted(), 1);

    // The last 12 bytes up to the slot size of 512 must be zero.
    auto expected = cat({head, tail, Bytes(12, 0)});
    EXPECT_EQ(arena_bytes(2048, 512), expected);
}

// The slot goes back by RELEASE with the object id: the BIND may have been carried out, and a
// FREE names only the range.
TEST_F(TcpDataPlane, AFailedGatheredPutGivesTheSlotBack) {
    // The refusal answers BIND and also RELEASE, because only RESERVE and FREE have fixed answers.
    // The count still drops to 0, so an answered RELEASE settles it whatever its status.
    ScriptedNode node(node_answering(kRefused));
    auto b = backend_for(node, tcp, endpoint);
    auto slot = run(reserve_4k(b));
    ASSERT_TRUE(slot);
    const auto bytes = pattern(4096);
    std::vector<transport::MemRegion> regions{{transport::test::addr(bytes.data()), bytes.size()}};
    // The caller sees the BIND's error; the refused RELEASE that follows does not replace it.
    EXPECT_EQ(error_of(b->write_gathered_for_put(kObjectId, *slot, regions, 4096, sample_metadata(), 60000)),
              "remote bind returned status 2");
    auto requests = node.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].opcode, remote_rpc::kOpBind);
    // The RELEASE layout is that of BIND with opcode 9: object id, segment 0, offset 8192, size
    // 4096.
    EXPECT_EQ(requests[2].raw, cat({Bytes{9}, be(kObjectId, 8), be(0, 4), be(8192, 8), be(4096, 8)}));
    EXPECT_EQ(b->used(), 0u);
}

TEST_F(TcpDataPlane, TrackCommittedRefusedIsAnError) {
    ScriptedNode node(node_answering(kRefused));
    auto b = backend_for(node, tcp, endpoint);
    EXPECT_EQ(error_of(b->note_committed_object(slot_of(0, 4096), sample_metadata())),
              "remote track-committed returned status 2");
}

TEST_F(TcpDataPlane, ReadsFetchTheObjectByIdFromThePeersDataPlane) {
    ScriptedNode node(node_answering(kOk));
    auto b = backend_for(node, tcp, endpoint);
    run(store.insert(kObjectId, 4096, pattern(100)));
    // Offset 0 and size 1 do not fit the 100-byte object, so a read that used the slot would
    // return the wrong bytes or length.
    const auto any_slot = slot_of(0, 1);  // reads ignore the slot
    EXPECT_EQ(run(b->read_cloned(kObjectId, any_slot)), pattern(100));
    Bytes one(100);
    EXPECT_EQ(run(b->read_into(kObjectId, any_slot, transport::test::addr(one.data()), one.size())), 100u);
    EXPECT_EQ(one, pattern(100));
    // The 100 bytes are split over two buffers of 40 and 60, filled in the order of the regions.
    Bytes a(40), c(60);
    std::vector<transport::MemRegion> regions{{transport::test::addr(a.data()), 40}, {transport::test::addr(c.data()), 60}};
    EXPECT_EQ(run(b->read_into_scatter(kObjectId, any_slot, regions)), 100u);
    EXPECT_EQ(cat({a, c}), pattern(100));
    // A remote object has no local reference to hand out, even though this test's store happens to
    // live in the same process.
    EXPECT_EQ(run(b->object_ref(kObjectId)), std::nullopt);
    EXPECT_EQ(node.accepted(), 0);  // no control traffic for reads
}

TEST(RemoteDramBackend, PushesAddressThePeerOneSidedOnlyWithBothItsMetadataAndArena) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> arena;
        std::optional<Bytes> md;
        std::string how;  // the plain write_bytes push; the gathered push adds "gathered_"
        std::string target;
        std::uint64_t addr;
    };
    // A one-sided address is the arena's base plus the slot's offset. In the second row, 100 below
    // the maximum plus 8192 would wrap to 8091, a low address outside the arena, so the sum stops
    // at the maximum. With either value missing, the push falls back to the endpoint and the bare
    // offset 8192.
    const std::vector<Case> cases = {
        {"metadata and arena", 0x7f0000000000ULL, text("peer-md"), "write_at_with_md", "peer-md", 0x7f0000000000ULL + 8192},
        {"address saturates", kU64Max - 100, text("peer-md"), "write_at_with_md", "peer-md", kU64Max},
        {"metadata only", std::nullopt, text("peer-md"), "write_at", "dp:1", 8192},
        {"arena only", 0x7f0000000000ULL, std::nullopt, "write_at", "dp:1", 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedNode node(node_answering(kOk));
        auto transport = std::make_shared<OneSidedStandIn>();
        // With exports on, the gathered put would be pulled by the node and there would be no push
        // to look at.
        transport->exports = false;
        auto b = backend_for(node, transport, "dp:1", c.arena, c.md);
        run(b->write_bytes(kObjectId, slot_of(8192, 64), pattern(64)));
        // Ten bytes of source for a stored size of 64: both pushes must still report 64, the size
        // of the slot.
        std::vector<transport::MemRegion> regions{{0x1000, 10}};
        EXPECT_EQ(run(b->write_gathered_for_put(kObjectId, slot_of(8192, 64), regions, 64, sample_metadata(), 1)),
                  TierCommit::not_committed());
        auto pushes = transport->pushes();
        ASSERT_EQ(pushes.size(), 2u);
        auto gathered_how = c.how == "write_at" ? "write_gathered_at" : "write_gathered_at_with_md";
        // The plain and the gathered push must agree on target and address. The second name is
        // turned into a std::string because the elements of the braced list need one common type.
        for (const auto& [push, how] : {std::pair{pushes[0], c.how}, std::pair{pushes[1], std::string(gathered_how)}}) {
            EXPECT_EQ(push.how, how);
            EXPECT_EQ(push.target, c.target);
            EXPECT_EQ(push.addr, c.addr);
            EXPECT_EQ(push.len, 64u);
        }
        auto requests = node.requests();
        // One BIND for each write: the fallback changes how the bytes travel, not how the node
        // learns of them.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].opcode, remote_rpc::kOpBind);
        EXPECT_EQ(requests[1].opcode, remote_rpc::kOpBind);
    }
}

TEST(RemoteDramBackend, ExportedRegionsArePulledByTheNodeWhileTheRecordIsAlive) {
    struct Case {
        const char* what;
        bool for_put;
        Bytes reply;
        std::optional<TierCommit> outcome;  // for a put
        std::string error;
    };
    const std::vector<Case> cases = {
        {"pull-bind", false, kOk, std::nullopt, "<no error>"},
        {"pull-bind refused", false, kRefused, std::nullopt, "remote pull-bind returned status 2"},
        {"pull-commit applied", true, kOk, TierCommit::applied(), "<no error>"},
        {"pull-commit stale", true, stale(77), TierCommit::stale(77), "<no error>"},
        {"pull-commit refused", true, kRefused, std::nullopt, "remote pull-commit returned status 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before the node, because the node's handler reads it while a request is being
        // handled.
        auto transport = std::make_shared<OneSidedStandIn>();
        // Starts false, so the later check also fails if no request reached the handler. It is set
        // before the reply goes out and read after the task has ended.
        bool alive_while_handled = false;
        ScriptedNode node([&](const NodeRequest&) -> std::optional<Bytes> {
            alive_while_handled = !transport->last_keepalive.expired();
            return c.reply;
        });
        auto b = backend_for(node, transport, "dp:1", 0x10000, text("peer-md"));
        std::vector<transport::MemRegion> regions{{0x1000, 300}, {0x9000, 200}};
        std::optional<TierCommit> got;
        auto task = [](Backend be, bool for_put, std::vector<transport::MemRegion> rs,
                       std::optional<TierCommit>* out) -> runtime::Task<void> {
            if (for_put) {
                *out = co_await be->write_gathered_for_put(kObjectId, slot_of(0, 512), std::move(rs), 512,
                                                           sample_metadata(), 60000);
            } else {
                co_await be->write_gathered(kObjectId, slot_of(0, 512), std::move(rs), 512);
            }
        };
        // Both calls share one task so that a single check covers them. `got` stays empty for a
        // plain write, which has no outcome, and for a refused put.
        EXPECT_EQ(error_of(task(b, c.for_put, regions, &got)), c.error);
        EXPECT_EQ(got, c.outcome);
        EXPECT_TRUE(alive_while_handled);
        // The record has to outlive the node's pull, but not the operation: once the task is over,
        // nothing may still hold it, whether the node accepted or refused.
        EXPECT_TRUE(transport->last_keepalive.expired());
        EXPECT_TRUE(transport->pushes().empty());

        auto requests = node.requests();
        // Exactly one frame, also in the refused cases: a refused pull-commit sends no RELEASE,
        // unlike the put whose BIND is refused after a push.
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests[0];
        EXPECT_EQ(r.opcode, c.for_put ? remote_rpc::kOpPullCommit : remote_rpc::kOpPullBind);
        // The pull-bind frame has no time-to-live field, hence the empty optional rather than 0.
        EXPECT_EQ(r.ttl_ms, c.for_put ? std::optional<std::uint64_t>(60000) : std::nullopt);
        // The source part holds the length of the writer's metadata (9 for "writer-md"), the
        // metadata, the number of regions (2), and then for each region two zero fields, the
        // address and the length. The regions keep the caller's order, which decides where their
        // bytes land in the slot.
        EXPECT_EQ(r.source, cat({be(9, 8), text("writer-md"), be(2, 4),             //
                                 Bytes{0}, be(0, 8), be(0x1000, 8), be(300, 8),      //
                                 Bytes{0}, be(0, 8), be(0x9000, 8), be(200, 8)}));
    }
}

}  // namespace
}  // namespace kestrum::tier
