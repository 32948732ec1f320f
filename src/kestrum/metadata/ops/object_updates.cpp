// Object removal, conditional update, restore and access statistics.

#include "kestrum/metadata/ops/attempts.hpp"
#include "kestrum/metadata/store.hpp"
#include "kestrum/model/json.hpp"

namespace kestrum::metadata {

runtime::Task<CommitOutcome> RedisMetadataStore::remove_object(std::string key,
                                                               std::optional<std::uint64_t> expected_object_id) const {
    auto record_key = obj_key(key);
    // "-1" matches whatever object id the record holds; an expected id of 0 is "0".
    std::vector<std::string> args{expected_object_id ? unsigned_decimal(*expected_object_id) : std::string("-1")};
    auto reply = co_await ops::run_script_text(*this, "remove_object", remove_object_script(), std::move(record_key),
                                               std::move(args));
    // The record has no object id, so nothing was deleted: nothing of the caller's is left.
    if (reply == "MISSING") co_return CommitOutcome::applied();
    co_return parse_cas_reply(reply);
}

runtime::Task<CommitOutcome> RedisMetadataStore::update_object_if_current(model::ObjectMetadata metadata,
                                                                          std::uint64_t expected_object_id,
                                                                          std::uint64_t ttl_ms) const {
    auto key = obj_key(metadata.key);
    std::vector<std::string> args{model::to_json(metadata), unsigned_decimal(expected_object_id),
                                  unsigned_decimal(clamp_script_ttl_ms(ttl_ms))};
    auto reply = co_await ops::run_script_text(*this, "update_object_if_current", update_object_script(),
                                               std::move(key), std::move(args));
    co_return parse_cas_reply(reply);
}

runtime::Task<CommitOutcome> RedisMetadataStore::restore_object_if_missing(model::ObjectMetadata metadata,
                                                                           std::uint64_t ttl_ms) const {
    auto key = obj_key(metadata.key);
    std::vector<std::string> args{model::to_json(metadata), unsigned_decimal(metadata.object_id),
                                  unsigned_decimal(clamp_script_ttl_ms(ttl_ms))};
    auto reply = co_await ops::run_script_text(*this, "restore_object_if_missing", commit_object_script(),
                                               std::move(key), std::move(args));
    co_return parse_cas_reply(reply);
}

runtime::Task<void> RedisMetadataStore::record_shared_fs_access(std::string key, std::uint64_t bytes_read,
                                                                std::uint64_t now_ms) const {
    auto stats_key = access_key(key);
    std::vector<RedisCommand> cmds;
    cmds.push_back(RedisCommand(std::vector<std::string>{"HINCRBY", stats_key, "read_count", "1"}));
    cmds.push_back(RedisCommand(std::vector<std::string>{"HINCRBY", stats_key, "bytes_read", signed_decimal(bytes_read)}));
    cmds.push_back(RedisCommand(std::vector<std::string>{"HSET", stats_key, "last_access_ms", signed_decimal(now_ms)}));
    co_await run_transaction("record_shared_fs_access", std::move(cmds));
}

runtime::Task<void> RedisMetadataStore::remove_object_access(std::string key) const {
    auto del = RedisCommand(std::vector<std::string>{"DEL", access_key(key)});
    co_await run_command("remove_object_access", std::move(del));
}

}  // namespace kestrum::metadata
