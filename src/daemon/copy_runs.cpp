#include "daemon/copy_runs.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "kestrum/runtime/blocking_pool.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::daemon {

namespace {

// The runs of one call, shared with the pool jobs, which may start after the call returned.
struct Runs {
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    // Read only by a thread that took a run, which the caller waits for.
    const std::function<void(std::size_t)>* run = nullptr;
    std::mutex mu;
    std::condition_variable all_ended;
    std::size_t ended = 0;  // guarded by mu
};

void take_runs(Runs& runs) {
    for (;;) {
        const auto r = runs.next.fetch_add(1, std::memory_order_relaxed);
        if (r >= runs.count) return;
        (*runs.run)(r);
        std::lock_guard lock(runs.mu);
        if (++runs.ended == runs.count) runs.all_ended.notify_all();
    }
}

}  // namespace

std::vector<std::size_t> copy_runs_of(const std::vector<std::uint64_t>& sizes) {
    std::uint64_t total = 0;
    for (const auto s : sizes) total += s;
    const std::uint64_t wanted = std::max<std::uint64_t>(
        1, std::min<std::uint64_t>({total / kCopyRunBytes, std::uint64_t{kCopyThreads}, sizes.size()}));
    std::vector<std::size_t> bounds{0};
    // Each item goes to the run in whose share of the total its middle byte lies, so a large
    // item is not added to a run that already holds its share.
    std::uint64_t start = 0;
    std::uint64_t current = 0;
    for (std::size_t i = 0; i < sizes.size() && wanted > 1; ++i) {
        const std::uint64_t run = std::min(wanted - 1, (2 * start + sizes[i]) * wanted / (2 * total));
        if (i > 0 && run != current) bounds.push_back(i);
        current = run;
        start += sizes[i];
    }
    bounds.push_back(sizes.size());
    return bounds;
}

void run_on_several_threads(std::size_t count, const std::function<void(std::size_t)>& run) {
    if (count == 0) return;
    auto runs = std::make_shared<Runs>();
    runs->count = count;
    runs->run = &run;
    auto& pool = runtime::blocking_pool();
    for (std::size_t i = 1; i < count; ++i) pool.post([runs] { take_runs(*runs); });
    take_runs(*runs);
    std::unique_lock lock(runs->mu);
    runs->all_ended.wait(lock, [&] { return runs->ended == runs->count; });
}

}  // namespace kestrum::daemon
