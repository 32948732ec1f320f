#pragma once
// What the rows use to run work at a given concurrency, and the memory they time against.
// - ThreadTeam: a fixed set of threads that run one job together (the raw sides); started once,
//   so no sample pays for creating threads.
// - run_tasks: the Kestrum sides' equivalent, n coroutines at once on the runtime (spread over
//   its contexts in turn, or each on a fixed one).
// - Buffer: page-aligned memory filled with a pattern before any timing, so no sample pays for
//   the first touch of fresh pages.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/harness.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/heap_arena.hpp"

namespace kestrum::bench {

class ThreadTeam {
public:
    explicit ThreadTeam(std::size_t n);
    ~ThreadTeam();
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    std::size_t size() const { return threads_.size(); }
    // Runs job(i) on thread i for every i; returns when all have finished and rethrows the
    // first failure.
    void run(const std::function<void(std::size_t)>& job);

private:
    void loop(std::size_t index);

    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t)>* job_ = nullptr;
    std::uint64_t generation_ = 0;
    std::size_t running_ = 0;
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

// Starts make(i) for i in [0, n) on fresh strands of `rt` and waits for all of them from this
// (non-runtime) thread; rethrows the first failure.
void run_tasks(runtime::Runtime& rt, std::size_t n, const std::function<runtime::Task<void>(std::size_t)>& make);
// The same with task i always on context i (modulo the runtime's contexts), so every sample
// runs its tasks on the same threads, as a ThreadTeam does.
void run_tasks_on_fixed_contexts(runtime::Runtime& rt, std::size_t n,
                                 const std::function<runtime::Task<void>(std::size_t)>& make);

// Page-aligned memory, faulted in and filled with a pattern derived from `seed` on creation.
// With Pages::LikeArena it is mapped as a local store's heap arena is (HeapArena: aligned to
// a huge page, huge pages requested), so a raw side copies to and from memory of the same
// kind as the Kestrum side's arena; otherwise it is a plain anonymous mapping (small pages
// unless the system gives huge pages to every mapping).
class Buffer {
public:
    enum class Pages { Plain, LikeArena };

    Buffer() = default;
    Buffer(std::size_t len, std::uint8_t seed, Pages pages = Pages::Plain);
    ~Buffer();
    Buffer(Buffer&& o) noexcept : arena_(std::move(o.arena_)), data_(o.data_), len_(o.len_) {
        o.data_ = nullptr;
        o.len_ = 0;
    }
    Buffer& operator=(Buffer&& o) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return len_; }
    std::uint64_t addr() const { return reinterpret_cast<std::uint64_t>(data_); }

private:
    void release();

    transport::HeapArena arena_;  // the memory with Pages::LikeArena, else none
    std::uint8_t* data_ = nullptr;
    std::size_t len_ = 0;
};

// Fills [p, p + len) with the pattern of `seed` (what Buffer holds at creation).
void fill_pattern(std::uint8_t* p, std::size_t len, std::uint8_t seed);
// Writes every page of [p, p + len) once so later accesses find them mapped.
void fault_in(std::uint8_t* p, std::size_t len);

// Voluntary and involuntary context switches of every live thread of process `pid` so far
// (from /proc/PID/task/*/status); 0 when the process is gone.
std::uint64_t context_switches_of(pid_t pid);

// Starts `args` (args[0] the program's path) as a child process whose stdin, stdout and stderr
// are the descriptors given (-1: this process's own), with this process's environment but
// PYTHONPATH naming the built module's package and KESTRUM_LOG set to `log_level`. Returns its
// pid; throws when fork fails.
pid_t spawn_bench_child(std::vector<std::string> args, std::string_view log_level, int in, int out, int err);

// Times `body` like time_sample, adding the context switches of process `pid` over the same
// interval (a child process doing the row's Kestrum work).
Sample time_sample_with(pid_t pid, std::uint64_t ops, std::uint64_t bytes, const std::function<void()>& body);

// Waits (at most `timeout`) until process `pid` holds at least `bytes` of local arena memory
// and all of it is resident, so a row times the steady state and not the arena's background
// fault-in. Arena memory is told apart by its huge-page advice (the "hg" flag of
// /proc/PID/smaps), which nothing else in the bench's child processes asks for. The wait also
// lasts until no thread of the process is still faulting an arena in (the "kestrum-faultin"
// thread), which also covers an arena without that advice. Throws when the time runs out or
// the process is gone.
void wait_until_arenas_resident(pid_t pid, std::uint64_t bytes, std::chrono::seconds timeout);

}  // namespace kestrum::bench
