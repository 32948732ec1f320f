/*
 * Serves peer reads, writes and touches inside one process by looking the endpoint text up in a
 * shared map and calling the store found there. The lookup copies the store handle out and gives
 * up the lock before the store is used, so a slow copy in one store never holds up other lookups.
 * An endpoint has to be registered before a peer operation names it, otherwise that operation
 * throws.
 */
#include "kestrum/transport/inmemory/inmemory_transport.hpp"

#include <unordered_map>

#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/sync.hpp"

namespace kestrum::transport::inmemory {

using runtime::Task;

namespace {
constexpr std::string_view kTarget = "kestrum::transport::inmemory";
}

// The registry: endpoint text -> store, under an async mutex held only for a lookup or an
// insertion.
struct InMemoryTransport::Peers {
    runtime::AsyncMutex mu;
    std::unordered_map<std::string, LocalStore> stores;
};

InMemoryTransport::InMemoryTransport() : peers_(std::make_shared<Peers>()) {}

Task<LocalStore> InMemoryTransport::resolve(std::string endpoint) const {
    // The coroutine's own share keeps the mutex and map alive if the transport is destroyed while
    // this waits for the lock.
    auto peers = peers_;
    auto guard = co_await peers->mu.lock();
    auto it = peers->stores.find(endpoint);
    if (it == peers->stores.end()) throw make_error("unknown data-plane endpoint: {}", endpoint);
    co_return it->second;
}

Task<std::string> InMemoryTransport::serve_local(std::string bind_addr, LocalStore store) {
    KESTRUM_LOG_INFO(kTarget, "registering in-memory data plane", log::field("endpoint", bind_addr));
    auto peers = peers_;
    {
        auto guard = co_await peers->mu.lock();
        peers->stores.insert_or_assign(bind_addr, std::move(store));
    }
    co_return bind_addr;
}

Task<void> InMemoryTransport::stop_serving() {
    auto peers = peers_;
    std::unordered_map<std::string, LocalStore> dropped;  // released after the lock
    {
        auto guard = co_await peers->mu.lock();
        // Operations that already resolved their endpoint finish on their own handle; later ones
        // throw until the endpoint is served again.
        dropped.swap(peers->stores);
    }
}

Task<Bytes> InMemoryTransport::read(std::string endpoint, std::uint64_t object_id) {
    KESTRUM_LOG_DEBUG(kTarget, "in-memory peer read", log::field("endpoint", endpoint),
                      log::field("object_id", object_id));
    auto resolving = resolve(endpoint);
    LocalStore store = co_await std::move(resolving);
    auto bytes = co_await store.get_cloned(object_id);
    // A bound object of length 0 comes back as empty bytes, not as none, so it does not throw
    // here.
    if (!bytes) throw object_not_held(endpoint, object_id);
    co_return std::move(*bytes);
}

Task<void> InMemoryTransport::write_at(std::string endpoint, std::uint64_t offset, Bytes bytes) {
    KESTRUM_LOG_DEBUG(kTarget, "in-memory peer write-at", log::field("endpoint", endpoint),
                      log::field("offset", offset), log::field("bytes", bytes.size()));
    auto resolving = resolve(endpoint);
    LocalStore store = co_await std::move(resolving);
    // Binds no object. The store throws if the range leaves the arena or overlaps a bound object:
    // 100 bytes at offset 4096 need a capacity of at least 4196.
    co_await store.write_at_offset(offset, std::move(bytes));
}

Task<void> InMemoryTransport::touch(std::string endpoint, std::uint64_t object_id) {
    auto resolving = resolve(endpoint);
    LocalStore store = co_await std::move(resolving);
    // Runs the store's touch hooks on this task without checking that the object is bound.
    store.touch(object_id);
}

}  // namespace kestrum::transport::inmemory
