// The SDK's Get, Exists, GetBatch and PutBatch through the daemon's gRPC server over a Unix
// socket, against a real redis-server, with a writer and a reader client over TCP on 127.0.0.1.
// A call that needs no I/O (this arena's objects, a miss the negative cache knows, a put that
// local DRAM takes with room) is answered on the gRPC thread that received it: it completes
// while every runtime thread is held. A call that needs I/O (a peer's object, a key only Redis
// can answer, a put that must evict first) goes to the runtime and completes there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "daemon/daemon_rpc.hpp"
#include "daemon/listener.hpp"
#include "daemon/put_batch.hpp"
#include "daemon/queue_turns.hpp"
#include "daemon/sdk_server.hpp"
#include "kestrum/local_objects/table.hpp"
#include "kestrum/runtime/sync.hpp"
#include "unit/daemon/sdk_wire.hpp"
#include "fixtures/test_support.hpp"
#include "fixtures/held_runtime.hpp"
#include "unit/client/read_test_support.hpp"

namespace kestrum::daemon {
namespace {

using client::ClientPtr;
using namespace client::testing;
using namespace daemon::testing;

constexpr std::size_t kSize = 256 * 1024;


struct Answer {
    grpc::Status status;
    std::string body;
};

// The test's gRPC client. Its calls complete on a completion queue that the test thread itself
// polls, and each call's objects are destroyed there once it has completed, so no call holds
// the channel after it returns and the channel is released on the test thread: never on one of
// gRPC's own threads, where dropping the last reference to a channel is not safe.
class TestClient {
public:
    explicit TestClient(const std::string& target) {
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(64 << 20);
        channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
        stub_ = std::make_unique<grpc::GenericStub>(channel_);
    }
    ~TestClient() {
        sent_.reset();
        stub_.reset();
        channel_.reset();
        cq_.Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (cq_.Next(&tag, &ok)) {
        }
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool wait_for_connected(std::chrono::seconds wait) {
        return channel_->WaitForConnected(std::chrono::system_clock::now() + wait);
    }

    // One unary call; the answer, or none when it has not come within `wait` (the call is then
    // cancelled and its end awaited).
    std::optional<Answer> call(const std::string& method, const std::string& request, std::chrono::seconds wait) {
        grpc::ClientContext ctx;
        grpc::Slice slice(request);
        grpc::ByteBuffer request_buffer(&slice, 1);
        grpc::ByteBuffer response;
        grpc::Status status;
        auto rpc = stub_->PrepareUnaryCall(&ctx, "/kestrum.v1.ClientDaemonService/" + method, request_buffer, &cq_);
        rpc->StartCall();
        int finished = 0;
        rpc->Finish(&response, &status, &finished);
        bool answered = next_is(&finished, std::chrono::system_clock::now() + wait);
        if (!answered) {
            ctx.TryCancel();
            // A cancelled call ends promptly; it must end before its objects go.
            EXPECT_TRUE(next_is(&finished, std::chrono::system_clock::now() + std::chrono::seconds(60)))
                << "a cancelled call never ended";
            return std::nullopt;
        }
        return answer_of(status, response);
    }

    // Starts a unary call as a stream, so that its request is known to be written out: true
    // once the request and the end of the client's side have been sent, within `wait`. Its
    // answer is then taken by answer_sent(). One such call at a time, none beside call().
    bool send(const std::string& method, const std::string& request, std::chrono::seconds wait) {
        const auto until = std::chrono::system_clock::now() + wait;
        sent_ = std::make_unique<SentCall>();
        sent_->stream = stub_->PrepareCall(&sent_->ctx, "/kestrum.v1.ClientDaemonService/" + method, &cq_);
        int started = 0;
        int written = 0;
        int closed = 0;
        sent_->stream->StartCall(&started);
        if (!next_is(&started, until)) return false;
        grpc::Slice slice(request);
        grpc::ByteBuffer buffer(&slice, 1);
        sent_->stream->Write(buffer, &written);
        if (!next_is(&written, until)) return false;
        sent_->stream->WritesDone(&closed);
        return next_is(&closed, until);
    }

    // The answer of the call send() started, or none when it has not come within `wait` (the
    // call is then cancelled and its end awaited).
    std::optional<Answer> answer_sent(std::chrono::seconds wait) {
        auto call = std::move(sent_);
        grpc::ByteBuffer response;
        grpc::Status status;
        int read = 0;
        int finished = 0;
        call->stream->Read(&response, &read);
        if (!next_is(&read, std::chrono::system_clock::now() + wait)) {
            call->ctx.TryCancel();
            EXPECT_TRUE(next_is(&read, std::chrono::system_clock::now() + std::chrono::seconds(60)));
            call->stream->Finish(&status, &finished);
            EXPECT_TRUE(next_is(&finished, std::chrono::system_clock::now() + std::chrono::seconds(60)));
            return std::nullopt;
        }
        call->stream->Finish(&status, &finished);
        if (!next_is(&finished, std::chrono::system_clock::now() + std::chrono::seconds(60))) return std::nullopt;
        return answer_of(status, response);
    }

private:
    static Answer answer_of(const grpc::Status& status, grpc::ByteBuffer& response) {
        Answer answer{status, {}};
        std::vector<grpc::Slice> slices;
        if (response.Valid()) {
            EXPECT_TRUE(response.Dump(&slices).ok());
        }
        for (auto& s : slices) answer.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
        return answer;
    }

    struct SentCall {
        grpc::ClientContext ctx;
        std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;
    };

    // Whether `tag`, the one call under way, completed by `until`.
    bool next_is(void* tag, std::chrono::system_clock::time_point until) {
        void* got = nullptr;
        bool ok = false;
        if (cq_.AsyncNext(&got, &ok, until) != grpc::CompletionQueue::GOT_EVENT) return false;
        EXPECT_EQ(got, tag);
        return true;
    }

    grpc::CompletionQueue cq_;
    std::shared_ptr<grpc::Channel> channel_;
    std::unique_ptr<grpc::GenericStub> stub_;
    std::unique_ptr<SentCall> sent_;
};

class SdkFastPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock->set_wall_ms(model::now_ms());
        run(client::start(writer));
        run(client::start(reader));
        server = std::make_unique<SdkServer>(
            ClientDaemonServiceServer(std::make_shared<DaemonRpc>(reader, &rt()), rt().executor()));
        server->serve(bind_unix_listener(socket), false, rt().executor());
        sdk = std::make_unique<TestClient>("unix:" + socket);
        // Connected before the runtime is held: the accept loop runs on it.
        ASSERT_TRUE(sdk->wait_for_connected(std::chrono::seconds(60)));
    }
    void TearDown() override {
        sdk.reset();
        server->drop();
        server.reset();
        run(client::stop(writer));
        run(client::stop(reader));
    }

