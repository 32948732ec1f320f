#pragma once
// EndpointGates: how many data-plane exchanges one client's batch reads, and the holder touches
// that follow their hits, run at once with each peer endpoint. The bound is the number of idle
// connections the TCP transport keeps per endpoint, so these never open a connection that the
// pool would close again when it is returned: a batch of many reads from one peer waits for
// turns on the kept connections instead, and a warm batch opens no connection at all.
// Operations past the bound wait in arrival order.
//
// A plain mutex guards the map for the lookup only; the semaphores are shared with the
// operations that wait on them, so an operation outlives nothing it uses.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"

namespace kestrum::client {

class EndpointGates {
public:
    explicit EndpointGates(std::size_t per_endpoint);

    // The gate of `endpoint`, made on first use.
    std::shared_ptr<runtime::AsyncSemaphore> gate(const std::string& endpoint);

private:
    std::size_t per_endpoint_;
    std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<runtime::AsyncSemaphore>> gates_;  // guarded by mu_
};

// Runs `op` holding one turn of `gate`; the turn is given back when `op` ends, however it ends.
template <class T>
runtime::Task<T> gated(std::shared_ptr<runtime::AsyncSemaphore> gate, runtime::Task<T> op) {
    auto turn = gate->acquire(1);
    auto permit = co_await std::move(turn);
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
    } else {
        co_return co_await std::move(op);
    }
}

}  // namespace kestrum::client
