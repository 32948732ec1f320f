#include "key_limit.hpp"

#include <fmt/format.h>

#include "bindings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/model/rules.hpp"

namespace kestrum::python {

void require_key_within_limit(std::string_view key) {
    auto refusal = model::validate_key(key);
    if (!refusal.empty()) throw py::value_error(refusal);
}

bool admit_key(std::string_view method, std::string_view key) {
    auto refusal = model::validate_key(key);
    if (refusal.empty()) return true;
    KESTRUM_LOG_WARN(kModuleLogTarget, fmt::format("{} failed", method), log::field("key", key),
                     log::field("err", refusal));
    return false;
}

py::list KeyAdmission::codes(const std::vector<int>& kept_codes) const {
    // The list is filled in place, each item set once: the codes are small ints, which Python
    // keeps made, so no item allocates.
    std::vector<int> all(total_, -1);
    for (std::size_t i = 0; i < kept_.size(); ++i) all[kept_[i]] = kept_codes[i];
    py::list out(total_);
    for (std::size_t i = 0; i < total_; ++i) {
        PyObject* code = PyLong_FromLong(all[i]);
        if (code == nullptr) throw py::error_already_set();
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), code);
    }
    return out;
}

}  // namespace kestrum::python
