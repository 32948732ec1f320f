#pragma once
// SipHash-1-3 with both keys zero: the key under which an agent remembers a peer's metadata
// blob. Not a defence against chosen inputs (the keys are fixed); it only names blobs.

#include <cstdint>
#include <span>

namespace kestrum::transport::nixl {

// The digest of the blob's length as a little-endian u64 followed by its bytes.
std::uint64_t metadata_key(std::span<const std::uint8_t> md);

// Plain SipHash-1-3 with keys (0, 0) of `data`.
std::uint64_t siphash13_zero_keys(std::span<const std::uint8_t> data);

}  // namespace kestrum::transport::nixl