    static runtime::Runtime& rt() { return kestrum::testing::test_runtime(); }

    // One unary call; the answer, or none when it has not come within `wait`.
    std::optional<Answer> call(const std::string& method, const std::string& request,
                               std::chrono::seconds wait = std::chrono::seconds(60)) {
        return sdk->call(method, request, wait);
    }

    void put_from(const ClientPtr& c, const std::string& key, const std::string& payload) {
        auto acks = run(put_batch(c, {BytePutItem{key, Bytes(payload.begin(), payload.end()),
                                                  model::PutConfig{600000, model::Tier::Dram, true}}}));
        ASSERT_TRUE(acks[0].ok()) << acks[0].error().message();
        ASSERT_TRUE(wait_until([&] { return record_of(store, key).has_value(); }));
    }

    // Every item of a PutBatch answered `answer` succeeded and is held in the reader's arena
    // with its own bytes.
    void expect_put_and_stored_exact(const std::optional<Answer>& answer,
                                     const std::vector<std::pair<std::string, std::string>>& items) {
        ASSERT_TRUE(answer);
        ASSERT_TRUE(answer->status.ok()) << answer->status.error_message();
        const auto results = fields_of(answer->body);
        ASSERT_EQ(results.size(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& [key, payload] = items[i];
            bool ok = false;
            for (const auto& f : fields_of(results[i].bytes)) {
                if (f.number == 1) ok = f.varint != 0;
            }
            EXPECT_TRUE(ok) << key;
            const auto found = local_objects::LocalObjectTable::lookup_local_now(reader->local_table(), key);
            ASSERT_TRUE(found) << key;
            const auto lease = reader->local_dram()->store().lease_now(found->object_id);
            ASSERT_TRUE(lease) << key;
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(lease->data()), lease->len()) == payload) << key;
        }
    }

