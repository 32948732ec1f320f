#pragma once
// Readers of the per-request options that SDK calls carry as JSON text: `config_json` becomes a
// PutConfig, `options_json` a GetOptions. Callers give only non-empty texts; an empty text
// means the handler's own defaults.
//
// Accepted forms: an object with the fields by name (any order, unknown members ignored
// whatever they hold, a repeated field refused) or an array with the fields in order
// (PutConfig: ttl_ms, preferred_tier, allow_shared_fs; GetOptions: prefer_local, allow_remote,
// allow_cold_tier, timeout_ms). `allow_shared_fs` and `allow_cold_tier` default to true; every
// other field is required. A tier is its variant name as a string, or an object whose only
// member is that name with the value null. An error's text is what the SDK caller sees, e.g.
// "missing field `ttl_ms` at line 1 column 2".

#include <string_view>

#include "kestrum/error/error.hpp"
#include "kestrum/model/records.hpp"

namespace kestrum::daemon {

Result<model::PutConfig> parse_put_config(std::string_view json);
Result<model::GetOptions> parse_get_options(std::string_view json);

}  // namespace kestrum::daemon
