/*
 * Splits a contiguous payload, or a byte range of it, into one copy entry per destination region
 * and hands the entries over as a single batch; the reverse helper gathers a stretch of the
 * regions back into one buffer. Ranges and capacities are checked before the batch is submitted,
 * so a rejected range leaves the destination untouched. The span form only turns its data into an
 * address and goes through the pointer form.
 */
#include "kestrum/client/read/scatter.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "kestrum/error/error.hpp"
#include "kestrum/tier/scatter_copy.hpp"
#include "kestrum/transport/cuda/copy.hpp"
#include "kestrum/transport/transport.hpp"

namespace kestrum::client {

namespace {

// end = offset + len, checked for overflow and against `limit`.
std::uint64_t checked_range_end(std::uint64_t offset, std::uint64_t len, std::uint64_t limit) {
    // Tested by subtraction, because offset + len would already have wrapped by the time it could
    // be compared.
    if (len > std::numeric_limits<std::uint64_t>::max() - offset) throw Error("range offset overflow");
    const auto end = offset + len;
    if (end > limit) throw make_error("range {}..{} exceeds object size {}", offset, end, limit);
    return end;
}

}  // namespace

std::uint64_t scatter_copy(std::uint64_t payload, std::uint64_t payload_len,
                           std::span<const transport::MemRegion> regions) {
    return tier::scatter_copy_payload(payload, payload_len, regions);
}

std::uint64_t scatter_copy_range(std::span<const std::uint8_t> payload, std::uint64_t offset, std::uint64_t len,
                                 std::span<const transport::MemRegion> regions) {
    checked_range_end(offset, len, payload.size());
    return scatter_copy_ptr_range(reinterpret_cast<std::uint64_t>(payload.data()), payload.size(), offset, len,
                                  regions);
}

std::uint64_t scatter_copy_ptr_range(std::uint64_t source, std::uint64_t source_len, std::uint64_t offset,
                                     std::uint64_t len, std::span<const transport::MemRegion> regions) {
    checked_range_end(offset, len, source_len);
    const auto capacity = transport::total_region_len(regions);
    // Regions may be larger than the range but not smaller; the spare room at the end is left as
    // it was.
    if (len > capacity) throw make_error("range is {} bytes, total dst capacity is {}", len, capacity);
    std::vector<transport::cuda::CopyEntry> entries;
    entries.reserve(regions.size());
    std::uint64_t placed = 0;
    for (const auto& region : regions) {
        if (placed >= len) break;
        // A 10-byte range over regions of 4, 4 and 8 bytes gives pieces of 4, 4 and 2.
        const auto piece = std::min(region.len, len - placed);
        entries.push_back({region.ptr, source + offset + placed, piece});
        placed += piece;
    }
    if (!entries.empty()) transport::cuda::copy_caller_aware_batch_impl(entries, true);
    return len;
}

void read_back_from_regions(std::span<const transport::MemRegion> regions, std::uint64_t position, std::uint64_t len,
                            std::uint8_t* out) {
    std::vector<transport::cuda::CopyEntry> entries;
    std::uint64_t start = 0;  // where the current region begins in the joined stream
    std::uint64_t copied = 0;
    for (const auto& region : regions) {
        if (copied == len) break;
        const auto region_end = start + region.len;
        const auto want = position + copied;
        // With regions of 4 and 8 bytes, position 2 and len 5, the first region gives 2 bytes from
        // its offset 2 and the second gives 3 from its start. Regions that end at or before the
        // wanted byte are skipped.
        if (want < region_end && want >= start) {
            const auto within = want - start;
            const auto piece = std::min(region.len - within, len - copied);
            entries.push_back({reinterpret_cast<std::uint64_t>(out) + copied, region.ptr + within, piece});
            copied += piece;
        }
        start = region_end;
    }
    // Checked before the copy, so `out` is not partly filled when the regions run short.
    if (copied != len) throw make_error("regions hold fewer than {} bytes at {}", len, position);
    if (!entries.empty()) transport::cuda::copy_caller_aware_batch_impl(entries, true);
}

}  // namespace kestrum::client
