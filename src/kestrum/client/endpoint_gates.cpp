/*
 * Hands out one semaphore per pair of endpoint and execution context; the mutex covers only the
 * lookup, and callers wait on the shared semaphore after it is released.
 */
#include "kestrum/client/endpoint_gates.hpp"

#include <algorithm>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace kestrum::client {

EndpointGates::EndpointGates(std::size_t per_endpoint) : per_endpoint_(std::max<std::size_t>(per_endpoint, 1)) {}

std::size_t EndpointGates::turns_per_context(const runtime::Executor& ex) const {
    const auto* context = runtime::runtime_context_of(ex);
    const std::size_t contexts = context ? context->owner().context_count() : 1;
    // 8 turns over 3 contexts give 2 each; 2 over 4 divide to 0, and the floor of 1 keeps
    // acquire(1) from waiting on a gate without turns.
    return std::max<std::size_t>(per_endpoint_ / contexts, 1);
}

std::shared_ptr<runtime::AsyncSemaphore> EndpointGates::gate(const std::string& endpoint,
                                                             const runtime::Executor& ex) {
    // The same identity the connection pool keeps its idle connections by.
    const void* context = &boost::asio::query(ex, boost::asio::execution::context);
    std::lock_guard lock(mu_);
    auto& list = gates_[endpoint];
    for (const auto& g : list) {
        if (g.context == context) return g.gate;
    }
    // gated_alone acquires this same count, so a gate made with another size would not be held
    // whole.
    auto made = std::make_shared<runtime::AsyncSemaphore>(turns_per_context(ex));
    list.push_back(ContextGate{context, made});
    return made;
}

}  // namespace kestrum::client
