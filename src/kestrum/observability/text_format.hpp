#pragma once
// Encoder of gathered metric families into the Prometheus text exposition format 0.0.4:
// per family a HELP and a TYPE line, then one line per sample; histograms give cumulative
// `_bucket` lines (one per bound, then le="+Inf"), `_sum` and `_count`.

#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/utf8.hpp"
#include "kestrum/observability/registry.hpp"

namespace kestrum::observability {

// Encodes the families in the order given.
std::string encode_text(const std::vector<FamilySnapshot>& families);

// HELP text escaping: backslash and newline.
std::string escape_help(std::string_view help);
// Label value escaping: backslash, double quote and newline. Bytes that are not valid UTF-8
// become U+FFFD, so the exposition is always valid UTF-8 whatever a caller passed.
std::string escape_label_value(std::string_view value);
// A sample value or bucket bound: shortest exact decimal, "+Inf", "-Inf" or "NaN".
std::string format_float(double v);

using kestrum::is_valid_utf8;

}  // namespace kestrum::observability
