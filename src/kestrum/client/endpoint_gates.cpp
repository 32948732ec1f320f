#include "kestrum/client/endpoint_gates.hpp"

#include <algorithm>

namespace kestrum::client {

EndpointGates::EndpointGates(std::size_t per_endpoint) : per_endpoint_(std::max<std::size_t>(per_endpoint, 1)) {}

std::shared_ptr<runtime::AsyncSemaphore> EndpointGates::gate(const std::string& endpoint) {
    std::lock_guard lock(mu_);
    auto& g = gates_[endpoint];
    if (!g) g = std::make_shared<runtime::AsyncSemaphore>(per_endpoint_);
    return g;
}

}  // namespace kestrum::client
