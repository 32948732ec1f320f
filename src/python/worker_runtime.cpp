#include "worker_runtime.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "errors.hpp"

namespace kestrum::python {

namespace {
constexpr const char* kThreadName = "kestrum-py-worker";
constexpr std::size_t kWorkers = 4;

std::mutex g_build_mu;
runtime::Runtime* g_runtime = nullptr;  // never destroyed: it lives until the process exits
}  // namespace

runtime::Runtime& worker_runtime() {
    std::lock_guard lock(g_build_mu);
    if (g_runtime) return *g_runtime;
    transport::cuda::capture_kestrum_cuda_device();
    try {
        runtime::configure_blocking_pool(kThreadName, [] { transport::cuda::bind_thread_cuda_device(); });
        // Built now rather than at its first job, so every thread of the module exists from here on.
        runtime::blocking_pool();
        runtime::RuntimeOptions options;
        options.threads = kWorkers;
        options.thread_name = kThreadName;
        options.on_thread_start = [](std::size_t) { transport::cuda::bind_thread_cuda_device(); };
        g_runtime = new runtime::Runtime(std::move(options));
    } catch (const std::system_error& e) {
        throw InternalFailure(std::string("cannot build the worker runtime: ") + e.what());
    }
    return *g_runtime;
}

}  // namespace kestrum::python
