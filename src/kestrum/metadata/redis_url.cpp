/*
 * Parses Redis URLs into ConnectionSettings, and writes addresses and URLs back as text for
 * display. parse_redis_url picks the parser by scheme; the parsers cut the raw text at its
 * delimiters first and percent-decode names, passwords and socket paths afterwards, so an encoded
 * delimiter stays part of its value. Rejected input ends in fail(), which throws
 * InvalidClientConfig with the URL passed through redact_url. split_query and percent_decode serve
 * both the parsers and redact_url, so both read query keys the same way.
 */
#include "kestrum/metadata/redis_url.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "kestrum/metadata/redis_error.hpp"

namespace kestrum::metadata {

namespace {

// [[noreturn]] lets callers such as parse_protocol end without a return. The URL is redacted here,
// but `reason` is inserted as given, so callers must not quote text that may hold a password.
[[noreturn]] void fail(std::string_view url, std::string_view reason) {
    throw RedisError(RedisErrorKind::InvalidClientConfig,
                     fmt::format("invalid redis URL {}: {}", redact_url(url), reason));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding as URLs use it; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must exist before they are read: "%41" gives "A", while "%4" at the end is
        // copied as it is. A "+" is not turned into a space.
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]);
            int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

struct QueryPair {
    std::string key;
    std::string value;
};

std::vector<QueryPair> parse_query(std::string_view query) {
    std::vector<QueryPair> out;
    // Pairs are split before decoding, so "a%26b=1" is one pair with the key "a&b".
    for (auto [k, v] : split_query(query)) out.push_back({percent_decode(k), percent_decode(v)});
    return out;
}

// Splits "rest-of-URL" into the part before the query and the query; drops a fragment.
std::pair<std::string_view, std::string_view> split_off_query(std::string_view rest) {
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (auto q = rest.find('?'); q != std::string_view::npos) return {rest.substr(0, q), rest.substr(q + 1)};
    return {rest, {}};
}

// The first of several equal keys wins. The pointer refers into `q`, so the vector must outlive
// it.
const std::string* query_value(const std::vector<QueryPair>& q, std::string_view key) {
    for (const auto& p : q)
        if (p.key == key) return &p.value;
    return nullptr;
}

ProtocolVersion parse_protocol(std::string_view url, const std::string& value) {
    if (value == "2" || value == "resp2") return ProtocolVersion::Resp2;
    if (value == "3" || value == "resp3")
        fail(url, "RESP3 is not supported (protocol=3): this Redis client speaks RESP2 only");
    fail(url, fmt::format("invalid protocol version \"{}\"", value));
}

std::int64_t parse_db(std::string_view url, std::string_view text) {
    std::int64_t db = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
    // from_chars stops at the first character it cannot use, so `p` must reach the end: "3x" is
    // refused, not read as 3.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size())
        fail(url, fmt::format("invalid database number \"{}\"", text));
    return db;
}

void take_userinfo(std::string_view userinfo, RedisConnectionInfo& info) {
    auto colon = userinfo.find(':');
    // Without a colon substr takes the whole text as the user name. With one, the split is at the
    // first, so a password may hold further colons.
    std::string user = percent_decode(userinfo.substr(0, colon));
    // Empty parts leave their field untouched, so ":pw" sets a password and no user name.
    if (!user.empty()) info.username = std::move(user);
    if (colon != std::string_view::npos) {
        std::string pass = percent_decode(userinfo.substr(colon + 1));
        if (!pass.empty()) info.password = std::move(pass);
    }
}

ConnectionSettings parse_tcp(std::string_view url, std::string_view rest) {
    ConnectionSettings s;
    RedisConnectionInfo& info = s.redis;
    // The authority ends at the first "/", "?" or "#". An "@" after that point means a user name
    // or password holds one of them unencoded: the text before it would be taken for the host,
    // port or database, and a reason quoting that text would show part of the password.
    if (auto end = rest.find_first_of("/?#"); end != std::string_view::npos && rest.find('@', end) != std::string_view::npos)
        fail(url, "\"@\" after the host: a user name or password that holds \"/\", \"?\" or \"#\" must be "
                  "percent-encoded");
    std::string_view query;
    std::tie(rest, query) = split_off_query(rest);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    // The last "@" ends the user information, so an unencoded "@" inside the password is accepted.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        take_userinfo(authority.substr(0, at), info);
        authority = authority.substr(at + 1);
    }
    TcpAddress addr;
    std::string_view port_text;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:6380" gives host
    // "::1" and port text "6380".
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) fail(url, "invalid IPv6 host");
        addr.host = std::string(authority.substr(1, close - 1));
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') fail(url, "invalid host");
            port_text = after.substr(1);
        }
    } else {
        auto colon = authority.find(':');
        addr.host = percent_decode(authority.substr(0, colon));
        if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    }
    if (addr.host.empty()) fail(url, "missing host name");
    // No port, or a bare ":" after the host, leaves TcpAddress's own default in place.
    if (!port_text.empty()) {
        unsigned port = 0;
        auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // The port is parsed as a wider unsigned, so 70000 is caught by the range check instead of
        // being cut to 4464 by the cast.
        if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535)
            fail(url, fmt::format("invalid port \"{}\"", port_text));
        addr.port = static_cast<std::uint16_t>(port);
    }
    s.address = std::move(addr);

    // Database index from the path: "/", "" or "/N".
    std::string_view db_text = path;
    while (!db_text.empty() && db_text.front() == '/') db_text.remove_prefix(1);
    while (!db_text.empty() && db_text.back() == '/') db_text.remove_suffix(1);
    // Slashes were stripped at both ends, so "/3/" selects 3 and "/" leaves info.db as it was.
    if (!db_text.empty()) info.db = parse_db(url, db_text);

    auto pairs = parse_query(query);
    if (auto* p = query_value(pairs, "protocol")) info.protocol = parse_protocol(url, *p);
    return s;
}

