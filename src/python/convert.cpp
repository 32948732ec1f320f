/*
 * Converts Python call arguments into C++ values that own their data, so nothing in a result
 * points back into a Python object. Scalar converters check the type first, then let the CPython
 * API convert and report range errors as Python exceptions. List converters share one sequence
 * walk and hand each item to a scalar converter, so the first bad item ends the whole conversion.
 * Batch arguments are flattened, checked for equal outer lengths and only then paired into regions
 * per key. Everything here touches Python objects, so the interpreter lock must be held
 * throughout.
 */
#include "convert.hpp"

#include <limits>

#include <fmt/format.h>

namespace kestrum::python {

namespace {

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Throws pybind11's exception type rather than setting a Python error, so no Python error may be
// pending when this is called.
[[noreturn]] void type_error(const char* name, const std::string& message) {
    throw py::type_error(fmt::format("argument '{}': {}", name, message));
}

// The element walk shared by every list conversion: `str` is refused although it is a
// sequence; `visit` is called with each item in order. Returns the sequence's length.
template <class Visit>
std::size_t visit_sequence(py::handle value, const char* name, Visit visit) {
    // A bytes object passes this test and yields ints, which is how byte lists accept it; sets and
    // dicts are refused because they are not sequences.
    if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr())) {
        type_error(name, fmt::format("expected a sequence, got {}", type_name(value)));
    }
    // A plain list or tuple is walked in place rather than through an iterator object (one
    // per list, and a batch has a list per key): a list's length is read again at every step
    // and each item held while it is visited, as a list iterator does. Subclasses may
    // iterate their own way and take the general path.
    if (PyList_CheckExact(value.ptr())) {
        Py_ssize_t i = 0;
        // Visiting an item can run its `__index__`, which may change this list. If a list of 3
        // shrinks to 1 during the first visit, the loop stops and 1 is returned, the number really
        // visited.
        for (; i < PyList_GET_SIZE(value.ptr()); ++i) {
            auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
            visit(item);
        }
        return static_cast<std::size_t>(i);
    }
    if (PyTuple_CheckExact(value.ptr())) {
        // A tuple cannot change and keeps its items alive, so borrowed items are enough here.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value.ptr()); ++i) visit(PyTuple_GET_ITEM(value.ptr(), i));
        return static_cast<std::size_t>(PyTuple_GET_SIZE(value.ptr()));
    }
    // Asked only to surface a failing `__len__` before any item is visited; the returned count
    // comes from the iteration itself.
    if (PySequence_Size(value.ptr()) < 0) throw py::error_already_set();
    std::size_t count = 0;
    for (py::handle item : py::reinterpret_borrow<py::iterable>(value)) {
        visit(item);
        ++count;
    }
    return count;
}

// The size a sequence announces, for reserving room (0 for one that cannot say).
std::size_t announced_size(py::handle value) {
    if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr())) return 0;
    const Py_ssize_t size = PySequence_Size(value.ptr());
    if (size < 0) {
        // The size is only a hint, so its error must not stay pending. The walk that follows asks
        // again and raises it properly.
        PyErr_Clear();
        return 0;
    }
    return static_cast<std::size_t>(size);
}

template <class Convert>
auto convert_sequence(py::handle value, const char* name, Convert convert) {
    using Element = decltype(convert(value));
    // The element type is taken from the converter's return type; `decltype` does not run the
    // converter.
    std::vector<Element> out;
    out.reserve(announced_size(value));
    visit_sequence(value, name, [&](py::handle item) { out.push_back(convert(item)); });
    return out;
}

}  // namespace

std::string to_text(py::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr())) type_error(name, fmt::format("expected str, got {}", type_name(value)));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!data) throw py::error_already_set();  // a lone surrogate: UnicodeEncodeError
    // The UTF-8 buffer belongs to the str object, so it is copied out; passing the size keeps
    // embedded NUL characters.
    return std::string(data, static_cast<std::size_t>(size));
}

std::uint64_t to_u64(py::handle value, const char* name) {
    if (PyLong_CheckExact(value.ptr())) {
        // An int is its own index.
        unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
        // The largest u64, 18446744073709551615, equals the error marker, so only a pending Python
        // error tells a failure from that valid value.
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    // A bool is not an exact int, so it arrives here and converts through its index: True gives 1.
    // The float test also refuses float subclasses that define `__index__`.
    if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        type_error(name, fmt::format("expected int, got {}", type_name(value)));
    }
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::uint32_t to_u32(py::handle value, const char* name) {
    std::uint64_t v = to_u64(value, name);
    // 4294967295 passes and 4294967296 is refused, so the cast below never truncates.
    if (v > std::numeric_limits<std::uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, fmt::format("{} does not fit an unsigned 32-bit number", v).c_str());
        throw py::error_already_set();
    }
    return static_cast<std::uint32_t>(v);
}

std::int32_t to_i32(py::handle value, const char* name) {
    if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        type_error(name, fmt::format("expected int, got {}", type_name(value)));
    }
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // An int beyond long long sets `overflow` without raising: 2**70 gives v = -1 and overflow =
    // 1. Without the flag it would pass as a plain -1.
    if (overflow != 0 || v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "value does not fit a signed 32-bit number");
        throw py::error_already_set();
    }
    return static_cast<std::int32_t>(v);
}

