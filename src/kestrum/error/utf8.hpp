#pragma once
// UTF-8 checks shared by everything that handles outside text (environment values, paths,
// metric labels, debug quoting).

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum {

// Length (1 to 4) of the well-formed UTF-8 sequence that starts at text[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and code points above U+10FFFF are ill-formed).
// When `cp` is given it receives the decoded code point.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i, char32_t* cp = nullptr);

bool is_valid_utf8(std::string_view text);

// The text with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace kestrum
