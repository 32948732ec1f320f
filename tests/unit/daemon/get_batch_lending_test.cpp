// GetBatch answers sent from the arena in place, through the SDK's gRPC server over a Unix
// socket, against a real redis-server. The client talks through a proxy whose answer direction
// the test can stop, so the daemon's send stalls as it would for a client that stops reading:
// the objects of a stalled answer are removed and their ranges written over by new puts, and
// every byte the client finally receives is checked; a stalled answer's loan ends at the call's
// deadline, after which the removed objects' ranges are freed; and the answers that are copied
// instead (the arena's share for loans taken, a batch above it, a peer's object) are right.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "daemon/arena_loan.hpp"
#include "daemon/daemon_rpc.hpp"
#include "daemon/put_batch.hpp"
#include "daemon/service_server.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/client/read/remove.hpp"
#include "unit/client/read_test_support.hpp"
#include "unit/daemon/sdk_wire.hpp"

namespace kestrum::daemon {
namespace {

using client::ClientPtr;
using namespace client::testing;
using namespace daemon::testing;

constexpr std::size_t kObject = 64 * 1024;
constexpr std::uint64_t kArena = 16 << 20;  // loans may hold 2 MiB of it
constexpr std::size_t kBatch = 32;          // 2 MiB: the whole share

int unix_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

sockaddr_un address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    return addr;
}

// A Unix-socket proxy for one connection: bytes from the client go to the server at once;
// bytes from the server go to the client only while the answer direction is open. Stopped, it
// reads nothing from the server, so the server's socket fills and its send stalls.
class StallingProxy {
public:
    StallingProxy(std::string listen_path, std::string server_path)
        : listen_path_(std::move(listen_path)), server_path_(std::move(server_path)) {
        listener_ = unix_socket();
        auto addr = address_of(listen_path_);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listener_, 1) != 0) {
            throw std::runtime_error("proxy listen failed");
        }
        thread_ = std::thread([this] { run(); });
    }
    ~StallingProxy() {
        stop_ = true;
        thread_.join();
        for (int fd : {listener_, client_, server_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    void stall() { open_ = false; }
    void resume() { open_ = true; }

private:
    // Moves what `from` has to `to`; false once either side is gone.
    static bool pump(int from, int to) {
        char buf[16384];
        const auto n = ::read(from, buf, sizeof(buf));
        if (n <= 0) return false;
        for (ssize_t done = 0; done < n;) {
            const auto w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w <= 0) return false;
            done += w;
        }
        return true;
    }

    void run() {
        while (!stop_ && client_ < 0) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) == 1) client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        }
        if (stop_) return;
        server_ = unix_socket();
        auto addr = address_of(server_path_);
        if (::connect(server_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
        while (!stop_) {
            pollfd fds[2] = {{client_, POLLIN, 0}, {server_, static_cast<short>(open_ ? POLLIN : 0), 0}};
            if (::poll(fds, 2, 20) <= 0) continue;
            if ((fds[0].revents & (POLLIN | POLLHUP)) && !pump(client_, server_)) return;
            if (open_ && (fds[1].revents & (POLLIN | POLLHUP)) && !pump(server_, client_)) return;
        }
    }

    std::string listen_path_;
    std::string server_path_;
    int listener_ = -1;
    int client_ = -1;
    int server_ = -1;
    std::atomic<bool> open_{true};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Answer {
    grpc::Status status;
    std::string body;
};

// One unary call under way; its answer once it has ended.
class PendingCall {
public:
    PendingCall(grpc::GenericStub& stub, const std::string& method, const std::string& request)
        : state_(std::make_shared<State>()) {
        grpc::Slice slice(request);
        state_->request = grpc::ByteBuffer(&slice, 1);
        auto state = state_;
        stub.UnaryCall(&state_->ctx, "/kestrum.v1.ClientDaemonService/" + method, {}, &state_->request,
                       &state_->response, [state](grpc::Status s) { state->done.set_value(std::move(s)); });
        done_ = state_->done.get_future();
    }

    // The answer, or none when it has not come within `wait` (the call is then cancelled).
    std::optional<Answer> wait(std::chrono::seconds wait = std::chrono::seconds(120)) {
        if (done_.wait_for(wait) != std::future_status::ready) {
            state_->ctx.TryCancel();
            done_.wait();
            return std::nullopt;
        }
        Answer answer{done_.get(), {}};
        std::vector<grpc::Slice> slices;
        if (state_->response.Valid()) {
            EXPECT_TRUE(state_->response.Dump(&slices).ok());
        }
        for (auto& s : slices) answer.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
        return answer;
    }

private:
    struct State {
        grpc::ClientContext ctx;
        grpc::ByteBuffer request;
        grpc::ByteBuffer response;
        std::promise<grpc::Status> done;
    };
    std::shared_ptr<State> state_;
    std::future<grpc::Status> done_;
};

// A GetBatchRequest: the keys (field 1) and the options text (field 2).
std::string get_batch_request(const std::vector<std::string>& keys, const std::string& options_json) {
    auto out = keys_request(keys);
    out.push_back(0x12);
    put_varint(out, options_json.size());
    out += options_json;
    return out;
}

std::string options_with(std::uint64_t timeout_ms) {
    return R"({"prefer_local":true,"allow_remote":true,"allow_cold_tier":true,"timeout_ms":)" +
           std::to_string(timeout_ms) + "}";
}

std::string pattern(std::size_t seed, std::size_t size = kObject) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((seed * 131 + i * 7 + i / 251) & 0xff);
    return out;
}