    static std::string pattern(char seed, std::size_t size = kSize) {
        std::string out(size, '\0');
        for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i % 251);
        return out;
    }

    RedisServer server_redis;
    std::shared_ptr<metadata::RedisMetadataStore> store = open_store(server_redis);
    ClientPtr writer = builder_for("writer", open_store(server_redis)).try_build();
    // The reader's caches age by this clock alone, so an entry a case relies on (the negative
    // cache's, kept for half a second) holds however long the cases before it took.
    std::shared_ptr<runtime::ManualTimeSource> clock = std::make_shared<runtime::ManualTimeSource>();
    ClientPtr reader = builder_for("reader", open_store(server_redis)).time_source(clock).try_build();
    kestrum::testing::TempDir dir;
    std::string socket = (dir.path() / "sdk.sock").string();
    std::unique_ptr<SdkServer> server;
    std::unique_ptr<TestClient> sdk;
};

TEST_F(SdkFastPathTest, CallsFromMemoryAreAnsweredWhileTheRuntimeIsHeldAndOthersOnTheRuntime) {
    const auto mine = pattern(1);
    const auto also_mine = pattern(2);
    const auto theirs = pattern(3);
    put_from(reader, "mine", mine);
    put_from(reader, "also-mine", also_mine);
    put_from(writer, "theirs", theirs);
    {
        auto& cache = *reader->metadata_cache();
        auto guard = cache.mu.lock_blocking();
        cache.value.missing.insert("absent");
    }

    struct Case {
        const char* name;
        std::string method;
        std::vector<std::string> keys;
        bool here;  // answered while the runtime is held
    };
    const std::vector<Case> cases{
        {"a batch of this arena's objects and a known miss", "GetBatch", {"mine", "absent", "also-mine"}, true},
        {"a batch with a peer's object", "GetBatch", {"mine", "theirs"}, false},
        {"a batch with a key only Redis knows", "GetBatch", {"never-stored", "mine"}, false},
        {"one local object", "Get", {"also-mine"}, true},
        {"a known miss", "Get", {"absent"}, true},
        {"a peer's object", "Get", {"theirs"}, false},
        {"keys the caches and the table know", "Exists", {"mine", "absent", "mine"}, true},
        {"a key only Redis knows", "Exists", {"unknown", "mine"}, false},
    };
    auto expected_bytes = [&](const std::string& key) -> std::string {
        if (key == "mine") return mine;
        if (key == "also-mine") return also_mine;
        if (key == "theirs") return theirs;
        return "";
    };
    auto stored = [](const std::string& key) { return key == "mine" || key == "also-mine" || key == "theirs"; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto gets_before = reader->metrics()->get_total.get();
        const auto local_before = reader->metrics()->get_hit_local_total.get();
        std::optional<Answer> answer;
        if (c.here) {
            kestrum::testing::HeldRuntime held;
            answer = call(c.method, keys_request(c.keys), std::chrono::seconds(30));
            ASSERT_TRUE(answer) << "not answered while the runtime was held";
        } else {
            answer = call(c.method, keys_request(c.keys));
            ASSERT_TRUE(answer);
        }
        std::uint64_t local_hits = 0;
        for (const auto& key : c.keys) local_hits += key == "mine" || key == "also-mine";
        if (c.method == "Get") {
            const auto& key = c.keys.front();
            if (!stored(key)) {
                EXPECT_EQ(answer->status.error_code(), grpc::StatusCode::INTERNAL);
                EXPECT_EQ(answer->status.error_message(), "cache miss: " + key);
            } else {
                ASSERT_TRUE(answer->status.ok()) << answer->status.error_message();
                const auto fields = fields_of(answer->body);
                ASSERT_EQ(fields.size(), 1u);
                EXPECT_TRUE(fields[0].bytes == expected_bytes(key));
            }
        } else {
            ASSERT_TRUE(answer->status.ok()) << answer->status.error_message();
            const auto elements = elements_of(answer->body);
            ASSERT_EQ(elements.size(), c.keys.size());
            for (std::size_t i = 0; i < c.keys.size(); ++i) {
                const auto& key = c.keys[i];
                const auto& e = elements[i];
                if (c.method == "Exists") {
                    EXPECT_TRUE(e.ok) << key << ": " << e.error;
                    EXPECT_EQ(e.exists, stored(key)) << key;
                } else if (stored(key)) {
                    EXPECT_TRUE(e.ok) << key << ": " << e.error;
                    EXPECT_TRUE(e.payload == expected_bytes(key)) << key;
                } else {
                    EXPECT_FALSE(e.ok);
                    EXPECT_EQ(e.error, "cache miss: " + key);
                }
            }
        }
        if (c.method != "Exists") {
            EXPECT_EQ(reader->metrics()->get_total.get() - gets_before, c.keys.size());
            EXPECT_EQ(reader->metrics()->get_hit_local_total.get() - local_before, local_hits);
        }
    }
}

