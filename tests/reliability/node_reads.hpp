#pragma once
// The read side of the reliability node: one outcome per key, read through the client's
// batch get into buffers of the load's payload size.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::reliability {

struct ReadOutcome {
    std::optional<Error> error;        // a miss is an error whose typed cause is a cache miss
    std::vector<std::uint8_t> bytes;   // the bytes the read delivered (when no error)
};

std::vector<ReadOutcome> read_keys(runtime::Runtime& rt, const client::ClientPtr& client,
                                   const std::vector<std::string>& keys, std::uint64_t size);

}  // namespace kestrum::reliability
