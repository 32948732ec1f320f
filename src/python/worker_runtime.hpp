#pragma once
// RUNTIME: the module's one worker runtime, shared by every KvStore of the process. It is built
// on first use (the first KvStore construction), never shut down and never released. Every thread
// it starts, the blocking pool's included, is named "kestrum-py-worker" and binds itself to the
// recorded CUDA device first. A call into the core drives its task from the calling Python thread
// with the interpreter lock released and blocks until the task has ended.

#include <utility>

#include <pybind11/pybind11.h>

#include "kestrum/runtime/runtime.hpp"
#include "kestrum/transport/cuda/device.hpp"

namespace kestrum::python {

namespace py = pybind11;

// The runtime, built now if no call has built it yet; threads that come at the same moment wait
// for the one build. A build that fails throws InternalFailure with the system's text and stores
// nothing, so the next call tries again.
runtime::Runtime& worker_runtime();

// Runs `task` on the worker runtime to its end with the interpreter lock released (the caller
// holds it). `task` must own everything it uses: no Python object is touched meanwhile.
template <class T>
T run_released(runtime::Task<T> task) {
    py::gil_scoped_release released;
    return worker_runtime().block_on(std::move(task));
}

// The same for calls that move bytes between caller memory and the tiers: the calling thread is
// first bound to the recorded CUDA device, because the copies of the task run on it.
template <class T>
T run_released_on_device(runtime::Task<T> task) {
    py::gil_scoped_release released;
    transport::cuda::bind_thread_cuda_device();
    return worker_runtime().block_on(std::move(task));
}

// The same for a call that may answer on the calling thread itself: `call` gets the worker
// runtime and decides (a batch served from memory never reaches it).
template <class F>
auto call_released_on_device(F call) {
    py::gil_scoped_release released;
    transport::cuda::bind_thread_cuda_device();
    return call(worker_runtime());
}

}  // namespace kestrum::python
