// GetBatch answers sent from the arena in place, through the daemon's SDK server (its own
// accept loop and connection watch) over a Unix socket, against a real redis-server. The client
// talks through a proxy whose answer direction the test can stop, so the daemon's send stalls as
// it would for a client that stops reading: the objects of a stalled answer are removed and
// their ranges written over by new puts, and every byte the client finally receives is checked;
// a stalled answer's loan ends at the call's deadline, after which the removed objects' ranges
// are freed, also when a large client window let gRPC hand most of it to the socket write (the
// connection is then cut); answers lent while their objects are removed and put again from other
// threads are always a version put; and the answers that are copied instead (the arena's share
// for loans taken, a batch above it, a peer's object) are right.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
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
#include "daemon/get_batch.hpp"
#include "daemon/listener.hpp"
#include "daemon/put_batch.hpp"
#include "daemon/sdk_server.hpp"
#include "daemon/service_server.hpp"
#include "daemon/unsent_answers.hpp"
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

// An answer far larger than a socket takes (the server asks for a 4 MiB send buffer, which the
// kernel may double).
constexpr std::size_t kLargeObject = 256 * 1024;
constexpr std::uint64_t kLargeArena = 128 << 20;  // loans may hold 16 MiB of it
constexpr std::size_t kLargeBatch = 64;           // 16 MiB: the whole share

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
            // MSG_NOSIGNAL: the daemon may cut either side (an overdue answer), which must not
            // end the test process with SIGPIPE.
            const auto w = ::send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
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

// A client that speaks HTTP/2 itself: it grants the server the largest windows there are, sends
// one unary call and then reads nothing until asked to, so everything the server writes beyond
// what the socket takes waits in the server's socket write.
class WideOpenClient {
public:
    explicit WideOpenClient(const std::string& path) {
        fd_ = unix_socket();
        auto addr = address_of(path);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            throw std::runtime_error("connect failed");
        }
        // Every read is bounded: a server that never closes fails the test instead of hanging it.
        timeval limit{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        // SETTINGS: INITIAL_WINDOW_SIZE (4) at its largest; then the connection's window too.
        out += frame(4, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6));
        out += frame(8, 0, 0, be32(0x7fffffff - 65535));
        send_all(out);
        // The server's SETTINGS come first; acknowledged before the call.
        auto settings = read_frame();
        if (settings.type != 4) throw std::runtime_error("no SETTINGS from the server");
        send_all(frame(4, 1, 0, ""));
    }
    ~WideOpenClient() { ::close(fd_); }

    void call(const std::string& method, const std::string& message) {
        std::string headers;
        for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
                 {":method", "POST"},
                 {":scheme", "http"},
                 {":path", "/kestrum.v1.ClientDaemonService/" + method},
                 {":authority", "localhost"},
                 {"content-type", "application/grpc"},
                 {"te", "trailers"}}) {
            headers.push_back('\0');  // a literal without indexing, new name, no Huffman code
            headers.push_back(static_cast<char>(name.size()));
            headers += name;
            headers.push_back(static_cast<char>(value.size()));
            headers += value;
        }
        send_all(frame(1, 0x4, 1, headers));  // END_HEADERS
        std::string body(1, '\0');
        body += be32(static_cast<std::uint32_t>(message.size()));
        body += message;
        send_all(frame(0, 0x1, 1, body));  // END_STREAM
    }

    // Reads until the server closes the connection (or a read has waited a minute): the bytes of
    // the answer's DATA frames (the gRPC message frame, or as much of it as came).
    std::string read_to_end() {
        std::string data;
        for (;;) {
            auto f = read_frame();
            if (f.type < 0) return data;
            if (f.type == 0 && f.stream == 1) data += f.payload;
        }
    }

private:
    struct Frame {
        int type = -1;  // -1: the connection closed
        std::uint32_t stream = 0;
        std::string payload;
    };

    static std::string be32(std::uint32_t v) {
        return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    }
    static std::string frame(int type, int flags, std::uint32_t stream, const std::string& payload) {
        std::string out = be32(static_cast<std::uint32_t>(payload.size()) << 8).substr(0, 3);
        out.push_back(static_cast<char>(type));
        out.push_back(static_cast<char>(flags));
        out += be32(stream);
        return out + payload;
    }
    void send_all(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            const auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("send failed");
            done += static_cast<std::size_t>(n);
        }
    }
    bool read_exactly(std::string& into, std::size_t n) {
        into.resize(n);
        for (std::size_t done = 0; done < n;) {
            const auto got = ::recv(fd_, into.data() + done, n - done, 0);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }
    Frame read_frame() {
        std::string head;
        Frame f;
        if (!read_exactly(head, 9)) return f;
        const auto byte = [&head](int i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(head[i])); };
        const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
        if (!read_exactly(f.payload, length)) return f;
        f.type = static_cast<int>(byte(3));
        f.stream = ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
        return f;
    }

    int fd_ = -1;
};

