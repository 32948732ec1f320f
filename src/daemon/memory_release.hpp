#pragma once
// MemoryRelease: gives back to the system the heap memory that large SDK messages left behind,
// once they have stopped coming. The daemon keeps freed memory on its heap so that back-to-back
// batch calls reuse pages already faulted in (daemon.cpp); without a release, one burst (a
// refused 300 MiB Put, a PutBatch of hundreds of MiB) would keep the process at its high-water
// mark for the rest of its life.
//
// Freed memory at the top of a heap beyond malloc's trim threshold goes back on its own
// (daemon.cpp sets it); free blocks between blocks still in use stay. A loop on the runtime
// looks once per tick: when no large message has passed for the quiet time, and since the last
// release a large message passed, the resident size grew by more than `keep_free`, it grew by a
// few MiB and settled, the free memory malloc holds grew by more than `keep_free` above the least
// it held meanwhile, or buffers are kept for reuse (release_kept), it lets go of those buffers
// and trims every heap (malloc_trim) on the blocking pool. A steady stream of large calls is
// never trimmed under; small calls do not hold it off.
//
// Two signs catch memory freed after a release that came too early. gRPC reads a message it then
// refuses (above the largest accepted) before the service sees it, so no large message is noted,
// and a tick may come while it is still being read: that tick trims nothing and takes the grown
// size as its new start.
// - The size settled: the resident size grew by more than a few MiB since the last release and
//   has stopped growing since the tick before. Memory the message took after the early release
//   is found this way even when it reused free blocks that malloc still counts as free (their
//   pages went back at that release), whose later freeing the free memory cannot show.
// - The free memory grew: malloc holds more than `keep_free` of free memory above the least it
//   held since the last release (memory that was already in use at the release and freed after
//   it; connections that held buffers and closed). As they close over a while, the tick after
//   such a release releases again if a few MiB more were freed meanwhile, and so on while memory
//   keeps being freed. The free memory is looked at only while the resident size is more than
//   `keep_free` above the least it came down to after a release (malloc walks its free lists
//   for it).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

    // Memory kept for reuse outside malloc's free lists (the batch get's buffer pool): `kept`
    // tells how many bytes are kept now, `drop` lets go of them. Bytes kept once large messages
    // have stopped coming call for a release too, and every release drops them first. Both run
    // on the blocking pool. Set before start().
    void release_kept(std::function<std::size_t()> kept, std::function<void()> drop);

    // What the loop shares with its jobs.
    struct State;

private:
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<State> state_;
    runtime::AbortOnDrop loop_;
};

// What one tick sees of the process.
struct MemorySample {
    std::size_t resident = 0;  // resident size in bytes
    bool large = false;        // a large message passed since the last release
    bool kept = false;         // buffers are kept for reuse
};

struct MemoryRelease::State {
    explicit State(MemoryReleaseOptions o) : options(o) {}
    const MemoryReleaseOptions options;
    std::function<std::size_t()> kept;
    std::function<void()> drop_kept;
    std::atomic<Clock::rep> last_large{0};
    std::atomic<bool> large_since_release{false};

    // The rule above, for one tick: whether to release now. `free_bytes` (malloc's free memory,
    // dear to read) is asked only when the rule needs it. Updates what the rule remembers
    // between ticks.
    bool wants_release(const MemorySample& sample, const std::function<std::size_t()>& free_bytes);
    // A release brought the process to `resident` with `free` bytes free in malloc's heaps.
    void released(std::size_t resident, std::size_t free);

    // Touched only by the loop's jobs, one at a time, each awaited before the next tick.
    std::size_t resident_after_release = 0;
    std::size_t least_resident = SIZE_MAX;  // the least resident size after a release
    std::size_t least_free = 0;             // the least free heap memory seen since the last release
    std::size_t previous_resident = 0;      // the resident size at the tick before
    bool follow_up = false;                 // the last tick released for freed or grown memory
};

}  // namespace kestrum::daemon
