#pragma once
// Copies one payload held in this process across caller regions, in order, as one caller-aware
// batch (destinations may be host or device memory).

#include <cstdint>
#include <span>

#include "kestrum/transport/region.hpp"

namespace kestrum::tier {

// Places `length` bytes from `base` into the regions in order and returns `length`. Regions
// beyond the payload are not touched. Throws "object is {} bytes, total dst capacity is {}"
// when the regions together are smaller (nothing is copied then), or the copy's error.
std::uint64_t scatter_copy_payload(std::uint64_t base, std::uint64_t length,
                                   std::span<const transport::MemRegion> regions);

}  // namespace kestrum::tier