ConnectionSettings parse_unix(std::string_view url, std::string_view rest) {
    ConnectionSettings s;
    std::string_view query;
    std::tie(rest, query) = split_off_query(rest);
    // "///path": empty host; "localhost/path" is accepted as well.
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) fail(url, "missing socket path");
    auto host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") fail(url, "a unix socket URL names no host");
    UnixAddress addr{percent_decode(rest.substr(slash))};
    if (addr.path == "/") fail(url, "missing socket path");
    s.address = std::move(addr);

    auto pairs = parse_query(query);
    // The socket path takes up the URL's path, so the database and the login come from the query
    // here.
    if (auto* p = query_value(pairs, "db")) s.redis.db = parse_db(url, *p);
    if (auto* p = query_value(pairs, "user"); p && !p->empty()) s.redis.username = *p;
    if (auto* p = query_value(pairs, "pass"); p && !p->empty()) s.redis.password = *p;
    if (auto* p = query_value(pairs, "protocol")) s.redis.protocol = parse_protocol(url, *p);
    return s;
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view reserved) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Just the characters listed in `reserved` are escaped; "%" has to be among them if text
        // that holds it must survive percent_decode unchanged.
        if (reserved.find(c) == std::string_view::npos) {
            out.push_back(c);
            continue;
        }
        // char may be signed: without the cast a byte such as 0xE9 would shift to a negative
        // index. It becomes "%E9".
        auto b = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

std::vector<std::pair<std::string_view, std::string_view>> split_query(std::string_view query) {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    std::size_t start = 0;
    // With a trailing "&", `start` equals the size, which substr still accepts; the empty piece is
    // skipped, like the middle one in "a=1&&b=2".
    while (start <= query.size()) {
        auto amp = query.find('&', start);
        auto piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!piece.empty()) {
            auto eq = piece.find('=');
            if (eq == std::string_view::npos) out.emplace_back(piece, std::string_view());
            else out.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

std::string display_address(const RedisAddress& address) {
    if (auto* t = std::get_if<TcpAddress>(&address)) {
        // A colon in the host, as in IPv6, would run into the port's, so "::1" with port 6379 is
        // shown as "[::1]:6379".
        if (t->host.find(':') != std::string::npos) return fmt::format("[{}]:{}", t->host, t->port);
        return fmt::format("{}:{}", t->host, t->port);
    }
    return "unix:" + std::get<UnixAddress>(address).path;
}

ConnectionSettings parse_redis_url(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) fail(url, "not a URL");
    std::string scheme(url.substr(0, sep));
    // Schemes compare without regard to case; tolower needs an unsigned char value, hence the
    // lambda's parameter type.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto rest = url.substr(sep + 3);
    if (scheme == "redis") return parse_tcp(url, rest);
    if (scheme == "redis+unix" || scheme == "unix") return parse_unix(url, rest);
    if (scheme == "rediss") fail(url, "TLS is not supported (rediss://); use redis://");
    fail(url, fmt::format("unsupported scheme \"{}\"", scheme));
}

std::string redact_url(std::string_view url) {
    std::string out(url);
    // One flag per character: both passes mark positions in `out`, so overlapping finds merge and
    // no index shifts before the text is rebuilt.
    std::vector<bool> hide(out.size(), false);

    // User information: for every "@", the text from the first ":" after the nearest
    // preceding "://" up to the "@" is a password.
    for (std::size_t at = out.find('@'); at != std::string::npos; at = out.find('@', at + 1)) {
        auto sep = out.rfind("://", at);
        std::size_t start = sep == std::string::npos ? 0 : sep + 3;
        auto colon = out.find(':', start);
        if (colon == std::string::npos || colon > at) continue;
        for (std::size_t i = colon + 1; i < at; ++i) hide[i] = true;
    }
    // Query values that are passwords.
    for (std::size_t q = out.find('?'); q != std::string::npos; q = out.find('?', q + 1)) {
        for (auto [raw_key, value] : split_query(std::string_view(out).substr(q + 1))) {
            // Keys are compared decoded, as the unix URL parser reads them ("pa%73s" is "pass").
            auto key = percent_decode(raw_key);
            if (key != "pass" && key != "password" && key != "sentinel_password") continue;
            auto from = static_cast<std::size_t>(value.data() - out.data());
            for (std::size_t i = from; i < from + value.size(); ++i) hide[i] = true;
        }
    }
    std::string red;
    red.reserve(out.size());
    for (std::size_t i = 0; i < out.size();) {
        if (hide[i]) {
            // One "***" stands for a whole hidden run, so the output does not tell how long the
            // password is.
            red += "***";
            while (i < out.size() && hide[i]) ++i;
        } else {
            red.push_back(out[i++]);
        }
    }
    return red;
}

}  // namespace kestrum::metadata
