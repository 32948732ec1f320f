#include "daemon/memory_release.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "kestrum/runtime/timeout.hpp"

namespace kestrum::daemon {

namespace {

// The process's resident size in bytes; 0 when it cannot be read.
std::size_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const bool read = std::fscanf(f, "%lu %lu", &size, &resident) == 2;
    std::fclose(f);
    return read ? static_cast<std::size_t>(resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// After a release for freed or grown memory, the next tick releases again when this much more
// has been freed meanwhile.
constexpr std::size_t kFollowUpSlack = std::size_t{4} << 20;

// The free memory that malloc holds in all its heaps (freed blocks not given back to the system
// may be counted although their pages went back: a trim keeps them on the free lists).
std::size_t heap_free_bytes() { return ::mallinfo2().fordblks; }

void record_release(MemoryRelease::State& state) {
    state.resident_after_release = resident_bytes();
    state.least_resident = std::min(state.least_resident, state.resident_after_release);
    state.least_free = heap_free_bytes();
}

// On the blocking pool: trims the heap when a large message passed since the last release, the
// process grew by more than `keep_free` since then, malloc holds more than `keep_free` of free
// memory above the least it held since then (memory freed after a release that came while it
// was still in use), or buffers are kept for reuse.
void release_if_grown(MemoryRelease::State& state) {
    const auto keep_free = state.options.keep_free;
    const bool large = state.large_since_release.exchange(false);
    const std::size_t resident = resident_bytes();
    bool freed = false;
    if (!large && resident > state.least_resident + keep_free) {
        const std::size_t free_now = heap_free_bytes();
        state.least_free = std::min(state.least_free, free_now);
        // Right after a release for freed memory, any more freed since counts: what was freed
        // then may be only the first part (connections close one after another).
        const std::size_t slack = state.follow_up ? kFollowUpSlack : keep_free;
        freed = free_now > state.least_free + slack;
    }
    const bool grown = resident > state.resident_after_release + keep_free;
    state.follow_up = freed || grown;
    // Buffers handed back to their pool after the last release (an answer sent, or dropped with
    // its connection) are kept only while large messages come.
    const bool kept = state.kept && state.kept() > 0;
    if (!large && !freed && !grown && !kept) return;
    if (state.drop_kept) state.drop_kept();
    ::malloc_trim(0);
    record_release(state);
}

runtime::Task<void> release_loop(std::shared_ptr<MemoryRelease::State> state) {
    using Clock = std::chrono::steady_clock;
    state->least_resident = resident_bytes();
    record_release(*state);
    for (;;) {
        auto tick = runtime::sleep_for(state->options.tick);
        co_await std::move(tick);
        const auto last_large = Clock::time_point(Clock::duration(state->last_large.load(std::memory_order_relaxed)));
        if (Clock::now() - last_large < state->options.quiet) continue;
        // Made outside the co_await expression: g++ 12 destroys some temporaries there twice.
        auto release = runtime::spawn_blocking([state] { release_if_grown(*state); });
        co_await std::move(release);
    }
}

}  // namespace

MemoryRelease::MemoryRelease(MemoryReleaseOptions options) : state_(std::make_shared<State>(options)) {}

MemoryRelease::~MemoryRelease() = default;

void MemoryRelease::note_message(std::size_t bytes) {
    if (bytes >= state_->options.large_message) {
        state_->last_large.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        state_->large_since_release.store(true, std::memory_order_relaxed);
    }
}

void MemoryRelease::release_kept(std::function<std::size_t()> kept, std::function<void()> drop) {
    state_->kept = std::move(kept);
    state_->drop_kept = std::move(drop);
}

void MemoryRelease::start(runtime::Executor executor) {
    loop_ = runtime::AbortOnDrop(runtime::TaskHandle::spawn(std::move(executor), release_loop(state_)));
}

}  // namespace kestrum::daemon
