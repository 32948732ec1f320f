#pragma once
// TierClass: the kind of a tier backend (local DRAM, a cache node's DRAM, the shared
// filesystem). Placement orders are made of it. It is not the Tier recorded in object
// metadata; the two are never converted into each other.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace kestrum::tier {

enum class TierClass : std::uint8_t { LocalDram = 0, RemoteDram = 1, SharedFs = 2 };

// The variant name ("LocalDram", "RemoteDram", "SharedFs").
std::string_view to_string(TierClass c);

}  // namespace kestrum::tier

template <>
struct fmt::formatter<kestrum::tier::TierClass> : fmt::formatter<std::string_view> {
    auto format(kestrum::tier::TierClass c, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(kestrum::tier::to_string(c), ctx);
    }
};
