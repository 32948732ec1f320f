#pragma once
// KvStore: the Python object over one started client of this process. It owns a shared handle
// to the client and the time to live of its puts, both fixed at construction. Method calls and
// the stop run at freeing take handles of their own, so the client outlives the object until
// they end; the client (with its arena and sockets) goes with its last handle. A store belongs to
// the process that made it: in a process forked from that one its calls fail, and freeing it
// leaves the parent's client (sockets, arena, Redis records) as it is.

#include <cstdint>

#include <pybind11/pybind11.h>

#include "kestrum/client/client.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::python {

namespace py = pybind11;

struct KvStore {
    client::ClientPtr client;
    std::uint64_t default_ttl_ms = 0;
    // The runtime the client was started on (never released).
    runtime::Runtime* runtime = nullptr;

    KvStore(client::ClientPtr c, std::uint64_t ttl_ms, runtime::Runtime& rt)
        : client(std::move(c)), default_ttl_ms(ttl_ms), runtime(&rt) {}
    // Runs the client's stop sequence once more (also after close()), then drops the handle.
    // In a forked child it does neither: the client is the parent's.
    ~KvStore();
    // The runtime for the store's calls; throws an Error when this process is a fork of the one
    // that made the store.
    runtime::Runtime& runtime_here() const;
    KvStore(const KvStore&) = delete;
    KvStore& operator=(const KvStore&) = delete;
};

using KvStoreClass = py::class_<KvStore>;

}  // namespace kestrum::python
