// Object metadata reads and commits: get_objects, get_object, commit_object, commit_objects.

#include <algorithm>

#include "kestrum/metadata/keys.hpp"
#include "kestrum/metadata/redis_error.hpp"
#include "kestrum/metadata/redis_request.hpp"
#include "kestrum/metadata/ops/attempts.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/model/json.hpp"

namespace kestrum::metadata {

std::string RedisMetadataStore::obj_key(std::string_view key) const { return metadata::obj_key(namespace_, key); }
std::string RedisMetadataStore::access_key(std::string_view key) const {
    return metadata::access_key(namespace_, key);
}
std::string RedisMetadataStore::segment_key(const model::SegmentId& segment_id) const {
    return metadata::segment_key(namespace_, segment_id);
}
std::string RedisMetadataStore::client_key(std::string_view client_id) const {
    return metadata::client_key(namespace_, client_id);
}
std::string RedisMetadataStore::client_live_key(std::string_view client_id) const {
    return metadata::client_live_key(namespace_, client_id);
}
std::string RedisMetadataStore::client_nixl_md_key(std::string_view client_id) const {
    return metadata::client_nixl_md_key(namespace_, client_id);
}
std::string RedisMetadataStore::cache_node_index_key() const { return metadata::cache_node_index_key(namespace_); }

namespace {

using Records = std::vector<std::optional<model::ObjectMetadata>>;

// HGET of each record's "data", every reply a text or nil: the texts stay in the replies the
// connection read, and a reply of another shape is read as a text here (an error reply or an
// array fails the attempt, an integer becomes its decimal text).
runtime::Task<std::vector<RedisValue>> record_data_attempt(RedisConnection c, RedisRequest request,
                                                           runtime::Deadline deadline) {
    auto replies = co_await c.send(std::move(request), deadline);
    for (auto& r : replies) {
        if (r.is_nil() || r.type() == RedisValue::Type::String || r.type() == RedisValue::Type::Status) continue;
        r = RedisValue::string(*std::move(r).take_optional_string());
    }
    co_return replies;
}

runtime::Task<Records> get_objects_op(RedisMetadataStore self, std::vector<std::string> keys) {
    Records out;
    if (keys.empty()) co_return out;
    RequestBuilder b;
    b.reserve(keys.size(), 64);
    std::string record_key;
    for (const auto& key : keys) {
        assign_obj_key(record_key, self.key_namespace(), key);
        b.command({"HGET", record_key, "data"});
    }
    auto attempt = [request = b.finish()](RedisConnection c, runtime::Deadline d) {
        return record_data_attempt(std::move(c), request, d);
    };
    auto values = co_await self.run("get_objects", std::move(attempt));
    // Decoding happens after the run: a record that does not read fails the call but is no
    // failure of the exchange with Redis. Each record is read from its reply's own bytes
    // straight into its place in the answer.
    out.reserve(values.size());
    for (const auto& value : values) {
        auto& slot = out.emplace_back();
        if (value.is_nil()) continue;
        auto read = model::deserialize_into(value.text(), slot.emplace());
        if (!read.ok()) throw read.error();
    }
    co_return out;
}

runtime::Task<std::optional<model::ObjectMetadata>> get_object_op(RedisMetadataStore self, std::string key) {
    std::vector<std::string> keys;
    keys.push_back(std::move(key));
    auto found = co_await get_objects_op(std::move(self), std::move(keys));
    co_return std::move(found.front());
}

}  // namespace

runtime::Task<std::vector<std::optional<model::ObjectMetadata>>> RedisMetadataStore::get_objects(
    std::vector<std::string> keys) const {
    return get_objects_op(*this, std::move(keys));
}

runtime::Task<std::optional<model::ObjectMetadata>> RedisMetadataStore::get_object(std::string key) const {
    return get_object_op(*this, std::move(key));
}

runtime::Task<CommitOutcome> RedisMetadataStore::commit_object(model::ObjectMetadata metadata,
                                                               std::uint64_t ttl_ms) const {
    const auto object_id = metadata.object_id;
    return ops::write_record_by_script(*this, "commit_object", commit_object_script(), std::move(metadata), object_id,
                                       ttl_ms);
}

std::optional<RanHere<CommitOutcome>> RedisMetadataStore::commit_object_here(runtime::Runtime& runtime,
                                                                             model::ObjectMetadata metadata,
                                                                             std::uint64_t ttl_ms,
                                                                             runtime::Deadline stop_by) const {
    const auto object_id = metadata.object_id;
    return ops::write_record_by_script_here(*this, runtime, "commit_object", commit_object_script(),
                                            std::move(metadata), object_id, ttl_ms, stop_by);
}

namespace {

// The calls of the batch commit script for `items`, in order: each call's keys are its records'
// keys, its arguments each record's JSON text, object id and TTL.
RedisRequest commit_batch_request(const RedisMetadataStore& self,
                                  const std::vector<std::pair<model::ObjectMetadata, std::uint64_t>>& items) {
    const auto& script = commit_batch_script();
    RequestBuilder b;
    const auto calls = (items.size() + kCommitsPerScriptCall - 1) / kCommitsPerScriptCall;
    b.reserve(calls, 600 * kCommitsPerScriptCall);
    std::string record_key;
    for (std::size_t begin = 0; begin < items.size(); begin += kCommitsPerScriptCall) {
        const auto end = std::min(items.size(), begin + kCommitsPerScriptCall);
        script.begin_evalsha(b, end - begin, 3 * (end - begin));
        for (auto i = begin; i < end; ++i) {
            assign_obj_key(record_key, self.key_namespace(), items[i].first.key);
            b.arg(record_key);
        }
        for (auto i = begin; i < end; ++i) {
            const auto& [metadata, ttl_ms] = items[i];
            b.arg(model::to_json(metadata));
            b.arg(unsigned_decimal(metadata.object_id));
            b.arg(unsigned_decimal(clamp_script_ttl_ms(ttl_ms)));
        }
    }
    return b.finish();
}

// The batch commit script's calls by digest; each record's reply as it came, in record order.
runtime::Task<std::vector<RedisValue>> commit_batch_replies(RedisConnection c, RedisRequest request,
                                                            std::size_t records, runtime::Deadline deadline) {
    auto replies = co_await send_scripts(std::move(c), commit_batch_script(), std::move(request), deadline);
    std::vector<RedisValue> out;
    out.reserve(records);
    for (auto& call : replies) {
        call.as_array();  // throws for an error or a reply of another shape
        for (auto& r : call.items()) out.push_back(std::move(r));
    }
    if (out.size() != records) {
        throw Error(fmt::format("redis commit_objects: {} replies for {} records", out.size(), records));
    }
    co_return out;
}

// commit_batch_replies read as the script's texts: an error reply fails the attempt (the first
// in record order), after every record ran.
runtime::Task<std::vector<std::string>> commit_batch_attempt(RedisConnection c, RedisRequest request,
                                                             std::size_t records, runtime::Deadline deadline) {
    auto replies = co_await commit_batch_replies(std::move(c), std::move(request), records, deadline);
    std::vector<std::string> out;
    out.reserve(records);
    for (const auto& r : replies) out.push_back(r.as_string());
    co_return out;
}

runtime::Task<std::vector<CommitOutcome>> commit_objects_op(
    RedisMetadataStore self, std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items) {
    std::vector<CommitOutcome> out;
    if (items.empty()) co_return out;
    auto attempt = [request = commit_batch_request(self, items), records = items.size()](
                       RedisConnection c, runtime::Deadline d) {
        return commit_batch_attempt(std::move(c), request, records, d);
    };
    auto replies = co_await self.run("commit_objects", std::move(attempt));
    out.reserve(replies.size());
    for (const auto& reply : replies) out.push_back(parse_cas_reply(reply));
    co_return out;
}

// One record's reply of a restore: its verdict, or the error its commands met.
Result<CommitOutcome> restored_of(const RedisValue& reply) {
    try {
        reply.throw_if_error();
        return parse_cas_reply(reply.as_string());
    } catch (const RedisError& e) {
        return to_error(e);
    } catch (const Error& e) {
        return e;
    }
}

runtime::Task<std::vector<Result<CommitOutcome>>> restore_objects_op(
    RedisMetadataStore self, std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items) {
    std::vector<Result<CommitOutcome>> out;
    if (items.empty()) co_return out;
    auto attempt = [request = commit_batch_request(self, items), records = items.size()](
                       RedisConnection c, runtime::Deadline d) {
        return commit_batch_replies(std::move(c), request, records, d);
    };
    auto replies = co_await self.run("restore_object_if_missing", std::move(attempt));
    out.reserve(replies.size());
    for (const auto& reply : replies) out.push_back(restored_of(reply));
    co_return out;
}

}  // namespace

runtime::Task<std::vector<CommitOutcome>> RedisMetadataStore::commit_objects(
    std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items) const {
    return commit_objects_op(*this, std::move(items));
}

runtime::Task<std::vector<Result<CommitOutcome>>> RedisMetadataStore::restore_objects_if_missing(
    std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items) const {
    return restore_objects_op(*this, std::move(items));
}

}  // namespace kestrum::metadata
