#pragma once
// The object record read two ways. Nearly every record a node reads is one the writer of
// json.hpp made, byte for byte: members in declaration order, compact, no escapes. The
// fixed-layout reader takes exactly that form with a few compares and digit loops; any other
// text (members reordered, whitespace, escapes, unknown members, a malformed record) is left to
// the strict reader, which alone decides what it means and words every error.
// `deserialize<ObjectMetadata>` tries the first and falls back to the second, so its results
// and error texts are the strict reader's.

#include <optional>
#include <string_view>

#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"

namespace kestrum::model {

// The record when `json` is exactly in the writer's form (an absent or empty `fingerprint`
// included, strings without escapes holding well-formed UTF-8); nothing for any other text.
// What it returns is what the strict reader returns for the same text.
std::optional<ObjectMetadata> read_written_object(std::string_view json);
// The same, read in place into `out`, which must be as default-constructed: true when `json`
// is in the writer's form and `out` now holds the record; false for any other text, `out`
// then holding a part of it that nobody may use.
bool read_written_object(std::string_view json, ObjectMetadata& out);

// The strict reader alone (the fallback of deserialize<ObjectMetadata>).
Result<ObjectMetadata> read_object_strict(std::string_view json);

}  // namespace kestrum::model
