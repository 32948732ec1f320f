#pragma once
// MemoryRelease: gives back to the system the heap memory that large SDK messages left behind,
// once they have stopped coming. The daemon keeps freed memory on its heap so that back-to-back
// batch calls reuse pages already faulted in (daemon.cpp); without a release, one burst (a
// refused 300 MiB Put, a PutBatch of hundreds of MiB) would keep the process at its high-water
// mark for the rest of its life.
//
// Freed memory at the top of a heap beyond malloc's trim threshold goes back on its own
// (daemon.cpp sets it); free blocks between blocks still in use stay. A loop on the runtime
// looks once per tick: when no large message has passed for the quiet time, and either one did
// since the last release or the resident size has grown by more than `keep_free` since then,
// it trims every heap (malloc_trim) on the blocking pool. A steady stream of large calls is
// never trimmed under; small calls do not hold it off.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/task.hpp"

namespace kestrum::daemon {

struct MemoryReleaseOptions {
    std::size_t large_message = std::size_t{4} << 20;
    std::size_t keep_free = std::size_t{64} << 20;
    std::chrono::milliseconds quiet{2000};
    std::chrono::milliseconds tick{1000};
};

class MemoryRelease {
public:
    explicit MemoryRelease(MemoryReleaseOptions options = {});
    ~MemoryRelease();
    MemoryRelease(const MemoryRelease&) = delete;
    MemoryRelease& operator=(const MemoryRelease&) = delete;

    // Starts the loop on `executor`; it ends when this object is destroyed.
    void start(runtime::Executor executor);

    // A request or response message of `bytes` passed. Cheap; any thread.
    void note_message(std::size_t bytes);

    // What the loop shares with its jobs.
    struct State;

private:
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<State> state_;
    runtime::AbortOnDrop loop_;
};

struct MemoryRelease::State {
    explicit State(MemoryReleaseOptions o) : options(o) {}
    const MemoryReleaseOptions options;
    std::atomic<Clock::rep> last_large{0};
    std::atomic<bool> large_since_release{false};
    std::atomic<std::size_t> resident_after_release{0};
};

}  // namespace kestrum::daemon
