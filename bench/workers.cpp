/*
 * Runs benchmark work at a chosen concurrency, on a standing team of threads or as coroutines on
 * the runtime, and sets up the memory and child processes the timings need. A ThreadTeam shares
 * one mutex-guarded record of the current job between run and its workers, and a generation
 * counter tells each worker that a new job is there. The coroutine runners differ only in the
 * executor each task gets. The process helpers read Linux's /proc: a caller spawns a child, waits
 * until its arenas are resident, then samples it together with its context switches.
 */
#include "bench/workers.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace kestrum::bench {

ThreadTeam::ThreadTeam(std::size_t n) {
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this, i] { loop(i); });
}

// No run may be in progress here. The flag is set under the mutex so that a worker between testing
// its condition and going to sleep can't miss the wake-up.
ThreadTeam::~ThreadTeam() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

// One caller at a time: job_, running_ and failure_ describe a single job. The pointer to the
// caller's function stays valid because this returns only after the last worker has counted itself
// out. With no threads, running_ starts at 0 and the wait ends at once.
void ThreadTeam::run(const std::function<void(std::size_t)>& job) {
    std::unique_lock lock(mu_);
    job_ = &job;
    failure_ = nullptr;
    running_ = threads_.size();
    ++generation_;
    wake_.notify_all();
    done_.wait(lock, [this] { return running_ == 0; });
    job_ = nullptr;
    if (failure_) std::rethrow_exception(failure_);
}

void ThreadTeam::loop(std::size_t index) {
    runtime::set_thread_name("bench-raw");
    std::uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
        // Comparing generations keeps a quick worker from running the same job twice, and lets one
        // that wasn't yet waiting at the notify still find the job.
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) return;
        seen = generation_;
        const auto* job = job_;
        // The job runs without the mutex, otherwise the workers would take turns instead of
        // running together.
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*job)(index);
        } catch (...) {
            failure = std::current_exception();
        }
        lock.lock();
        // The first failure to get the lock is kept; later ones are dropped.
        if (failure && !failure_) failure_ = failure;
        if (--running_ == 0) done_.notify_one();
    }
}

namespace {
void run_tasks_where(std::size_t n, const std::function<runtime::Executor(std::size_t)>& where,
                     const std::function<runtime::Task<void>(std::size_t)>& make) {
    std::vector<std::future<void>> done;
    done.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        done.push_back(runtime::asio::co_spawn(where(i), make(i), runtime::asio::use_future));
    }
    std::exception_ptr failure;
    // Every future is waited for even after a failure, so no task still uses the caller's objects
    // when the exception leaves.
    for (auto& f : done) {
        try {
            f.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}
}  // namespace

void run_tasks(runtime::Runtime& rt, std::size_t n, const std::function<runtime::Task<void>(std::size_t)>& make) {
    run_tasks_where(n, [&rt](std::size_t) { return rt.new_strand(); }, make);
}

void run_tasks_on_fixed_contexts(runtime::Runtime& rt, std::size_t n,
                                 const std::function<runtime::Task<void>(std::size_t)>& make) {
    // With 4 contexts, tasks 1 and 5 both land on context 1.
    run_tasks_where(
        n, [&rt](std::size_t i) -> runtime::Executor { return rt.context(i % rt.context_count()).get_executor(); },
        make);
}

void fill_pattern(std::uint8_t* p, std::size_t len, std::uint8_t seed) {
    // One 64-bit mix per word, so every word of a buffer (and of every buffer seed) differs;
    // fast enough that big buffers cost little to set up.
    std::uint64_t x = 0x9e3779b97f4a7c15ull * (seed + 1u);
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        x += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        std::memcpy(p + i, &z, 8);
    }
    // The last len % 8 bytes count up from the seed, wrapping at 256: with len 20 and seed 3,
    // bytes 16 to 19 become 19, 20, 21 and 22.
    for (; i < len; ++i) p[i] = static_cast<std::uint8_t>(seed + i);
}

void fault_in(std::uint8_t* p, std::size_t len) {
    auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Each byte is written back with its own value, so the contents survive; volatile keeps the
    // compiler from dropping the store.
    for (std::size_t i = 0; i < len; i += page) reinterpret_cast<volatile std::uint8_t*>(p)[i] = p[i];
}

