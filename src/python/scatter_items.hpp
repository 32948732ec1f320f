#pragma once
// The read items of the whole-object batch reads (batch get and submit-local get), made from the
// methods' three parallel arguments: the keys, and per key its destination addresses and sizes.

#include <vector>

#include <pybind11/pybind11.h>

#include "kestrum/client/read/batch_get.hpp"

namespace kestrum::python {

namespace py = pybind11;

// Converts the arguments (TypeError/OverflowError naming the argument), then checks the lengths:
// ValueError "keys/addrs/sizes must all have the same length", or "per-key addrs/sizes length
// mismatch for " and the first key whose two lists differ.
std::vector<client::ScatterGetItem> scatter_get_items(py::handle keys_arg, py::handle addrs_arg,
                                                      py::handle sizes_arg);

}  // namespace kestrum::python
