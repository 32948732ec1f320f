#include "convert.hpp"

#include <limits>

#include <fmt/format.h>

namespace kestrum::python {

namespace {

std::string type_name(py::handle value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] void type_error(const char* name, const std::string& message) {
    throw py::type_error(fmt::format("argument '{}': {}", name, message));
}

// The element iteration shared by every list conversion: `str` is refused although it is a sequence.
template <class Convert>
auto convert_sequence(py::handle value, const char* name, Convert convert) {
    using Element = decltype(convert(value));
    if (!PySequence_Check(value.ptr()) || PyUnicode_Check(value.ptr())) {
        type_error(name, fmt::format("expected a sequence, got {}", type_name(value)));
    }
    std::vector<Element> out;
    Py_ssize_t size = PySequence_Size(value.ptr());
    if (size < 0) throw py::error_already_set();
    out.reserve(static_cast<std::size_t>(size));
    // A plain list or tuple is walked in place rather than through an iterator object (one
    // per list, and a batch has a list per key): a list's length is read again at every step
    // and each item held while it is converted, as a list iterator does. Subclasses may
    // iterate their own way and take the general path.
    if (PyList_CheckExact(value.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
            auto item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
            out.push_back(convert(item));
        }
        return out;
    }
    if (PyTuple_CheckExact(value.ptr())) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value.ptr()); ++i) {
            out.push_back(convert(PyTuple_GET_ITEM(value.ptr(), i)));
        }
        return out;
    }
    for (py::handle item : py::reinterpret_borrow<py::iterable>(value)) out.push_back(convert(item));
    return out;
}

}  // namespace

std::string to_text(py::handle value, const char* name) {
    if (!PyUnicode_Check(value.ptr())) type_error(name, fmt::format("expected str, got {}", type_name(value)));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!data) throw py::error_already_set();  // a lone surrogate: UnicodeEncodeError
    return std::string(data, static_cast<std::size_t>(size));
}

std::uint64_t to_u64(py::handle value, const char* name) {
    if (PyLong_CheckExact(value.ptr())) {
        // An int is its own index.
        unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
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

std::vector<std::vector<std::uint64_t>> to_u64_lists(py::handle value, const char* name) {
    return convert_sequence(value, name, [name](py::handle item) { return to_u64_list(item, name); });
}

void require_non_null_region(std::uint64_t addr, std::uint64_t len, std::string_view what) {
    if (addr == 0 && len > 0) throw py::value_error("null address in " + std::string(what));
}

std::vector<std::vector<transport::MemRegion>> pair_regions(const std::vector<std::string>& keys,
                                                            std::vector<std::vector<std::uint64_t>> addrs,
                                                            std::vector<std::vector<std::uint64_t>> sizes) {
    std::vector<std::vector<transport::MemRegion>> out;
    out.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (addrs[i].size() != sizes[i].size()) {
            throw py::value_error("per-key addrs/sizes length mismatch for " + keys[i]);
        }
        std::vector<transport::MemRegion> regions;
        regions.reserve(addrs[i].size());
        for (std::size_t j = 0; j < addrs[i].size(); ++j) {
            require_non_null_region(addrs[i][j], sizes[i][j], "addrs for " + keys[i]);
            regions.push_back({addrs[i][j], sizes[i][j]});
        }
        out.push_back(std::move(regions));
    }
    return out;
}

KeyedRegions to_keyed_regions(py::handle keys_arg, py::handle addrs_arg, py::handle sizes_arg) {
    auto keys = to_text_list(keys_arg, "keys");
    auto addrs = to_u64_lists(addrs_arg, "addrs");
    auto sizes = to_u64_lists(sizes_arg, "sizes");
    if (keys.size() != addrs.size() || keys.size() != sizes.size()) {
        throw py::value_error("keys/addrs/sizes must all have the same length");
    }
    auto regions = pair_regions(keys, std::move(addrs), std::move(sizes));
    return KeyedRegions{std::move(keys), std::move(regions)};
}

}  // namespace kestrum::python
