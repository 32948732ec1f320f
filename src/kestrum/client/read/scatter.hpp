#pragma once
// Placing a payload held in this process, or a byte range of it, across caller regions in
// order (each region filled before the next), with one caller-aware batched copy: sources and
// destinations may be host or device memory. Synchronous; callers on a runtime thread run them
// through transport::run_caller_copy.

#include <cstdint>
#include <span>

#include "kestrum/transport/region.hpp"

namespace kestrum::client {

// The whole payload; its length. "object is {} bytes, total dst capacity is {}" when the
// regions are smaller (nothing is copied).
std::uint64_t scatter_copy(std::uint64_t payload, std::uint64_t payload_len,
                           std::span<const transport::MemRegion> regions);

// [offset, offset + len) of the payload; len. "range offset overflow", "range {}..{} exceeds
// object size {}" (the payload's length) or "range is {} bytes, total dst capacity is {}".
std::uint64_t scatter_copy_range(std::span<const std::uint8_t> payload, std::uint64_t offset, std::uint64_t len,
                                 std::span<const transport::MemRegion> regions);

// The same over a source given by address and length (host or device memory).
std::uint64_t scatter_copy_ptr_range(std::uint64_t source, std::uint64_t source_len, std::uint64_t offset,
                                     std::uint64_t len, std::span<const transport::MemRegion> regions);

// Copies `len` bytes starting at byte `position` of the regions laid end to end into `out`
// (host memory). Throws when the regions hold fewer bytes.
void read_back_from_regions(std::span<const transport::MemRegion> regions, std::uint64_t position, std::uint64_t len,
                            std::uint8_t* out);

}  // namespace kestrum::client
