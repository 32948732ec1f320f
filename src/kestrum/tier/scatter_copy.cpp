#include "kestrum/tier/scatter_copy.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "kestrum/error/error.hpp"
#include "kestrum/transport/cuda/copy.hpp"

namespace kestrum::tier {

std::uint64_t scatter_copy_payload(std::uint64_t base, std::uint64_t length,
                                   std::span<const transport::MemRegion> regions) {
    std::uint64_t total = 0;
    for (const auto& r : regions) {
        total = r.len > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + r.len;
    }
    if (total < length) throw make_error("object is {} bytes, total dst capacity is {}", length, total);
    std::vector<transport::cuda::CopyEntry> entries;
    std::uint64_t offset = 0;
    for (const auto& r : regions) {
        if (offset >= length) break;
        std::uint64_t n = std::min(r.len, length - offset);
        if (n > 0) entries.push_back({r.ptr, base + offset, n});
        offset += n;
    }
    if (!entries.empty()) transport::cuda::copy_caller_aware_batch_src_order_any(entries);
    return length;
}

}  // namespace kestrum::tier
