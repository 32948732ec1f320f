// tcp_switch_count: how many context switches and how much time one TCP data-plane operation
// costs, client and server in this process on a four-thread runtime (as the Python module
// runs). Counts come from getrusage over every thread of the process around N operations run
// by `concurrency` tasks. A measuring aid, not a test: nothing is asserted.
//
//   tcp_switch_count [operations=4000] [bytes=262144] [only this operation]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/tcp/tcp_transport.hpp"

namespace {

using kestrum::runtime::Task;
using kestrum::transport::Bytes;
using kestrum::transport::LocalStore;
using kestrum::transport::tcp::TcpTransport;

struct Usage {
    long voluntary = 0;
    long involuntary = 0;
    double cpu_us = 0;  // user and system time of every thread
    std::chrono::steady_clock::time_point at;
};

double micros(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
}

Usage now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return Usage{ru.ru_nvcsw, ru.ru_nivcsw, micros(ru.ru_utime) + micros(ru.ru_stime),
                 std::chrono::steady_clock::now()};
}

// One operation of worker `i` (workers write to ranges of their own).
using Op = std::function<Task<void>(std::size_t)>;

Task<void> worker(Op op, std::size_t i, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) co_await op(i);
}

Task<void> run_all(Op op, std::size_t n, std::size_t concurrency) {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<kestrum::runtime::TaskHandle> tasks;
    for (std::size_t i = 0; i < concurrency; ++i) {
        tasks.push_back(kestrum::runtime::TaskHandle::spawn(ex, worker(op, i, n / concurrency)));
    }
    for (auto& t : tasks) co_await t.join();
}

const char* g_only = nullptr;

void measure(kestrum::runtime::Runtime& rt, const char* name, Op op, std::size_t n, std::size_t concurrency) {
    if (g_only && std::string(g_only) != name) return;
    rt.block_on(run_all(op, std::max<std::size_t>(concurrency, n / 20), concurrency));  // warm up
    const auto before = now();
    rt.block_on(run_all(op, n, concurrency));
    const auto after = now();
    const double ops = static_cast<double>(n / concurrency * concurrency);
    const double us = std::chrono::duration<double, std::micro>(after.at - before.at).count();
    std::printf(
        "%-10s x%-2zu  %7.2f voluntary + %6.2f involuntary switches/op  %8.1f us/op wall  %8.1f us/op cpu\n",
        name, concurrency, (after.voluntary - before.voluntary) / ops,
        (after.involuntary - before.involuntary) / ops, us / ops, (after.cpu_us - before.cpu_us) / ops);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4000;
    const std::size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256 * 1024;
    if (argc > 3) g_only = argv[3];
    kestrum::runtime::Runtime rt(kestrum::runtime::RuntimeOptions{4, "switches", {}});
    auto transport = std::make_shared<TcpTransport>();
    auto store = LocalStore::create(64 * bytes, false);
    rt.block_on(store.insert(1, 0, Bytes(bytes, 7)));
    const std::string ep = rt.block_on(transport->serve_local("127.0.0.1:0", store));
    const Bytes payload(bytes, 9);
    auto dst = std::make_shared<Bytes>(bytes, 0);

    for (std::size_t concurrency : {std::size_t{1}, std::size_t{16}}) {
        measure(
            rt, "read", [=](std::size_t) -> Task<void> { co_await transport->read(ep, 1); }, n, concurrency);
        measure(
            rt, "read_into",
            [=](std::size_t) -> Task<void> {
                co_await transport->read_into(ep, 1, reinterpret_cast<std::uint64_t>(dst->data()),
                                              dst->size());
            },
            n, concurrency);
        measure(
            rt, "write_at",
            [=](std::size_t i) -> Task<void> { co_await transport->write_at(ep, (32 + i) * bytes, payload); },
            n, concurrency);
        measure(
            rt, "touch", [=](std::size_t) -> Task<void> { co_await transport->touch(ep, 1); }, n,
            concurrency);
    }
    rt.block_on(transport->stop_serving());
    return 0;
}
