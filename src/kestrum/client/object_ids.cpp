/*
 * Derives a client's fixed id base and its random sequence start.
 */
#include "kestrum/client/object_ids.hpp"

#include <random>

#include "kestrum/tier/fnv.hpp"

namespace kestrum::client {

std::uint64_t object_id_base(std::string_view client_id) {
    // Hash bit 31 lands on bit 63, which is set regardless.
    return (std::uint64_t{1} << 63) | (tier::fnv1a_64(client_id) << 32);
}

std::uint32_t random_sequence_start() {
    std::random_device entropy;
    return static_cast<std::uint32_t>(entropy());
}

}  // namespace kestrum::client
