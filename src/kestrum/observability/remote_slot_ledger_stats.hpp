#pragma once
// RemoteSlotLedgerStats: the figures of a cache node's remote slot ledger, as its stats read
// returns them and as ProcessMetrics::set_remote_dram_ledger publishes them (one gauge each).

#include <cstdint>

namespace kestrum::observability {

struct RemoteSlotLedgerStats {
    std::uint64_t window_percent_bps = 0;  // configured Window size, basis points
    std::uint64_t slots = 0;               // bound hosted slots
    std::uint64_t bytes = 0;               // bytes in the bound hosted slots
    std::uint64_t window_slots = 0;        // slots in the Window segment
    std::uint64_t window_bytes = 0;        // bytes in the Window segment
    std::uint64_t main_slots = 0;          // slots - window_slots, floor 0
    std::uint64_t main_bytes = 0;          // bytes - window_bytes, floor 0

    bool operator==(const RemoteSlotLedgerStats&) const = default;
};

}  // namespace kestrum::observability