// A PutBatch that local DRAM takes with room (1 MiB arena, 512 KiB in use) is put and answered
// on the gRPC thread while every runtime thread is held; its records reach Redis once the
// runtime runs again. One with an item that must evict first goes on on the runtime. Every
// item of both reads back through the server with its own bytes.
TEST_F(SdkFastPathTest, APutBatchLocalDramTakesIsAnsweredWhileTheRuntimeIsHeldAndOneThatEvictsOnTheRuntime) {
    put_from(reader, "mine", pattern(1));
    put_from(reader, "also-mine", pattern(2));

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> items;
        bool here;
    };
    const std::vector<Case> cases{
        {"room for every item", {{"room-0", pattern(4, 300000)}, {"room-1", pattern(5, 4096)}}, true},
        {"an item that must evict", {{"room-2", pattern(6, 4096)}, {"evicts", pattern(7, kSize)}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Answer> answer;
        if (c.here) {
            kestrum::testing::HeldRuntime held;
            answer = call("PutBatch", put_batch_request(c.items), std::chrono::seconds(30));
            ASSERT_TRUE(answer) << "not answered while the runtime was held";
            // The publication waits for the runtime.
            for (const auto& [key, payload] : c.items) {
                EXPECT_EQ(server_redis.command({"EXISTS", store->obj_key(key)}).integer, 0) << key;
            }
        } else {
            answer = call("PutBatch", put_batch_request(c.items));
            ASSERT_TRUE(answer);
        }
        ASSERT_TRUE(answer->status.ok()) << answer->status.error_message();
        const auto results = fields_of(answer->body);
        ASSERT_EQ(results.size(), c.items.size());
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            const auto& [key, payload] = c.items[i];
            SCOPED_TRACE(key);
            std::uint64_t object_id = 0;
            bool ok = false;
            std::string error;
            for (const auto& f : fields_of(results[i].bytes)) {
                if (f.number == 1) ok = f.varint != 0;
                if (f.number == 2) object_id = f.varint;
                if (f.number == 4) error = f.bytes;
            }
            ASSERT_TRUE(ok) << error;
            std::optional<model::ObjectMetadata> record;
            ASSERT_TRUE(wait_until([&] { return (record = record_of(store, key)).has_value(); }));
            EXPECT_EQ(record->object_id, object_id);
            EXPECT_EQ(record->location.holder, reader->client_id());
            auto got = call("Get", keys_request({key}));
            ASSERT_TRUE(got && got->status.ok());
            const auto fields = fields_of(got->body);
            ASSERT_EQ(fields.size(), 1u);
            EXPECT_TRUE(fields[0].bytes == payload);
        }
    }
}

// Holds a write inside the arena until `open` is set; counts the writes it held.
runtime::Task<void> held_write(std::shared_ptr<runtime::Event> open, std::shared_ptr<std::atomic<int>> held) {
    ++*held;
    auto waiting = open->wait();
    co_await std::move(waiting);
}

// A PutBatch under way when the server starts draining is finished and answered before the
// drain ends, and every item is stored with its own bytes. Its copies are refused on the gRPC
// thread (a write pause is set), so it goes on on the runtime, held at its first write until
// the drain has begun.
TEST_F(SdkFastPathTest, ADrainWaitsForAPutBatchUnderWayAndItsItemsAreStoredExact) {
    auto open = std::make_shared<runtime::Event>();
    auto held = std::make_shared<std::atomic<int>>(0);
    reader->local_dram()->store().set_write_pause(
        [open, held](std::uint64_t) { return held_write(open, held); });
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < 3; ++i) {
        items.emplace_back("drain-" + std::to_string(i), pattern(static_cast<char>(20 + i), 200000));
    }
    std::optional<Answer> answer;
    std::thread caller([&] { answer = call("PutBatch", put_batch_request(items)); });
    const bool reached = wait_until([&] { return held->load() >= 1; });
    auto draining = std::async(std::launch::async, [&] { server->drain(); });
    EXPECT_TRUE(reached) << "the batch never reached its first write";
    EXPECT_NE(draining.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
        << "the drain ended while a call was under way";
    reader->local_dram()->store().set_write_pause({});
    open->set();
    caller.join();
    draining.get();
    expect_put_and_stored_exact(answer, items);
}

