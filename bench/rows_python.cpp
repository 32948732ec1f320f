// Python module: batch put and batch get of 256 KiB blocks through KvStore, and single 4 KiB
// puts and gets (the fixed cost of one call), run by a Python child process
// (bench/python_row.py) that this bench drives over a pipe, one line per sample. The child times
// each sample's batches itself and reports the time and its context switches, so the pipe's
// round trip stays outside the timed span (the raw side pays none); its caller buffers are
// page-aligned, as the raw side's are. Timing starts once the child's arenas are resident, so
// the rows measure the steady state and not the arena's background fault-in; for the same
// reason a put row's store has first held and dropped as many objects as the row's samples put
// (local_sides), and fresh keys are named before the clock starts, as the C++ rows do. The
// baselines do the same bytes the simplest fast way: for the local gets, ctypes.memmove of the
// blocks into the same buffers in the same child, as a Python caller without the module would;
// memcpy between faulted-in buffers in this process for the local puts; raw-socket reads on
// persistent connections for the remote read.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <chrono>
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
constexpr std::uint64_t kSmall = 4096;
constexpr int kReplyTimeoutMs = 120'000;
// The arenas python_row.py makes: the holder's (of every row but the remote reader), and the
// reader's of the remote row.
constexpr std::uint64_t kHolderArena = std::uint64_t{1} << 30;
constexpr std::uint64_t kReaderArena = std::uint64_t{64} << 20;

