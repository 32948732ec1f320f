#include "kestrum/metadata/ops/attempts.hpp"

namespace kestrum::metadata::ops {

runtime::Task<std::vector<std::string>> string_list_command(RedisConnection c, RedisCommand cmd) {
    auto reply = co_await c.command(std::move(cmd));
    co_return reply.as_string_list();
}

namespace {

runtime::Task<std::string> script_text_attempt(RedisConnection c, RedisScript script, std::vector<std::string> keys,
                                               std::vector<std::string> args) {
    auto reply = co_await invoke_script(std::move(c), std::move(script), std::move(keys), std::move(args));
    co_return reply.as_string();
}

}  // namespace

runtime::Task<std::string> run_script_text(RedisMetadataStore store, OpName op, RedisScript script, std::string key,
                                           std::vector<std::string> args) {
    std::vector<std::string> keys{std::move(key)};
    auto attempt = [script = std::move(script), keys = std::move(keys), args = std::move(args)](RedisConnection c) {
        return script_text_attempt(std::move(c), script, keys, args);
    };
    return store.run(op, std::move(attempt));
}

}  // namespace kestrum::metadata::ops
