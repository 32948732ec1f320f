// batch_get_into_multi_buffers_submit_local: queues the copies of objects held in this process's
// DRAM arena into caller regions and returns a CopyHandle at once. Any key that is not local
// fails the whole call, so the caller can fall back to the blocking batch get.

#include <string>
#include <vector>

#include "bindings.hpp"
#include "copy_handle.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/transport/cuda/device.hpp"
#include "key_limit.hpp"
#include "scatter_items.hpp"
#include "worker_runtime.hpp"

namespace kestrum::python {

namespace {

constexpr const char* kSubmitLocalDoc =
    "batch_get_into_multi_buffers_submit_local(self, keys, addrs, sizes)\n--\n\n"
    "Submit a local-only scatter batch to Kestrum's CUDA copy stream and\n"
    "return a completion handle. This raises on any non-local key so callers\n"
    "can fall back to `batch_get_into_multi_buffers`.\n"
    "\n"
    "# Safety (Python)\n"
    "Every `(addr, size)` must describe valid, writable, non-overlapping\n"
    "memory that remains live until the returned handle is done.";

// A local read's submission: the event and the leases on its source objects. Dropping it before
// the copies have ended waits for them (the leases must outlive the copies); that wait, when a
// handle is freed, runs with the interpreter lock released.
class SubmittedCopies final : public PendingCopies {
public:
    explicit SubmittedCopies(client::LocalCopySubmission submission) : submission_(std::move(submission)) {}
    ~SubmittedCopies() override {
        if (!submission_.has_event() || !PyGILState_Check()) return;
        py::gil_scoped_release released;
        submission_ = client::LocalCopySubmission();
    }
    bool is_complete() override { return submission_.is_complete(); }
    void synchronize() override { submission_.synchronize(); }

private:
    client::LocalCopySubmission submission_;
};

py::object submit_local(KvStore& self, py::handle keys_arg, py::handle addrs_arg, py::handle sizes_arg) {
    auto items = scatter_get_items(keys_arg, addrs_arg, sizes_arg);
    for (const auto& item : items) require_key_within_limit(item.key);

    auto submission =
        run_released_on_device(self, client::get_raw_scatter_batch_submit_local(
                                         self.client, std::move(items), model::GetOptions::defaults()));
    if (!submission.has_event()) return make_copy_handle(std::unique_ptr<PendingCopies>());
    return make_copy_handle(std::make_unique<SubmittedCopies>(std::move(submission)));
}

}  // namespace

void add_submit_local_get(KvStoreClass& cls) {
    cls.def("batch_get_into_multi_buffers_submit_local", &submit_local, py::arg("keys"), py::arg("addrs"),
            py::arg("sizes"), kSubmitLocalDoc);
}

}  // namespace kestrum::python