// The Python child: started with the module's package on its path, stopped (stdin closed, then
// waited for) when dropped. Every read of its answers is bounded. Given `program`, the child runs
// that program with `args` instead of python_row.py (the raw holder process); either way it
// announces itself with a line "ready" or "ready ...", kept in ready_line().
class PythonChild {
public:
    explicit PythonChild(std::vector<std::string> args, std::string program = {}) {
        int to_child[2], from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
            throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
        }
        if (program.empty()) {
            args.insert(args.begin(), {KESTRUM_BENCH_PYTHON, KESTRUM_BENCH_PYTHON_SCRIPT});
        } else {
            args.insert(args.begin(), program);
        }
        // The child logs at the level the bench's own clients use ("error"), so both sides of the
        // C++ and Python rows pay the same for logging.
        pid_ = spawn_bench_child(std::move(args), "error", to_child[0], from_child[1], -1);
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
        ready_line_ = expect_line("ready");
    }

    pid_t pid() const { return pid_; }
    const std::string& ready_line() const { return ready_line_; }
    ~PythonChild() {
        close(in_);
        close(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    PythonChild(const PythonChild&) = delete;
    PythonChild& operator=(const PythonChild&) = delete;

    // What the child measured over one sample's batches.
    struct Timed {
        std::uint64_t nanoseconds = 0;
        std::uint64_t context_switches = 0;
    };

    // Puts `batches` batches of keys of the child's own and removes them again, untimed (put
    // rows only, see python_row.py).
    void warm(std::uint64_t batches) {
        auto request = fmt::format("warm {}\n", batches);
        if (write(in_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("python row: child gone");
        }
        expect_line("warmed");
    }

    // One sample's request: `batches` batches; throws when the child reports failed keys. With
    // `raw`, the child's own copies of the same blocks instead (local get rows only).
    Timed run(std::uint64_t batches, bool raw = false) {
        auto request = fmt::format("{} {}\n", raw ? "raw" : "run", batches);
        if (write(in_, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("python row: child gone");
        }
        auto line = expect_line("done");
        Timed t;
        if (std::sscanf(line.c_str(), "done %" SCNu64 " %" SCNu64, &t.nanoseconds, &t.context_switches) != 2) {
            throw std::runtime_error("python row: " + line);
        }
        return t;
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
    // The child's log lines share its standard output: only the protocol's words count. The
    // line that is `want` or starts with `want` and a space.
    std::string expect_line(const std::string& want) {
        for (;;) {
            auto line = read_line();
            if (line == want || line.rfind(want + " ", 0) == 0) return line;
            if (line == "ready" || line.rfind("done ", 0) == 0 || line.rfind("error ", 0) == 0) {
                throw std::runtime_error("python row: " + line);
            }
        }
    }

    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
    std::string ready_line_;
};

// The shape of a row's batches: `batch` blocks of `block` bytes each.
struct Shape {
    std::uint64_t block = kBlock;
    std::uint64_t batch = kBatch;
    std::uint64_t bytes() const { return block * batch; }
};

// Starts the child and waits until its arena is resident (the module faults it in in the
// background after the store opens). A child of a remote row names the cluster it shares with
// its peer.
std::shared_ptr<PythonChild> start_child(Env& env, const std::string& mode, Shape shape,
                                         const std::string& cluster = {}) {
    std::vector<std::string> args{env.redis().url(), mode, std::to_string(shape.block), std::to_string(shape.batch)};
    if (!cluster.empty()) args.push_back(cluster);
    auto child = std::make_shared<PythonChild>(std::move(args));
    const bool reads_remote = mode == "get-remote";
    const bool holds = !reads_remote || cluster.empty();
    wait_until_arenas_resident(child->pid(), (holds ? kHolderArena : 0) + (reads_remote ? kReaderArena : 0),
                               std::chrono::seconds(120));
    return child;
}

// The samples of a default run: 9 and a warm-up.
constexpr std::uint64_t kDefaultRunSamples = 10;

// Batches per sample of the 256 KiB rows: 128 MiB per sample for gets, 64 MiB for puts, so that
// the default run's samples (9 and a warm-up) stay within the holder's arena and every put
// finds room, as the raw side does.
std::uint64_t batches_per_sample(Scale scale, const std::string& mode, Shape shape) {
    const std::uint64_t per_sample = mode == "put-local" ? std::uint64_t{64} << 20 : std::uint64_t{128} << 20;
    return scale.ops(std::max<std::uint64_t>(1, per_sample / shape.bytes()));
}
// Single-block calls per sample of the per-call rows.
std::uint64_t calls_per_sample(Scale scale) { return scale.ops(2000); }

// The Kestrum side: `batches` batches in the child; an op is a block. The time and context
// switches are the child's own over its batches; its system calls are not counted.
// With `raw`, the child's memmove side of the same batches.
std::function<Sample()> child_side(std::shared_ptr<PythonChild> child, std::uint64_t batches, Shape shape,
                                   bool raw = false) {
    return [child, batches, shape, raw] {
        const auto timed = child->run(batches, raw);
        Sample s;
        s.seconds = static_cast<double>(timed.nanoseconds) / 1e9;
        s.ops = batches * shape.batch;
        s.bytes = batches * shape.bytes();
        s.context_switches = timed.context_switches;
        return s;
    };
}

// memcpy of the same blocks between faulted-in buffers, as one thread does it.
// The raw side of the local rows. `dst_bytes` is the memory the copies go to: for puts the size
// of the child's arena, walked a batch at a time across samples, since every Kestrum put writes
// fresh keys into slots not touched since the last lap; for gets the batch's own size, as the
// gets read the same objects every time.
std::function<Sample()> memcpy_side(std::uint64_t batches, Shape shape, std::uint64_t dst_bytes) {
    auto src = std::make_shared<Buffer>(shape.bytes(), 1);
    auto dst = std::make_shared<Buffer>(dst_bytes, 2);
    auto next = std::make_shared<std::uint64_t>(0);
    return [src, dst, next, batches, shape] {
        return time_sample(batches * shape.batch, batches * shape.bytes(), [&] {
            for (std::uint64_t b = 0; b < batches; ++b) {
                if (*next + shape.bytes() > dst->size()) *next = 0;
                for (std::uint64_t i = 0; i < shape.batch; ++i) {
                    std::memcpy(dst->data() + *next + i * shape.block, src->data() + i * shape.block, shape.block);
                    // Keeps the compiler from merging or dropping copies it can see through.
                    asm volatile("" ::: "memory");
                }
                *next += shape.bytes();
            }
        });
    };
}

RowSides local_sides(Env& env, Scale scale, const std::string& mode, Shape shape) {
    auto batches = shape.block == kSmall ? calls_per_sample(scale) : batches_per_sample(scale, mode, shape);
    const bool puts = mode == "put-local";
    const auto dst_bytes = puts ? kHolderArena : shape.bytes();
    auto child = start_child(env, mode, shape);
    // A put row's store first holds and drops as many objects as a default run's samples put:
    // the samples then measure a store in use, whose bookkeeping reuses memory it has touched
    // before, as its arena is resident before they start. A fresh store grows its heap and its
    // maps with every new object instead, and first touches of fresh memory are slow on these
    // VMs (each new page some 11 µs), a one-time cost the raw side has no counterpart of.
    if (puts) child->warm(batches * kDefaultRunSamples);
    // A get's raw side runs in the child too, as a Python caller without the module would copy
    // the blocks: ctypes.memmove into the same buffers, from a source of the child's own. A put
    // row's raw side walks an arena-sized destination, which stays in this process.
    if (!puts) return RowSides{child_side(child, batches, shape), child_side(child, batches, shape, true)};
    return RowSides{child_side(std::move(child), batches, shape), memcpy_side(batches, shape, dst_bytes)};
}

// The raw holder as a process of its own: this binary run with kRawHolderFlag.
std::shared_ptr<PythonChild> start_raw_holder() {
    char self[4096];
    const auto n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno)));
    self[n] = '\0';
    return std::make_shared<PythonChild>(
        std::vector<std::string>{std::string(kRawHolderFlag), std::to_string(kBlock), std::to_string(kBatch)},
        std::string(self));
}

// The remote read, with `two_processes`: a reader process reads the blocks that a holder process
// of the same cluster holds, each process with its own runtime, as two nodes are; without, the
// reader and the holder are two stores of one process, whose sends and receives then share the
// module's worker threads. Beside it, raw reads of each batch's blocks by 4 persistent clients
// at once, as the batch get reads its remote items concurrently, each block into a destination
// of its own as the reader's are. The raw server lives where the Kestrum holder does: with
// `two_processes` in a process of its own (whose context switches count, as the holder's do),
// else in this process beside its clients.
RowSides remote_get_sides(Env& env, Scale scale, bool two_processes) {
    constexpr std::size_t kClients = 4;
    struct Raw {
        explicit Raw(bool own_process) : team(kClients) {
            int port = 0;
            if (own_process) {
                holder = start_raw_holder();
                if (std::sscanf(holder->ready_line().c_str(), "ready %d", &port) != 1) {
                    throw std::runtime_error("raw holder: " + holder->ready_line());
                }
            } else {
                server = std::make_unique<RawServer>(kBlock, kBatch, true);
                port = server->port();
            }
            for (std::size_t i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(port));
            for (std::size_t i = 0; i < kBatch; ++i) buffers.emplace_back(kBlock, static_cast<std::uint8_t>(2));
        }
        std::unique_ptr<RawServer> server;
        std::shared_ptr<PythonChild> holder;
        ThreadTeam team;
        std::vector<std::unique_ptr<RawClient>> clients;
        std::vector<Buffer> buffers;
    };
    auto raw = std::make_shared<Raw>(two_processes);
    auto batches = batches_per_sample(scale, "get-remote", Shape{});
    RowSides sides;
    if (two_processes) {
        // A cluster of the row's own, where its two children find each other and nothing else.
        static int next = 0;
        const auto cluster = fmt::format("bench-python-remote-{}-{}", getpid(), next++);
        auto holder = start_child(env, "hold", Shape{}, cluster);
        auto read = child_side(start_child(env, "get-remote", Shape{}, cluster), batches, Shape{});
        // The holder's context switches over the sample count too, as the raw server's threads
        // do on the raw side; the holder lives as long as the reader's side.
        sides.kestrum = [holder, read] {
            const auto before = context_switches_of(holder->pid());
            auto s = read();
            const auto after = context_switches_of(holder->pid());
            s.context_switches += after > before ? after - before : 0;
            return s;
        };
    } else {
        sides.kestrum = child_side(start_child(env, "get-remote", Shape{}), batches, Shape{});
    }
    sides.raw = [raw, batches] {
        const auto read_batches = [&] {
            for (std::uint64_t b = 0; b < batches; ++b) {
                raw->team.run([&](std::size_t c) {
                    for (std::uint64_t i = c; i < kBatch; i += kClients) {
                        if (raw->clients[c]->read(i + 1, raw->buffers[i].data(), kBlock) != kBlock) {
                            throw std::runtime_error("raw read: wrong length");
                        }
                    }
                });
            }
        };
        const auto ops = batches * kBatch;
        if (raw->holder) return time_sample_with(raw->holder->pid(), ops, ops * kBlock, read_batches);
        return time_sample(ops, ops * kBlock, read_batches);
    };
    return sides;
}

}  // namespace

