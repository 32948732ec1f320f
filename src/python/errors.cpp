/*
 * Turns C++ failures into Python exceptions: raise_error sets the Python error at once, while the
 * translator from install_error_mapping handles what escapes a binding. The internal-failure class
 * is created before the translator is registered, since the translator uses it.
 */
#include "errors.hpp"

namespace kestrum::python {

namespace {
// Not an attribute of the module: instances reach Python only as raised exceptions.
PyObject* g_internal_failure = nullptr;
}  // namespace

void raise_error(const Error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.message().c_str());
    throw py::error_already_set();
}

std::string handled_failure_text() {
    try {
        throw;
    } catch (const InternalFailure&) {
        // This clause must precede the std::exception one, which would otherwise turn this
        // subclass into text.
        throw;
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

void install_error_mapping() {
    if (!g_internal_failure) {
        g_internal_failure =
            PyErr_NewException("kestrum._native.InternalFailure", PyExc_BaseException, nullptr);
        if (!g_internal_failure) throw py::error_already_set();
    }
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // An exception matching neither clause leaves the lambda, and pybind11 tries its next
            // translator.
            if (p) std::rethrow_exception(p);
        } catch (const Error& e) {
            PyErr_SetString(PyExc_RuntimeError, e.message().c_str());
        } catch (const InternalFailure& e) {
            PyErr_SetString(g_internal_failure, e.what());
        }
    });
}

}  // namespace kestrum::python
