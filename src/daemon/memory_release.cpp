#include "daemon/memory_release.hpp"

#include <malloc.h>
#include <unistd.h>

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

// On the blocking pool: trims the heap when a large message passed since the last release, or
// the process grew by more than `keep_free` since then (gRPC refuses an oversized message
// before the service sees it, having read it whole).
void release_if_grown(const std::shared_ptr<MemoryRelease::State>& state) {
    const bool large = state->large_since_release.exchange(false);
    if (!large && resident_bytes() <= state->resident_after_release.load() + state->options.keep_free) return;
    ::malloc_trim(0);
    state->resident_after_release.store(resident_bytes());
}

runtime::Task<void> release_loop(std::shared_ptr<MemoryRelease::State> state) {
    using Clock = std::chrono::steady_clock;
    state->resident_after_release.store(resident_bytes());
    for (;;) {
        auto tick = runtime::sleep_for(state->options.tick);
        co_await std::move(tick);
        const auto last_large = Clock::time_point(Clock::duration(state->last_large.load(std::memory_order_relaxed)));
        if (Clock::now() - last_large < state->options.quiet) continue;
        // Made outside the co_await expression: g++ 12 destroys some temporaries there twice.
        auto release = runtime::spawn_blocking([state] { release_if_grown(state); });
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

void MemoryRelease::start(runtime::Executor executor) {
    loop_ = runtime::AbortOnDrop(runtime::TaskHandle::spawn(std::move(executor), release_loop(state_)));
}

}  // namespace kestrum::daemon
