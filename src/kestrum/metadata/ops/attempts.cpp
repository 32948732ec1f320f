#include "kestrum/metadata/ops/attempts.hpp"

namespace kestrum::metadata::ops {

runtime::Task<std::vector<std::string>> string_list_command(RedisConnection c, RedisCommand cmd) {
    auto reply = co_await c.command(std::move(cmd));
    co_return reply.as_string_list();
}

runtime::Task<std::vector<std::optional<std::string>>> optional_strings_pipeline(RedisConnection c,
                                                                                 std::vector<RedisCommand> cmds) {
    auto replies = co_await c.pipeline(std::move(cmds));
    std::vector<std::optional<std::string>> out;
    out.reserve(replies.size());
    for (const auto& r : replies) out.push_back(r.as_optional_string());
    co_return out;
}

runtime::Task<std::vector<std::string>> strings_pipeline(RedisConnection c, std::vector<RedisCommand> cmds) {
    auto replies = co_await c.pipeline(std::move(cmds));
    std::vector<std::string> out;
    out.reserve(replies.size());
    for (const auto& r : replies) out.push_back(r.as_string());
    co_return out;
}

runtime::Task<std::vector<std::vector<std::optional<std::string>>>> optional_string_lists_pipeline(
    RedisConnection c, std::vector<RedisCommand> cmds) {
    auto replies = co_await c.pipeline(std::move(cmds));
    std::vector<std::vector<std::optional<std::string>>> out;
    out.reserve(replies.size());
    for (const auto& r : replies) out.push_back(r.as_optional_string_list());
    co_return out;
}

runtime::Task<std::vector<std::int64_t>> integers_pipeline(RedisConnection c, std::vector<RedisCommand> cmds) {
    auto replies = co_await c.pipeline(std::move(cmds));
    std::vector<std::int64_t> out;
    out.reserve(replies.size());
    for (const auto& r : replies) out.push_back(r.as_integer());
    co_return out;
}

namespace {

runtime::Task<std::string> script_text_attempt(RedisConnection c, RedisScript script, std::vector<std::string> keys,
                                               std::vector<std::string> args) {
    auto reply = co_await invoke_script(std::move(c), std::move(script), std::move(keys), std::move(args));
    co_return reply.as_string();
}

}  // namespace

runtime::Task<std::string> run_script_text(const RedisMetadataStore& store, std::string_view op,
                                           const RedisScript& script, std::string key,
                                           std::vector<std::string> args) {
    std::vector<std::string> keys{std::move(key)};
    auto attempt = [&script, keys = std::move(keys), args = std::move(args)](RedisConnection c) {
        return script_text_attempt(std::move(c), script, keys, args);
    };
    auto reply = co_await store.run(op, std::move(attempt));
    co_return reply;
}

}  // namespace kestrum::metadata::ops
