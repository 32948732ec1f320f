/*
 * Builds and sends the Redis commands that insert benchmark records, one blocking connection per
 * RawRedis. load_commit_script must run first on the server, since EVALSHA names a script only by
 * its hash. raw_commit_commands then turns records into argument lists, and pipeline sends them
 * together and checks the replies. Errors surface as exceptions.
 */
#include "bench/raw_redis.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "kestrum/metadata/cas.hpp"
#include "kestrum/metadata/keys.hpp"
#include "kestrum/metadata/redis_numbers.hpp"
#include "kestrum/model/json.hpp"

namespace kestrum::bench {

RawRedis::RawRedis(const testing::RedisServer& server) : RawRedis(server.host(), server.port()) {}

RawRedis::RawRedis(const std::string& host, int port) {
    // The same 30 seconds bound the connect and, through redisSetTimeout, later reads and writes.
    timeval tv{30, 0};
    ctx_ = redisConnectWithTimeout(host.c_str(), port, tv);
    if (!ctx_ || ctx_->err) throw std::runtime_error("raw redis: cannot connect");
    redisSetTimeout(ctx_, tv);
}

RawRedis::~RawRedis() { redisFree(ctx_); }

// A throw while reading leaves later replies queued on the connection, so it should not be used
// again: the next command would get an old answer.
void RawRedis::pipeline(std::span<const std::vector<std::string>> cmds, int expected_type) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& cmd : cmds) {
        argv.clear();
        lens.clear();
        for (const auto& a : cmd) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        // hiredis formats the command into its own output buffer here, so argv and lens can be
        // reused for the next one. Explicit lengths let arguments hold any bytes. The first
        // redisGetReply below flushes the buffer.
        if (redisAppendCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
            throw std::runtime_error("raw redis: append failed");
        }
    }
    for (std::size_t i = 0; i < cmds.size(); ++i) {
        void* reply = nullptr;
        if (redisGetReply(ctx_, &reply) != REDIS_OK || !reply) throw std::runtime_error("raw redis: no reply");
        int type = static_cast<redisReply*>(reply)->type;
        freeReplyObject(reply);
        if (type != expected_type) throw std::runtime_error(fmt::format("raw redis: reply type {}", type));
    }
}

long long RawRedis::integer(const std::vector<std::string>& cmd) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : cmd) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (!reply) throw std::runtime_error("raw redis: no reply");
    const bool ok = reply->type == REDIS_REPLY_INTEGER;
    // Copied out before the reply is freed; the value is discarded if the type was wrong.
    const long long value = reply->integer;
    freeReplyObject(reply);
    if (!ok) throw std::runtime_error("raw redis: not an integer reply");
    return value;
}

// Offsets follow the id so that records do not overlap: id 3 gives object id 2^63 + 3 and offset 3
// * 262144 = 786432.
model::ObjectMetadata bench_record(const std::string& key, std::uint64_t id) {
    model::ObjectMetadata m;
    m.object_id = (std::uint64_t{1} << 63) | id;
    m.key = key;
    m.size = 256 * 1024;
    m.layout = model::SliceLayout::for_size(m.size);
    m.creator_client = "bench-client";
    m.location.holder = "bench-client";
    m.location.segment_id = model::SegmentId{"bench-client", 0};
    m.location.offset = id * m.size;
    m.location.size = m.size;
    m.created_at_ms = 1700000000000;
    m.expire_at_ms = m.created_at_ms + kBenchTtlMs;
    m.version = 1;
    return m;
}

std::string fresh_commit_key(const char* side) {
    // One counter serves all sides, so "a" then "b" gives commit-a-0 and commit-b-1. It has no
    // lock: call this from one thread at a time.
    static std::uint64_t next = 0;
    return fmt::format("commit-{}-{}", side, next++);
}

std::string load_commit_script(RawRedis& redis) {
    const auto& script = metadata::commit_object_script();
    const std::vector<std::vector<std::string>> load{{"SCRIPT", "LOAD", script.text()}};
    redis.pipeline(load, REDIS_REPLY_STRING);
    // The hash comes from the script object; the server's reply is only checked to be a string.
    return script.sha1();
}

namespace {

std::vector<std::string> commit_command(const std::string& sha, const model::ObjectMetadata& m) {
    // The "1" tells EVALSHA that one key follows; the remaining values reach the script as plain
    // arguments.
    return {"EVALSHA", sha, "1", metadata::obj_key(kBenchNamespace, m.key), model::to_json(m),
            metadata::unsigned_decimal(m.object_id), metadata::unsigned_decimal(kBenchTtlMs)};
}

}  // namespace

std::vector<std::vector<std::string>> raw_commit_commands(const std::string& sha, std::size_t count) {
    std::vector<std::vector<std::string>> cmds;
    cmds.reserve(count);
    // Ids restart at 1 on each call; only the keys stay unique across calls.
    for (std::size_t i = 0; i < count; ++i) cmds.push_back(commit_command(sha, bench_record(fresh_commit_key("r"), i + 1)));
    return cmds;
}

std::vector<std::vector<std::string>> raw_commit_commands(const std::string& sha, std::size_t count,
                                                          const model::ObjectMetadata& like) {
    std::vector<std::vector<std::string>> cmds;
    cmds.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Size, location and timestamps stay those of `like`.
        auto m = like;
        m.key = fresh_commit_key("r");
        m.object_id = (std::uint64_t{1} << 63) | (i + 1);
        cmds.push_back(commit_command(sha, m));
    }
    return cmds;
}

}  // namespace kestrum::bench
