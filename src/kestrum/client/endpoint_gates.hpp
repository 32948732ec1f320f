#pragma once
// EndpointGates: how many data-plane exchanges one client's batch reads, and the holder touches
// that follow their hits, run at once with each peer endpoint from each runtime context. The
// TCP transport keeps at most ConnectionPool::kIdlePerEndpoint idle connections per endpoint
// for the whole process, and an exchange only takes a connection of the context it runs on; so
// the turns are counted per (endpoint, context), and all contexts together never run more
// exchanges with a peer at once than the pool keeps for it. Once a context has opened as many
// connections to a peer as it has turns, later turns find one idle: a warm batch opens no
// connection at all.
//
// The turns of one endpoint are split over the contexts of the runtime (the per-endpoint total
// divided by the number of contexts, at least one each: a runtime of more contexts than the
// pool keeps connections per peer may hold more than the pool keeps, and closes the rest as
// they come back). A batch spreads its reads over the contexts (a large batch from one peer is
// striped over a few connections on as many contexts, each stripe taking a turn of the gate
// of the context it runs on), so it still has the whole total in flight. Operations past a
// context's turns wait in arrival order, and a turn given back wakes a waiter on the same
// thread: no hand-off between threads per completion.
//
// A plain mutex guards the map for the lookup only; the semaphores are shared with the
// operations that wait on them, so an operation outlives nothing it uses.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"

namespace kestrum::client {

class EndpointGates {
public:
    // `per_endpoint`: the turns of one endpoint over all contexts of a runtime.
    explicit EndpointGates(std::size_t per_endpoint);

    // The gate of `endpoint` for operations running on the context behind `ex`, made on first
    // use.
    std::shared_ptr<runtime::AsyncSemaphore> gate(const std::string& endpoint, const runtime::Executor& ex);

    // How many turns each context of the runtime behind `ex` has per endpoint (the whole
    // per-endpoint count for an executor that is not a runtime's).
    std::size_t turns_per_context(const runtime::Executor& ex) const;

private:
    struct ContextGate {
        const void* context = nullptr;  // identifies the execution context; never dereferenced
        std::shared_ptr<runtime::AsyncSemaphore> gate;
    };

    std::size_t per_endpoint_;
    std::mutex mu_;
    std::unordered_map<std::string, std::vector<ContextGate>> gates_;  // guarded by mu_
};

// Runs `op` holding one turn of `endpoint`'s gate for the context the operation runs on; the
// turn is given back when `op` ends, however it ends. The gate is picked when the operation
// starts, so an operation made on one context and run on another waits on the right one.
template <class T>
runtime::Task<T> gated(std::shared_ptr<EndpointGates> gates, std::string endpoint, runtime::Task<T> op) {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto turn = gates->gate(endpoint, ex)->acquire(1);
    auto permit = co_await std::move(turn);
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
    } else {
        co_return co_await std::move(op);
    }
}

// The same holding every turn of that gate: `op` runs only while no other exchange with the
// endpoint runs on its context, and those that come meanwhile wait for it. Holder touches go
// this way: they then reuse the connection the reads left idle on the context rather than open
// one more beside it, since a peer serves each connection on one of its threads and one more
// connection from here can land two of a batch's stripes on one thread there.
template <class T>
runtime::Task<T> gated_alone(std::shared_ptr<EndpointGates> gates, std::string endpoint, runtime::Task<T> op) {
    const auto ex = co_await boost::asio::this_coro::executor;
    auto turns = gates->gate(endpoint, ex)->acquire(gates->turns_per_context(ex));
    auto permit = co_await std::move(turns);
    if constexpr (std::is_void_v<T>) {
        co_await std::move(op);
    } else {
        co_return co_await std::move(op);
    }
}

}  // namespace kestrum::client