double to_f64(py::handle value, const char* name) {
    if (!PyFloat_Check(value.ptr()) && !PyLong_Check(value.ptr()) && !PyNumber_Check(value.ptr())) {
        type_error(name, fmt::format("expected float, got {}", type_name(value)));
    }
    double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        // Some types count as numbers yet have no float conversion, complex for one. Their
        // TypeError is replaced by one naming the argument, while other errors, such as
        // OverflowError for a huge int, pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            type_error(name, fmt::format("expected float, got {}", type_name(value)));
        }
        throw py::error_already_set();
    }
    return v;
}

bool to_flag(py::handle value, const char* name) {
    if (!PyBool_Check(value.ptr())) type_error(name, fmt::format("expected bool, got {}", type_name(value)));
    // True is a single object and bool cannot be subclassed, so comparing identity is enough.
    return value.ptr() == Py_True;
}

std::optional<std::string> to_optional_text(py::handle value, const char* name) {
    if (value.is_none()) return std::nullopt;
    return to_text(value, name);
}

std::optional<std::uint64_t> to_optional_u64(py::handle value, const char* name) {
    if (value.is_none()) return std::nullopt;
    return to_u64(value, name);
}

std::vector<std::string> to_text_list(py::handle value, const char* name) {
    return convert_sequence(value, name, [name](py::handle item) { return to_text(item, name); });
}

std::vector<std::uint64_t> to_u64_list(py::handle value, const char* name) {
    return convert_sequence(value, name, [name](py::handle item) { return to_u64(item, name); });
}

std::vector<std::uint8_t> to_byte_list(py::handle value, const char* name) {
    return convert_sequence(value, name, [name](py::handle item) {
        const std::uint64_t v = to_u64(item, name);
        if (v > 255) {
            PyErr_SetString(PyExc_OverflowError, fmt::format("{} is not a byte value (0 to 255)", v).c_str());
            throw py::error_already_set();
        }
        return static_cast<std::uint8_t>(v);
    });
}

U64Lists to_flat_u64_lists(py::handle value, const char* name) {
    U64Lists out;
    out.ends.reserve(announced_size(value));
    // Room for one value per inner list, the common case of one region per key.
    out.values.reserve(out.ends.capacity());
    visit_sequence(value, name, [&](py::handle inner) {
        visit_sequence(inner, name, [&](py::handle item) { out.values.push_back(to_u64(item, name)); });
        // Recorded after the inner walk, so an empty list repeats the previous end: [[10, 20], [],
        // [30]] gives values 10, 20, 30 and ends 2, 2, 3.
        out.ends.push_back(out.values.size());
    });
    return out;
}

void require_non_null_region(std::uint64_t addr, std::uint64_t len, std::string_view what) {
    if (addr == 0 && len > 0) throw py::value_error("null address in " + std::string(what));
}

std::vector<std::vector<transport::MemRegion>> pair_regions(const std::vector<std::string>& keys, const U64Lists& addrs,
                                                            const U64Lists& sizes) {
    std::vector<std::vector<transport::MemRegion>> out;
    out.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::size_t begin = i == 0 ? 0 : addrs.ends[i - 1];
        const std::size_t count = addrs.ends[i] - begin;
        const std::size_t sizes_begin = i == 0 ? 0 : sizes.ends[i - 1];
        // Equal totals are not enough: addrs ends 2, 3 against sizes ends 1, 3 fail at the first
        // key, 2 against 1. Reading on regardless would pair addresses with another key's sizes.
        if (sizes.ends[i] - sizes_begin != count) {
            throw py::value_error("per-key addrs/sizes length mismatch for " + keys[i]);
        }
        std::vector<transport::MemRegion> regions;
        regions.reserve(count);
        for (std::size_t j = 0; j < count; ++j) {
            const auto addr = addrs.values[begin + j];
            const auto len = sizes.values[sizes_begin + j];
            // The message is built only for a refusal.
            if (addr == 0 && len > 0) require_non_null_region(addr, len, "addrs for " + keys[i]);
            regions.push_back({addr, len});
        }
        out.push_back(std::move(regions));
    }
    return out;
}

KeyedRegions to_keyed_regions(py::handle keys_arg, py::handle addrs_arg, py::handle sizes_arg) {
    auto keys = to_text_list(keys_arg, "keys");
    const auto addrs = to_flat_u64_lists(addrs_arg, "addrs");
    const auto sizes = to_flat_u64_lists(sizes_arg, "sizes");
    // `pair_regions` indexes both `ends` arrays by key position without checking, so this must
    // come first.
    if (keys.size() != addrs.ends.size() || keys.size() != sizes.ends.size()) {
        throw py::value_error("keys/addrs/sizes must all have the same length");
    }
    // Pairing reads the keys for its error messages, so they are moved into the result only
    // afterwards.
    auto regions = pair_regions(keys, addrs, sizes);
    return KeyedRegions{std::move(keys), std::move(regions)};
}

}  // namespace kestrum::python