void add_python_rows(RowTable& rows) {
    auto local = [](std::string mode, Shape shape) {
        return [mode, shape](Env& env, Scale scale) { return local_sides(env, scale, mode, shape); };
    };
    rows.push_back(Row{"python/put/256KiBx8/local", "memcpy of the same blocks", Metric::Throughput, 0.8,
                       local("put-local", Shape{})});
    rows.push_back(Row{"python/get/256KiBx8/local", "ctypes.memmove of the same blocks, same process", Metric::Throughput, 0.8,
                       local("get-local", Shape{})});
    rows.push_back(Row{"python/get/256KiBx32/local", "ctypes.memmove of the same blocks, same process", Metric::Throughput, 0.9,
                       local("get-local", Shape{kBlock, 32})});
    rows.push_back(Row{"python/get_ranges/256KiBx8/local", "ctypes.memmove of the same blocks, same process", Metric::Throughput,
                       std::nullopt, local("get-ranges-local", Shape{})});
    rows.push_back(Row{"python/get/256KiBx8/remote", "raw socket reads, 4 persistent connections",
                       Metric::Throughput, 0.8, [](Env& env, Scale scale) { return remote_get_sides(env, scale, true); }});
    rows.push_back(Row{"python/get/256KiBx8/remote/one-process",
                       "raw socket reads, 4 persistent connections; holder and reader in one process",
                       Metric::Throughput, std::nullopt,
                       [](Env& env, Scale scale) { return remote_get_sides(env, scale, false); }});
    // The fixed cost of one call from Python: µs per call beside a 4 KiB memcpy.
    rows.push_back(Row{"python/put/4KiBx1/local", "memcpy of 4 KiB", Metric::Latency, Target::within_us(15),
                       local("put-local", Shape{kSmall, 1})});
    rows.push_back(Row{"python/get/4KiBx1/local", "ctypes.memmove of 4 KiB, same process", Metric::Latency, Target::within_us(8),
                       local("get-local", Shape{kSmall, 1})});
    rows.push_back(Row{"python/get_ranges/4KiBx1/local", "ctypes.memmove of 4 KiB, same process", Metric::Latency, std::nullopt,
                       local("get-ranges-local", Shape{kSmall, 1})});
}

}  // namespace kestrum::bench
