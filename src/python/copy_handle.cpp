// CopyHandle: is_done polls without blocking; wait blocks with the interpreter lock released. The
// class has no constructor callable from Python: handles come only from the copy functions and
// the submit-local read.

#include "copy_handle.hpp"

#include "bindings.hpp"

namespace kestrum::python {

namespace {

constexpr const char* kIsDoneDoc =
    "is_done(self)\n--\n\n"
    "Returns True once the submitted copy has completed. A completed\n"
    "handle releases the underlying CUDA event.";

constexpr const char* kWaitDoc =
    "wait(self)\n--\n\n"
    "Block until the submitted copy completes.";

// A peer copy's event; destroying it does not wait for the copies.
class EventCopies final : public PendingCopies {
public:
    explicit EventCopies(transport::cuda::CudaCopyEvent event) : event_(std::move(event)) {}
    bool is_complete() override { return event_.is_complete(); }
    void synchronize() override { event_.synchronize(); }

private:
    transport::cuda::CudaCopyEvent event_;
};

bool handle_is_done(CopyHandle& self) {
    std::lock_guard lock(self.mu);
    if (!self.pending) return true;
    // A failed query raises and keeps what is pending: the copies may still be running.
    if (!self.pending->is_complete()) return false;
    self.pending.reset();
    return true;
}

void handle_wait(CopyHandle& self) {
    std::unique_ptr<PendingCopies> pending;
    {
        std::lock_guard lock(self.mu);
        pending = std::move(self.pending);
    }
    if (!pending) return;
    py::gil_scoped_release released;
    // Released on the way out whether or not the wait succeeded.
    pending->synchronize();
}

// Instances are made only by make_copy_handle; calling the class is refused.
PyObject* refuse_construction(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for CopyHandle");
    return nullptr;
}

}  // namespace

py::object make_copy_handle(std::unique_ptr<PendingCopies> pending) {
    auto handle = std::make_unique<CopyHandle>();
    handle->pending = std::move(pending);
    return py::cast(std::move(handle));
}

py::object make_copy_handle(std::optional<transport::cuda::CudaCopyEvent> event) {
    if (!event) return make_copy_handle(std::unique_ptr<PendingCopies>());
    return make_copy_handle(std::make_unique<EventCopies>(std::move(*event)));
}

void define_copy_handle(py::module_& m) {
    py::class_<CopyHandle> cls(m, "CopyHandle", py::is_final());
    cls.doc() = "";
    cls.def("is_done", &handle_is_done, kIsDoneDoc);
    cls.def("wait", &handle_wait, kWaitDoc);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_new = &refuse_construction;
    type->tp_weaklistoffset = 0;  // no weak references, as for KvStore
    PyType_Modified(type);
}

}  // namespace kestrum::python
