#pragma once
// What module initialisation adds, one function per group of callables, each in its own file.
// Methods must be added to KvStore in the order of the class's method table, so module.cpp calls
// the KvStore groups in that order. Every text signature is written into the docstring as
// "name(params)\n--\n\n" followed by the docstring proper: the form Python's signature
// inspection reads from built-in functions.

#include <pybind11/pybind11.h>

#include "kv_store.hpp"

namespace kestrum::python {

namespace py = pybind11;

// The class with its keyword-only constructor (kv_store.cpp).
KvStoreClass define_kv_store(py::module_& m);
// batch_put_from_multi_buffers (kv_store_put.cpp).
void add_batch_put(KvStoreClass& cls);
// batch_get_into_multi_buffers (kv_store_get.cpp).
void add_batch_get(KvStoreClass& cls);
// batch_get_ranges_into_multi_buffers (kv_store_get.cpp).
void add_ranged_get(KvStoreClass& cls);
// close (kv_store.cpp).
void add_close(KvStoreClass& cls);

}  // namespace kestrum::python
