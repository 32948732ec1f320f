#include "kestrum/metadata/redis_script.hpp"

#include <boost/uuid/detail/sha1.hpp>
#include <fmt/format.h>

namespace kestrum::metadata {

std::string sha1_hex(std::string_view text) {
    boost::uuids::detail::sha1 h;
    h.process_bytes(text.data(), text.size());
    boost::uuids::detail::sha1::digest_type d;
    h.get_digest(d);
    return fmt::format("{:08x}{:08x}{:08x}{:08x}{:08x}", d[0], d[1], d[2], d[3], d[4]);
}

namespace {
RedisCommand script_command(std::string_view verb, const std::string& body, const std::vector<std::string>& keys,
                            const std::vector<std::string>& args) {
    RedisCommand c;
    c.arg(verb).arg(body).arg(keys.size());
    for (const auto& k : keys) c.arg(k);
    for (const auto& a : args) c.arg(a);
    return c;
}
}  // namespace

RedisCommand RedisScript::evalsha_command(const std::vector<std::string>& keys,
                                          const std::vector<std::string>& args) const {
    return script_command("EVALSHA", sha1_, keys, args);
}

RedisCommand RedisScript::eval_command(const std::vector<std::string>& keys,
                                       const std::vector<std::string>& args) const {
    return script_command("EVAL", text_, keys, args);
}

runtime::Task<RedisValue> invoke_script(RedisConnection conn, RedisScript script, std::vector<std::string> keys,
                                        std::vector<std::string> args) {
    std::vector<RedisCommand> first;
    first.push_back(script.evalsha_command(keys, args));
    auto replies = co_await conn.exchange(std::move(first));
    auto& reply = replies.front();
    if (!reply.is_error() || RedisError::from_reply(reply.text()).kind() != RedisErrorKind::NoScript) {
        reply.throw_if_error();
        co_return std::move(reply);
    }
    auto load = conn.command(RedisCommand{"SCRIPT", "LOAD"}.arg(script.text()));
    co_await std::move(load);
    auto again = conn.command(script.evalsha_command(keys, args));
    auto value = co_await std::move(again);
    co_return value;
}

}  // namespace kestrum::metadata
