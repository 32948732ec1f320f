#pragma once
// Server-side Lua scripts: a script text with its SHA-1 digest, invoked by digest (EVALSHA),
// loading the script on a NOSCRIPT reply. EVAL with the full text remains for callers that
// want it.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/metadata/redis_connection.hpp"
#include "kestrum/metadata/redis_request.hpp"
#include "kestrum/metadata/redis_value.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::metadata {

// The SHA-1 digest of `text` as 40 lower-case hexadecimal digits.
std::string sha1_hex(std::string_view text);

class RedisScript {
public:
    explicit RedisScript(std::string text) : text_(std::move(text)), sha1_(sha1_hex(text_)) {}
    const std::string& text() const { return text_; }
    const std::string& sha1() const { return sha1_; }

    // EVALSHA digest numkeys keys... args...
    RedisCommand evalsha_command(const std::vector<std::string>& keys, const std::vector<std::string>& args) const;
    // EVAL text numkeys keys... args... (the full text in the command).
    RedisCommand eval_command(const std::vector<std::string>& keys, const std::vector<std::string>& args) const;
    // Appends EVALSHA digest numkeys keys... args... to a request being built.
    void append_evalsha(RequestBuilder& b, std::initializer_list<std::string_view> keys,
                        std::initializer_list<std::string_view> args) const;
    // Begins EVALSHA digest numkeys in `b`: the caller appends exactly `keys` keys, then `args`
    // arguments, with RequestBuilder::arg.
    void begin_evalsha(RequestBuilder& b, std::size_t keys, std::size_t args) const;

private:
    std::string text_;
    std::string sha1_;
};

// Sends EVALSHA; if the server answers NOSCRIPT, sends SCRIPT LOAD with the text and then the
// same EVALSHA once more, whose outcome is the result. Any other error reply is thrown at once
// (as RedisError).
runtime::Task<RedisValue> invoke_script(RedisConnection conn, RedisScript script, std::vector<std::string> keys,
                                        std::vector<std::string> args);

// Sends `evalshas` (EVALSHA commands of `script` only) by `deadline`. The commands answered
// NOSCRIPT are sent once more behind a SCRIPT LOAD of the text, in one round trip; a refused
// load is thrown (as RedisError). Returns one reply per command in order, error replies
// included; every command ran once unless the connection failed.
runtime::Task<std::vector<RedisValue>> send_scripts(RedisConnection conn, RedisScript script, RedisRequest evalshas,
                                                    runtime::Deadline deadline);
// The same for a thread outside the runtime, with RedisConnection::send_from_thread.
std::vector<RedisValue> send_scripts_blocking(const RedisConnection& conn, const RedisScript& script,
                                              const RedisRequest& evalshas, runtime::Deadline deadline);
// send_scripts_blocking of several groups in turn (`stages`, as RedisConnection::send_from_thread
// sends them), whose replies go to `sink` in order as each group's come in. From the first
// NOSCRIPT reply on, the replies wait until that command and every later one so answered has
// run again; then the rest go to the sink, in order.
void send_scripts_blocking(const RedisConnection& conn, const RedisScript& script, std::vector<RedisRequest> stages,
                           runtime::Deadline deadline, const RedisConnection::ReplySink& sink);

}  // namespace kestrum::metadata
