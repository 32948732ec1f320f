#pragma once
// Redis Sentinel: the master lookup (the URL form is read in sentinel_url.hpp).
//
// User information before the host list is for the master (with "db" and "protocol"); the
// sentinel_* query keys are the Sentinels' own credentials. A SentinelClient (the Sentinel
// handle) asks its Sentinels for the masters they monitor and keeps one connection per
// Sentinel from one lookup to the next; copies are handles on the same connections. It is used
// by one task at a time (the store keeps it under an async mutex).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/metadata/redis_connection.hpp"
#include "kestrum/metadata/redis_url.hpp"
#include "kestrum/metadata/sentinel_url.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::metadata {

// The Sentinel handle.
class SentinelClient {
public:
    // Parses every node URL; the first that does not parse throws its RedisError. Opens nothing.
    static SentinelClient build(const std::vector<std::string>& sentinel_urls);

    // The master lookup: asks the Sentinels in order (SENTINEL MASTERS) until one answers,
    // picks the master named `service_name` whose flags hold "master" and neither "s_down"
    // nor "o_down", and confirms that it reports the master role (ROLE). Returns the settings
    // to connect to it: its address with `master` (or the defaults). Throws RedisError:
    // MasterNameNotFound when no reported master qualifies, Io when no Sentinel answered.
    runtime::Task<ConnectionSettings> lookup_master(std::string service_name,
                                                    std::optional<MasterConnectionSettings> master);

    std::size_t size() const { return nodes_->size(); }

private:
    struct Node {
        ConnectionSettings settings;
        RedisConnection conn;  // kept between lookups; reopened when broken
    };
    using Nodes = std::vector<Node>;
    static runtime::Task<ConnectionSettings> lookup(std::shared_ptr<Nodes> nodes, std::string service_name,
                                                    std::optional<MasterConnectionSettings> master);
    std::shared_ptr<Nodes> nodes_;
};

// One discovery attempt: master lookup, then one connection to that master. Throws RedisError.
runtime::Task<RedisConnection> connect_sentinel_master_once(SentinelClient handle, std::string service_name,
                                                            std::optional<MasterConnectionSettings> master);

// A pause of the discovery loop; tests inject one that does not wait.
using SleepFn = std::function<runtime::Task<void>(std::chrono::milliseconds)>;
SleepFn default_sleep();

inline constexpr std::uint32_t kSentinelMaxAttempts = 5;

// Construction-time discovery: up to 5 attempts; after a retryable failure of attempts 1 to
// 4, WARN "sentinel master discovery failed; retrying" and a pause of 1, 2, 4, 8 s. Throws
// kestrum::Error (typed cause RedisError) with the last attempt's error.
runtime::Task<RedisConnection> connect_sentinel_master_with_retry(SentinelClient handle, std::string service_name,
                                                                  std::optional<MasterConnectionSettings> master,
                                                                  SleepFn sleep = default_sleep());

}  // namespace kestrum::metadata
