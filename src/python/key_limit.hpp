#pragma once
// Keys over the system's key limit (model::kMaxKeyBytes), as the KvStore methods refuse them
// before any work. A method with one code per key answers -1 for such a key, with one warning
// line "<method> failed" {key, err}, and runs the rest of its batch; a method without per-key
// codes raises ValueError with the refusal text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

#include "kestrum/error/error.hpp"

namespace kestrum::python {

namespace py = pybind11;

// Raises ValueError "key is N bytes, longer than the limit of 65536" for a key over the limit.
void require_key_within_limit(std::string_view key);

// Which items of a batch went on after the refusal of its over-long keys.
class KeyAdmission {
public:
    explicit KeyAdmission(std::size_t total) : total_(total) { kept_.reserve(total); }

    void keep(std::size_t position) { kept_.push_back(position); }
    bool all_kept() const { return kept_.size() == total_; }
    std::size_t total() const { return total_; }

    // One code per item of the whole batch: `kept_codes[i]` for the i-th kept item, -1 for every
    // refused one.
    py::list codes(const std::vector<int>& kept_codes) const;

    // The same from one result per kept item: 0 for a success, -1 for an error (whose reason
    // stays inside: the operation logged and counted it).
    template <class T>
    py::list result_codes(const std::vector<Result<T>>& results) const {
        std::vector<int> kept_codes;
        kept_codes.reserve(results.size());
        for (const auto& r : results) kept_codes.push_back(r.ok() ? 0 : -1);
        return codes(kept_codes);
    }

    // -1 for every item of the batch: the answer of a batch that ran nothing.
    py::list none_done() const { return codes(std::vector<int>(kept_.size(), -1)); }

private:
    std::size_t total_;
    std::vector<std::size_t> kept_;
};

// True when the key is within the limit; otherwise writes the method's warning line.
bool admit_key(std::string_view method, std::string_view key);

inline const std::string& key_of(const std::string& key) { return key; }
template <class Item>
const std::string& key_of(const Item& item) {
    return item.key;
}

// Drops the items whose keys are over the limit from `items` (keeping the others in order), one
// warning line each, and says where each kept item stood.
template <class Item>
KeyAdmission admit_keys(std::string_view method, std::vector<Item>& items) {
    KeyAdmission admission(items.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!admit_key(method, key_of(items[i]))) continue;
        admission.keep(i);
        if (next != i) items[next] = std::move(items[i]);
        ++next;
    }
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(next), items.end());
    return admission;
}

}  // namespace kestrum::python
