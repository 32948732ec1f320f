#pragma once
// Connection settings of a Redis server and the parser of Redis URLs:
//   redis://[user[:password]@]host[:port][/db][?protocol=2]   (TCP, default port 6379)
//   redis+unix:///path/to/socket[?db=N&user=U&pass=P&protocol=2] and unix:///path (Unix socket)
// User name and password are percent-decoded. "rediss" (TLS) is refused: the system has no
// TLS. The protocol is RESP2; asking for RESP3 ("protocol=3" or "resp3") is refused, since
// the RESP codec in use (hiredis 0.14) speaks RESP2 only.
//
// Error texts never show a password: URLs in messages pass through redact_url first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrum::metadata {

enum class ProtocolVersion { Resp2, Resp3 };

struct TcpAddress {
    std::string host;
    std::uint16_t port = 6379;
    bool operator==(const TcpAddress&) const = default;
};
struct UnixAddress {
    std::string path;
    bool operator==(const UnixAddress&) const = default;
};
using RedisAddress = std::variant<TcpAddress, UnixAddress>;

// "host:port" ("[v6]:port" for IPv6 literals) or "unix:/path".
std::string display_address(const RedisAddress& address);

// What a connection does after it is open: authentication, database, protocol. Also the
// "master connection settings" used for every master found through Sentinel.
struct RedisConnectionInfo {
    std::int64_t db = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    ProtocolVersion protocol = ProtocolVersion::Resp2;
    bool operator==(const RedisConnectionInfo&) const = default;
};
using MasterConnectionSettings = RedisConnectionInfo;

struct ConnectionSettings {
    RedisAddress address;
    RedisConnectionInfo redis;
    bool operator==(const ConnectionSettings&) const = default;
};

// Parses a Redis URL. Throws RedisError (kind InvalidClientConfig) for text that is no URL,
// another scheme, "rediss", a bad port, database index or protocol, and RESP3.
ConnectionSettings parse_redis_url(std::string_view url);

// The "key=value" pieces of a query text split at "&" (empty pieces dropped; a piece without
// "=" is a key with an empty value), raw: not decoded, not trimmed.
std::vector<std::pair<std::string_view, std::string_view>> split_query(std::string_view query);

// `text` with every character of `reserved` written as "%XX" (upper-case hex); everything else,
// "%" included, stays as it is, so text that is already percent-encoded keeps its meaning.
std::string percent_encode(std::string_view text, std::string_view reserved);

// The URL with every password replaced by "***": the password of each "scheme://user:pw@"
// user information and the values of the query keys "pass", "password" and
// "sentinel_password" (keys compared percent-decoded). User names, hosts and everything else
// stay readable.
std::string redact_url(std::string_view url);

}  // namespace kestrum::metadata
