#pragma once
// The raw baselines of the TCP rows: the data plane's own request and reply sizes (wire.hpp)
// served and used the simplest fast way, with blocking sockets and TCP_NODELAY.
// - RawServer serves READ from a buffer it owns: `slots` objects of `object_len` bytes, each
//   holding Buffer's pattern of seed 1, object n (from 1) at slot n - 1 modulo the slots. It
//   receives WRITE_AT straight into that buffer and answers TOUCH. With `per_connection_threads` each accepted connection gets a thread of its own (for
//   persistent clients); without, the accepting thread serves each connection to its end (for
//   clients that connect per request, so no request pays for creating a thread).
// - RawClient keeps one connection and sends each request in one write.
// Every socket wait is bounded (30 s).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/workers.hpp"

namespace kestrum::bench {

class RawServer {
public:
    RawServer(std::size_t object_len, std::size_t slots, bool per_connection_threads);
    ~RawServer();
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    int port() const { return port_; }
    const Buffer& arena() const { return arena_; }

private:
    void accept_loop();
    void serve(int fd);

    std::size_t object_len_;
    std::size_t slots_;
    bool per_connection_threads_;
    Buffer arena_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::vector<int> conn_fds_;
    std::vector<std::thread> conn_threads_;
    std::thread acceptor_;
};

// The first argument that makes kestrum-bench run serve_raw_holder_process (then given
// OBJECT_LEN and SLOTS) instead of its table.
inline constexpr std::string_view kRawHolderFlag = "--raw-tcp-holder";

// The raw holder process of a row whose Kestrum holder is a process of its own: serves a RawServer
// (`object_len`, `slots`, a thread per connection) and prints "ready PORT" on its standard output,
// then serves until its standard input closes. The exit status for main().
int serve_raw_holder_process(std::size_t object_len, std::size_t slots);

class RawClient {
public:
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Reads object `id` into dst (at most `cap` bytes); returns its length.
    std::uint64_t read(std::uint64_t id, std::uint8_t* dst, std::uint64_t cap);
    void write_at(std::uint64_t offset, const std::uint8_t* src, std::uint64_t len);
    void touch(std::uint64_t id);
    // One TOUCH on a connection of its own, closed afterwards.
    static void touch_once(int port, std::uint64_t id);

private:
    int fd_ = -1;
};

}  // namespace kestrum::bench
