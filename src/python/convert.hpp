#pragma once
// Turning Python arguments into owned C++ values, with the module's rules: texts are `str` only;
// unsigned integers take `int` or any object with an integer index (OverflowError when negative
// or too large, TypeError for any other type, a float included); flags are `bool` only; lists
// take any sequence but `str`. A TypeError names the argument: "argument 'keys': ...".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "kestrum/error/error.hpp"
#include "kestrum/transport/region.hpp"

namespace kestrum::python {

namespace py = pybind11;

std::string to_text(py::handle value, const char* name);
std::uint64_t to_u64(py::handle value, const char* name);
std::uint32_t to_u32(py::handle value, const char* name);
// A device id: `int` (or an integer index) in the signed 32-bit range, else OverflowError.
std::int32_t to_i32(py::handle value, const char* name);
double to_f64(py::handle value, const char* name);
bool to_flag(py::handle value, const char* name);
// None stands for "not given".
std::optional<std::string> to_optional_text(py::handle value, const char* name);
std::optional<std::uint64_t> to_optional_u64(py::handle value, const char* name);

std::vector<std::string> to_text_list(py::handle value, const char* name);
std::vector<std::uint64_t> to_u64_list(py::handle value, const char* name);
// A sequence of byte values 0 to 255 (a list, a tuple or a bytes object).
std::vector<std::uint8_t> to_byte_list(py::handle value, const char* name);
// A sequence of sequences of unsigned integers (one list of regions per key), held flat: every
// inner list's values one after another, and where each list ends
// (list i holds values[ends[i-1] .. ends[i]), from 0 for the first): one allocation per call
// rather than one per key.
struct U64Lists {
    std::vector<std::uint64_t> values;
    std::vector<std::size_t> ends;
};
U64Lists to_flat_u64_lists(py::handle value, const char* name);

// Address 0 is never memory a caller may pass for bytes to be copied: a region of non-zero
// length there raises ValueError "null address in " followed by `what` (the argument, and for a
// per-key list the key) before any work. A region of length 0 touches no memory, so it may sit
// at 0 (an empty tensor's data pointer is 0).
void require_non_null_region(std::uint64_t addr, std::uint64_t len, std::string_view what);

// Pairs key i's addresses and sizes position by position into its region list. The first key
// whose two lists differ in length raises ValueError "per-key addrs/sizes length mismatch for "
// followed by the key; one with a region of non-zero length at address 0, "null address in addrs
// for " followed by the key. The outer lengths must already be equal.
std::vector<std::vector<transport::MemRegion>> pair_regions(const std::vector<std::string>& keys, const U64Lists& addrs,
                                                            const U64Lists& sizes);

// The keys, addrs and sizes of a whole-object batch: converted in that order, each completely,
// then checked for shape ("keys/addrs/sizes must all have the same length", then the per-key
// mismatch) and paired into one region list per key.
struct KeyedRegions {
    std::vector<std::string> keys;
    std::vector<std::vector<transport::MemRegion>> regions;
};
KeyedRegions to_keyed_regions(py::handle keys, py::handle addrs, py::handle sizes);

}  // namespace kestrum::python
