/*
 * Cuts a Sentinel URL apart from its right end: the query first, then the service name after the
 * last slash, then the user information before the last at sign, which leaves the host list.
 * Credentials are then written into new Redis URLs, so that decoding and checking stay with
 * parse_redis_url: it is called here for the master's settings, while the Sentinel URLs are
 * returned as text.
 */
#include "kestrum/metadata/sentinel_url.hpp"

#include <fmt/format.h>

#include "kestrum/error/error.hpp"
#include "kestrum/metadata/redis_error.hpp"

namespace kestrum::metadata {

namespace {

constexpr std::string_view kPrefix = "redis+sentinel://";
// Characters that would end the user information of a URL; a user name also ends at ":".
constexpr std::string_view kUserinfoDelimiters = "/?#@";
constexpr std::string_view kUsernameDelimiters = "/?#@:";

// Length of a Unicode white-space character encoded at the start of `s` (0 if none).
std::size_t space_len_front(std::string_view s) {
    if (s.empty()) return 0;
    auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (s.size() >= 2 && c == 0xc2) {
        auto d = static_cast<unsigned char>(s[1]);
        if (d == 0x85 || d == 0xa0) return 2;
    }
    if (s.size() >= 3) {
        auto d = static_cast<unsigned char>(s[1]);
        auto e = static_cast<unsigned char>(s[2]);
        if (c == 0xe1 && d == 0x9a && e == 0x80) return 3;                         // U+1680
        if (c == 0xe2 && d == 0x80 && ((e >= 0x80 && e <= 0x8a) || e == 0xa8 || e == 0xa9 || e == 0xaf))
            return 3;                                                              // U+2000..200A, 2028, 2029, 202F
        if (c == 0xe2 && d == 0x81 && e == 0x9f) return 3;                         // U+205F
        if (c == 0xe3 && d == 0x80 && e == 0x80) return 3;                         // U+3000
    }
    return 0;
}

// Tries the last one, two and three bytes as one whole space. For text ending in C2 A0, the tail
// A0 matches nothing, then C2 A0 matches with length 2. Comparing with n refuses a tail that
// merely begins with a space.
std::size_t space_len_back(std::string_view s) {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        auto tail = s.substr(s.size() - n);
        if (space_len_front(tail) == n) return n;
    }
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    while (auto n = space_len_front(s)) s.remove_prefix(n);
    while (auto n = space_len_back(s)) s.remove_suffix(n);
    return s;
}

Error url_error(std::string_view what, const std::string& url) {
    return Error(fmt::format("redis+sentinel URL {}: {}", what, redact_url(url)));
}

// Raw text of the known keys; an absent key stays unset, while "db=" gives an empty string.
struct QueryValues {
    std::optional<std::string> db, protocol, sentinel_username, sentinel_password;
};

QueryValues read_query(std::string_view query) {
    QueryValues q;
    for (auto [key, value] : split_query(query)) {
        auto take = [value = value](std::optional<std::string>& slot) {
            // The first occurrence wins: "db=1&db=2" keeps 1.
            if (!slot) slot = std::string(value);
        };
        if (key == "db") take(q.db);
        else if (key == "protocol") take(q.protocol);
        else if (key == "sentinel_username") take(q.sentinel_username);
        else if (key == "sentinel_password") take(q.sentinel_password);
    }
    return q;
}

}  // namespace

ParsedSentinelUrl parse_sentinel_url(const std::string& url) {
    std::string_view u(url);
    // substr stops at the end of the text, so a URL shorter than the prefix just compares unequal.
    if (u.substr(0, kPrefix.size()) != kPrefix) throw url_error("has invalid scheme", url);
    std::string_view rest = u.substr(kPrefix.size());
    std::string_view query;
    bool has_query = false;
    // Cutting the query off first keeps a slash or at sign in a query value, such as a Sentinel
    // password, out of the searches below.
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
        has_query = true;
    }
    // The last slash counts, because a host entry may be a full URL with slashes of its own.
    auto slash = rest.rfind('/');
    if (slash == std::string_view::npos) throw url_error("missing `/<service-name>` suffix", url);
    auto service = trim_unicode(rest.substr(slash + 1));
    if (service.empty()) throw url_error("has an empty service name", url);
    auto authority = rest.substr(0, slash);

    QueryValues qv;
    if (has_query) qv = read_query(query);

    std::optional<std::string_view> userinfo;
    std::string_view hosts = authority;
    // In a list with a full URL, an at sign may belong to that entry, so no user information is
    // split off. Otherwise the last at sign divides, and a raw one inside the password stays in
    // the password.
    if (authority.find("://") == std::string_view::npos) {
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            userinfo = authority.substr(0, at);
            hosts = authority.substr(at + 1);
        }
    }

    ParsedSentinelUrl out;
    out.service_name = std::string(service);
    // User information and Sentinel credentials are pasted into new URLs. A "/", "?", "#" or
    // "@" in them is encoded first, or the URL parser would end the user information there and
    // take the rest of the password for a host, port or database (and quote it in its error).
    if (userinfo && !userinfo->empty()) {
        // The loopback host is a filler that lets parse_redis_url read the text; only the redis
        // part of the result is kept. With db=2 and protocol=2 the URL ends in /2?protocol=2.
        std::string master_url = fmt::format("redis://{}@127.0.0.1", percent_encode(*userinfo, kUserinfoDelimiters));
        if (qv.db) master_url += "/" + *qv.db;
        if (qv.protocol) master_url += "?protocol=" + *qv.protocol;
        try {
            out.master_connection = parse_redis_url(master_url).redis;
        } catch (const RedisError& e) {
            throw to_error(e);
        }
    }

    std::string prefix;
    std::optional<std::string> user, password;
    if (qv.sentinel_username) user = percent_encode(*qv.sentinel_username, kUsernameDelimiters);
    if (qv.sentinel_password) password = percent_encode(*qv.sentinel_password, kUserinfoDelimiters);
    // A password alone keeps its leading colon, or it would be read as a user name.
    if (user && password)
        prefix = fmt::format("{}:{}@", *user, *password);
    else if (password)
        prefix = fmt::format(":{}@", *password);
    else if (user)
        prefix = fmt::format("{}@", *user);

    std::size_t start = 0;
    // start equals the size after a trailing comma or for an empty list; substr then gives an
    // empty entry, which is dropped.
    while (start <= hosts.size()) {
        auto comma = hosts.find(',', start);
        auto entry = trim_unicode(
            hosts.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!entry.empty()) {
            // A full URL keeps its own credentials and gets no prefix.
            if (entry.find("://") != std::string_view::npos) out.sentinel_urls.emplace_back(entry);
            else out.sentinel_urls.push_back(fmt::format("redis://{}{}", prefix, entry));
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (out.sentinel_urls.empty()) throw url_error("lists no sentinels", url);
    return out;
}

}  // namespace kestrum::metadata