// The batch's items, `count` of `size` bytes each, whose keys start with `prefix`.
std::vector<std::pair<std::string, std::string>> batch_items(const std::string& prefix, int count, std::size_t size) {
    std::vector<std::pair<std::string, std::string>> items;
    for (int i = 0; i < count; ++i) {
        std::string payload(size, '\0');
        for (std::size_t j = 0; j < size; ++j) payload[j] = static_cast<char>(i * 7 + j % 241);
        items.emplace_back(prefix + std::to_string(i), std::move(payload));
    }
    return items;
}

// A large PutBatch runs on the gRPC thread that read it; a Get whose request reached the server
// while the batch copies its items is answered before the batch's last copy: the calls waiting
// on that thread get their turn between the batch's items. The Get goes on a connection of its
// own, written out at the batch's first pause and read by a thread of its own; the batch's last
// pause gives the queue turns (as the copies do) until that thread has the answer, so the Get
// is answered through the turns alone, however the request's bytes and the copies interleave.
TEST_F(SdkFastPathTest, AGetSentWhileALargePutBatchCopiesIsAnsweredBeforeTheBatchEnds) {
    const auto held = pattern(3, 4096);
    put_from(reader, "held", held);
    TestClient other("unix:" + socket);
    ASSERT_TRUE(other.wait_for_connected(std::chrono::seconds(60)));
    // 16 items of 40 KB: above the size from which a batch's copy is long.
    const auto items = batch_items("turns-", 16, 40000);
    bool sent = false;
    std::optional<Answer> get_answer;
    std::atomic<bool> answered{false};
    std::thread reading;
    set_copy_pause_for_testing([&](std::size_t k) {
        if (k == 1) {
            sent = other.send("Get", keys_request({"held"}), std::chrono::seconds(60));
            if (sent) {
                reading = std::thread([&] {
                    get_answer = other.answer_sent(std::chrono::seconds(60));
                    answered = true;
                });
            }
        }
        if (k == items.size() - 1 && sent) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!answered && std::chrono::steady_clock::now() < until) {
                serve_ready_calls();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    });
    const auto answer = call("PutBatch", put_batch_request(items));
    set_copy_pause_for_testing({});
    if (reading.joinable()) reading.join();
    ASSERT_TRUE(sent) << "the Get's request was not written";
    ASSERT_TRUE(get_answer) << "the Get was not answered while the batch copied";
    ASSERT_TRUE(get_answer->status.ok()) << get_answer->status.error_message();
    const auto fields = fields_of(get_answer->body);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_TRUE(fields[0].bytes == held);
    expect_put_and_stored_exact(answer, items);
}

// A drain that begins while a large PutBatch is held between two of its copies on the gRPC
// thread waits for it: the batch is answered in full and every item is stored exact.
TEST_F(SdkFastPathTest, ADrainWaitsForALargePutBatchHeldBetweenItsCopies) {
    const auto items = batch_items("held-", 8, 80000);
    std::promise<void> reached;
    auto reached_future = reached.get_future();
    std::promise<void> go;
    auto go_future = go.get_future().share();
    set_copy_pause_for_testing([&, go_future](std::size_t k) {
        if (k != 1) return;
        reached.set_value();
        go_future.wait_for(std::chrono::seconds(60));
    });
    std::optional<Answer> answer;
    std::thread caller([&] { answer = call("PutBatch", put_batch_request(items)); });
    const bool at_pause = reached_future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    auto draining = std::async(std::launch::async, [&] { server->drain(); });
    EXPECT_TRUE(at_pause) << "the batch never reached its second copy";
    EXPECT_NE(draining.wait_for(std::chrono::milliseconds(0)), std::future_status::ready)
        << "the drain ended while a call was under way";
    go.set_value();
    caller.join();
    draining.get();
    set_copy_pause_for_testing({});
    expect_put_and_stored_exact(answer, items);
}

}  // namespace
}  // namespace kestrum::daemon
