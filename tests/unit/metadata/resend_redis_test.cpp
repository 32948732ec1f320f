// A repeated attempt sends the very bytes of the first one. A recording proxy stands between
// the store and a real redis-server: it keeps what the store wrote on each connection, and cuts
// the first connection as soon as a whole request arrived, before forwarding it, or once Redis
// answered it, before passing the answer on.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kestrum/metadata/cas.hpp"
#include "kestrum/metadata/redis_request.hpp"
#include "kestrum/model/json.hpp"
#include "ops_test_support.hpp"

namespace kestrum::metadata::testing {
namespace {

// How many complete RESP values `bytes` holds (requests are arrays of bulk strings).
std::size_t complete_values(const std::string& bytes) {
    redisReader* reader = redisReaderCreate();
    redisReaderFeed(reader, bytes.data(), bytes.size());
    std::size_t n = 0;
    for (;;) {
        void* reply = nullptr;
        if (redisReaderGetReply(reader, &reply) != REDIS_OK || !reply) break;
        freeReplyObject(reply);
        ++n;
    }
    redisReaderFree(reader);
    return n;
}

// Where the proxy cuts the first connection: before it forwards the request, or after Redis
// ran it, when its answer arrives (the answer is dropped).
enum class Cut { BeforeForwarding, AfterAnswer };

class RecordingProxy {
public:
    // Forwards 127.0.0.1:<port()> to the server at `upstream_port`. The first connection is
    // closed once `cut_after` complete commands arrived on it, at `where`.
    RecordingProxy(int upstream_port, std::size_t cut_after, Cut where = Cut::BeforeForwarding)
        : upstream_(upstream_port), cut_after_(cut_after), where_(where) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
            throw std::runtime_error("proxy listen failed");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~RecordingProxy() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : pumps_) t.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    // The bytes the client wrote on each connection so far, in connection order.
    std::vector<std::string> recorded() const {
        std::lock_guard lock(mu_);
        return recorded_;
    }

private:
    bool wait_readable(int fd) const {
        pollfd p{fd, POLLIN, 0};
        while (!stop_) {
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    void accept_loop() {
        while (wait_readable(listener_)) {
            int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            std::size_t index;
            {
                std::lock_guard lock(mu_);
                index = recorded_.size();
                recorded_.emplace_back();
            }
            pumps_.emplace_back([this, client, index] { serve(client, index); });
        }
    }

    void serve(int client, std::size_t index) {
        int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(upstream_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        const bool cut = index == 0;
        bool request_whole = false;
        char buf[65536];
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        while (!stop_) {
            if (::poll(fds, 2, 50) <= 0) continue;
            if (fds[0].revents) {
                auto n = ::read(client, buf, sizeof buf);
                if (n <= 0) break;
                std::string all;
                {
                    std::lock_guard lock(mu_);
                    recorded_[index].append(buf, static_cast<std::size_t>(n));
                    all = recorded_[index];
                }
                if (cut) request_whole = complete_values(all) >= cut_after_;
                if (cut && where_ == Cut::BeforeForwarding) {
                    if (request_whole) break;
                    continue;
                }
                if (::write(server, buf, static_cast<std::size_t>(n)) != n) break;
            }
            if (fds[1].revents) {
                auto n = ::read(server, buf, sizeof buf);
                if (n <= 0 || request_whole) break;
                if (::write(client, buf, static_cast<std::size_t>(n)) != n) break;
            }
        }
        ::close(client);
        ::close(server);
    }

    int upstream_;
    std::size_t cut_after_;
    Cut where_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> recorded_;
    std::thread acceptor_;
    std::vector<std::thread> pumps_;  // touched by the acceptor thread only, joined after it
};

TEST(RepeatedAttempts, ResendTheBytesOfTheFirstAttempt) {
    RedisServer server;
    auto stored = object("a", 5);
    server.command({"HSET", "kestrum:default:obj:a", "object_id", "5", "data", model::to_json(stored)});

    struct Case {
        const char* name;
        std::size_t commands;
        std::function<void(RedisMetadataStore&)> call;  // runs the operation and checks its result
        std::string bytes;                              // what each attempt must send
    };
    auto json_b = model::to_json(object("b", 6));
    RequestBuilder commit;
    commit_batch_script().append_evalsha(commit, {"kestrum:default:obj:b"}, {json_b, "6", "60000"});
    std::vector<Case> cases = {
        {"get_objects", 2,
         [&](RedisMetadataStore& s) {
             auto found = run(s.get_objects({"a", "missing"}));
             ASSERT_EQ(found.size(), 2u);
             EXPECT_EQ(found[0], stored);
             EXPECT_EQ(found[1], std::nullopt);
         },
         "*3\r\n$4\r\nHGET\r\n$21\r\nkestrum:default:obj:a\r\n$4\r\ndata\r\n"
         "*3\r\n$4\r\nHGET\r\n$27\r\nkestrum:default:obj:missing\r\n$4\r\ndata\r\n"},
        {"commit_objects", 1,
         [&](RedisMetadataStore& s) {
             std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items;
             items.emplace_back(object("b", 6), 60000);
             EXPECT_EQ(run(s.commit_objects(std::move(items))), std::vector<CommitOutcome>{CommitOutcome::applied()});
         },
         std::string(commit.finish().bytes())},
    };
    // Loaded beforehand, so that the repeat is one EVALSHA like the first attempt.
    server.command({"SCRIPT", "LOAD", std::string(COMMIT_BATCH_SCRIPT)});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingProxy proxy(server.port(), c.commands);
        auto store = run(open_store(fmt::format("redis://127.0.0.1:{}", proxy.port()), "default"));
        c.call(*store);
        EXPECT_EQ(store->refresh_generation(), 1u);
        auto sent = proxy.recorded();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0], c.bytes);
        EXPECT_EQ(sent[1], c.bytes);
    }
    EXPECT_EQ(server.command({"HGET", "kestrum:default:obj:b", "object_id"}).text(), "6");
}

// A batch commit whose answer is lost after Redis ran it: the store refreshes and sends it once
// more, and each record the first send inserted answers stale with its own id (the first of
// two records of one key, the other with the first's id, as the first send answered it).
TEST(RepeatedAttempts, ARepeatedBatchCommitFindsWhatTheFirstSendInserted) {
    RedisServer server;
    server.command({"HSET", "kestrum:default:obj:taken", "object_id", "9", "data", "{}"});
    server.command({"SCRIPT", "LOAD", std::string(COMMIT_BATCH_SCRIPT)});
    RecordingProxy proxy(server.port(), 1, Cut::AfterAnswer);
    auto store = run(open_store(fmt::format("redis://127.0.0.1:{}", proxy.port()), "default"));
    std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items;
    items.emplace_back(object("p", 21), 60000);
    items.emplace_back(object("p", 22), 60000);
    items.emplace_back(object("taken", 23), 60000);
    items.emplace_back(object("q", 24), 60000);
    EXPECT_EQ(run(store->commit_objects(std::move(items))),
              (std::vector<CommitOutcome>{CommitOutcome::stale(21), CommitOutcome::stale(21), CommitOutcome::stale(9),
                                          CommitOutcome::stale(24)}));
    EXPECT_EQ(store->refresh_generation(), 1u);
    auto sent = proxy.recorded();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(server.command({"HGET", "kestrum:default:obj:p", "object_id"}).text(), "21");
    EXPECT_EQ(server.command({"HGET", "kestrum:default:obj:q", "object_id"}).text(), "24");
}

}  // namespace
}  // namespace kestrum::metadata::testing
