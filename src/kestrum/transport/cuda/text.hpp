#pragma once
// Small text helpers of the CUDA layer: reading numbers and names that come from the
// environment, the runtime or sysfs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/error/utf8.hpp"

namespace kestrum::transport::cuda {

using kestrum::is_valid_utf8;

// `s` without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);

// Parses a signed 32-bit decimal number with an optional leading sign. Returns the number, or
// sets `err` to what is wrong with the text ("invalid digit found in string", ...).
std::optional<std::int32_t> parse_i32(std::string_view text, std::string& err);

}  // namespace kestrum::transport::cuda
