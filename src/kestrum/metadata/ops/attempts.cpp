#include "kestrum/metadata/ops/attempts.hpp"

#include "kestrum/metadata/redis_numbers.hpp"
#include "kestrum/model/json.hpp"

namespace kestrum::metadata::ops {

runtime::Task<std::vector<std::string>> string_list_command(RedisConnection c, RedisRequest request,
                                                            runtime::Deadline deadline) {
    auto replies = co_await c.send(std::move(request), deadline);
    co_return replies.front().as_string_list();
}

namespace {

runtime::Task<std::string> script_text_attempt(RedisConnection c, RedisScript script, RedisRequest request,
                                               runtime::Deadline deadline) {
    auto replies = co_await send_scripts(std::move(c), std::move(script), std::move(request), deadline);
    co_return replies.front().as_string();
}

}  // namespace

runtime::Task<std::string> run_script_text(RedisMetadataStore store, OpName op, RedisScript script, std::string key,
                                           std::vector<std::string> args) {
    RedisRequest request(script.evalsha_command({std::move(key)}, args));
    auto attempt = [script = std::move(script), request = std::move(request)](RedisConnection c,
                                                                               runtime::Deadline d) {
        return script_text_attempt(std::move(c), script, request, d);
    };
    return store.run(op, std::move(attempt));
}

runtime::Task<CommitOutcome> write_record_by_script(RedisMetadataStore store, OpName op, RedisScript script,
                                                    model::ObjectMetadata metadata, std::uint64_t object_id,
                                                    std::uint64_t ttl_ms) {
    auto key = store.obj_key(metadata.key);
    std::vector<std::string> args{model::to_json(metadata), unsigned_decimal(object_id),
                                  unsigned_decimal(clamp_script_ttl_ms(ttl_ms))};
    auto run = run_script_text(std::move(store), op, std::move(script), std::move(key), std::move(args));
    auto reply = co_await std::move(run);
    co_return parse_cas_reply(reply);
}

}  // namespace kestrum::metadata::ops
