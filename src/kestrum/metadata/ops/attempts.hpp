#pragma once
// Attempts shared by the store operations: each sends its command group on the connection it
// is given and converts the replies inside the attempt, so that a reply of the wrong shape
// fails the attempt (and counts for the circuit breaker) like any Redis error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/metadata/redis_connection.hpp"
#include "kestrum/metadata/redis_script.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::metadata::ops {

// One command whose reply is a list of texts (ZRANGE).
runtime::Task<std::vector<std::string>> string_list_command(RedisConnection c, RedisCommand cmd);
// A pipeline whose replies are texts or nil (HGET per key).
runtime::Task<std::vector<std::optional<std::string>>> optional_strings_pipeline(RedisConnection c,
                                                                                 std::vector<RedisCommand> cmds);
// A pipeline whose replies are texts (EVAL per item).
runtime::Task<std::vector<std::string>> strings_pipeline(RedisConnection c, std::vector<RedisCommand> cmds);
// A pipeline whose replies are lists of texts or nils (MGET per list).
runtime::Task<std::vector<std::vector<std::optional<std::string>>>> optional_string_lists_pipeline(
    RedisConnection c, std::vector<RedisCommand> cmds);
// A pipeline whose replies are integers (PTTL per key).
runtime::Task<std::vector<std::int64_t>> integers_pipeline(RedisConnection c, std::vector<RedisCommand> cmds);

// Runs `script` by digest (NOSCRIPT: SCRIPT LOAD and once more) under `op` with one key and
// reads the reply as a text. `store` and `script` must outlive the call.
runtime::Task<std::string> run_script_text(const RedisMetadataStore& store, std::string_view op,
                                           const RedisScript& script, std::string key,
                                           std::vector<std::string> args);

}  // namespace kestrum::metadata::ops
