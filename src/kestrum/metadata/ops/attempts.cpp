#include "kestrum/metadata/ops/attempts.hpp"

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

}  // namespace kestrum::metadata::ops
