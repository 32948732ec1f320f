/*
 * Runs Redis scripts for the store and turns their text replies into values. A request is built
 * once, wrapped in an attempt that takes a connection and a deadline, and handed to the store,
 * which decides when the attempt runs. Record writes build on this in two ways:
 * write_record_by_script awaits run_script_text, while write_record_by_script_here gives the store
 * both a blocking and a coroutine form of the same attempt. Both end in parse_cas_reply.
 */
#include "kestrum/metadata/ops/attempts.hpp"

#include "kestrum/metadata/redis_numbers.hpp"
#include "kestrum/model/json.hpp"

namespace kestrum::metadata::ops {

runtime::Task<std::vector<std::string>> string_list_command(RedisConnection c, RedisRequest request,
                                                            runtime::Deadline deadline) {
    auto replies = co_await c.send(std::move(request), deadline);
    // Only the first reply is read, so the request must hold one command.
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
    // Built before the attempt's captures move script away.
    RedisRequest request(script.evalsha_command({std::move(key)}, args));
    auto attempt = [script = std::move(script), request = std::move(request)](RedisConnection c,
                                                                               runtime::Deadline d) {
        // script and request are copied into each task, not moved, so the attempt can be called
        // again with both intact.
        return script_text_attempt(std::move(c), script, request, d);
    };
    return store.run(op, std::move(attempt));
}

namespace {

// The arguments of a record-writing script: the record, the object id it must carry, the TTL.
std::vector<std::string> record_script_args(const model::ObjectMetadata& metadata, std::uint64_t object_id,
                                            std::uint64_t ttl_ms) {
    // The scripts read these by position. The id is passed beside the JSON because it need not
    // come from the record: a restore passes metadata.object_id, a conditional update the id it
    // expects to find.
    return {model::to_json(metadata), unsigned_decimal(object_id), unsigned_decimal(clamp_script_ttl_ms(ttl_ms))};
}

}  // namespace

runtime::Task<CommitOutcome> write_record_by_script(RedisMetadataStore store, OpName op, RedisScript script,
                                                    model::ObjectMetadata metadata, std::uint64_t object_id,
                                                    std::uint64_t ttl_ms) {
    // Taken before store is moved into the call below.
    auto key = store.obj_key(metadata.key);
    auto run = run_script_text(std::move(store), op, std::move(script), std::move(key),
                               record_script_args(metadata, object_id, ttl_ms));
    auto reply = co_await std::move(run);
    // Parsed after the run has ended, so only the conversion to text counts as part of the
    // attempt.
    co_return parse_cas_reply(reply);
}

std::optional<RanHere<CommitOutcome>> write_record_by_script_here(const RedisMetadataStore& store,
                                                                  runtime::Runtime& runtime, OpName op,
                                                                  RedisScript script, model::ObjectMetadata metadata,
                                                                  std::uint64_t object_id, std::uint64_t ttl_ms,
                                                                  runtime::Deadline stop_by) {
    RedisRequest request(
        script.evalsha_command({store.obj_key(metadata.key)}, record_script_args(metadata, object_id, ttl_ms)));
    // Borrows script and request, which stay alive in this frame until run_here returns; the
    // coroutine form below owns copies instead.
    auto attempt_here = [&script, &request](const RedisConnection& c, runtime::Deadline d) {
        return send_scripts_blocking(c, script, request, d).front().as_string();
    };
    auto attempt = [script, request](RedisConnection c, runtime::Deadline d) {
        return script_text_attempt(std::move(c), script, request, d);
    };
    auto ran = store.run_here(runtime, op, attempt_here, std::move(attempt), stop_by);
    // Two different empty results: nullopt means the run did not begin here, while a RanHere
    // without a value means it began but brought back no reply text to parse.
    if (!ran) return std::nullopt;
    if (!ran->value) return RanHere<CommitOutcome>{};
    return RanHere<CommitOutcome>{parse_cas_reply(*ran->value)};
}

}  // namespace kestrum::metadata::ops
