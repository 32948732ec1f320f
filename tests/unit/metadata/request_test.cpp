// Encoding of Redis requests: the exact RESP2 bytes, and agreement with hiredis's own encoder.
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>
#include <vector>

#include "kestrum/metadata/cas.hpp"
#include "kestrum/metadata/redis_request.hpp"
#include "kestrum/metadata/redis_script.hpp"

namespace kestrum::metadata {
namespace {

using namespace std::string_literals;

// Lets hiredis encode the same arguments, as a reference that shares no code with RedisRequest.
// The pointers in argv borrow from args, which must stay unchanged until the call returns.
std::string hiredis_encoding(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
        argv.push_back(a.data());
        // Explicit lengths keep arguments with NUL bytes whole; without them hiredis would measure
        // each with strlen.
        lens.push_back(a.size());
    }
    char* target = nullptr;
    int n = redisFormatCommandArgv(&target, static_cast<int>(args.size()), argv.data(), lens.data());
    // The output may contain NUL bytes too, so the string is built from the returned length.
    std::string out(target, static_cast<std::size_t>(n));
    // hiredis allocated the buffer, so hiredis frees it, after the copy is made.
    redisFreeCommand(target);
    return out;
}

TEST(RedisRequestEncoding, GoldenBytesOfCommands) {
    struct Case {
        std::vector<std::string> args;
        // A std::string, not a C string, because one expected value contains a NUL byte.
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {{"PING"}, "*1\r\n$4\r\nPING\r\n"},
        {{"HGET", "kestrum:c:obj:k", "data"}, "*3\r\n$4\r\nHGET\r\n$15\r\nkestrum:c:obj:k\r\n$4\r\ndata\r\n"},
        // Arguments are binary-safe: line ends and NUL bytes travel inside the length.
        {{"SET", "a\r\nb", "x\0y"s}, "*3\r\n$3\r\nSET\r\n$4\r\na\r\nb\r\n$3\r\nx\0y\r\n"s},
        {{"ECHO", ""}, "*2\r\n$4\r\nECHO\r\n$0\r\n\r\n"},
        {{"SET", "k", std::string(1000, 'v')}, "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1000\r\n" + std::string(1000, 'v') + "\r\n"},
    };
    for (const auto& c : cases) {
        RedisRequest request{RedisCommand(c.args)};
        EXPECT_EQ(request.bytes(), c.bytes) << c.args.front();
        EXPECT_EQ(request.bytes(), hiredis_encoding(c.args)) << c.args.front();
        // size() counts commands, not bytes or arguments.
        EXPECT_EQ(request.size(), 1u);
        // Built argument by argument, the bytes are the same.
        RequestBuilder b;
        // The argument count goes into the array header ahead of the arguments, so it must match
        // the number of arg() calls that follow.
        b.begin(c.args.size());
        for (const auto& a : c.args) b.arg(a);
        EXPECT_EQ(b.finish().bytes(), c.bytes);
    }
}

TEST(RedisRequestEncoding, GroupsKeepEachCommandsBytesAndSelectCopiesThem) {
    RequestBuilder b;
    b.command({"MULTI"}).command({"INCR", "n"}).command({"EXEC"});
    auto request = b.finish();
    ASSERT_EQ(request.size(), 3u);
    EXPECT_EQ(request.bytes(), "*1\r\n$5\r\nMULTI\r\n*2\r\n$4\r\nINCR\r\n$1\r\nn\r\n*1\r\n$4\r\nEXEC\r\n");
    // Indexes start at 0, so 1 is INCR: the 21 bytes after MULTI's 15.
    EXPECT_EQ(request.command_bytes(1), "*2\r\n$4\r\nINCR\r\n$1\r\nn\r\n");
    EXPECT_EQ(transaction_request({RedisCommand{"INCR", "n"}}).bytes(), request.bytes());

    // The result follows the order of the index list, not the order in the request: EXEC comes
    // before MULTI here.
    auto picked = request.select({2, 0});
    EXPECT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked.bytes(), "*1\r\n$4\r\nEXEC\r\n*1\r\n$5\r\nMULTI\r\n");
    EXPECT_TRUE(request.select({}).empty());
    EXPECT_TRUE(RedisRequest(std::vector<RedisCommand>{}).empty());
    // Copies of a request share its one buffer.
    auto copy = request;
    // Compares addresses, since equal bytes alone would not reveal a second buffer.
    EXPECT_EQ(copy.buffer().get(), request.buffer().get());
}

TEST(RedisRequestEncoding, EvalshaOfTheCommitScript) {
    const auto& script = commit_object_script();
    RequestBuilder b;
    script.append_evalsha(b, {"kestrum:c:obj:k"}, {"{}", "7", "60000"});
    auto request = b.finish();
    // Seven elements: EVALSHA, the 40-digit hash, the key count 1, one key and three arguments.
    // The hash comes from the script object, so editing the script does not break this
    // expectation.
    EXPECT_EQ(request.bytes(), "*7\r\n$7\r\nEVALSHA\r\n$40\r\n" + script.sha1() +
                                   "\r\n$1\r\n1\r\n$15\r\nkestrum:c:obj:k\r\n$2\r\n{}\r\n$1\r\n7\r\n$5\r\n60000\r\n");
    EXPECT_EQ(request.bytes(), RedisRequest(script.evalsha_command({"kestrum:c:obj:k"}, {"{}", "7", "60000"})).bytes());
}

}  // namespace
}  // namespace kestrum::metadata
