#pragma once
// CopyHandle: the Python completion handle of copies queued on a CUDA stream. It owns what stands
// for those copies (PendingCopies: the copy event of a peer copy, or the submission of a local
// read with the leases on its source objects). Once the handle has seen the copies complete, or
// has handed them to a wait, it holds nothing: a handle only ever goes from pending to released.
// The mutex is taken with the interpreter lock held and never held across a wait for the GPU.

#include <memory>
#include <mutex>
#include <optional>

#include <pybind11/pybind11.h>

#include "kestrum/transport/cuda/copy.hpp"

namespace kestrum::python {

namespace py = pybind11;

// Copies still outstanding behind a CopyHandle.
class PendingCopies {
public:
    virtual ~PendingCopies() = default;
    // Non-blocking; throws the CUDA layer's error.
    virtual bool is_complete() = 0;
    // Blocks until the copies have ended; throws the CUDA layer's error.
    virtual void synchronize() = 0;
};

struct CopyHandle {
    std::mutex mu;
    std::unique_ptr<PendingCopies> pending;  // null: nothing outstanding
};

// A new Python CopyHandle over `pending` (null: nothing outstanding).
py::object make_copy_handle(std::unique_ptr<PendingCopies> pending);
// The same over the event of a peer copy (none: nothing outstanding).
py::object make_copy_handle(std::optional<transport::cuda::CudaCopyEvent> event);

}  // namespace kestrum::python
