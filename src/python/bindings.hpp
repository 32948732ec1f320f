#pragma once
// What module initialisation adds, one function per group of callables, each in its own file.
// Methods must be added to KvStore in the order of the class's method table, so module.cpp calls
// the KvStore groups in that order. Every text signature is written into the docstring as
// "name(params)\n--\n\n" followed by the docstring proper: the form Python's signature
// inspection reads from built-in functions.

#include <string_view>

#include <pybind11/pybind11.h>

#include "kv_store.hpp"

namespace kestrum::python {

namespace py = pybind11;

// Target of the module's own log lines.
inline constexpr std::string_view kModuleLogTarget = "_native";

// The class with its keyword-only constructor (kv_store.cpp).
KvStoreClass define_kv_store(py::module_& m);
// register_buffer (kv_store_keys.cpp).
void add_register_buffer(KvStoreClass& cls);
// set_block_size_bytes, set_block_size_classes, block_size_classes (kv_store_block_size.cpp).
void add_block_size_settings(KvStoreClass& cls);
// batch_is_exist (kv_store_keys.cpp).
void add_batch_is_exist(KvStoreClass& cls);
// sample_regions (kv_store_keys.cpp).
void add_sample_regions(KvStoreClass& cls);
// batch_put_from_multi_buffers (kv_store_put.cpp).
void add_batch_put(KvStoreClass& cls);
// batch_get_into_multi_buffers (kv_store_get.cpp).
void add_batch_get(KvStoreClass& cls);
// batch_get_into_multi_buffers_submit_local (kv_store_submit_local.cpp).
void add_submit_local_get(KvStoreClass& cls);
// batch_get_ranges_into_multi_buffers (kv_store_get.cpp).
void add_ranged_get(KvStoreClass& cls);
// remove (kv_store_remove.cpp).
void add_remove(KvStoreClass& cls);
// close (kv_store.cpp).
void add_close(KvStoreClass& cls);
// drain_connector_stats, prometheus_metrics_text, prometheus_content_type (kv_store_metrics.cpp).
void add_metrics(KvStoreClass& cls);

// The class CopyHandle (copy_handle.cpp).
void define_copy_handle(py::module_& m);
// The seven CUDA functions, in the module's order (cuda_functions.cpp).
void add_cuda_functions(py::module_& m);

}  // namespace kestrum::python
