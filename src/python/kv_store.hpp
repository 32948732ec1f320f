#pragma once
// KvStore: the Python object over one started client of this process. It owns a shared handle
// to the client and the time to live of its puts, both fixed at construction. Method calls and
// the stop run at freeing take handles of their own, so the client outlives the object until
// they end; the client (with its arena and sockets) goes with its last handle. A store belongs to
// the process that made it: in a process forked from that one its calls fail, and freeing it
// leaves the parent's client (sockets, arena, Redis records) as it is. After close() its client
// is stopped: no call reports success for work it can no longer do (the batch methods answer -1
// for every key, the others raise), while its metrics can still be read.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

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
    // Set by the first close(): the client's stop has run (or is running), and neither a later
    // close() nor freeing the store runs it again, so its stop lines are written once.
    std::atomic<bool> stopped{false};

    KvStore(client::ClientPtr c, std::uint64_t ttl_ms, runtime::Runtime& rt)
        : client(std::move(c)), default_ttl_ms(ttl_ms), runtime(&rt) {}
    // Runs the client's stop sequence unless close() did, then drops the handle. In a forked
    // child it does neither: the client is the parent's.
    ~KvStore();
    // Each method asks one of these three first, after its arguments are converted and checked;
    // all three go through the client's entry guard (kestrum/client/entry_guard.hpp).
    //
    // The runtime for a call that works with the client. Throws an Error: "this KvStore belongs
    // to the parent process ..." in a process forked from the one that made the store, and
    // "this KvStore is closed" after close().
    runtime::Runtime& runtime_here() const;
    // The same for the batch methods, which answer -1 per key instead of raising once their
    // arguments are accepted: none after close(), with one warning naming `method` and the
    // batch's key count. An inherited store still throws.
    runtime::Runtime* batch_runtime(std::string_view method, std::size_t keys) const;
    // For calls that only read what the store holds (its metrics, its size classes, close()):
    // throws the inherited-store error only, so a closed store still answers.
    runtime::Runtime& home_runtime() const;
    KvStore(const KvStore&) = delete;
    KvStore& operator=(const KvStore&) = delete;
};

using KvStoreClass = py::class_<KvStore>;

}  // namespace kestrum::python
