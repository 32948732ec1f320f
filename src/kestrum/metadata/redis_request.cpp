/*
 * Turns Redis commands into length-prefixed wire bytes and unpacks the replies of a MULTI/EXEC
 * group. RequestBuilder writes each command into one buffer and notes the offset where it ends;
 * finish() moves both into a RedisRequest, which cuts commands back out by those offsets. A
 * command opened with begin() must get all its announced arguments before another starts or
 * finish() is called.
 */
#include "kestrum/metadata/redis_request.hpp"

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "kestrum/error/error.hpp"
#include "kestrum/metadata/redis_error.hpp"

namespace kestrum::metadata {

namespace {

void append_header(char kind, std::size_t n, std::string& out) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;  // 24 characters hold every size_t
    out.push_back(kind);
    out.append(digits, end);
    out.append("\r\n", 2);
}

void append_arg(std::string_view a, std::string& out) {
    // The length prefix lets an argument hold CR LF or zero bytes: "GET" becomes "$3\r\nGET\r\n".
    append_header('$', a.size(), out);
    out.append(a.data(), a.size());
    out.append("\r\n", 2);
}

}  // namespace

void encode_command(const RedisCommand& cmd, std::string& out) {
    append_header('*', cmd.args().size(), out);
    for (const auto& a : cmd.args()) append_arg(a, out);
}

RedisRequest::RedisRequest(const RedisCommand& cmd) {
    RequestBuilder b;
    b.command(cmd);
    *this = b.finish();
}

RedisRequest::RedisRequest(const std::vector<RedisCommand>& cmds) {
    RequestBuilder b;
    for (const auto& c : cmds) b.command(c);
    *this = b.finish();
}

std::string_view RedisRequest::command_bytes(std::size_t i) const {
    if (!encoded_) throw std::out_of_range("redis request has no commands");
    const auto& ends = encoded_->ends;
    // With ends {14, 30}, command 1 starts at 14 and is 16 bytes long; at() throws
    // std::out_of_range for an index past the last command.
    auto begin = i == 0 ? 0 : ends.at(i - 1);
    return bytes().substr(begin, ends.at(i) - begin);
}

RedisRequest RedisRequest::select(const std::vector<std::size_t>& indices) const {
    RequestBuilder b;
    for (auto i : indices) b.copy(*this, i);
    return b.finish();
}

void RequestBuilder::reserve(std::size_t commands, std::size_t bytes_each) {
    ends_.reserve(commands);
    bytes_.reserve(commands * bytes_each);
}

RequestBuilder& RequestBuilder::command(std::initializer_list<std::string_view> args) {
    begin(args.size());
    for (auto a : args) arg(a);
    return *this;
}

RequestBuilder& RequestBuilder::command(const RedisCommand& cmd) {
    if (args_left_ != 0) fatal("a redis command was appended inside another");
    encode_command(cmd, bytes_);
    ends_.push_back(bytes_.size());
    return *this;
}

RequestBuilder& RequestBuilder::begin(std::size_t argc) {
    // Zero arguments are refused because the end offset is recorded by the last arg(), which would
    // never come.
    if (args_left_ != 0 || argc == 0) fatal("a redis command was begun out of turn");
    append_header('*', argc, bytes_);
    args_left_ = argc;
    return *this;
}

RequestBuilder& RequestBuilder::arg(std::string_view a) {
    if (args_left_ == 0) fatal("a redis command got more arguments than it announced");
    append_arg(a, bytes_);
    // After begin(2) the first arg() leaves 1 and the second leaves 0, which closes the command.
    if (--args_left_ == 0) ends_.push_back(bytes_.size());
    return *this;
}

RequestBuilder& RequestBuilder::copy(const RedisRequest& from, std::size_t i) {
    if (args_left_ != 0) fatal("a redis command was appended inside another");
    bytes_.append(from.command_bytes(i));
    ends_.push_back(bytes_.size());
    return *this;
}

RedisRequest RequestBuilder::finish() {
    if (args_left_ != 0) fatal("a redis command got fewer arguments than it announced");
    RedisRequest out;
    // Without commands encoded_ stays null, which size(), bytes() and buffer() read as an empty
    // request.
    if (!ends_.empty()) out.encoded_ = std::make_shared<const RedisRequest::Encoded>(
                            RedisRequest::Encoded{std::move(bytes_), std::move(ends_)});
    bytes_ = std::string();
    ends_ = {};
    return out;
}

RedisRequest transaction_request(const std::vector<RedisCommand>& cmds) {
    RequestBuilder b;
    b.command({"MULTI"});
    for (const auto& c : cmds) b.command(c);
    b.command({"EXEC"});
    return b.finish();
}

// Queuing errors are looked for first, because they make EXEC fail too and its error would hide
// the cause.
std::vector<RedisValue> transaction_replies(std::vector<RedisValue> replies) {
    // MULTI's reply, then one QUEUED (or a queuing error) per command, then EXEC's reply.
    for (std::size_t i = 0; i + 1 < replies.size(); ++i) replies[i].throw_if_error();
    auto& exec = replies.back();
    exec.throw_if_error();
    // Redis answers nil when a watched key changed, so none of the commands ran.
    if (exec.is_nil()) throw RedisError(RedisErrorKind::ExecAbort, "EXECABORT redis transaction was aborted");
    exec.as_array();  // throws a type error for anything but an array
    auto out = std::move(exec.items());
    // The other commands of the transaction have still taken effect when one of them fails here.
    for (const auto& r : out) r.throw_if_error();
    return out;
}

}  // namespace kestrum::metadata
