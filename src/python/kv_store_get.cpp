// batch_get_into_multi_buffers and batch_get_ranges_into_multi_buffers: batches of stored
// objects, whole or by byte range, scattered into caller memory regions, one code per key.

#include <string>
#include <vector>

#include "bindings.hpp"
#include "convert.hpp"
#include "kestrum/client/read/batch_get.hpp"
#include "key_limit.hpp"
#include "scatter_items.hpp"
#include "worker_runtime.hpp"

namespace kestrum::python {

namespace {

// Both reads follow one path: the Python arguments are converted and their lengths matched, the
// keys go through admit_keys, and the items are handed to a blocking client call made with the
// interpreter lock released. Every Python argument is read before that point, so the client call
// works on C++ values alone. The admission outlives the call and turns its results into the
// returned list. The builder of whole-object items sits outside the unnamed namespace because the
// submit-local get calls it too.
constexpr const char* kBatchGetDoc =
    "batch_get_into_multi_buffers(self, keys, addrs, sizes)\n--\n\n"
    "For each key, NIXL-scatter the stored payload across N `(addr, size)`\n"
    "pairs. Returns ``0``/``-1`` per key.\n"
    "\n"
    "# Safety (Python)\n"
    "Every `(addr, size)` must describe valid, writable, non-overlapping\n"
    "memory for the call.";

constexpr const char* kRangedGetDoc =
    "batch_get_ranges_into_multi_buffers(self, keys, offsets, lengths, addrs, sizes)\n--\n\n"
    "For each key, scatter a byte range from the stored object across N\n"
    "`(addr, size)` pairs. `offsets[i]` is the byte offset inside object\n"
    "`keys[i]`, and `lengths[i]` is the number of bytes to read.";

py::list batch_get(KvStore& self, py::handle keys_arg, py::handle addrs_arg, py::handle sizes_arg) {
    auto items = scatter_get_items(keys_arg, addrs_arg, sizes_arg);
    constexpr std::string_view kMethod = "batch_get_into_multi_buffers";
    const auto admission = admit_keys(kMethod, items);
    // Capturing by reference is sound because batch_codes_on_device runs the lambda, at most once,
    // before it returns; a lambda kept for later would refer to dead locals.
    return batch_codes_on_device(self, kMethod, admission, [&](runtime::Runtime& rt) {
        return client::get_raw_scatter_batch_blocking(rt, self.client, std::move(items), model::GetOptions::defaults());
    });
}

py::list ranged_get(KvStore& self, py::handle keys_arg, py::handle offsets_arg, py::handle lengths_arg,
                    py::handle addrs_arg, py::handle sizes_arg) {
    auto keys = to_text_list(keys_arg, "keys");
    auto offsets = to_u64_list(offsets_arg, "offsets");
    auto lengths = to_u64_list(lengths_arg, "lengths");
    const auto addrs = to_flat_u64_lists(addrs_arg, "addrs");
    const auto sizes = to_flat_u64_lists(sizes_arg, "sizes");
    std::size_t n = keys.size();
    // This must come before the loop below, which indexes every list by the number of keys without
    // a bounds check. For the nested lists, `ends` has one entry per key, not per address: two
    // keys with destinations [[a, b], [c]] count as 2 here, not 3.
    if (offsets.size() != n || lengths.size() != n || addrs.ends.size() != n || sizes.ends.size() != n) {
        throw py::value_error("keys/offsets/lengths/addrs/sizes must all have the same length");
    }
    // Takes the keys as well, so it has to run while they still hold their text; the loop below
    // moves them out.
    auto regions = pair_regions(keys, addrs, sizes);
    std::vector<client::RangeScatterGetItem> items;
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        items.push_back(client::RangeScatterGetItem{std::move(keys[i]), offsets[i], lengths[i], std::move(regions[i])});
    }
    constexpr std::string_view kMethod = "batch_get_ranges_into_multi_buffers";
    const auto admission = admit_keys(kMethod, items);
    return batch_codes_on_device(self, kMethod, admission, [&](runtime::Runtime& rt) {
        return client::get_raw_range_scatter_batch_blocking(rt, self.client, std::move(items),
                                                            model::GetOptions::defaults());
    });
}

}  // namespace

std::vector<client::ScatterGetItem> scatter_get_items(py::handle keys_arg, py::handle addrs_arg,
                                                      py::handle sizes_arg) {
    auto [keys, regions] = to_keyed_regions(keys_arg, addrs_arg, sizes_arg);
    std::vector<client::ScatterGetItem> items;
    items.reserve(keys.size());
    // The loop runs to the key count and relies on to_keyed_regions having refused lists of
    // different lengths.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        items.push_back(client::ScatterGetItem{std::move(keys[i]), std::move(regions[i])});
    }
    return items;
}

void add_batch_get(KvStoreClass& cls) {
    cls.def("batch_get_into_multi_buffers", &batch_get, py::arg("keys"), py::arg("addrs"), py::arg("sizes"),
            kBatchGetDoc);
}

void add_ranged_get(KvStoreClass& cls) {
    cls.def("batch_get_ranges_into_multi_buffers", &ranged_get, py::arg("keys"), py::arg("offsets"),
            py::arg("lengths"), py::arg("addrs"), py::arg("sizes"), kRangedGetDoc);
}

}  // namespace kestrum::python