std::vector<std::string> keys_named(const std::string& prefix, std::size_t n) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(prefix + std::to_string(i));
    return keys;
}

class GetBatchLendingTest : public ::testing::Test {
protected:
    void SetUp() override {
        run(client::start(writer));
        run(client::start(reader));
        service = std::make_unique<ClientDaemonServiceServer>(std::make_shared<DaemonRpc>(reader, &rt()),
                                                              rt().executor());
        grpc::ServerBuilder builder;
        service->mount(builder);
        builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
        server = builder.BuildAndStart();
        ASSERT_TRUE(server);
        proxy = std::make_unique<StallingProxy>(proxied, socket);
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(64 << 20);
        // A stream window that stays small: most of a stalled answer waits in the server's
        // stream, not in its connection's socket write.
        args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
        args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
        channel = grpc::CreateCustomChannel("unix:" + proxied, grpc::InsecureChannelCredentials(), args);
        ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(60)));
        stub = std::make_unique<grpc::GenericStub>(channel);
    }
    void TearDown() override {
        if (proxy) proxy->resume();
        stub.reset();
        channel.reset();
        if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(30));
        server.reset();
        proxy.reset();
        service.reset();
        run(client::stop(writer));
        run(client::stop(reader));
    }

    static runtime::Runtime& rt() { return kestrum::testing::test_runtime(); }

    // Puts the objects (payload i for key i) into `c`'s arena, 16 per batch.
    void put_all(const ClientPtr& c, const std::vector<std::string>& keys, std::size_t seed) {
        for (std::size_t at = 0; at < keys.size(); at += 16) {
            std::vector<BytePutItem> items;
            for (std::size_t i = at; i < std::min(keys.size(), at + 16); ++i) {
                const auto bytes = pattern(seed + i);
                items.push_back(BytePutItem{keys[i], Bytes(bytes.begin(), bytes.end()),
                                            model::PutConfig{600000, model::Tier::Dram, false}});
            }
            for (const auto& ack : run(put_batch(c, std::move(items)))) {
                ASSERT_TRUE(ack.ok()) << ack.error().message();
            }
        }
        ASSERT_TRUE(wait_until([&] { return record_of(store, keys.back()).has_value(); }));
    }

    // Every element of the answer holds the object put for its key from `seed`.
    static void expect_objects(const std::optional<Answer>& answer, const std::vector<std::string>& keys,
                               std::size_t seed) {
        ASSERT_TRUE(answer) << "no answer";
        ASSERT_TRUE(answer->status.ok()) << answer->status.error_message();
        const auto elements = elements_of(answer->body);
        ASSERT_EQ(elements.size(), keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_TRUE(elements[i].ok) << keys[i] << ": " << elements[i].error;
            EXPECT_TRUE(elements[i].payload == pattern(seed + i)) << keys[i] << ": bytes differ";
        }
    }

    // Waits until the reader has counted `n` more gets than `before`: the answer is built.
    void wait_for_gets(std::uint64_t before, std::size_t n) {
        ASSERT_TRUE(wait_until([&] { return reader->metrics()->get_total.get() >= before + n; }));
    }

    RedisServer server_redis;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server_redis);
    ClientPtr writer = builder_for("writer", open_store(server_redis)).try_build();
    ClientPtr reader = builder_for("reader", open_store(server_redis), nullptr, kArena).try_build();
    kestrum::testing::TempDir dir;
    std::string socket = (dir.path() / "sdk.sock").string();
    std::string proxied = (dir.path() / "proxy.sock").string();
    std::unique_ptr<ClientDaemonServiceServer> service;
    std::unique_ptr<grpc::Server> server;
    std::unique_ptr<StallingProxy> proxy;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
};

