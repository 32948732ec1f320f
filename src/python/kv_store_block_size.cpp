// The fixed-block size classes of a store after construction: the two setters (once per client;
// repeating the recorded setting is accepted) and the getter. A refused or failed setting is one
// warning line and -1, never an exception.

#include <cstdint>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "kestrum/client/lifecycle/fixed_block.hpp"
#include "kestrum/client/size_classes.hpp"
#include "kestrum/log/log.hpp"
#include "worker_runtime.hpp"

namespace kestrum::python {

namespace {

constexpr const char* kSetBlockSizeBytesDoc =
    "set_block_size_bytes(self, block_size_bytes)\n--\n\n"
    "Set fixed block size after construction. This is intended for vLLM\n"
    "integrations that can preallocate/register the local arena during setup\n"
    "but only learn the exact per-key KV block byte size after\n"
    "`register_kv_caches()` has computed the first `(addrs, sizes)` batch.";

constexpr const char* kSetBlockSizeClassesDoc =
    "set_block_size_classes(self, classes)\n--\n\n"
    "Declare several allowed object sizes instead of a single one.\n"
    "\n"
    "Hybrid models (Mamba/SSM + attention) store one object per KV cache\n"
    "group per chunk, and those objects differ in size because the groups\n"
    "have different layer counts. Passing one entry per distinct object size\n"
    "keeps every object on an exact-size slot within a single arena.\n"
    "\n"
    "Passing a one-element list is equivalent to `set_block_size_bytes`.";

constexpr const char* kBlockSizeClassesDoc =
    "block_size_classes(self)\n--\n\n"
    "Currently declared size classes, ascending. Empty when fixed-block mode\n"
    "is off. Exposed so tests and operators can assert the layout the\n"
    "connector derived.";

int set_block_size_bytes(KvStore& self, py::handle size_arg) {
    // The conversion stands outside the try, so an argument that is no valid size raises to the
    // caller; only a failure of the setting itself ends as -1.
    const std::uint64_t size = to_u64(size_arg, "block_size_bytes");
    try {
        run_released(self, client::set_fixed_block_size_once(self.client, size));
        return 0;
    } catch (...) {
        // handled_failure_text works by rethrowing the current exception, so it has to be called
        // inside this handler. When it meets an InternalFailure it throws again, and the return of
        // -1 is not reached.
        KESTRUM_LOG_WARN(kModuleLogTarget, "set_block_size_bytes failed",
                         log::field("block_size_bytes", size), log::field("err", handled_failure_text()));
        return -1;
    }
}

int set_block_size_classes(KvStore& self, py::handle classes_arg) {
    auto classes = to_u64_list(classes_arg, "classes");
    // The copy has to be made before the call below moves classes away, since a moved-from vector
    // no longer holds the list to log. For [4096, 1024] the warning shows the sizes in that order.
    const std::vector<std::uint64_t> as_given = classes;  // the log line shows the list unnormalised
    try {
        run_released(self, client::set_fixed_block_classes_once(self.client, std::move(classes)));
        return 0;
    } catch (...) {
        KESTRUM_LOG_WARN(kModuleLogTarget, "set_block_size_classes failed",
                         log::field("classes", client::render_classes(as_given)),
                         log::field("err", handled_failure_text()));
        return -1;
    }
}

py::list block_size_classes(KvStore& self) {
    // Called for its check alone, before the client is touched: it throws in a forked child but
    // lets a closed store through, so the classes can still be read after close().
    self.home_runtime();
    py::list out;
    // The sizes are copied into a new list on each call, so a caller that changes the list does
    // not change the store. With no classes declared the loop adds nothing and the answer is an
    // empty list.
    for (std::uint64_t size : self.client->fixed_block_classes()) out.append(py::int_(size));
    return out;
}

}  // namespace

// Adds to the class that define_kv_store made, so it runs after that function.
void add_block_size_settings(KvStoreClass& cls) {
    cls.def("set_block_size_bytes", &set_block_size_bytes, py::arg("block_size_bytes"), kSetBlockSizeBytesDoc);
    cls.def("set_block_size_classes", &set_block_size_classes, py::arg("classes"), kSetBlockSizeClassesDoc);
    cls.def("block_size_classes", &block_size_classes, kBlockSizeClassesDoc);
}

}  // namespace kestrum::python
