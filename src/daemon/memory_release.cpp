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
// has been freed meanwhile; growth by this much since a release, once it stops, calls for one too.
constexpr std::size_t kFollowUpSlack = std::size_t{4} << 20;

// The resident size counts as no longer growing when it grew by less than this since the tick
// before (a busy process faults in a page here and there).
constexpr std::size_t kStillSlack = std::size_t{1} << 20;

// The free memory that malloc holds in all its heaps (freed blocks not given back to the system
// may be counted although their pages went back: a trim keeps them on the free lists).
std::size_t heap_free_bytes() { return ::mallinfo2().fordblks; }

// On the blocking pool: lets go of kept buffers and trims the heaps when the rule asks for it.
void release_if_grown(MemoryRelease::State& state) {
    MemorySample sample;
    sample.large = state.large_since_release.exchange(false);
    sample.resident = resident_bytes();
    sample.kept = state.kept && state.kept() > 0;
    if (!state.wants_release(sample, heap_free_bytes)) return;
    if (state.drop_kept) state.drop_kept();
    ::malloc_trim(0);
    state.released(resident_bytes(), heap_free_bytes());
}

runtime::Task<void> release_loop(std::shared_ptr<MemoryRelease::State> state) {
    using Clock = std::chrono::steady_clock;
    state->released(resident_bytes(), heap_free_bytes());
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

bool MemoryRelease::State::wants_release(const MemorySample& sample, const std::function<std::size_t()>& free_bytes) {
    const auto keep_free = options.keep_free;
    const std::size_t resident = sample.resident;
    bool freed = false;
    if (!sample.large && resident > least_resident + keep_free) {
        const std::size_t free_now = free_bytes();
        least_free = std::min(least_free, free_now);
        // Right after a release for freed memory, any more freed since counts: what was freed
        // then may be only the first part (connections close one after another).
        const std::size_t slack = follow_up ? kFollowUpSlack : keep_free;
        freed = free_now > least_free + slack;
    }
    const bool grown = resident > resident_after_release + keep_free;
    const bool settled =
        resident > resident_after_release + kFollowUpSlack && resident <= previous_resident + kStillSlack;
    previous_resident = resident;
    follow_up = freed || grown;
    // Buffers handed back to their pool after the last release (an answer sent, or dropped with
    // its connection) are kept only while large messages come.
    return sample.large || freed || grown || settled || sample.kept;
}

void MemoryRelease::State::released(std::size_t resident, std::size_t free) {
    resident_after_release = resident;
    previous_resident = resident;
    least_resident = std::min(least_resident, resident);
    least_free = free;
}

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
