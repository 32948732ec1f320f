#include "kestrum/tier/scatter_copy.hpp"

#include "kestrum/transport/transport.hpp"

namespace kestrum::tier {

std::uint64_t scatter_copy_payload(std::uint64_t base, std::uint64_t length,
                                   std::span<const transport::MemRegion> regions) {
    // The same walk as the transports' scatter of an owned payload.
    std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(base), static_cast<std::size_t>(length));
    return transport::scatter_copy_bytes(payload, regions);
}

}  // namespace kestrum::tier
