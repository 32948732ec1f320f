#pragma once
// RedisRequest: a command group encoded once in RESP2, ready to be written as it is. The bytes
// live in one immutable buffer shared by pointer, so a repeat of the group (the store's attempt
// after a reconnection, a pipeline written behind others) sends the very same bytes without
// copying or re-encoding them. RequestBuilder appends commands straight from their arguments,
// with no intermediate argument vector per command.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/metadata/redis_value.hpp"

namespace kestrum::metadata {

class RedisRequest {
public:
    RedisRequest() = default;
    // One command, or a group in order.
    explicit RedisRequest(const RedisCommand& cmd);
    explicit RedisRequest(const std::vector<RedisCommand>& cmds);

    // The encoded bytes of every command, in order.
    std::string_view bytes() const { return encoded_ ? std::string_view(encoded_->bytes) : std::string_view(); }
    // The shared buffer itself (null for an empty request).
    std::shared_ptr<const std::string> buffer() const {
        return encoded_ ? std::shared_ptr<const std::string>(encoded_, &encoded_->bytes) : nullptr;
    }
    // How many commands, hence how many replies.
    std::size_t size() const { return encoded_ ? encoded_->ends.size() : 0; }
    bool empty() const { return size() == 0; }
    // The bytes of command `i`.
    std::string_view command_bytes(std::size_t i) const;
    // A new request of the commands at `indices` (in that order), their bytes copied as encoded.
    RedisRequest select(const std::vector<std::size_t>& indices) const;

private:
    friend class RequestBuilder;
    struct Encoded {
        std::string bytes;
        std::vector<std::size_t> ends;  // end offset of each command in `bytes`
    };
    // Shared whole, so a copy of the request costs one reference count.
    std::shared_ptr<const Encoded> encoded_;
};

// Encodes commands one after another into one buffer; finish() hands it over.
class RequestBuilder {
public:
    RequestBuilder() = default;
    // Room for about `commands` commands of `bytes_each` bytes.
    void reserve(std::size_t commands, std::size_t bytes_each);

    // Appends one command of the given arguments (binary-safe).
    RequestBuilder& command(std::initializer_list<std::string_view> args);
    RequestBuilder& command(const RedisCommand& cmd);
    // A command in parts: its argument count first, then exactly that many arguments.
    RequestBuilder& begin(std::size_t argc);
    RequestBuilder& arg(std::string_view a);
    // Appends command `i` of `from` as it was encoded.
    RequestBuilder& copy(const RedisRequest& from, std::size_t i);

    std::size_t size() const { return ends_.size(); }
    // The request; the builder is empty afterwards.
    RedisRequest finish();

private:
    void end_command();

    std::string bytes_;
    std::vector<std::size_t> ends_;
    std::size_t args_left_ = 0;
};

// MULTI, the commands, EXEC.
RedisRequest transaction_request(const std::vector<RedisCommand>& cmds);
// The replies of the commands of a transaction_request (the elements of EXEC's reply). Throws
// RedisError: the first error while queuing, ExecAbort for an aborted EXEC, or the first error
// reply inside EXEC's reply.
std::vector<RedisValue> transaction_replies(std::vector<RedisValue> replies);

// Appends the RESP2 encoding of one command, "*<argc>\r\n" then "$<len>\r\n<bytes>\r\n" per
// argument, to `out`.
void encode_command(const RedisCommand& cmd, std::string& out);

}  // namespace kestrum::metadata
