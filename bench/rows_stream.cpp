// Sustained writes from several processes into one Redis: each of `writers` processes streams
// batch puts of 32 blocks of 4 KiB through the Python module (bench/python_stream.py) for 5 s,
// beside as many raw writer processes (this binary run with kRawStreamFlag) that send pipelined
// calls of the client's own batch commit script with records of the same shape, for as long.
// Both sides write into the bench's one Redis, sampled interleaved in the same run.
//
// An op is a record committed: Redis's own count of new keys (DBSIZE after the sample less
// DBSIZE once every writer is ready, so the clients' own keys are left out), over the time from
// the start until the last record is visible (the Kestrum side: until the last stored key of
// every writer has its record; the raw side: until every pipeline has answered). The writers'
// arenas are resident before the start and large enough, and each writer stops at three quarters of its
// arena, so no object is evicted and no record deleted during a sample (the evictions are counted to show
// it). Each row also reports Redis's CPU share over the same span (from /proc of the redis-server), the puts
// that failed, the publication rounds that timed out (the client's "async metadata publish failed" warnings)
// and the time from the last put's answer until its record is visible.

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/env.hpp"
#include "bench/raw_redis.hpp"
#include "bench/rows.hpp"
#include "bench/workers.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/metadata/cas.hpp"
#include "kestrum/metadata/keys.hpp"
#include "kestrum/metadata/redis_numbers.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/model/clock.hpp"
#include "kestrum/model/json.hpp"
#include "kestrum/model/rules.hpp"

