// Python module: batch put and batch get of 256 KiB blocks through KvStore, run by a Python
// child process (bench/python_row.py) that this bench drives over a pipe, one line per sample.
// The baselines do the same bytes the simplest fast way in this process: memcpy between
// faulted-in buffers for the local rows, raw-socket reads on persistent connections for the
// remote read.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/env.hpp"
#include "bench/raw_tcp.hpp"
#include "bench/rows.hpp"
#include "bench/workers.hpp"

namespace kestrum::bench {

namespace {

constexpr std::uint64_t kBlock = 256 * 1024;
constexpr std::uint64_t kBatch = 8;
constexpr int kReplyTimeoutMs = 120'000;

// The Python child: started with the module's package on its path, stopped (stdin closed, then
// waited for) when dropped. Every read of its answers is bounded.
class PythonChild {
public:
    explicit PythonChild(std::vector<std::string> args) {
        int to_child[2], from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
            throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
        }
        std::vector<std::string> env_text{std::string("PYTHONPATH=") + KESTRUM_BENCH_PYTHON_PATH};
        for (char** e = environ; *e; ++e) {
            if (std::strncmp(*e, "PYTHONPATH=", 11) != 0) env_text.emplace_back(*e);
        }
        args.insert(args.begin(), {KESTRUM_BENCH_PYTHON, KESTRUM_BENCH_PYTHON_SCRIPT});
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error(fmt::format("fork: {}", std::strerror(errno)));
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
        expect_line("ready");
    }
    ~PythonChild() {
        close(in_);
        close(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    PythonChild(const PythonChild&) = delete;
    PythonChild& operator=(const PythonChild&) = delete;

    // One sample's request: `batches` batches; throws when the child reports failed keys.
    void run(std::uint64_t batches) {
        auto request = fmt::format("run {}\n", batches);
        if (write(in_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("python row: child gone");
        }
        expect_line("done");
    }

private:
    std::string read_line() {
        std::string line;
        for (;;) {
            auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return line;
            }
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, kReplyTimeoutMs) <= 0) throw std::runtime_error("python row: no answer in time");
            char buf[512];
            auto n = read(out_, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("python row: child ended (see its stderr)");
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }
    void expect_line(const std::string& want) {
        auto line = read_line();
        if (line != want) throw std::runtime_error("python row: " + line);
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

std::shared_ptr<PythonChild> start_child(Env& env, const std::string& mode) {
    return std::make_shared<PythonChild>(
        std::vector<std::string>{env.redis().url(), mode, std::to_string(kBlock), std::to_string(kBatch)});
}

std::uint64_t batches_per_sample(Scale scale) { return scale.ops(8); }

// The Kestrum side: `batches` batches of kBatch blocks in the child.
std::function<Sample()> child_side(std::shared_ptr<PythonChild> child, std::uint64_t batches) {
    return [child, batches] {
        return time_sample(batches * kBatch, batches * kBatch * kBlock, [&] { child->run(batches); });
    };
}

// memcpy of the same blocks between faulted-in buffers, as one thread does it.
std::function<Sample()> memcpy_side(std::uint64_t batches) {
    auto src = std::make_shared<Buffer>(kBatch * kBlock, 1);
    auto dst = std::make_shared<Buffer>(kBatch * kBlock, 2);
    return [src, dst, batches] {
        return time_sample(batches * kBatch, batches * kBatch * kBlock, [&] {
            for (std::uint64_t b = 0; b < batches; ++b) {
                for (std::uint64_t i = 0; i < kBatch; ++i) std::memcpy(dst->data() + i * kBlock, src->data() + i * kBlock, kBlock);
            }
        });
    };
}

RowSides local_sides(Env& env, Scale scale, const std::string& mode) {
    auto batches = batches_per_sample(scale);
    return RowSides{child_side(start_child(env, mode), batches), memcpy_side(batches)};
}

// Raw reads of each batch's blocks by 4 persistent clients at once, as the batch get reads its
// remote items concurrently.
RowSides remote_get_sides(Env& env, Scale scale) {
    constexpr std::size_t kClients = 4;
    struct Raw {
        Raw() : server(kBlock, kBatch, true), team(kClients) {
            for (std::size_t i = 0; i < kClients; ++i) {
                clients.push_back(std::make_unique<RawClient>(server.port()));
                buffers.emplace_back(kBlock, static_cast<std::uint8_t>(2));
            }
        }
        RawServer server;
        ThreadTeam team;
        std::vector<std::unique_ptr<RawClient>> clients;
        std::vector<Buffer> buffers;
    };
    auto raw = std::make_shared<Raw>();
    auto batches = batches_per_sample(scale);
    RowSides sides{child_side(start_child(env, "get-remote"), batches), {}};
    sides.raw = [raw, batches] {
        return time_sample(batches * kBatch, batches * kBatch * kBlock, [&] {
            for (std::uint64_t b = 0; b < batches; ++b) {
                raw->team.run([&](std::size_t c) {
                    for (std::uint64_t i = c; i < kBatch; i += kClients) {
                        if (raw->clients[c]->read(i + 1, raw->buffers[c].data(), kBlock) != kBlock) {
                            throw std::runtime_error("raw read: wrong length");
                        }
                    }
                });
            }
        });
    };
    return sides;
}

}  // namespace

void add_python_rows(RowTable& rows) {
    rows.push_back(Row{"python/put/256KiBx8/local", "memcpy of the same blocks", Metric::Throughput, std::nullopt,
                       [](Env& env, Scale scale) { return local_sides(env, scale, "put-local"); }});
    rows.push_back(Row{"python/get/256KiBx8/local", "memcpy of the same blocks", Metric::Throughput, std::nullopt,
                       [](Env& env, Scale scale) { return local_sides(env, scale, "get-local"); }});
    rows.push_back(Row{"python/get/256KiBx8/remote", "raw socket reads, 4 persistent connections",
                       Metric::Throughput, std::nullopt, remote_get_sides});
}

}  // namespace kestrum::bench
