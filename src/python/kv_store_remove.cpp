// remove: deletes the object stored under one key; True when there was one.

#include <string>

#include "bindings.hpp"
#include "convert.hpp"
#include "kestrum/client/read/remove.hpp"
#include "key_limit.hpp"
#include "worker_runtime.hpp"

namespace kestrum::python {

namespace {

constexpr const char* kRemoveDoc =
    "remove(self, key)\n--\n\n"
    "Remove a single key. Returns ``True`` if it existed.";

bool remove_key(KvStore& self, py::handle key_arg) {
    auto key = to_text(key_arg, "key");
    require_key_within_limit(key);
    return run_released(self, client::remove(self.client, std::move(key)));
}

}  // namespace

void add_remove(KvStoreClass& cls) { cls.def("remove", &remove_key, py::arg("key"), kRemoveDoc); }

}  // namespace kestrum::python
