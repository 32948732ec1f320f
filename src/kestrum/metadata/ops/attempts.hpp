#pragma once
// Attempts shared by the store operations: each sends its command group on the connection it
// is given and converts the replies inside the attempt, so that a reply of the wrong shape
// fails the attempt (and counts for the circuit breaker) like any Redis error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/metadata/cas.hpp"
#include "kestrum/metadata/redis_connection.hpp"
#include "kestrum/metadata/redis_request.hpp"
#include "kestrum/metadata/redis_script.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::metadata::ops {

// One command whose reply is a list of texts (ZRANGE).
runtime::Task<std::vector<std::string>> string_list_command(RedisConnection c, RedisRequest request,
                                                            runtime::Deadline deadline);

// A plain pipeline whose every reply is converted by `convert`, e.g. as_optional_string_list
// (MGET per list), as_integer (PTTL per key). An error reply fails it with the first error.
template <class T>
runtime::Task<std::vector<T>> pipeline_as(RedisConnection c, RedisRequest request, runtime::Deadline deadline,
                                          T (RedisValue::*convert)() const) {
    auto replies = co_await c.send(std::move(request), deadline);
    for (const auto& r : replies) r.throw_if_error();
    std::vector<T> out;
    out.reserve(replies.size());
    for (const auto& r : replies) out.push_back((r.*convert)());
    co_return out;
}

// Runs `script` by digest (NOSCRIPT: SCRIPT LOAD and once more) under `op` with one key and
// reads the reply as a text.
runtime::Task<std::string> run_script_text(RedisMetadataStore store, OpName op, RedisScript script, std::string key,
                                           std::vector<std::string> args);

// Runs a record-writing compare-and-set script (the commit script, or the conditional update)
// under `op`: the key's record becomes `metadata` carrying `object_id`, with the TTL held at the
// scripts' bound, when the script's condition holds; the reply is read as its verdict.
runtime::Task<CommitOutcome> write_record_by_script(RedisMetadataStore store, OpName op, RedisScript script,
                                                    model::ObjectMetadata metadata, std::uint64_t object_id,
                                                    std::uint64_t ttl_ms);
// The same from a thread outside the runtime (RedisMetadataStore::run_here): none, with nothing
// sent, when it cannot begin there.
std::optional<RanHere<CommitOutcome>> write_record_by_script_here(const RedisMetadataStore& store,
                                                                  runtime::Runtime& runtime, OpName op,
                                                                  RedisScript script, model::ObjectMetadata metadata,
                                                                  std::uint64_t object_id, std::uint64_t ttl_ms,
                                                                  runtime::Deadline stop_by);

}  // namespace kestrum::metadata::ops
