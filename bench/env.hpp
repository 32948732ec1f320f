#pragma once
// Env: what several rows share, made on first use and kept for the whole run: the Kestrum
// runtime that every Kestrum side runs on, one redis-server on a free loopback port (started by
// the bench, stopped when the run ends), and a temp dir on a real disk for the shared-filesystem
// rows (O_DIRECT does not work on tmpfs; $TMPDIR when set, else /var/tmp; removed at the end).
// Build it on the main thread: the Redis child process dies with the thread that started it.

#include <cstddef>
#include <filesystem>
#include <memory>

#include "fixtures/redis_fixture.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::bench {

class Env {
public:
    // `runtime_threads`: worker threads of the runtime (0: one per processor).
    explicit Env(std::size_t runtime_threads = 0);
    ~Env();
    Env(const Env&) = delete;
    Env& operator=(const Env&) = delete;

    // The runtime the Kestrum sides run on: by default one worker thread per processor, as the
    // daemon runs.
    runtime::Runtime& runtime();
    std::size_t runtime_threads() const { return runtime_threads_; }
    testing::RedisServer& redis();
    const std::filesystem::path& disk_dir();

private:
    std::size_t runtime_threads_;
    std::unique_ptr<runtime::Runtime> runtime_;
    std::unique_ptr<testing::RedisServer> redis_;
    std::unique_ptr<testing::TempDir> disk_dir_;
};

}  // namespace kestrum::bench
