/*
 * Builds script calls and runs them by digest, loading the text when the server does not know it.
 * The sending functions first send the EVALSHA group as it is, pick out the NOSCRIPT replies, send
 * a second request of SCRIPT LOAD followed by just those commands, and put the new replies at the
 * old positions. The staged variant does this while streaming replies to a sink, and invoke_script
 * is the one-command case, which throws an error reply instead of returning it.
 */
#include "kestrum/metadata/redis_script.hpp"

#include <charconv>
#include <optional>

#include <boost/uuid/detail/sha1.hpp>
#include <fmt/format.h>

namespace kestrum::metadata {

std::string sha1_hex(std::string_view text) {
    boost::uuids::detail::sha1 h;
    h.process_bytes(text.data(), text.size());
    boost::uuids::detail::sha1::digest_type d;
    h.get_digest(d);
    // Each of the five 32-bit words is padded to eight digits, so 0x1a gives "0000001a" and the
    // digest keeps its 40 characters.
    return fmt::format("{:08x}{:08x}{:08x}{:08x}{:08x}", d[0], d[1], d[2], d[3], d[4]);
}

namespace {
RedisCommand script_command(std::string_view verb, const std::string& body, const std::vector<std::string>& keys,
                            const std::vector<std::string>& args) {
    RedisCommand c;
    // The key count goes before the keys, since Redis uses it to split the rest into KEYS and
    // ARGV.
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

void RedisScript::begin_evalsha(RequestBuilder& b, std::size_t keys, std::size_t args) const {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, keys);
    (void)ec;  // 24 characters hold every size_t
    // The 3 stands for the verb, the digest and the key count: 2 keys and 1 argument announce 6,
    // and the caller still owes 3 arg() calls before the builder accepts another command.
    b.begin(3 + keys + args);
    b.arg("EVALSHA").arg(sha1_).arg(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void RedisScript::append_evalsha(RequestBuilder& b, std::initializer_list<std::string_view> keys,
                                 std::initializer_list<std::string_view> args) const {
    begin_evalsha(b, keys.size(), args.size());
    for (auto k : keys) b.arg(k);
    for (auto a : args) b.arg(a);
}

namespace {

// The commands of a group of EVALSHAs that the server answered NOSCRIPT.
std::vector<std::size_t> unknown_scripts(const std::vector<RedisValue>& replies) {
    std::vector<std::size_t> missing;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto& r = replies[i];
        if (r.is_error() && RedisError::from_reply(r.text()).kind() == RedisErrorKind::NoScript) missing.push_back(i);
    }
    return missing;
}

// A NOSCRIPT reply means that command did not run: repeating it behind a SCRIPT LOAD of the
// text runs it once.
RedisRequest load_and_repeat(const RedisScript& script, const RedisRequest& evalshas,
                             const std::vector<std::size_t>& missing) {
    RequestBuilder again;
    again.command({"SCRIPT", "LOAD", script.text()});
    for (auto i : missing) again.copy(evalshas, i);
    return again.finish();
}

// Puts the repeated commands' replies in place of their NOSCRIPT replies; a refused load is
// thrown.
void take_repeats(std::vector<RedisValue>& replies, std::vector<RedisValue> second,
                  const std::vector<std::size_t>& missing) {
    second.front().throw_if_error();
    // Reply 0 is that of SCRIPT LOAD, hence k + 1: with missing {1, 3}, second[1] goes to
    // replies[1] and second[2] to replies[3].
    for (std::size_t k = 0; k < missing.size(); ++k) replies[missing[k]] = std::move(second[k + 1]);
}

}  // namespace

// The parameters are taken by value so that they live in the coroutine frame while it is
// suspended.
runtime::Task<std::vector<RedisValue>> send_scripts(RedisConnection conn, RedisScript script, RedisRequest evalshas,
                                                    runtime::Deadline deadline) {
    auto replies = co_await conn.send(evalshas, deadline);
    const auto missing = unknown_scripts(replies);
    if (missing.empty()) co_return replies;
    auto second = co_await conn.send(load_and_repeat(script, evalshas, missing), deadline);
    take_repeats(replies, std::move(second), missing);
    co_return replies;
}

std::vector<RedisValue> send_scripts_blocking(const RedisConnection& conn, const RedisScript& script,
                                              const RedisRequest& evalshas, runtime::Deadline deadline) {
    auto replies = conn.send_from_thread(evalshas, deadline);
    const auto missing = unknown_scripts(replies);
    if (missing.empty()) return replies;
    auto second = conn.send_from_thread(load_and_repeat(script, evalshas, missing), deadline);
    take_repeats(replies, std::move(second), missing);
    return replies;
}

void send_scripts_blocking(const RedisConnection& conn, const RedisScript& script, std::vector<RedisRequest> stages,
                           runtime::Deadline deadline, const RedisConnection::ReplySink& sink) {
    // Where each command is: its group and its place in it.
    std::vector<std::pair<std::size_t, std::size_t>> commands;
    // Groups of 2 and 1 commands give (0,0), (0,1), (1,0), so a reply's running index finds its
    // command.
    for (std::size_t g = 0; g < stages.size(); ++g) {
        for (std::size_t i = 0; i < stages[g].size(); ++i) commands.emplace_back(g, i);
    }
    // The replies from the first NOSCRIPT on, held until the unknown commands ran again.
    std::vector<RedisValue> held;
    std::optional<std::size_t> held_from;
    // `stages` is not moved, because the repeat below copies commands out of it.
    conn.send_from_thread(stages, deadline, [&](std::size_t i, RedisValue reply) {
        const bool unknown =
            reply.is_error() && RedisError::from_reply(reply.text()).kind() == RedisErrorKind::NoScript;
        if (!held_from && !unknown) return sink(i, std::move(reply));
        // From here on held[k] is the reply with running index *held_from + k. Later good replies
        // are held too, or the sink would get them before the repeated one.
        if (!held_from) held_from = i;
        held.push_back(std::move(reply));
    });
    if (!held_from) return;
    const auto missing = unknown_scripts(held);
    RequestBuilder again;
    again.command({"SCRIPT", "LOAD", script.text()});
    for (const auto m : missing) {
        // If the first unknown reply was number 5 and missing is {0, 2}, commands 5 and 7 are
        // repeated.
        const auto [g, i] = commands.at(*held_from + m);
        again.copy(stages[g], i);
    }
    auto second = conn.send_from_thread(again.finish(), deadline);
    // When the load was refused this throws, and the held replies never reach the sink.
    take_repeats(held, std::move(second), missing);
    for (std::size_t k = 0; k < held.size(); ++k) sink(*held_from + k, std::move(held[k]));
}

runtime::Task<RedisValue> invoke_script(RedisConnection conn, RedisScript script, std::vector<std::string> keys,
                                        std::vector<std::string> args) {
    // Built in its own statement, since `script` is moved from in the next.
    RedisRequest request(script.evalsha_command(keys, args));
    auto replies = co_await send_scripts(std::move(conn), std::move(script), std::move(request),
                                         runtime::Deadline::max());
    replies.front().throw_if_error();
    co_return std::move(replies.front());
}

}  // namespace kestrum::metadata
