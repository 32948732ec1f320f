#pragma once
// KvStore: the Python object over one started client of this process. It owns a shared handle
// to the client and the time to live of its puts, both fixed at construction. Method calls and
// the stop run at freeing take handles of their own, so the client outlives the object until
// they end; the client (with its arena and sockets) goes with its last handle.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "kestrum/client/client.hpp"

namespace kestrum::python {

namespace py = pybind11;

struct KvStore {
    client::ClientPtr client;
    std::uint64_t default_ttl_ms = 0;

    KvStore(client::ClientPtr c, std::uint64_t ttl_ms) : client(std::move(c)), default_ttl_ms(ttl_ms) {}
    // Runs the client's stop sequence once more (also after close()), then drops the handle.
    ~KvStore();
    KvStore(const KvStore&) = delete;
    KvStore& operator=(const KvStore&) = delete;
};

using KvStoreClass = py::class_<KvStore>;

}  // namespace kestrum::python
