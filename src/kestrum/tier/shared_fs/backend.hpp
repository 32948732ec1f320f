#pragma once
// The shared-filesystem tier backend: objects as files under the shared root, an unbounded
// tier. This header fixes what the tier layer relies on (its class, capabilities and
// unbounded capacity); the file operations are left to the concrete backend, so until then
// the class is abstract.

#include <cstdint>
#include <limits>

#include "kestrum/tier/backend.hpp"

namespace kestrum::tier::shared_fs {

class SharedFsBackend : public TierBackend {
public:
    TierClass tier_class() const override { return TierClass::SharedFs; }
    TierCapabilities capabilities() const override { return {1, 1, 0, 2}; }
    std::uint64_t capacity_total() const override { return std::numeric_limits<std::uint64_t>::max(); }

protected:
    SharedFsBackend() = default;
};

}  // namespace kestrum::tier::shared_fs
