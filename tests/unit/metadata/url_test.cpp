// Redis URL parsing, password masking and the redis+sentinel:// URL form.
#include <gtest/gtest.h>

#include "kestrum/metadata/redis_error.hpp"
#include "kestrum/metadata/redis_url.hpp"
#include "kestrum/metadata/sentinel.hpp"

namespace kestrum::metadata {
namespace {

TEST(RedisUrl, ParsesTheAcceptedForms) {
    struct Case {
        const char* url;
        RedisAddress address;
        std::int64_t db;
        std::optional<std::string> user, pass;
    };
    const Case cases[] = {
        {"redis://localhost", TcpAddress{"localhost", 6379}, 0, {}, {}},
        {"redis://10.0.0.1:7000/3", TcpAddress{"10.0.0.1", 7000}, 3, {}, {}},
        {"redis://:s3cret@h:1/", TcpAddress{"h", 1}, 0, {}, "s3cret"},
        {"redis://alice:p%40ss@h/2?protocol=2", TcpAddress{"h", 6379}, 2, "alice", "p@ss"},
        {"redis://bob@h", TcpAddress{"h", 6379}, 0, "bob", {}},
        {"redis://[::1]:6390", TcpAddress{"::1", 6390}, 0, {}, {}},
        {"REDIS://h?protocol=resp2", TcpAddress{"h", 6379}, 0, {}, {}},
        {"redis+unix:///tmp/r.sock?db=4&user=u&pass=pw", UnixAddress{"/tmp/r.sock"}, 4, "u", "pw"},
        {"unix:///var/run/redis.sock", UnixAddress{"/var/run/redis.sock"}, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto s = parse_redis_url(c.url);
        EXPECT_EQ(s.address, c.address);
        EXPECT_EQ(s.redis.db, c.db);
        EXPECT_EQ(s.redis.username, c.user);
        EXPECT_EQ(s.redis.password, c.pass);
        EXPECT_EQ(s.redis.protocol, ProtocolVersion::Resp2);
    }
}

TEST(RedisUrl, RefusesWhatItCannotServe) {
    struct Case {
        const char* url;
        const char* says;
    };
    const Case cases[] = {
        {"rediss://h:6379", "TLS is not supported"},
        {"redis://h?protocol=3", "RESP3 is not supported"},
        {"redis://h?protocol=resp3", "RESP3 is not supported"},
        {"redis://h?protocol=9", "invalid protocol version"},
        {"redis://h/notanumber", "invalid database number"},
        {"redis://h:99999", "invalid port"},
        {"redis://:pw@", "missing host name"},
        {"http://h", "unsupported scheme"},
        {"REDIS+SENTINEL://h/m", "unsupported scheme"},
        {"just text", "not a URL"},
        {"unix://", "missing socket path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            parse_redis_url(c.url);
            ADD_FAILURE() << "accepted";
        } catch (const RedisError& e) {
            EXPECT_EQ(e.kind(), RedisErrorKind::InvalidClientConfig);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(RedisUrl, ErrorTextsNeverShowThePassword) {
    try {
        parse_redis_url("redis://alice:hunter2@h:notaport/0");
        FAIL();
    } catch (const RedisError& e) {
        std::string msg = e.what();
        EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
        EXPECT_NE(msg.find("alice:***@h"), std::string::npos) << msg;
    }
}

TEST(RedisUrl, RedactsEveryPassword) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"redis://h:6379/0", "redis://h:6379/0"},
        {"redis://user@h", "redis://user@h"},
        {"redis://:pw@h", "redis://:***@h"},
        {"redis://u:p@ss@h/1", "redis://u:***@h/1"},
        {"redis+unix:///s?db=1&pass=pw&user=u", "redis+unix:///s?db=1&pass=***&user=u"},
        {"redis+sentinel://u:pw@a,b/m?sentinel_username=su&sentinel_password=spw",
         "redis+sentinel://u:***@a,b/m?sentinel_username=su&sentinel_password=***"},
        {"redis+sentinel://redis://x:y@a,b/m", "redis+sentinel://redis://x:***@a,b/m"},
        {"redis+sentinel://u:pa/ss@a/m", "redis+sentinel://u:***@a/m"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url(c.in), c.out) << c.in;
}

std::string sentinel_error(const std::string& url) {
    try {
        parse_sentinel_url(url);
    } catch (const Error& e) {
        return e.message();
    }
    return "accepted";
}

TEST(SentinelUrl, SplitsHostsServiceAndMasterSettings) {
    auto p = parse_sentinel_url("redis+sentinel://a,b/mymaster");
    EXPECT_EQ(p.sentinel_urls, (std::vector<std::string>{"redis://a", "redis://b"}));
    EXPECT_EQ(p.service_name, "mymaster");
    EXPECT_FALSE(p.master_connection);

    p = parse_sentinel_url("redis+sentinel://:pw@a:26379/svc?db=2");
    ASSERT_TRUE(p.master_connection);
    EXPECT_EQ(p.master_connection->password, "pw");
    EXPECT_FALSE(p.master_connection->username);
    EXPECT_EQ(p.master_connection->db, 2);
    EXPECT_EQ(p.sentinel_urls, (std::vector<std::string>{"redis://a:26379"}));

    p = parse_sentinel_url("redis+sentinel://a/mymaster?db=2");
    EXPECT_FALSE(p.master_connection);

    p = parse_sentinel_url("redis+sentinel:// a ,, b ,/ svc \xe3\x80\x80");
    EXPECT_EQ(p.sentinel_urls, (std::vector<std::string>{"redis://a", "redis://b"}));
    EXPECT_EQ(p.service_name, "svc");

    p = parse_sentinel_url("redis+sentinel://redis://a,b/m");
    EXPECT_EQ(p.sentinel_urls, (std::vector<std::string>{"redis://a", "redis://b"}));

    p = parse_sentinel_url("redis+sentinel://redis://u:p@a,b/m");
    EXPECT_FALSE(p.master_connection);
    EXPECT_EQ(p.sentinel_urls, (std::vector<std::string>{"redis://u:p@a", "redis://b"}));

    p = parse_sentinel_url("redis+sentinel://a/x/svc");
    EXPECT_EQ(p.service_name, "svc");
    EXPECT_EQ(p.sentinel_urls, (std::vector<std::string>{"redis://a/x"}));

    p = parse_sentinel_url("redis+sentinel://u:p@a/m?db=1&db=2&other=1");
    ASSERT_TRUE(p.master_connection);
    EXPECT_EQ(p.master_connection->db, 1);
    EXPECT_EQ(p.master_connection->username, "u");
}

TEST(SentinelUrl, SentinelCredentialsPrefix) {
    struct Case {
        const char* query;
        const char* url;
    };
    const Case cases[] = {
        {"?sentinel_username=su&sentinel_password=sp", "redis://su:sp@a"},
        {"?sentinel_password=sp", "redis://:sp@a"},
        {"?sentinel_username=su", "redis://su@a"},
        {"", "redis://a"},
    };
    for (const auto& c : cases) {
        auto p = parse_sentinel_url(std::string("redis+sentinel://a,redis://z/m") + c.query);
        EXPECT_EQ(p.sentinel_urls, (std::vector<std::string>{c.url, "redis://z"})) << c.query;
    }
}

TEST(SentinelUrl, ErrorTexts) {
    EXPECT_EQ(sentinel_error("redis+sentinel://a/"), "redis+sentinel URL has an empty service name: redis+sentinel://a/");
    EXPECT_EQ(sentinel_error("redis+sentinel://a"),
              "redis+sentinel URL missing `/<service-name>` suffix: redis+sentinel://a");
    EXPECT_EQ(sentinel_error("redis+sentinel:///mymaster"),
              "redis+sentinel URL lists no sentinels: redis+sentinel:///mymaster");
    EXPECT_EQ(sentinel_error("redis+sentinel://a?db=1/svc"),
              "redis+sentinel URL missing `/<service-name>` suffix: redis+sentinel://a?db=1/svc");
    EXPECT_EQ(sentinel_error("redis://a/m"), "redis+sentinel URL has invalid scheme: redis://a/m");
    // Credentials in the URL are masked in the text.
    EXPECT_EQ(sentinel_error("redis+sentinel://u:pw@/m?sentinel_password=spw"),
              "redis+sentinel URL lists no sentinels: redis+sentinel://u:***@/m?sentinel_password=***");
    // The Redis URL parser's own errors come back unchanged, typed.
    try {
        parse_sentinel_url("redis+sentinel://u:p@a/m?db=x");
        FAIL();
    } catch (const Error& e) {
        ASSERT_NE(e.cause_as<RedisError>(), nullptr);
        EXPECT_NE(e.message().find("invalid database number"), std::string::npos);
        EXPECT_EQ(e.message().find(":p@"), std::string::npos) << e.message();
    }
    try {
        parse_sentinel_url("redis+sentinel://u:p@a/m?protocol=3");
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(e.message().find("RESP3 is not supported"), std::string::npos);
    }
}

TEST(SentinelClient, BuildRefusesABadNodeUrl) {
    EXPECT_THROW(SentinelClient::build({"redis://a", "rediss://b"}), RedisError);
    EXPECT_EQ(SentinelClient::build({"redis://a", "redis://b"}).size(), 2u);
}

// Every credential below is made of the pieces "xq1" and "xq2" (and nothing else in the URLs
// contains them), so a message that shows any part of a credential contains one of the two.
bool shows_credential(const std::string& text) {
    return text.find("xq1") != std::string::npos || text.find("xq2") != std::string::npos;
}

// The way a URL is used: as a direct Redis URL, or as a Sentinel URL whose node URLs are then
// parsed as the Sentinel handle does. Returns the settings' password, or throws.
std::optional<std::string> password_through(const std::string& url) {
    if (url.rfind("redis+sentinel://", 0) != 0) return parse_redis_url(url).redis.password;
    auto parsed = parse_sentinel_url(url);
    std::optional<std::string> found;
    if (parsed.master_connection) found = parsed.master_connection->password;
    for (const auto& node : parsed.sentinel_urls) {
        EXPECT_FALSE(shows_credential(redact_url(node))) << redact_url(node);
        auto pw = parse_redis_url(node).redis.password;
        if (pw) found = pw;
    }
    SentinelClient::build(parsed.sentinel_urls);
    return found;
}

TEST(RedisUrl, NoMessageShowsAnyPartOfACredential) {
    struct Case {
        std::string url;
        std::optional<std::string> password;  // none: the URL is refused
    };
    const Case cases[] = {
        // Unencoded "#", "?" or "/" in the password: the text before it is no port or database.
        {"redis://user:xq1#xq2@host", std::nullopt},
        {"redis://user:xq1?xq2@host:6379", std::nullopt},
        {"redis://user:xq1/xq2@host/0", std::nullopt},
        {"redis://:xq1#xq2@host", std::nullopt},
        {"redis://user:6379#xq2@host", std::nullopt},  // would connect to host "user"
        {"redis://user:12/xq2@host", std::nullopt},
        {"redis://user:xq1@host:notaport", std::nullopt},
        {"redis://user:xq1@host/notadb", std::nullopt},
        {"redis://user:xq1@host?protocol=9", std::nullopt},
        {"rediss://user:xq1@host", std::nullopt},
        {"redis://user:xq1%23xq2@host", "xq1#xq2"},
        // Unix sockets: the password is a query value; its key may be percent-encoded.
        {"redis+unix:///s?pass=xq1&db=x", std::nullopt},
        {"unix:///s?pa%73s=xq1xq2&protocol=9", std::nullopt},
        {"redis+unix:///s?%70ass=xq1&db=x", std::nullopt},
        {"unix:///s?pa%73s=xq1", "xq1"},
        // Sentinel URLs: the master's user information and the Sentinel password are pasted
        // into new URLs encoded, so their delimiters stay part of the password.
        {"redis+sentinel://u:xq1#xq2@a/m", "xq1#xq2"},
        {"redis+sentinel://u:xq1/xq2@a/m", "xq1/xq2"},
        {"redis+sentinel://:xq1@xq2@a/m?db=3", "xq1@xq2"},
        {"redis+sentinel://u:xq1#xq2@a/m?db=x", std::nullopt},
        {"redis+sentinel://u:xq1@a/m?protocol=7", std::nullopt},
        {"redis+sentinel://a/m?sentinel_password=xq1#xq2", "xq1#xq2"},
        {"redis+sentinel://a/m?sentinel_username=su&sentinel_password=xq1/xq2?", "xq1/xq2?"},
        {"redis+sentinel://a:notaport/m?sentinel_password=xq1#xq2", std::nullopt},
        {"redis+sentinel://a:notaport/m?sentinel_password=xq1&sentinel_username=u", std::nullopt},
        {"redis+sentinel://u:xq1@/m?sentinel_password=xq2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            auto password = password_through(c.url);
            if (c.password) {
                EXPECT_EQ(password, c.password);
            } else {
                ADD_FAILURE() << "accepted";
            }
        } catch (const Error& e) {
            EXPECT_FALSE(c.password) << e.report();
            EXPECT_FALSE(shows_credential(e.report())) << e.report();
        } catch (const RedisError& e) {
            EXPECT_FALSE(c.password) << e.what();
            EXPECT_EQ(e.kind(), RedisErrorKind::InvalidClientConfig);
            EXPECT_FALSE(shows_credential(e.what())) << e.what();
        }
        EXPECT_FALSE(shows_credential(redact_url(c.url))) << redact_url(c.url);
    }
}

TEST(SentinelUrl, SentinelCredentialsAreEncodedOnlyWhereTheyWouldEndTheUserInformation) {
    auto p = parse_sentinel_url("redis+sentinel://a/m?sentinel_username=s:u&sentinel_password=p%41:#");
    // Text that is already encoded keeps its meaning; ":" ends a user name but not a password.
    EXPECT_EQ(p.sentinel_urls, std::vector<std::string>{"redis://s%3Au:p%41:%23@a"});
    auto node = parse_redis_url(p.sentinel_urls[0]);
    EXPECT_EQ(node.redis.username, "s:u");
    EXPECT_EQ(node.redis.password, "pA:#");
}

}  // namespace
}  // namespace kestrum::metadata
