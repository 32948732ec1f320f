#pragma once
// The raw Redis side of the rows that commit records: a blocking hiredis connection that sends
// a pipeline of commands and reads every reply, and the EVALSHA commands of the store's own
// commit script for fresh records (keys under the namespace "bench", never used twice in a
// run), built before any clock starts.

#include <hiredis/hiredis.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/redis_fixture.hpp"
#include "kestrum/model/records.hpp"

namespace kestrum::bench {

inline constexpr std::string_view kBenchNamespace = "bench";
inline constexpr std::uint64_t kBenchTtlMs = 600000;

class RawRedis {
public:
    explicit RawRedis(const testing::RedisServer& server);
    RawRedis(const std::string& host, int port);
    ~RawRedis();
    RawRedis(const RawRedis&) = delete;
    RawRedis& operator=(const RawRedis&) = delete;

    // Sends every command, then reads every reply; throws on an error reply or an unexpected
    // reply type.
    void pipeline(std::span<const std::vector<std::string>> cmds, int expected_type);
    // Sends one command whose reply is an integer (DBSIZE, EXISTS) and returns it.
    long long integer(const std::vector<std::string>& cmd);

private:
    redisContext* ctx_ = nullptr;
};

// A record of 256 KiB under `key` with object id `id` (the top bit set).
model::ObjectMetadata bench_record(const std::string& key, std::uint64_t id);

// A key unique across the run: "commit-<side>-<n>".
std::string fresh_commit_key(const char* side);

// Loads the store's single-record commit script into the server; returns its SHA1.
std::string load_commit_script(RawRedis& redis);

// `count` EVALSHA commands of the single-record commit script `sha`, each inserting a fresh
// record: bench_record's, or a copy of `like` under a fresh key and object id. One pipeline of
// them is the plain way to insert a batch of records if absent, which the store's
// commit_objects (one call of its batch script) is measured against.
std::vector<std::vector<std::string>> raw_commit_commands(const std::string& sha, std::size_t count);
std::vector<std::vector<std::string>> raw_commit_commands(const std::string& sha, std::size_t count,
                                                          const model::ObjectMetadata& like);

// What a standalone client does to publish records: its own persistent connection to the
// server, with the store's commit script loaded on it, sending the script's commands in one
// pipeline.
struct RawCommitter {
    explicit RawCommitter(const testing::RedisServer& server) : redis(server), sha(load_commit_script(redis)) {}
    // Sends `cmds` (from raw_commit_commands with this sha) and reads every reply; the script
    // answers with a string.
    void commit(std::span<const std::vector<std::string>> cmds) { redis.pipeline(cmds, REDIS_REPLY_STRING); }

    RawRedis redis;
    std::string sha;
};

}  // namespace kestrum::bench