namespace kestrum::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kBatch = 32;
// Every arena of a row together: the writers of a 5 s row fill at most three quarters of it.
constexpr std::uint64_t kArenaBytesPerRow = std::uint64_t{3} << 30;
// Calls of the batch commit script in one raw pipeline.
constexpr std::size_t kRawCallsPerPipeline = 16;
constexpr auto kReadyTimeout = std::chrono::seconds(120);
constexpr auto kDrainTimeout = std::chrono::seconds(120);
constexpr std::string_view kTimedOutRound = "async metadata publish failed";

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A writer process: arguments given, stdin a pipe from here ("go" starts it, closing it ends
// it), stdout and stderr into a file that the protocol lines and the log lines share.
class WriterProcess {
public:
    WriterProcess(std::vector<std::string> args, const std::filesystem::path& out) : out_path_(out) {
        int to_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0)
            throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
        int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out_fd < 0)
            throw std::runtime_error(fmt::format("open {}: {}", out.string(), std::strerror(errno)));
        // Warnings on, so the publication rounds that time out can be counted.
        try {
            pid_ = spawn_bench_child(std::move(args), "warn", to_child[0], out_fd, out_fd);
        } catch (...) {
            close(to_child[0]);
            close(to_child[1]);
            close(out_fd);
            throw;
        }
        close(to_child[0]);
        close(out_fd);
        in_ = to_child[1];
    }
    ~WriterProcess() {
        close(in_);
        if (pid_ < 0) return;
        // Bounded: a writer that does not end within 30 s of its stdin closing is killed.
        for (int i = 0; i < 3000; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    WriterProcess(const WriterProcess&) = delete;
    WriterProcess& operator=(const WriterProcess&) = delete;

    pid_t pid() const { return pid_; }

    void go() {
        if (write(in_, "go\n", 3) != 3) throw std::runtime_error("stream writer gone: " + tail());
    }

    // The first output line starting with `word`; throws when it does not come in time.
    std::string wait_for(const std::string& word, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (auto line = line_starting(word)) return *line;
            if (Clock::now() > deadline) throw std::runtime_error("stream writer: no '" + word + "' in time");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // The first output line starting with `word` if there is one yet; throws when the writer
    // has ended without it.
    std::optional<std::string> line_starting(const std::string& word) {
        std::ifstream in(out_path_);
        for (std::string line; std::getline(in, line);) {
            if (line == word || line.rfind(word + " ", 0) == 0) return line;
        }
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("stream writer ended: " + tail());
        }
        return std::nullopt;
    }

    // Output lines containing `text`.
    std::uint64_t count(std::string_view text) const {
        std::ifstream in(out_path_);
        std::uint64_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

private:
    std::string tail() const {
        std::ifstream in(out_path_);
        std::stringstream all;
        all << in.rdbuf();
        auto text = all.str();
        return text.size() > 400 ? text.substr(text.size() - 400) : text;
    }

    std::filesystem::path out_path_;
    pid_t pid_ = -1;
    int in_ = -1;
};

// CPU seconds redis-server `pid` has used so far (user and system, from /proc/PID/stat).
double cpu_seconds_of(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) throw std::runtime_error("redis-server: no /proc stat");
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What one sample of one side saw, beside its Sample.
struct Observed {
    double records_per_s = 0;
    double redis_cpu_share = 0;
    std::uint64_t failed_puts = 0;
    std::uint64_t timed_out_rounds = 0;
    std::int64_t evictions = 0;
    double visible_after_ms = 0;  // the worst writer's
};

// Every sample of a row, both sides, for the row's summary line.
struct RowLog {
    std::vector<Observed> kestrum;
    std::vector<Observed> raw;
};

std::string self_exe() {
    char self[4096];
    const auto n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error(fmt::format("readlink /proc/self/exe: {}", std::strerror(errno)));
    self[n] = '\0';
    return self;
}

struct DoneLine {
    std::uint64_t records = 0;
    std::uint64_t failed = 0;
    std::int64_t last_answer_ns = 0;
    std::string last_key;
    std::int64_t evictions = 0;
};

// One sample: starts the writers, waits until all are ready, lets them go together and
// measures until the last record is visible.
Sample stream_sample(Env& env, std::size_t writers, std::chrono::milliseconds duration, bool kestrum,
                     Observed& seen) {
    static int next = 0;
    const auto cluster = fmt::format("bench-stream-{}-{}", getpid(), next++);
    auto& server = env.redis();
    testing::TempDir dir;
    std::vector<std::unique_ptr<WriterProcess>> procs;
    const auto arena = kArenaBytesPerRow / writers;
    for (std::size_t w = 0; w < writers; ++w) {
        std::vector<std::string> args;
        if (kestrum) {
            args = {KESTRUM_BENCH_PYTHON,  KESTRUM_BENCH_PYTHON_STREAM_SCRIPT,
                    server.url(),          cluster,
                    fmt::format("w{}", w), fmt::format("{:.3f}", duration.count() / 1000.0),
                    std::to_string(arena), std::to_string(kBlock),
                    std::to_string(kBatch)};
        } else {
            args = {self_exe(),
                    std::string(kRawStreamFlag),
                    server.host(),
                    std::to_string(server.port()),
                    cluster,
                    fmt::format("w{}", w),
                    std::to_string(duration.count())};
        }
        procs.push_back(
            std::make_unique<WriterProcess>(std::move(args), dir.path() / fmt::format("w{}.out", w)));
    }
    for (std::size_t w = 0; w < writers; ++w) {
        procs[w]->wait_for("ready", kReadyTimeout);
        // A store faults its arena in in the background; the puts start on a resident one.
        if (kestrum) wait_until_arenas_resident(procs[w]->pid(), arena, kReadyTimeout);
    }

    RawRedis probe(server);
    const auto keys_before = probe.integer({"DBSIZE"});
    const auto cpu_before = cpu_seconds_of(server.pid());
    const auto start_ns = now_ns();
    for (auto& p : procs) p->go();

    // Each writer's "done" is taken as soon as it is printed, and from then on Redis is asked
    // for the record of its last stored key, every writer in the same rounds, so that no
    // writer's wait delays the moment another's record is seen.
    std::vector<DoneLine> done(writers);
    std::vector<bool> finished(writers, false);
    std::vector<std::int64_t> visible_ns(writers, 0);
    const auto deadline = Clock::now() + duration + kDrainTimeout;
    for (std::size_t left = writers; left > 0;) {
        if (Clock::now() > deadline)
            throw std::runtime_error("stream writers not done, or last records not visible, in time");
        for (std::size_t w = 0; w < writers; ++w) {
            if (visible_ns[w] != 0) continue;
            if (!finished[w]) {
                auto line = procs[w]->line_starting("done");
                if (!line) continue;
                std::istringstream in(line->substr(5));
                in >> done[w].records >> done[w].failed >> done[w].last_answer_ns >> done[w].last_key >>
                    done[w].evictions;
                if (in.fail()) throw std::runtime_error("stream writer: " + *line);
                finished[w] = true;
            }
            if (!kestrum || done[w].last_key == "-") {
                visible_ns[w] = done[w].last_answer_ns;
            } else if (probe.integer({"EXISTS", metadata::obj_key(cluster, done[w].last_key)}) == 1) {
                visible_ns[w] = now_ns();
            } else {
                continue;
            }
            --left;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::int64_t end_ns = start_ns;
    double worst_visible_ms = 0;
    for (std::size_t w = 0; w < writers; ++w) {
        worst_visible_ms =
            std::max(worst_visible_ms, static_cast<double>(visible_ns[w] - done[w].last_answer_ns) / 1e6);
        end_ns = std::max(end_ns, visible_ns[w]);
    }
    const auto cpu_after = cpu_seconds_of(server.pid());
    const auto keys_after = probe.integer({"DBSIZE"});

    const double seconds = static_cast<double>(end_ns - start_ns) / 1e9;
    const auto records = static_cast<std::uint64_t>(std::max<long long>(0, keys_after - keys_before));
    seen.records_per_s = seconds > 0 ? static_cast<double>(records) / seconds : 0;
    seen.redis_cpu_share = seconds > 0 ? (cpu_after - cpu_before) / seconds : 0;
    seen.visible_after_ms = kestrum ? worst_visible_ms : 0;
    for (std::size_t w = 0; w < writers; ++w) {
        seen.failed_puts += done[w].failed;
        seen.evictions += done[w].evictions;
        if (kestrum) seen.timed_out_rounds += procs[w]->count(kTimedOutRound);
    }
    procs.clear();
    // Drops the sample's records (their writers are gone), so every sample starts from an
    // empty Redis; untimed, the sample's figures are taken.
    const std::vector<std::vector<std::string>> flush{{"FLUSHDB"}};
    probe.pipeline(flush, REDIS_REPLY_STATUS);
    Sample s;
    s.seconds = seconds;
    s.ops = records;
    s.bytes = records * kBlock;
    return s;
}

template <typename T>
T median_of(std::vector<T> v) {
    if (v.empty()) return T{};
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string side_summary(const std::vector<Observed>& samples, bool kestrum) {
    std::vector<double> rate, cpu, visible;
    std::uint64_t failed = 0, timed_out = 0;
    std::int64_t evictions = 0;
    for (const auto& o : samples) {
        rate.push_back(o.records_per_s);
        cpu.push_back(o.redis_cpu_share);
        visible.push_back(o.visible_after_ms);
        failed += o.failed_puts;
        timed_out += o.timed_out_rounds;
        evictions += o.evictions;
    }
    auto text = fmt::format("{:.0f} records/s, redis cpu {:.0f}%", median_of(rate), median_of(cpu) * 100);
    if (!kestrum) return text;
    return text + fmt::format(
                      ", failed puts {}, timed-out rounds {}, last record visible after {:.0f} ms "
                      "(worst {:.0f}), evictions {}",
                      failed, timed_out, median_of(visible),
                      *std::max_element(visible.begin(), visible.end()), evictions);
}

RowSides stream_sides(Env& env, Scale scale, std::size_t writers) {
    const auto duration = std::chrono::milliseconds(static_cast<std::int64_t>(scale.ops(5000)));
    auto log = std::make_shared<RowLog>();
    RowSides sides;
    sides.kestrum = [&env, writers, duration, log] {
        Observed seen;
        auto s = stream_sample(env, writers, duration, true, seen);
        log->kestrum.push_back(seen);
        return s;
    };
    sides.raw = [&env, writers, duration, log] {
        Observed seen;
        auto s = stream_sample(env, writers, duration, false, seen);
        log->raw.push_back(seen);
        return s;
    };
    sides.summary = [log] {
        // The warm-up sample of each side is left out, as the table leaves it out.
        auto timed = [](const std::vector<Observed>& all) {
            return all.size() > 1 ? std::vector<Observed>(all.begin() + 1, all.end()) : all;
        };
        const auto k = timed(log->kestrum);
        const auto r = timed(log->raw);
        if (k.empty() || r.empty()) return std::string();
        const double k_rate = median_of([&] {
            std::vector<double> v;
            for (const auto& o : k) v.push_back(o.records_per_s);
            return v;
        }());
        const double r_rate = median_of([&] {
            std::vector<double> v;
            for (const auto& o : r) v.push_back(o.records_per_s);
            return v;
        }());
        return fmt::format("kestrum: {} | raw: {} | records/s ratio {:.2f}", side_summary(k, true),
                           side_summary(r, false), r_rate > 0 ? k_rate / r_rate : 0.0);
    };
    return sides;
}

}  // namespace

int run_raw_stream_writer(const std::string& host, int port, const std::string& cluster,
                          const std::string& writer, long duration_ms) {
    try {
        RawRedis redis(host, port);
        const auto& script = metadata::commit_batch_script();
        const std::vector<std::vector<std::string>> load{{"SCRIPT", "LOAD", script.text()}};
        redis.pipeline(load, REDIS_REPLY_STRING);
        std::cout << "ready" << std::endl;
        std::string go;
        if (!std::getline(std::cin, go)) return 1;

        // Records of the shape a client's 4 KiB puts have, each under a fresh key: the writer's
        // batch of blocks filled with the bytes 1..kBatch, as python_stream.py's buffers are, so
        // each record carries the same content fingerprint, and the clock's own times.
        const auto ttl = metadata::unsigned_decimal(kBenchTtlMs);
        std::vector<std::vector<std::uint8_t>> fingerprints;
        for (std::uint64_t i = 0; i < kBatch; ++i) {
            const std::vector<std::uint8_t> block(kBlock, static_cast<std::uint8_t>(i + 1));
            fingerprints.push_back(model::payload_fingerprint(block, env::KESTRUM_FINGERPRINT_SAMPLE_BYTES.get()));
        }
        std::uint64_t serial = 0;
        std::vector<std::vector<std::string>> calls(kRawCallsPerPipeline);
        const auto end = Clock::now() + std::chrono::milliseconds(duration_ms);
        std::int64_t last_answer = 0;
        while (Clock::now() < end) {
            for (auto& call : calls) {
                const auto n = metadata::kCommitsPerScriptCall;
                call.assign({"EVALSHA", script.sha1(), std::to_string(n)});
                std::vector<std::string> args;
                args.reserve(3 * n);
                for (std::size_t i = 0; i < n; ++i, ++serial) {
                    auto m = bench_record(fmt::format("{}-{}", writer, serial), serial + 1);
                    m.size = kBlock;
                    m.layout = model::SliceLayout::for_size(m.size);
                    m.location.size = m.size;
                    m.location.offset = serial * m.size;
                    m.creator_client = writer;
                    m.location.holder = writer;
                    m.location.segment_id = model::SegmentId{writer, 0};
                    m.created_at_ms = model::now_ms();
                    m.expire_at_ms = m.created_at_ms + kBenchTtlMs;
                    m.fingerprint = fingerprints[serial % kBatch];
                    call.push_back(metadata::obj_key(cluster, m.key));
                    args.push_back(model::to_json(m));
                    args.push_back(metadata::unsigned_decimal(m.object_id));
                    args.push_back(ttl);
                }
                for (auto& a : args) call.push_back(std::move(a));
            }
            redis.pipeline(calls, REDIS_REPLY_ARRAY);
            last_answer = now_ns();
        }
        std::cout << fmt::format("done {} 0 {} - 0", serial, last_answer) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << "raw stream writer: " << e.what() << std::endl;
        return 1;
    }
}

void add_stream_rows(RowTable& rows) {
    for (std::size_t writers : {std::size_t{1}, std::size_t{4}}) {
        rows.push_back(
            Row{fmt::format("client/put/stream/4KiBx32/w{}", writers),
                fmt::format("pipelined calls of the batch commit script, same records, {} process{}", writers,
                            writers == 1 ? "" : "es"),
                Metric::Throughput, 0.9,
                [writers](Env& env, Scale scale) { return stream_sides(env, scale, writers); }});
    }
}

}  // namespace kestrum::bench
