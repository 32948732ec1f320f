#pragma once
// The "redis+sentinel://" URL form, read into one Redis URL per Sentinel, the service name and
// the master's own connection settings. Pure text processing, kept apart from the Sentinel
// client so that it can be exercised on its own.
//
//   redis+sentinel://[user:password@]host1[:port],host2.../service-name
//       [?db=N&protocol=2&sentinel_username=U&sentinel_password=P]

#include <optional>
#include <string>
#include <vector>

#include "kestrum/metadata/redis_url.hpp"

namespace kestrum::metadata {

struct ParsedSentinelUrl {
    std::vector<std::string> sentinel_urls;  // one Redis URL per Sentinel, in the order written
    std::string service_name;                // trimmed, never empty
    std::optional<MasterConnectionSettings> master_connection;
};

// Text processing plus the Redis URL parser; no I/O. Throws kestrum::Error: the four URL
// errors ("redis+sentinel URL has invalid scheme: {}", "... missing `/<service-name>`
// suffix: {}", "... has an empty service name: {}", "... lists no sentinels: {}", the URL
// shown with its passwords masked), or the Redis URL parser's error (typed cause RedisError).
ParsedSentinelUrl parse_sentinel_url(const std::string& url);

}  // namespace kestrum::metadata
