// The small KvStore methods around the batch reads and writes: per-key existence, registration
// of a caller buffer with the transport, and the content sample of caller regions that a put
// would stamp as the object's fingerprint.

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/cuda/device.hpp"
#include "key_limit.hpp"
#include "worker_runtime.hpp"

namespace kestrum::python {

namespace {

// Three separate store calls, each of which converts and checks its arguments first and releases
// the interpreter lock for the slow part. Registration drives a coroutine on the worker runtime,
// the existence check hands the runtime to a blocking lookup, and sampling runs wholly on the
// calling thread. They also report failure differently: registration logs it and answers -1, the
// existence check answers per key, and sampling raises.
constexpr const char* kRegisterBufferDoc =
    "register_buffer(self, addr, size)\n--\n\n"
    "Pre-register a memory region with the NIXL agent. Subsequent\n"
    "`batch_get_into_multi_buffers` calls into this region skip per-call\n"
    "`register_memory`.\n"
    "\n"
    "Returns ``0`` on success, ``-1`` on failure.\n"
    "\n"
    "# Safety (Python)\n"
    "`addr` must be a valid pointer (e.g. ``tensor.data_ptr()``) to at least\n"
    "`size` bytes that remain valid for the lifetime of this `KvStore`.";

constexpr const char* kBatchIsExistDoc =
    "batch_is_exist(self, keys)\n--\n\n"
    "Per-key existence check. Returns one int per key: ``1`` exists, ``0``\n"
    "missing, ``-1`` lookup failed.";

constexpr const char* kSampleRegionsDoc =
    "sample_regions(self, addrs, sizes)\n--\n\n"
    "Sample a content fingerprint from `(addr, size)` regions, host or CUDA.\n"
    "\n"
    "This is the same sampler a put uses to stamp an object's fingerprint\n"
    "(`kestrum::env::KESTRUM_FINGERPRINT_SAMPLE_BYTES` bytes read from\n"
    "deterministic window positions), exposed so a caller can take its *own*\n"
    "baseline while it still knows the memory is valid, and re-sample later\n"
    "to find out whether anything rewrote it in between. A put's own\n"
    "fingerprint cannot answer that: it is sampled at put time, so it agrees\n"
    "with whatever the source held by then, including another writer's bytes.\n"
    "\n"
    "Returns ``None`` when fingerprinting is disabled or the regions are\n"
    "empty -- a caller must read that as \"no check available\", which is not\n"
    "the same as an error. Sampling failures raise.\n"
    "\n"
    "# Safety (Python)\n"
    "Every `(addr, size)` must describe valid, readable memory for the\n"
    "duration of *this call*. Device sources must already be fenced against\n"
    "whatever produced them -- this does not synchronize any stream.";

// The client pointer is taken by value so that the coroutine frame holds its own copy while the
// task is suspended, as run_released_on_device requires of its tasks.
runtime::Task<void> register_on(client::ClientPtr client, std::uint64_t addr, std::uint64_t size) {
    co_await client->register_buffer(addr, size);
}

int register_buffer(KvStore& self, py::handle addr_arg, py::handle size_arg) {
    // Conversion and the region check stay outside the try block, so a bad argument raises in
    // Python instead of turning into -1.
    const std::uint64_t addr = to_u64(addr_arg, "addr");
    const std::uint64_t size = to_u64(size_arg, "size");
    require_non_null_region(addr, size, "addr");
    try {
        // The store's guard runs inside this call, so the refusal of a closed store is caught
        // below as well and comes back as -1.
        run_released_on_device(self, register_on(self.client, addr, size));
        return 0;
    } catch (...) {
        KESTRUM_LOG_WARN(kModuleLogTarget, "register_buffer failed", log::field("addr", addr),
                         log::field("size", size), log::field("err", handled_failure_text()));
        return -1;
    }
}

// One code per key (1 found, 0 absent, -1 lookup failed) and one exists-latency observation
// for the whole call, whatever the answers. Keys the caches and the local table answer are
// looked up on the calling thread; only the rest go to the runtime for Redis.
py::list batch_is_exist(KvStore& self, py::handle keys_arg) {
    auto keys = to_text_list(keys_arg, "keys");
    constexpr std::string_view kMethod = "batch_is_exist";
    const auto admission = admit_keys(kMethod, keys);
    // The same steps as batch_codes_on_device, but without binding a CUDA device, since no payload
    // moves. A null runtime returns before the clock starts, so such a call adds no latency
    // observation.
    auto* rt = self.batch_runtime(kMethod, admission.total());
    if (!rt) return admission.none_done();
    std::vector<client::LookupResult> answers;
    const auto start = std::chrono::steady_clock::now();
    {
        py::gil_scoped_release released;
        answers = client::lookup_objects_blocking(*rt, self.client, std::move(keys));
    }
    // Read after the interpreter lock has been taken back, so the recorded time includes any wait
    // for that lock as well as the lookup.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The cast drops the fraction: 2,700 ns is recorded as 2, and a call shorter than one
    // microsecond as 0.
    self.client->metrics()->record_exists(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    std::vector<int> codes;
    codes.reserve(answers.size());
    // A failed lookup is tested first, because value() may be read only on a good answer; an empty
    // optional then means absent. Answers of found, absent and failed give 1, 0, -1.
    for (const auto& answer : answers) codes.push_back(!answer.ok() ? -1 : answer.value().has_value() ? 1 : 0);
    return admission.codes(std::move(codes));
}

py::object sample_regions(KvStore& self, py::handle addrs_arg, py::handle sizes_arg) {
    const auto addrs = to_u64_list(addrs_arg, "addrs");
    const auto sizes = to_u64_list(sizes_arg, "sizes");
    if (addrs.size() != sizes.size()) throw py::value_error("addrs/sizes must have the same length");
    for (std::size_t i = 0; i < addrs.size(); ++i) require_non_null_region(addrs[i], sizes[i], "addrs");
    // It needs nothing of the client, but a closed or inherited store answers no call.
    self.runtime_here();
    const std::uint64_t sample_bytes = env::KESTRUM_FINGERPRINT_SAMPLE_BYTES.get();
    // Both early answers come after the guard above, so a closed store refuses even a call with
    // empty lists.
    if (sample_bytes == 0 || addrs.empty()) return py::none();
    std::vector<transport::cuda::CallerRegion> regions;
    regions.reserve(addrs.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < addrs.size(); ++i) {
        // Regions longer than the address space together cannot be real memory.
        if (sizes[i] > std::numeric_limits<std::uint64_t>::max() - total) {
            throw py::value_error("region sizes add up to more than 2^64 - 1 bytes");
        }
        total += sizes[i];
        regions.emplace_back(addrs[i], sizes[i]);
    }
    // Zero-sized regions are not dropped one by one: sizes [0, 0] give None, while [0, 4096] go to
    // the sampler as two regions with a total of 4096.
    if (total == 0) return py::none();
    std::vector<std::uint8_t> sample;
    {
        py::gil_scoped_release released;
        // CUDA's current device belongs to the thread, and the sampler runs on this one, so the
        // binding has to come first for regions in device memory.
        transport::cuda::bind_thread_cuda_device();
        sample = transport::cuda::sample_caller_regions(regions, total, sample_bytes);
    }
    // Built only after the scope above has taken the interpreter lock back; the caller gets a list
    // of integers from 0 to 255, not a bytes object.
    py::list out;
    for (std::uint8_t b : sample) out.append(py::int_(b));
    return out;
}

}  // namespace

void add_register_buffer(KvStoreClass& cls) {
    cls.def("register_buffer", &register_buffer, py::arg("addr"), py::arg("size"), kRegisterBufferDoc);
}

void add_batch_is_exist(KvStoreClass& cls) {
    cls.def("batch_is_exist", &batch_is_exist, py::arg("keys"), kBatchIsExistDoc);
}

void add_sample_regions(KvStoreClass& cls) {
    cls.def("sample_regions", &sample_regions, py::arg("addrs"), py::arg("sizes"), kSampleRegionsDoc);
}

}  // namespace kestrum::python