// The gRPC message frame of a GetBatch answer that holds every payload: each result is ok (1)
// with its payload (2).
std::string answer_frame(const std::vector<std::string>& payloads) {
    std::string message;
    for (const auto& payload : payloads) {
        std::string result("\x08\x01\x12", 3);
        put_varint(result, payload.size());
        result += payload;
        message.push_back(0x0a);
        put_varint(message, result.size());
        message += result;
    }
    const auto n = static_cast<std::uint32_t>(message.size());
    std::string out(1, '\0');
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>(n >> shift));
    return out + message;
}

struct Answer {
    grpc::Status status;
    std::string body;
};

// One unary call under way; its answer once it has ended.
class PendingCall {
public:
    // The callback holds only the promise: the call's context (and through it the channel) stays
    // with the caller, so the channel's last reference is never dropped on gRPC's callback
    // thread, which cannot shut down the thread pool it runs on itself.
    PendingCall(grpc::GenericStub& stub, const std::string& method, const std::string& request)
        : state_(std::make_unique<State>()) {
        grpc::Slice slice(request);
        state_->request = grpc::ByteBuffer(&slice, 1);
        auto done = std::make_shared<std::promise<grpc::Status>>();
        done_ = done->get_future();
        stub.UnaryCall(&state_->ctx, "/kestrum.v1.ClientDaemonService/" + method, {}, &state_->request,
                       &state_->response, [done](grpc::Status s) { done->set_value(std::move(s)); });
    }
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    // A call never waited for is cancelled, and its end awaited before its context goes.
    ~PendingCall() {
        if (!done_.valid()) return;
        state_->ctx.TryCancel();
        done_.wait();
    }

