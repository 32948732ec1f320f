// The module's CUDA functions: the device the library's own threads use, batched asynchronous
// copies between any host or GPU addresses (each returning a CopyHandle), and CUDA IPC memory
// handles. None of them needs a KvStore or the worker runtime; the copy functions release the
// interpreter lock while they queue the copies, the others keep it.

#include <cstdint>
#include <optional>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "copy_handle.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/cuda/device.hpp"
#include "kestrum/transport/cuda/ipc.hpp"

namespace kestrum::python {

namespace cuda = transport::cuda;

namespace {

// Each text opens with a signature line, then "--" and a blank line: the form from which CPython
// reads a builtin's text signature. The parameter names written here are kept equal to the py::arg
// names in add_cuda_functions, so that what help shows also works as keywords.
constexpr const char* kExportDoc = "cuda_ipc_export_handle(addr)\n--\n\n";
constexpr const char* kOpenDoc = "cuda_ipc_open_handle(handle, device_id)\n--\n\n";
constexpr const char* kCloseDoc = "cuda_ipc_close_handle(addr)\n--\n\n";
constexpr const char* kCopyDoc = "cuda_copy_peer_batch(device_id, dsts, srcs, sizes)\n--\n\n";
constexpr const char* kCopyOnStreamDoc =
    "cuda_copy_peer_batch_on_stream(device_id, stream_key, dsts, srcs, sizes)\n--\n\n";
constexpr const char* kSetDeviceDoc =
    "set_cuda_device(device_id)\n--\n\n"
    "Record the CUDA device Kestrum's own threads should run on.\n"
    "\n"
    "Call this before constructing a `KvStore` (the connector does, with\n"
    "``torch.cuda.current_device()``). Without it Kestrum falls back to reading\n"
    "the current device off the thread that first touches the runtime, which is\n"
    "right in the usual embedding but not if the store is built before the\n"
    "framework selects a GPU.";
constexpr const char* kGetDeviceDoc =
    "get_cuda_device()\n--\n\n"
    "The CUDA device Kestrum's threads are bound to, or ``None`` when unset.";

// The handle goes out as a list with one int per byte, the form ipc_open_handle takes back through
// to_byte_list. The bytes are unsigned, so 0xff becomes 255 and not -1.
py::list ipc_export_handle(py::handle addr_arg) {
    const std::uint64_t addr = to_u64(addr_arg, "addr");
    const auto handle = cuda::cuda_ipc_export_mem_handle(addr);
    py::list out;
    for (std::uint8_t b : handle) out.append(py::int_(b));
    return out;
}

// The result is a plain integer address, and that address, not the handle bytes, is what
// ipc_close_handle takes later.
std::uint64_t ipc_open_handle(py::handle handle_arg, py::handle device_arg) {
    const std::vector<std::uint8_t> handle = to_byte_list(handle_arg, "handle");
    const std::int32_t device_id = to_i32(device_arg, "device_id");
    return cuda::cuda_ipc_open_mem_handle(handle, device_id);
}

void ipc_close_handle(py::handle addr_arg) { cuda::cuda_ipc_close_mem_handle(to_u64(addr_arg, "addr")); }

// The copy entries of the three parallel lists, which must be equally long.
std::vector<cuda::CopyEntry> copy_entries(py::handle dsts_arg, py::handle srcs_arg, py::handle sizes_arg) {
    // All three lists are converted before their lengths are compared, so a bad element is
    // reported ahead of a length mismatch.
    const auto dsts = to_u64_list(dsts_arg, "dsts");
    const auto srcs = to_u64_list(srcs_arg, "srcs");
    const auto sizes = to_u64_list(sizes_arg, "sizes");
    // Two comparisons against dsts cover all three lists: lengths 3, 3 and 2 are refused by the
    // second one. The loop below indexes srcs and sizes by the length of dsts and would read past
    // their ends without this check.
    if (dsts.size() != srcs.size() || dsts.size() != sizes.size()) {
        throw py::value_error("dsts/srcs/sizes must all have the same length");
    }
    std::vector<cuda::CopyEntry> entries;
    entries.reserve(dsts.size());
    for (std::size_t i = 0; i < dsts.size(); ++i) {
        // Both ends of every entry are checked while the batch is still only a vector. A refusal
        // at entry 5 therefore leaves no copy of entries 0 to 4 queued.
        require_non_null_region(dsts[i], sizes[i], "dsts");
        require_non_null_region(srcs[i], sizes[i], "srcs");
        entries.push_back({dsts[i], srcs[i], sizes[i]});
    }
    return entries;
}

// Only addresses and sizes reach the core, and the returned handle is given the event alone. The
// caller has to keep the source and destination memory alive until that handle reports the copies
// complete.
py::object copy_peer_batch(py::handle device_arg, py::handle dsts, py::handle srcs, py::handle sizes) {
    const std::int32_t device_id = to_i32(device_arg, "device_id");
    const auto entries = copy_entries(dsts, srcs, sizes);
    // Declared outside the inner block so that the event outlives the unlocked section. It stays
    // empty when there is nothing to wait for, which make_copy_handle accepts.
    std::optional<cuda::CudaCopyEvent> event;
    {
        // From here to the end of the block no Python object may be touched; entries and device_id
        // are already plain C++ values. The destructor takes the lock back on an exception too, so
        // the error is translated with the lock held.
        py::gil_scoped_release released;
        event = cuda::copy_caller_aware_batch_on_device_async(entries, device_id);
    }
    // This creates a Python object, so it has to come after the block that runs without the lock.
    return make_copy_handle(std::move(event));
}

// Works as copy_peer_batch does, with the same checks and locking, but passes the caller's
// stream_key on to the core along with the device.
py::object copy_peer_batch_on_stream(py::handle device_arg, py::handle stream_key_arg, py::handle dsts,
                                     py::handle srcs, py::handle sizes) {
    const std::int32_t device_id = to_i32(device_arg, "device_id");
    const std::uint64_t stream_key = to_u64(stream_key_arg, "stream_key");
    const auto entries = copy_entries(dsts, srcs, sizes);
    std::optional<cuda::CudaCopyEvent> event;
    {
        py::gil_scoped_release released;
        event = cuda::copy_caller_aware_batch_on_device_stream_src_order_any_async(entries, device_id, stream_key);
    }
    return make_copy_handle(std::move(event));
}

void set_cuda_device(py::handle device_arg) { cuda::set_kestrum_cuda_device(to_i32(device_arg, "device_id")); }

py::object get_cuda_device() {
    // The test asks whether a device is set, not whether its number is nonzero: device 0 comes
    // back as 0, and only an unset device as None.
    if (auto device = cuda::kestrum_cuda_device()) return py::int_(*device);
    return py::none();
}

}  // namespace

// The bound functions take bare handles, so pybind11 converts nothing itself. Each argument
// reaches the converters in convert.hpp, which are given its name.
void add_cuda_functions(py::module_& m) {
    m.def("cuda_ipc_export_handle", &ipc_export_handle, py::arg("addr"), kExportDoc);
    m.def("cuda_ipc_open_handle", &ipc_open_handle, py::arg("handle"), py::arg("device_id"), kOpenDoc);
    m.def("cuda_ipc_close_handle", &ipc_close_handle, py::arg("addr"), kCloseDoc);
    // The lock is released inside the function and not by a call guard here, because converting
    // the lists needs it.
    m.def("cuda_copy_peer_batch", &copy_peer_batch, py::arg("device_id"), py::arg("dsts"), py::arg("srcs"),
          py::arg("sizes"), kCopyDoc);
    m.def("cuda_copy_peer_batch_on_stream", &copy_peer_batch_on_stream, py::arg("device_id"), py::arg("stream_key"),
          py::arg("dsts"), py::arg("srcs"), py::arg("sizes"), kCopyOnStreamDoc);
    m.def("set_cuda_device", &set_cuda_device, py::arg("device_id"), kSetDeviceDoc);
    m.def("get_cuda_device", &get_cuda_device, kGetDeviceDoc);
}

}  // namespace kestrum::python
