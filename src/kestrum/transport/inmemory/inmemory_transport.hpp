#pragma once
// InMemoryTransport: the data-plane transport for clients inside one process. Instead of
// sockets it keeps a registry from endpoint texts to LocalStore handles; every peer operation
// is a direct call on the store registered under the endpoint. Copies of the transport share
// the registry, so two clients reach each other only through the same transport object (or
// its copies). Registrations live until stop_serving or as long as the transport; serving again
// under the same text replaces the store.

#include <cstdint>
#include <memory>
#include <string>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/local_store.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::transport::inmemory {

class InMemoryTransport final : public Transport {
public:
    InMemoryTransport();

    // Registers `store` under the bind text and returns that text unchanged.
    runtime::Task<std::string> serve_local(std::string bind_addr, LocalStore store) override;
    // Drops every registration, releasing the registered stores.
    runtime::Task<void> stop_serving() override;
    runtime::Task<Bytes> read(std::string endpoint, std::uint64_t object_id) override;
    runtime::Task<void> write_at(std::string endpoint, std::uint64_t offset, Bytes bytes) override;
    runtime::Task<void> touch(std::string endpoint, std::uint64_t object_id) override;

    struct Peers;

private:
    runtime::Task<LocalStore> resolve(std::string endpoint) const;

    std::shared_ptr<Peers> peers_;
};

}  // namespace kestrum::transport::inmemory
