// batch_put_from_multi_buffers: a batch of objects gathered from caller memory regions, one
// code per key.

#include <string>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "kestrum/client/write/put.hpp"
#include "key_limit.hpp"
#include "worker_runtime.hpp"

namespace kestrum::python {

namespace {

// Stores one object per key from bytes scattered over caller memory. The arguments become put
// items that share the same settings, the keys go through admit_keys, and a blocking client call
// does the work with the interpreter lock released before the admission turns its results into
// codes. The items carry raw addresses, not copies of the payload, so the caller's memory must
// stay valid until the method returns.
constexpr const char* kBatchPutDoc =
    "batch_put_from_multi_buffers(self, keys, addrs, sizes)\n--\n\n"
    "For each key, gather payload from N `(addr, size)` pairs and store as\n"
    "one kestrum object. Returns one int per key: ``0`` success, ``-1``\n"
    "failure.\n"
    "\n"
    "Objects are immutable and the first put of a key wins: a key that is\n"
    "already stored answers ``0`` and keeps its stored bytes (later reads\n"
    "return them, not this call's). To store new bytes, use a new key, or\n"
    "`remove` the key first.\n"
    "\n"
    "The gather honors CUDA device pointers (vLLM KV-cache addresses may\n"
    "live on the GPU): each segment is copied via\n"
    "`cudaMemcpy(..., cudaMemcpyDefault)` when the CUDA runtime is\n"
    "available, falling back to a plain memcpy otherwise.\n"
    "\n"
    "# Safety (Python)\n"
    "Every `(addr, size)` must describe valid, readable memory for the\n"
    "call. Host and CUDA device memory are both supported.";

py::list batch_put(KvStore& self, py::handle keys_arg, py::handle addrs_arg, py::handle sizes_arg) {
    auto [keys, regions] = to_keyed_regions(keys_arg, addrs_arg, sizes_arg);

    // One configuration serves the whole batch. The lifetime comes from the store and the tier
    // choices are fixed here; the Python method has no argument to change them per call or per
    // key.
    model::PutConfig config;
    config.ttl_ms = self.default_ttl_ms;
    config.preferred_tier = model::Tier::Dram;
    config.allow_shared_fs = true;
    std::vector<client::PutItem> items;
    items.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Key and regions are moved out because each is used once; the configuration is copied
        // because the next item needs it again.
        items.push_back(client::PutItem{std::move(keys[i]), std::move(regions[i]), config});
    }
    constexpr std::string_view kMethod = "batch_put_from_multi_buffers";
    // Has to precede the client call, which moves the items away.
    const auto admission = admit_keys(kMethod, items);

    // A batch that local DRAM takes with room is put by this thread; the rest go on on the runtime.
    return batch_codes_on_device(self, kMethod, admission, [&](runtime::Runtime& rt) {
        return client::put_raw_gather_batch_blocking(rt, self.client, std::move(items));
    });
}

}  // namespace

void add_batch_put(KvStoreClass& cls) {
    cls.def("batch_put_from_multi_buffers", &batch_put, py::arg("keys"), py::arg("addrs"), py::arg("sizes"),
            kBatchPutDoc);
}

}  // namespace kestrum::python
