// Object metadata reads and commits: get_objects, get_object, commit_object, commit_objects.

#include "kestrum/metadata/keys.hpp"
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

runtime::Task<std::vector<std::optional<model::ObjectMetadata>>> RedisMetadataStore::get_objects(
    std::vector<std::string> keys) const {
    std::vector<std::optional<model::ObjectMetadata>> out;
    if (keys.empty()) co_return out;
    std::vector<RedisCommand> cmds;
    cmds.reserve(keys.size());
    for (const auto& key : keys) cmds.push_back(RedisCommand(std::vector<std::string>{"HGET", obj_key(key), "data"}));
    auto attempt = [cmds = std::move(cmds)](RedisConnection c) {
        return ops::pipeline_as(std::move(c), cmds, &RedisValue::as_optional_string);
    };
    auto values = co_await run("get_objects", std::move(attempt));
    // Decoding happens after the run: a record that does not read fails the call but is no
    // failure of the exchange with Redis.
    out.reserve(values.size());
    for (const auto& value : values) {
        if (!value) {
            out.emplace_back();
            continue;
        }
        auto record = model::deserialize<model::ObjectMetadata>(*value);
        if (!record.ok()) throw record.error();
        out.emplace_back(std::move(record).value());
    }
    co_return out;
}

runtime::Task<std::optional<model::ObjectMetadata>> RedisMetadataStore::get_object(std::string key) const {
    std::vector<std::string> keys;
    keys.push_back(std::move(key));
    auto found = co_await get_objects(std::move(keys));
    co_return std::move(found.front());
}

runtime::Task<CommitOutcome> RedisMetadataStore::commit_object(model::ObjectMetadata metadata,
                                                               std::uint64_t ttl_ms) const {
    auto key = obj_key(metadata.key);
    std::vector<std::string> args{model::to_json(metadata), unsigned_decimal(metadata.object_id),
                                  unsigned_decimal(clamp_script_ttl_ms(ttl_ms))};
    auto reply = co_await ops::run_script_text(*this, "commit_object", commit_object_script(), std::move(key),
                                               std::move(args));
    co_return parse_cas_reply(reply);
}

runtime::Task<std::vector<CommitOutcome>> RedisMetadataStore::commit_objects(
    std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items) const {
    std::vector<CommitOutcome> out;
    if (items.empty()) co_return out;
    const auto& script = commit_object_script();
    std::vector<RedisCommand> cmds;
    cmds.reserve(items.size());
    for (const auto& [metadata, ttl_ms] : items) {
        cmds.push_back(script.eval_command({obj_key(metadata.key)},
                                           {model::to_json(metadata), unsigned_decimal(metadata.object_id),
                                            unsigned_decimal(clamp_script_ttl_ms(ttl_ms))}));
    }
    auto attempt = [cmds = std::move(cmds)](RedisConnection c) { return ops::pipeline_as(std::move(c), cmds, &RedisValue::as_string); };
    auto replies = co_await run("commit_objects", std::move(attempt));
    out.reserve(replies.size());
    for (const auto& reply : replies) out.push_back(parse_cas_reply(reply));
    co_return out;
}

}  // namespace kestrum::metadata
