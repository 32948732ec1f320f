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

namespace {
runtime::Task<std::vector<std::optional<model::ObjectMetadata>>> get_objects_op(RedisMetadataStore self, std::vector<std::string> keys) {
    std::vector<std::optional<model::ObjectMetadata>> out;
    if (keys.empty()) co_return out;
    std::vector<RedisCommand> cmds;
    cmds.reserve(keys.size());
    for (const auto& key : keys) cmds.push_back(RedisCommand(std::vector<std::string>{"HGET", self.obj_key(key), "data"}));
    auto attempt = [cmds = std::move(cmds)](RedisConnection c) {
        return ops::pipeline_as(std::move(c), cmds, &RedisValue::as_optional_string);
    };
    auto values = co_await self.run("get_objects", std::move(attempt));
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
}  // namespace

runtime::Task<std::vector<std::optional<model::ObjectMetadata>>> RedisMetadataStore::get_objects(
    std::vector<std::string> keys) const {
    return get_objects_op(*this, std::move(keys));
}

namespace {
runtime::Task<std::optional<model::ObjectMetadata>> get_object_op(RedisMetadataStore self, std::string key) {
    std::vector<std::string> keys;
    keys.push_back(std::move(key));
    auto found = co_await self.get_objects(std::move(keys));
    co_return std::move(found.front());
}
}  // namespace

runtime::Task<std::optional<model::ObjectMetadata>> RedisMetadataStore::get_object(std::string key) const {
    return get_object_op(*this, std::move(key));
}

namespace {
runtime::Task<CommitOutcome> commit_object_op(RedisMetadataStore self, model::ObjectMetadata metadata, std::uint64_t ttl_ms) {
    auto key = self.obj_key(metadata.key);
    std::vector<std::string> args{model::to_json(metadata), unsigned_decimal(metadata.object_id),
                                  unsigned_decimal(clamp_script_ttl_ms(ttl_ms))};
    auto reply = co_await ops::run_script_text(self, "commit_object", commit_object_script(), std::move(key),
                                               std::move(args));
    co_return parse_cas_reply(reply);
}
}  // namespace

runtime::Task<CommitOutcome> RedisMetadataStore::commit_object(model::ObjectMetadata metadata,
                                                               std::uint64_t ttl_ms) const {
    return commit_object_op(*this, std::move(metadata), std::move(ttl_ms));
}

namespace {
runtime::Task<std::vector<CommitOutcome>> commit_objects_op(RedisMetadataStore self, std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items) {
    std::vector<CommitOutcome> out;
    if (items.empty()) co_return out;
    const auto& script = commit_object_script();
    std::vector<RedisCommand> cmds;
    cmds.reserve(items.size());
    for (const auto& [metadata, ttl_ms] : items) {
        cmds.push_back(script.eval_command({self.obj_key(metadata.key)},
                                           {model::to_json(metadata), unsigned_decimal(metadata.object_id),
                                            unsigned_decimal(clamp_script_ttl_ms(ttl_ms))}));
    }
    auto attempt = [cmds = std::move(cmds)](RedisConnection c) { return ops::pipeline_as(std::move(c), cmds, &RedisValue::as_string); };
    auto replies = co_await self.run("commit_objects", std::move(attempt));
    out.reserve(replies.size());
    for (const auto& reply : replies) out.push_back(parse_cas_reply(reply));
    co_return out;
}
}  // namespace

runtime::Task<std::vector<CommitOutcome>> RedisMetadataStore::commit_objects(
    std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items) const {
    return commit_objects_op(*this, std::move(items));
}

}  // namespace kestrum::metadata
