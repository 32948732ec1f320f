#pragma once
// Server-side Lua scripts: a script text with its SHA-1 digest, invoked by digest (EVALSHA,
// loading the script on a NOSCRIPT reply) or by full text (EVAL, e.g. inside a pipeline).

#include <string>
#include <vector>

#include "kestrum/metadata/redis_connection.hpp"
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

private:
    std::string text_;
    std::string sha1_;
};

// Sends EVALSHA; if the server answers NOSCRIPT, sends SCRIPT LOAD with the text and then the
// same EVALSHA once more, whose outcome is the result. Any other error reply is thrown at once
// (as RedisError).
runtime::Task<RedisValue> invoke_script(RedisConnection conn, RedisScript script, std::vector<std::string> keys,
                                        std::vector<std::string> args);

}  // namespace kestrum::metadata
