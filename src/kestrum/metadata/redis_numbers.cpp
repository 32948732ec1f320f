/*
 * Turns unsigned 64-bit numbers into bounded values and decimal text for Redis commands; a value
 * over its bound is capped, not wrapped.
 */
#include "kestrum/metadata/redis_numbers.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace kestrum::metadata {

std::uint64_t clamp_script_ttl_ms(std::uint64_t ttl_ms) { return std::min(ttl_ms, kMaxScriptTtlMs); }

std::string unsigned_decimal(std::uint64_t value) { return fmt::format("{}", value); }

std::int64_t saturating_i64(std::uint64_t value) {
    // The cap is compared as unsigned, so 2^63 becomes 2^63 - 1 before the cast.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(value, kMax));
}

std::string signed_decimal(std::uint64_t value) { return fmt::format("{}", saturating_i64(value)); }

}  // namespace kestrum::metadata
