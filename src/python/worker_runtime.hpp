#pragma once
// RUNTIME: the module's one worker runtime, shared by every KvStore of the process. It is built
// on first use (the first KvStore construction), never shut down and never released. A process
// forked from one that had built it builds its own at its first KvStore; the stores it inherited
// keep the parent's and refuse their calls (KvStore's guards). Every thread
// it starts, the blocking pool's included, is named "kestrum-py-worker" and binds itself to the
// recorded CUDA device first. A call into the core drives its task from the calling Python thread
// with the interpreter lock released and blocks until the task has ended.

#include <utility>

#include <pybind11/pybind11.h>

#include <string_view>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/cuda/device.hpp"
#include "key_limit.hpp"
#include "kv_store.hpp"

namespace kestrum::python {

namespace py = pybind11;

// The runtime of this process, built now if none is built yet (or the one there is was built
// before this process was forked from its parent); threads that come at the same moment wait for
// the one build. Called with the interpreter lock held. A build that fails throws InternalFailure
// with the system's text and stores nothing, so the next call tries again.
runtime::Runtime& worker_runtime();

// Runs `task` on `rt` to its end with the interpreter lock released (the caller holds it). `task`
// must own everything it uses: no Python object is touched meanwhile.
template <class T>
T run_released(runtime::Runtime& rt, runtime::Task<T> task) {
    py::gil_scoped_release released;
    return rt.block_on(std::move(task));
}

// The same on the runtime of `store`, whose call `task` is.
template <class T>
T run_released(const KvStore& store, runtime::Task<T> task) {
    return run_released(store.runtime_here(), std::move(task));
}

// The same for calls that move bytes between caller memory and the tiers: the calling thread is
// first bound to the recorded CUDA device, because the copies of the task run on it.
template <class T>
T run_released_on_device(const KvStore& store, runtime::Task<T> task) {
    auto& rt = store.runtime_here();
    py::gil_scoped_release released;
    transport::cuda::bind_thread_cuda_device();
    return rt.block_on(std::move(task));
}

// The same for a call that may answer on the calling thread itself: `call` gets the store's
// runtime `rt` (from KvStore's guards) and decides (a batch served from memory never reaches it).
template <class F>
auto call_released_on_device(runtime::Runtime& rt, F call) {
    py::gil_scoped_release released;
    transport::cuda::bind_thread_cuda_device();
    return call(rt);
}

// A data-moving batch method of `store` once its arguments are accepted: `call` runs as
// call_released_on_device runs it and its per-item results become the codes. A closed store
// answers -1 for every key instead, with one warning (KvStore::batch_runtime).
template <class F>
py::list batch_codes_on_device(const KvStore& store, std::string_view method, const KeyAdmission& admission, F call) {
    auto* rt = store.batch_runtime(method, admission.total());
    if (!rt) return admission.none_done();
    return admission.result_codes(call_released_on_device(*rt, std::move(call)));
}

}  // namespace kestrum::python
