#include "worker_runtime.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "errors.hpp"

namespace kestrum::python {

namespace {
constexpr const char* kThreadName = "kestrum-py-worker";
constexpr std::size_t kWorkers = 4;

// Taken only with the interpreter lock held (store construction), so no Python thread can fork
// while another holds it.
std::mutex g_build_mu;
// Never destroyed: it lives until the process exits. In a forked child it is the parent's until
// the child's first store replaces it (the parent's stays as it is, for the parent's stores).
std::atomic<runtime::Runtime*> g_runtime{nullptr};

bool usable(const runtime::Runtime* rt) { return rt && !rt->forked_away(); }
}  // namespace

runtime::Runtime& worker_runtime() {
    if (auto* rt = g_runtime.load(std::memory_order_acquire); usable(rt)) return *rt;
    std::lock_guard lock(g_build_mu);
    if (auto* rt = g_runtime.load(std::memory_order_acquire); usable(rt)) return *rt;
    transport::cuda::capture_kestrum_cuda_device();
    try {
        runtime::configure_blocking_pool(kThreadName, [] { transport::cuda::bind_thread_cuda_device(); });
        // Built now rather than at its first job, so every thread of the module exists from here on.
        runtime::blocking_pool();
        runtime::RuntimeOptions options;
        options.threads = kWorkers;
        options.thread_name = kThreadName;
        options.on_thread_start = [](std::size_t) { transport::cuda::bind_thread_cuda_device(); };
        auto* built = new runtime::Runtime(std::move(options));
        g_runtime.store(built, std::memory_order_release);
        return *built;
    } catch (const std::system_error& e) {
        throw InternalFailure(std::string("cannot build the worker runtime: ") + e.what());
    }
}

}  // namespace kestrum::python
