#pragma once
// SharedObjectMetadata: one object record kept in several places at once (the local object
// table, the metadata cache, a put's publication) as a single immutable allocation. Copying a
// handle shares the record instead of duplicating its strings and byte lists, so a put that
// keeps its record in three places allocates it once. Nobody changes a record through a handle:
// a holder on one thread never sees a change made by a holder on another.

#include <memory>
#include <utility>

#include "kestrum/model/records.hpp"

namespace kestrum::model {

class SharedObjectMetadata {
public:
    // The empty record (every field at its default).
    SharedObjectMetadata() = default;
    // Takes `m` over as a new shared record. Implicit, so that a record given by value is kept
    // shared wherever a shared one is stored.
    SharedObjectMetadata(ObjectMetadata m)  // NOLINT(google-explicit-constructor)
        : record_(std::make_shared<const ObjectMetadata>(std::move(m))) {}

    const ObjectMetadata& get() const noexcept { return record_ ? *record_ : empty(); }
    const ObjectMetadata& operator*() const noexcept { return get(); }
    const ObjectMetadata* operator->() const noexcept { return &get(); }
    // Read as a plain record wherever one is expected (a copy where a value is taken).
    operator const ObjectMetadata&() const noexcept { return get(); }  // NOLINT(google-explicit-constructor)

    // A copy of the record that the caller owns and may change.
    ObjectMetadata clone() const { return get(); }
    // Whether both handles share one record (not merely equal ones).
    bool shares_with(const SharedObjectMetadata& other) const noexcept { return record_ == other.record_; }

    // Equal records, shared or not.
    friend bool operator==(const SharedObjectMetadata& a, const SharedObjectMetadata& b) {
        return a.record_ == b.record_ || a.get() == b.get();
    }
    friend bool operator==(const SharedObjectMetadata& a, const ObjectMetadata& b) { return a.get() == b; }

private:
    static const ObjectMetadata& empty() noexcept {
        static const ObjectMetadata none;
        return none;
    }

    std::shared_ptr<const ObjectMetadata> record_;
};

}  // namespace kestrum::model
