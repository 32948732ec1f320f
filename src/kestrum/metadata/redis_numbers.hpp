#pragma once
// How numbers travel as Redis arguments: object ids and times to live as unsigned decimal
// text (no sign, no leading zeros); scores, cutoffs, byte counts and times that Redis keeps
// as signed 64-bit integers as signed decimal text, held at the largest signed value instead
// of wrapping to a negative number.

#include <cstdint>
#include <string>

namespace kestrum::metadata {

// The largest time to live given to the compare-and-set scripts: 2^53 ms (about 285,000
// years). The scripts turn their TTL argument into a Lua number, a double, which holds every
// integer up to 2^53 exactly; and 2^53 plus any wall-clock time in ms stays far below the
// largest expiry time that PEXPIRE accepts. So PEXPIRE can never fail after the record was
// written, whatever TTL the caller asks for.
inline constexpr std::uint64_t kMaxScriptTtlMs = std::uint64_t{1} << 53;

// `ttl_ms`, or kMaxScriptTtlMs when it is larger.
std::uint64_t clamp_script_ttl_ms(std::uint64_t ttl_ms);

// Base-10 digits of `value`, without sign or leading zeros.
std::string unsigned_decimal(std::uint64_t value);

// `value` as a signed 64-bit number, saturating at INT64_MAX.
std::int64_t saturating_i64(std::uint64_t value);
// Base-10 text of saturating_i64(value).
std::string signed_decimal(std::uint64_t value);

}  // namespace kestrum::metadata
