// The Prometheus endpoint over raw loopback sockets: the exact response bytes, a failed bind
// that leaves the process serving, and the bounds on every connection (read time limit,
// connection cap, pause after failed accepts).

#include "daemon/prometheus_endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <functional>
#include <string>
#include <thread>

#include "fixtures/test_support.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"

namespace kestrum::daemon {
namespace {

using namespace std::chrono_literals;
using kestrum::testing::free_tcp_port;
using kestrum::testing::test_runtime;

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A blocking loopback client socket; every receive gives up after a minute.
class RawClient {
public:
    RawClient() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval tv{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connect(int port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size()); }
    void finish_sending() { ::shutdown(fd_, SHUT_WR); }
    // Everything until the server closes (or the receive limit passes).
    std::string read_to_end() {
        std::string out;
        char buf[65536];
        for (;;) {
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Whether bytes arrive within `limit` (a short poll; no answer is the expected case).
    bool answers_within(std::chrono::milliseconds limit) {
        timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(limit).count())};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char c;
        const auto n = ::recv(fd_, &c, 1, MSG_PEEK);
        timeval back{60, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &back, sizeof back);
        return n > 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain\r\ncontent-length: 10\r\nconnection: close\r\n\r\nnot found\n";

class PrometheusEndpointTest : public ::testing::Test {
protected:
    // Starts an endpoint on a free port and waits until it listens.
    void start(PrometheusEndpointOptions options = {}) {
        port_ = free_tcp_port();
        handle_ = spawn_prometheus_endpoint(test_runtime().executor(), "127.0.0.1:" + std::to_string(port_), metrics_,
                                            "client", "node-a", options);
        ASSERT_TRUE(wait_until([&] { return capture_.count("prometheus endpoint listening") == 1; }));
    }
    void TearDown() override { handle_.abort(); }

    std::string exchange(const std::string& request, bool finish = false) {
        RawClient c;
        EXPECT_TRUE(c.connect(port_));
        if (!request.empty()) c.send(request);
        if (finish) c.finish_sending();
        return c.read_to_end();
    }

    log::Capture capture_;
    std::shared_ptr<observability::ProcessMetrics> metrics_ = observability::ProcessMetrics::create("test");
    int port_ = 0;
    runtime::TaskHandle handle_;
};

// The body of a 200 response after checking its head byte for byte.
std::string body_of_ok(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    const auto body = response.substr(end + 4);
    EXPECT_EQ(response.substr(0, end + 4), "HTTP/1.1 200 OK\r\ncontent-type: text/plain; version=0.0.4\r\n"
                                           "content-length: " + std::to_string(body.size()) +
                                               "\r\nconnection: close\r\n\r\n");
    return body;
}

TEST_F(PrometheusEndpointTest, MetricsPathAnswersTheWholeRegistryOnce) {
    start();
    metrics_->put_total.inc_by(3);
    const std::vector<std::string> requests = {
        "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n",
        "GET /metrics?name=x HTTP/1.1\r\n\r\n",
        // A second request on the connection is never read: one response, then the close.
        "GET /metrics HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
    };
    for (const auto& request : requests) {
        const auto response = exchange(request);
        const auto body = body_of_ok(response);
        EXPECT_NE(body.find("kestrum_instance_info{instance=\"node-a\",kv_cluster=\"test\",role=\"client\"} 1\n"),
                  std::string::npos)
            << request;
        EXPECT_NE(body.find("kestrum_put_total{kv_cluster=\"test\"} 3\n"), std::string::npos) << request;
    }
}

TEST_F(PrometheusEndpointTest, BodyPassesPromtool) {
    start();
    metrics_->record_get_hit("remote", 100, 80);
    metrics_->record_put_path("local", 4096);
    const auto body = body_of_ok(exchange("GET /metrics HTTP/1.1\r\n\r\n"));
    kestrum::testing::TempDir dir;
    const auto file = dir.path() / "body.txt";
    std::ofstream(file, std::ios::binary) << body;
    const auto cmd = "promtool check metrics < " + file.string() + " > " + (dir.path() / "out.txt").string() + " 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    std::ifstream out(dir.path() / "out.txt");
    std::string report((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    // promtool exits 1 when the text does not parse, 3 when it only has lint remarks. The one
    // remark allowed is about the "_us" and "_ms" units in metric names, which are fixed.
    const int rc = WEXITSTATUS(status);
    ASSERT_TRUE(rc == 0 || rc == 3) << report;
    std::istringstream lines(report);
    std::size_t remarks = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        ++remarks;
        EXPECT_TRUE(line.ends_with(" metric names should not contain abbreviated units")) << line;
    }
    EXPECT_EQ(remarks == 0, rc == 0) << report;
}

TEST_F(PrometheusEndpointTest, EverythingElseIsNotFound) {
    start();
    const std::vector<std::string> requests = {
        "GET /metrics/ HTTP/1.1\r\n\r\n", "GET /metricsfoo HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
        "HEAD /metrics HTTP/1.1\r\n\r\n", "POST /metrics HTTP/1.1\r\n\r\n",  "get /metrics HTTP/1.1\r\n\r\n",
        "GET /metrics",                  "GET /m",                           "GET /metrics\xff HTTP/1.1\r\n\r\n",
    };
    for (const auto& request : requests) EXPECT_EQ(exchange(request), kNotFound) << request;
    // A peer that sends nothing and closes its side: an empty request.
    EXPECT_EQ(exchange("", true), kNotFound);
}

TEST_F(PrometheusEndpointTest, SilentConnectionIsClosedAfterTheReadLimit) {
    start({.read_timeout = 200ms});
    RawClient silent;
    ASSERT_TRUE(silent.connect(port_));
    EXPECT_EQ(silent.read_to_end(), "");  // closed without a response
    ASSERT_TRUE(wait_until([&] { return capture_.count("prometheus read failed") == 1; }));
    const auto event = capture_.with_message("prometheus read failed").front();
    EXPECT_EQ(event.level, log::Level::warn);
    EXPECT_NE(event.field("err")->find("timed out after 200 ms"), std::string::npos);
    EXPECT_NE(event.field("peer")->find("127.0.0.1:"), std::string::npos);
    // The endpoint goes on serving.
    EXPECT_EQ(exchange("GET /x HTTP/1.1\r\n\r\n"), kNotFound);
}

TEST_F(PrometheusEndpointTest, ConnectionsBeyondTheCapWaitForAFreeSlot) {
    start({.max_connections = 2});
    RawClient first;
    RawClient second;
    ASSERT_TRUE(first.connect(port_));
    ASSERT_TRUE(second.connect(port_));
    RawClient third;
    ASSERT_TRUE(third.connect(port_));  // completed by the kernel's backlog
    third.send("GET /nothing HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(third.answers_within(300ms));
    first.finish_sending();  // its empty request is answered and its slot freed
    EXPECT_EQ(first.read_to_end(), kNotFound);
    EXPECT_EQ(third.read_to_end(), kNotFound);
    second.finish_sending();
    EXPECT_EQ(second.read_to_end(), kNotFound);
}

TEST_F(PrometheusEndpointTest, FailedAcceptsPauseInsteadOfSpinning) {
    start();
    RawClient client;  // its descriptor exists before the process runs out
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // Take every descriptor number left under the lowered limit.
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    const int dup_errno = errno;
    const bool connected = client.connect(port_);
    std::this_thread::sleep_for(500ms);
    const auto failures = capture_.count("prometheus accept failed");
    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    ASSERT_EQ(dup_errno, EMFILE);
    ASSERT_TRUE(connected);
    // Pauses of 10, 20, 40 ... ms allow a handful of failures in half a second; a loop
    // retrying at once would log thousands.
    ASSERT_GE(failures, 1u);
    EXPECT_LE(failures, 12u);
    const auto event = capture_.with_message("prometheus accept failed").front();
    EXPECT_EQ(*event.field("listen_addr"), "127.0.0.1:" + std::to_string(port_));
    // With descriptors back, the waiting connection is served.
    client.send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.read_to_end(), kNotFound);
}

TEST(PrometheusEndpointBind, FailedBindOnlyWarns) {
    log::Capture capture;
    const int busy_port = free_tcp_port();
    const int busy = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(busy_port));
    ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(busy, 1), 0);

    auto metrics = observability::ProcessMetrics::create("test");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"127.0.0.1:" + std::to_string(busy_port), "Address already in use"},
        {"localhost", "invalid socket address"},
        {"127.0.0.1:http", "invalid port value"},
    };
    for (const auto& [listen_addr, err] : cases) {
        capture.clear();
        auto handle = spawn_prometheus_endpoint(test_runtime().executor(), listen_addr, metrics, "client", "n");
        ASSERT_TRUE(wait_until([&] { return handle.finished(); })) << listen_addr;
        EXPECT_FALSE(handle.failed());
        const auto events = capture.with_message("failed to bind prometheus endpoint");
        ASSERT_EQ(events.size(), 1u) << listen_addr;
        EXPECT_EQ(events[0].level, log::Level::warn);
        EXPECT_EQ(*events[0].field("listen_addr"), listen_addr);
        EXPECT_EQ(*events[0].field("err"), err);
        EXPECT_EQ(capture.count("prometheus endpoint listening"), 0u);
    }
    ::close(busy);
}

}  // namespace
}  // namespace kestrum::daemon