    // The answer, or none when it has not come within `wait` (the call is then cancelled).
    std::optional<Answer> wait(std::chrono::seconds wait = std::chrono::seconds(120)) {
        if (done_.wait_for(wait) != std::future_status::ready) {
            state_->ctx.TryCancel();
            done_.get();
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
    };
    std::unique_ptr<State> state_;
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
    void SetUp() override { run(client::start(writer)); }
    void TearDown() override {
        if (proxy) proxy->resume();
        stub.reset();
        channel.reset();
        server.reset();  // cancels what is still under way
        proxy.reset();
        if (reader) run(client::stop(reader));
        run(client::stop(writer));
    }

    // Starts the reader with an arena of `arena` bytes, serves it, and connects the client
    // through the proxy.
    void serve(std::uint64_t arena) {
        reader = builder_for("reader", open_store(server_redis), nullptr, arena).try_build();
        run(client::start(reader));
        server = std::make_unique<SdkServer>(
            ClientDaemonServiceServer(std::make_shared<DaemonRpc>(reader, &rt()), rt().executor()));
        server->serve(bind_unix_listener(socket), false, rt().executor());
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

    static runtime::Runtime& rt() { return kestrum::testing::test_runtime(); }

    // Puts the objects (payload seed + i of `size` bytes for key i) into `c`'s arena, 16 per
    // batch.
    void put_all(const ClientPtr& c, const std::vector<std::string>& keys, std::size_t seed,
                 std::size_t size = kObject) {
        for (std::size_t at = 0; at < keys.size(); at += 16) {
            std::vector<BytePutItem> items;
            for (std::size_t i = at; i < std::min(keys.size(), at + 16); ++i) {
                const auto bytes = pattern(seed + i, size);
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
    ClientPtr reader;
    kestrum::testing::TempDir dir;
    std::string socket = (dir.path() / "sdk.sock").string();
    std::string proxied = (dir.path() / "proxy.sock").string();
    std::unique_ptr<SdkServer> server;
    std::unique_ptr<StallingProxy> proxy;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
};

// The answer stalls with 2 MiB lent (more than the stream window lets out), its
// objects are removed, and new objects fill the whole arena, evicting one another: a range
// freed under the stalled send would be written over. Every byte received is the old object's.
TEST_F(GetBatchLendingTest, AStalledAnswerSendsItsObjectsAfterTheyWereRemovedAndTheArenaRefilled) {
    serve(kArena);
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
    serve(kArena);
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

// A client that opened the largest windows and then stopped reading: gRPC hands the whole
// answer to the connection's socket write, far beyond what the socket takes, and the call's
// cancellation at its deadline does not reach those bytes. The connection is cut a grace after
// the deadline, so the loan still ends and the removed objects' ranges are freed and written
// over while the client reads nothing. What the client then reads is a prefix of the right
// answer, never whole, and never a byte of the new objects.
TEST_F(GetBatchLendingTest, AnAnswerHandedToTheSocketWriteEndsItsLoanWhenItsConnectionIsCut) {
    serve(kLargeArena);
    const auto keys = keys_named("held-", kLargeBatch);
    put_all(reader, keys, 0, kLargeObject);
    const auto used = reader->local_dram()->used_now();

    WideOpenClient client(socket);
    const auto gets = reader->metrics()->get_total.get();
    client.call("GetBatch", get_batch_request(keys, options_with(2000)));
    wait_for_gets(gets, kLargeBatch);
    EXPECT_EQ(ArenaLoan::lent_now(), kLargeBatch * kLargeObject) << "the answer was not lent";
    for (const auto& key : keys) EXPECT_TRUE(run(client::remove(reader, key))) << key;

    EXPECT_TRUE(wait_until([] { return ArenaLoan::lent_now() == 0; })) << "the loan outlived the deadline";
    EXPECT_TRUE(wait_until([&] { return reader->local_dram()->used_now() == used - kLargeBatch * kLargeObject; }))
        << "the removed objects' slots were not freed";
    put_all(reader, keys_named("new-", kLargeBatch), 1000, kLargeObject);

    std::vector<std::string> payloads;
    for (std::size_t i = 0; i < kLargeBatch; ++i) payloads.push_back(pattern(i, kLargeObject));
    const auto expected = answer_frame(payloads);
    const auto received = client.read_to_end();
    EXPECT_LT(received.size(), expected.size()) << "the answer came whole through a connection that was cut";
    EXPECT_GT(received.size(), 0u);
    EXPECT_TRUE(expected.compare(0, received.size(), received) == 0) << "bytes received differ from the answer";
}

// A request may ask for a time limit of months: the loan its answer is sent under still ends
// by the daemon's own bound on sending an answer (KESTRUM_SDK_ANSWER_SEND_TIMEOUT_MS, 30 s here).
TEST_F(GetBatchLendingTest, ALoanEndsByTheDaemonsAnswerSendTimeoutWhateverTimeTheRequestAsked) {
    serve(kArena);
    const auto keys = keys_named("asked-", 4);
    put_all(reader, keys, 0);
    model::GetOptions options = model::GetOptions::defaults();
    options.timeout_ms = std::uint64_t{1} << 40;
    const auto latest = std::chrono::steady_clock::now() + answer_send_timeout_from_settings();
    const auto results = run(get_batch(reader, keys, options));
    ASSERT_EQ(results.size(), keys.size());
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error().message();
        ASSERT_TRUE(result->loan()) << "the answer was not lent";
        EXPECT_LE(result->loan()->until(), latest + std::chrono::seconds(5));
    }
}

// Lent answers while other threads remove the objects and put them again with other bytes:
// every object an answer carries is whole and one of the versions put for its key.
TEST_F(GetBatchLendingTest, LentAnswersWhileTheirObjectsAreReplacedAreAlwaysAVersionPut) {
    serve(kArena);
    constexpr std::size_t kKeys = 8;
    constexpr std::size_t kVersions = 12;
    constexpr std::size_t kReaders = 2;
    const auto keys = keys_named("turn-", kKeys);
    auto seed_of = [](std::size_t version) { return version * 1000; };
    std::vector<std::vector<std::string>> versions(kKeys);  // by key, the payload of each version
    for (std::size_t i = 0; i < kKeys; ++i) {
        for (std::size_t v = 0; v < kVersions; ++v) versions[i].push_back(pattern(seed_of(v) + i));
    }
    put_all(reader, keys, seed_of(0));

    std::atomic<bool> done{false};
    std::atomic<std::size_t> answered{0};
    std::vector<std::thread> readers;
    for (std::size_t r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                auto answer = PendingCall(*stub, "GetBatch", get_batch_request(keys, "")).wait();
                ASSERT_TRUE(answer && answer->status.ok());
                const auto elements = elements_of(answer->body);
                ASSERT_EQ(elements.size(), kKeys);
                for (std::size_t i = 0; i < kKeys; ++i) {
                    if (!elements[i].ok) continue;  // removed just then
                    const auto& put = versions[i];
                    EXPECT_TRUE(std::find(put.begin(), put.end(), elements[i].payload) != put.end()) << keys[i] << ": bytes of no version put";
                    answered.fetch_add(1);
                }
            }
        });
    }
    for (std::size_t v = 1; v < kVersions; ++v) {
        for (const auto& key : keys) EXPECT_TRUE(run(client::remove(reader, key))) << key;
        put_all(reader, keys, seed_of(v));
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_GT(answered.load(), 0u);
    EXPECT_TRUE(wait_until([] { return ArenaLoan::lent_now() == 0; }));
    for (std::size_t i = 0; i < kKeys; ++i) {
        auto answer = PendingCall(*stub, "GetBatch", get_batch_request({keys[i]}, "")).wait();
        ASSERT_TRUE(answer && answer->status.ok());
        const auto elements = elements_of(answer->body);
        ASSERT_EQ(elements.size(), 1u);
        EXPECT_TRUE(elements[0].ok && elements[0].payload == versions[i].back()) << keys[i];
    }
}

// Answers that are copied, not lent, are right too: while other answers hold the arena's whole
// share for loans, a batch above that share, and a batch with a peer's object (read over the
// network into a buffer, beside a local one that is lent).
TEST_F(GetBatchLendingTest, CopiedAnswersAreRight) {
    serve(kArena);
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
