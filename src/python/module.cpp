// The _native module: logging from KESTRUM_LOG, every KESTRUM_ setting resolved at import, then
// the classes and functions in their fixed order. Importing starts no thread: the worker runtime
// is built by the first KvStore.

#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "errors.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_native, m) {
    using namespace kestrum::python;
    m.doc() = "";
    // An unset, empty or unparsable filter means "warn"; the daemon's variable is not consulted.
    kestrum::log::init_from_env(kestrum::env::KESTRUM_LOG.name, "warn");
    kestrum::env::initialize();
    install_error_mapping();

    // Text signatures are written into each docstring by hand (see bindings.hpp).
    py::options options;
    options.disable_function_signatures();

    auto kv_store = define_kv_store(m);
    add_register_buffer(kv_store);
    add_block_size_settings(kv_store);
    add_batch_is_exist(kv_store);
    add_sample_regions(kv_store);
    add_batch_put(kv_store);
    add_batch_get(kv_store);
    add_submit_local_get(kv_store);
    add_ranged_get(kv_store);
    add_remove(kv_store);
    add_close(kv_store);
    add_metrics(kv_store);
    define_copy_handle(m);
    add_cuda_functions(m);
}
