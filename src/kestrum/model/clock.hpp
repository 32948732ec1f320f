#pragma once
// The wall clock of metadata records: milliseconds since the UNIX epoch.

#include <cstdint>

namespace kestrum::model {

// Whole seconds x 1000 plus the sub-second nanoseconds / 1e6 (truncated). A clock before the
// epoch stops the process with "clock went backwards". Not monotonic.
std::uint64_t now_ms();

}  // namespace kestrum::model