namespace {

struct ArenaMemory {
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
};

// Sums Size and Rss of the mappings of `pid` advised for huge pages.
ArenaMemory arena_memory(pid_t pid) {
    std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
    if (!smaps) throw std::runtime_error(fmt::format("process {} is gone", pid));
    ArenaMemory total;
    std::uint64_t size = 0;
    std::uint64_t rss = 0;
    std::string line;
    while (std::getline(smaps, line)) {
        std::istringstream in(line);
        std::string field;
        in >> field;
        if (field == "Size:") {
            in >> size;
        } else if (field == "Rss:") {
            in >> rss;
        } else if (field == "VmFlags:") {
            for (std::string flag; in >> flag;) {
                if (flag == "hg") {
                    total.size += size * 1024;
                    total.resident += rss * 1024;
                }
            }
        }
    }
    return total;
}

}  // namespace

std::uint64_t context_switches_of(pid_t pid) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        // A thread that ended since the listing gives an unreadable file and adds nothing.
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
                total += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return total;
}

pid_t spawn_bench_child(std::vector<std::string> args, std::string_view log_level, int in, int out, int err) {
    std::vector<std::string> env_text{std::string("PYTHONPATH=") + KESTRUM_BENCH_PYTHON_PATH,
                                      fmt::format("KESTRUM_LOG={}", log_level)};
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "PYTHONPATH=", 11) != 0 && std::strncmp(*e, "KESTRUM_LOG=", 12) != 0) {
            env_text.emplace_back(*e);
        }
    }
    // The pointers refer into args and env_text, so neither may change from here on. Both arrays
    // are built before fork because the child of a threaded process should make only
    // async-signal-safe calls until execve.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(fmt::format("fork: {}", std::strerror(errno)));
    if (pid == 0) {
        if (in >= 0) dup2(in, 0);
        if (out >= 0) dup2(out, 1);
        if (err >= 0) dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        // A failed execve shows up only as exit status 127, since fork has already succeeded for
        // the parent. _exit leaves the parent's copied stdio buffers unflushed and its exit
        // handlers unrun.
        _exit(127);
    }
    return pid;
}

Sample time_sample_with(pid_t pid, std::uint64_t ops, std::uint64_t bytes, const std::function<void()>& body) {
    const auto before = context_switches_of(pid);
    auto s = time_sample(ops, bytes, body);
    const auto after = context_switches_of(pid);
    // Counts of ended threads vanish from /proc, so the total can fall: 500 before and 480 after
    // adds 0 instead of wrapping around.
    s.context_switches += after > before ? after - before : 0;
    return s;
}

namespace {

// Whether a thread of `pid` still faults an arena in (the library's fault-in thread carries
// this name until it ends).
bool faulting_in(pid_t pid) {
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // Linux keeps at most 15 characters of a thread name, and this one has exactly 15, so it
        // compares whole.
        if (std::getline(comm, name) && name == "kestrum-faultin") return true;
    }
    return false;
}

}  // namespace

void wait_until_arenas_resident(pid_t pid, std::uint64_t bytes, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto memory = arena_memory(pid);
        // The size test comes first because a process with no arena yet would otherwise pass with
        // 0 of 0 bytes resident.
        if (memory.size >= bytes && memory.resident >= memory.size && !faulting_in(pid)) return;
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error(fmt::format("the arenas of process {} were not resident in time ({} of {} bytes "
                                                 "resident, {} expected)",
                                                 pid, memory.resident, memory.size, bytes));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Buffer::Buffer(std::size_t len, std::uint8_t seed, Pages pages) : len_(len) {
    if (pages == Pages::LikeArena) {
        // No fault-in thread: the fill below touches every page before any timing.
        arena_ = transport::HeapArena::map(len);
        data_ = arena_.base();
    } else {
        // mmap refuses a length of zero, so an empty buffer maps one byte; release must unmap with
        // the same substitution.
        void* p = ::mmap(nullptr, len == 0 ? 1 : len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("bench buffer: mmap failed");
        data_ = static_cast<std::uint8_t*>(p);
    }
    fill_pattern(data_, len_, seed);
}

Buffer::~Buffer() { release(); }

void Buffer::release() {
    // An arena with a base owns the memory itself, so only a plain mapping is unmapped here. The
    // test must come before arena_ is reset.
    if (data_ && !arena_.base()) ::munmap(data_, len_ == 0 ? 1 : len_);
    arena_ = transport::HeapArena();
    data_ = nullptr;
    len_ = 0;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
    // Without this test, a self-move would release the very memory it is meant to keep.
    if (this != &o) {
        release();
        arena_ = std::move(o.arena_);
        data_ = o.data_;
        len_ = o.len_;
        o.data_ = nullptr;
        o.len_ = 0;
    }
    return *this;
}

}  // namespace kestrum::bench