// The answer stalls with 2 MiB lent (more than the socket and the stream window take), its
// objects are removed, and new objects fill the whole arena, evicting one another: a range
// freed under the stalled send would be written over. Every byte received is the old object's.
TEST_F(GetBatchLendingTest, AStalledAnswerSendsItsObjectsAfterTheyWereRemovedAndTheArenaRefilled) {
    const auto old_keys = keys_named("old-", kBatch);
    put_all(reader, old_keys, 0);
    ASSERT_EQ(ArenaLoan::lent_now(), 0u);

    proxy->stall();
    const auto gets = reader->metrics()->get_total.get();
    PendingCall call(*stub, "GetBatch", get_batch_request(old_keys, options_with(600000)));
    wait_for_gets(gets, kBatch);
    EXPECT_EQ(ArenaLoan::lent_now(), kBatch * kObject) << "the answer was not lent";

    for (const auto& key : old_keys) EXPECT_TRUE(run(client::remove(reader, key))) << key;
    // Twice the arena in new objects: every range that comes free is written again.
    put_all(reader, keys_named("new-", 2 * kArena / kObject), 1000);

    proxy->resume();
    expect_objects(call.wait(), old_keys, 0);
    EXPECT_TRUE(wait_until([] { return ArenaLoan::lent_now() == 0; }));
}

// A client that never reads again: at the call's deadline the server cancels the call, gRPC
// drops the answer, the loan ends and the removed objects' slots go back to the arena, all
// while the proxy still holds the answer back.
TEST_F(GetBatchLendingTest, AStalledAnswersLoanEndsAtTheCallsDeadlineAndEvictionThenFreesItsRanges) {
    const auto keys = keys_named("held-", kBatch);
    put_all(reader, keys, 0);
    const auto used = reader->local_dram()->used_now();

    proxy->stall();
    const auto gets = reader->metrics()->get_total.get();
    PendingCall call(*stub, "GetBatch", get_batch_request(keys, options_with(10000)));
    wait_for_gets(gets, kBatch);
    for (const auto& key : keys) EXPECT_TRUE(run(client::remove(reader, key))) << key;

    // Nothing but the server's own cancellation ends this call early (the client sets no
    // deadline), and the server sets one only for an answer that holds a loan.
    EXPECT_TRUE(wait_until([] { return ArenaLoan::lent_now() == 0; })) << "the loan outlived the deadline";
    EXPECT_TRUE(wait_until([&] { return reader->local_dram()->used_now() == used - kBatch * kObject; }))
        << "the removed objects' slots were not freed";

    proxy->resume();
    auto answer = call.wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status.error_code(), grpc::StatusCode::CANCELLED);
}

// Answers that are copied, not lent, are right too: while other answers hold the arena's whole
// share for loans, a batch above that share, and a batch with a peer's object (read over the
// network into a buffer, beside a local one that is lent).
TEST_F(GetBatchLendingTest, CopiedAnswersAreRight) {
    const auto mine = keys_named("mine-", kBatch + 8);
    put_all(reader, mine, 0);
    put_all(writer, {"theirs"}, 500);

    struct Case {
        const char* name;
        std::vector<std::string> keys;
        bool share_taken;
        bool copied;  // no object of it is lent
    };
    const std::vector<std::string> first(mine.begin(), mine.begin() + 4);
    const std::vector<Case> cases{
        {"the share taken by other answers", first, true, true},
        {"a batch above the share", mine, false, true},
        {"a peer's object and a local one", {"theirs", mine.front()}, false, false},
    };
    const std::uint64_t share = kArena / ArenaLoan::kArenaShare;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<ArenaLoan> others;
        if (c.share_taken) {
            others = ArenaLoan::take(share, kArena, std::chrono::steady_clock::now() + std::chrono::minutes(1));
            ASSERT_TRUE(others);
        }
        // Held back, a copied answer takes no loan.
        proxy->stall();
        const auto gets = reader->metrics()->get_total.get();
        PendingCall call(*stub, "GetBatch", get_batch_request(c.keys, ""));
        wait_for_gets(gets, c.keys.size());
        if (c.copied) {
            EXPECT_EQ(ArenaLoan::lent_now(), others ? share : 0);
        }
        proxy->resume();
        auto answer = call.wait();
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->status.ok()) << answer->status.error_message();
        const auto elements = elements_of(answer->body);
        ASSERT_EQ(elements.size(), c.keys.size());
        for (std::size_t i = 0; i < c.keys.size(); ++i) {
            const auto& key = c.keys[i];
            const auto seed = key == "theirs" ? 500 : std::stoul(key.substr(5));
            EXPECT_TRUE(elements[i].ok) << key << ": " << elements[i].error;
            EXPECT_TRUE(elements[i].payload == pattern(seed)) << key << ": bytes differ";
        }
        others.reset();
        EXPECT_TRUE(wait_until([] { return ArenaLoan::lent_now() == 0; }));
    }
}

}  // namespace
}  // namespace kestrum::daemon
