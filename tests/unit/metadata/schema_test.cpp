// Key schema, compare-and-set reply parsing, argument encodings and the liveness rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "kestrum/metadata/cas.hpp"
#include "kestrum/metadata/circuit_breaker.hpp"
#include "kestrum/metadata/keys.hpp"
#include "kestrum/metadata/ops/registry.hpp"
#include "kestrum/metadata/redis_numbers.hpp"

namespace kestrum::metadata {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(KeySchema, BuildsEveryKeyVerbatim) {
    EXPECT_EQ(obj_key("default", "a:b"), "kestrum:default:obj:a:b");
    EXPECT_EQ(obj_key("default", ""), "kestrum:default:obj:");
    EXPECT_EQ(obj_key("", "k"), "kestrum::obj:k");
    EXPECT_EQ(access_key("default", "a b"), "kestrum:default:obj_access:a b");
    EXPECT_EQ(segment_key("default", model::SegmentId{"c1", 0}), "kestrum:default:segment:c1#0");
    EXPECT_EQ(client_key("default", "c1"), "kestrum:default:client:c1");
    EXPECT_EQ(client_live_key("default", "c1"), "kestrum:default:client:c1:live");
    EXPECT_EQ(client_nixl_md_key("default", "c1"), "kestrum:default:client:c1:nixl_md");
    EXPECT_EQ(cache_node_index_key("default"), "kestrum:default:cache_nodes");
}

TEST(CasReply, AcceptsOkAndStaleIds) {
    struct Case {
        const char* reply;
        CommitOutcome want;
    };
    const Case cases[] = {
        {"OK", CommitOutcome::applied()},
        {"STALE:42", CommitOutcome::stale(42)},
        {"STALE:+42", CommitOutcome::stale(42)},
        {"STALE:042", CommitOutcome::stale(42)},
        {"STALE:0", CommitOutcome::stale(0)},
        {"STALE:18446744073709551615", CommitOutcome::stale(kU64Max)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_cas_reply(c.reply), c.want) << c.reply;
}

TEST(CasReply, RejectsMalformedStaleIdsWithTheParseFailureAsCause) {
    struct Case {
        const char* reply;
        const char* message;
        const char* cause;
    };
    const Case cases[] = {
        {"STALE:", R"(unexpected Redis CAS stale object id: "")", "cannot parse integer from empty string"},
        {"STALE:+", R"(unexpected Redis CAS stale object id: "+")", "invalid digit found in string"},
        {"STALE:-1", R"(unexpected Redis CAS stale object id: "-1")", "invalid digit found in string"},
        {"STALE: 42", R"(unexpected Redis CAS stale object id: " 42")", "invalid digit found in string"},
        {"STALE:++1", R"(unexpected Redis CAS stale object id: "++1")", "invalid digit found in string"},
        {"STALE:100000000000000000000", R"(unexpected Redis CAS stale object id: "100000000000000000000")",
         "number too large to fit in target type"},
        {"STALE:18446744073709551616", R"(unexpected Redis CAS stale object id: "18446744073709551616")",
         "number too large to fit in target type"},
        {"STALE:4\"\n", R"(unexpected Redis CAS stale object id: "4\"\n")", "invalid digit found in string"},
    };
    for (const auto& c : cases) {
        try {
            parse_cas_reply(c.reply);
            ADD_FAILURE() << "accepted " << c.reply;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
            ASSERT_EQ(e.chain().size(), 2u) << c.reply;
            EXPECT_EQ(e.chain()[1], c.cause) << c.reply;
        }
    }
}

TEST(CasReply, RejectsEveryOtherReply) {
    for (const char* reply : {"MISSING", "ok", "OK ", "OK\r\n", " OK", "STALE", "STALE42", "stale:1", ""}) {
        try {
            parse_cas_reply(reply);
            ADD_FAILURE() << "accepted " << reply;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), std::string("unexpected Redis CAS reply: ") + reply);
            EXPECT_EQ(e.chain().size(), 1u);
        }
    }
}

TEST(CasScripts, DigestsAreTheSha1OfTheTexts) {
    EXPECT_EQ(commit_object_script().text(), COMMIT_OBJECT_SCRIPT);
    EXPECT_EQ(update_object_script().text(), UPDATE_OBJECT_SCRIPT);
    EXPECT_EQ(remove_object_script().text(), REMOVE_OBJECT_SCRIPT);
    EXPECT_EQ(commit_object_script().sha1(), sha1_hex(COMMIT_OBJECT_SCRIPT));
    EXPECT_EQ(commit_object_script().sha1().size(), 40u);
    EXPECT_NE(commit_object_script().sha1(), update_object_script().sha1());
    EXPECT_NE(update_object_script().sha1(), remove_object_script().sha1());
}

TEST(CommitOutcomeTest, ShowsItsCase) {
    EXPECT_EQ(CommitOutcome::applied().debug(), "Applied");
    EXPECT_EQ(fmt::format("{}", CommitOutcome::stale(7)), "Stale(7)");
    EXPECT_TRUE(CommitOutcome::stale(0).is_stale());
    EXPECT_EQ(CommitOutcome::stale(0).kind, CommitOutcome::Stale);
    EXPECT_NE(CommitOutcome::stale(1), CommitOutcome::stale(2));
}

TEST(RedisNumbers, UnsignedTextAndSaturatingSignedText) {
    EXPECT_EQ(unsigned_decimal(0), "0");
    EXPECT_EQ(unsigned_decimal(kU64Max), "18446744073709551615");
    EXPECT_EQ(signed_decimal(0), "0");
    EXPECT_EQ(signed_decimal(9223372036854775807ULL), "9223372036854775807");
    EXPECT_EQ(signed_decimal(9223372036854775808ULL), "9223372036854775807");
    EXPECT_EQ(signed_decimal(kU64Max), "9223372036854775807");
    EXPECT_EQ(clamp_script_ttl_ms(0), 0u);
    EXPECT_EQ(clamp_script_ttl_ms(kMaxScriptTtlMs), kMaxScriptTtlMs);
    EXPECT_EQ(clamp_script_ttl_ms(kMaxScriptTtlMs + 1), kMaxScriptTtlMs);
    EXPECT_EQ(clamp_script_ttl_ms(kU64Max), kMaxScriptTtlMs);
    // Exact as a double, so the scripts' tonumber() keeps it.
    EXPECT_EQ(static_cast<std::uint64_t>(static_cast<double>(kMaxScriptTtlMs)), kMaxScriptTtlMs);
}

TEST(ClientLiveness, Table) {
    const std::uint64_t now = 1'000'000'000;
    struct Case {
        bool marker;
        std::int64_t pttl;
        std::uint64_t last_seen_ms;
        bool live;
    };
    const Case cases[] = {
        {true, -2, 0, true},                 // marker decides
        {true, 300000, 0, true},
        {false, -1, now, false},              // no expiry: huge as unsigned
        {false, -2, now, false},              // no record
        {false, 10000, now - 10000, true},    // age exactly at the bound
        {false, 10001, now, false},           // record TTL above the bound, whatever the age
        {false, 5000, now - 10001, false},    // too old
        {false, 5000, now + 60000, true},     // in the future: age 0
        {false, 0, now, true},
    };
    for (const auto& c : cases) {
        model::ClientMetadata record;
        record.client_id = "c";
        record.last_seen_ms = c.last_seen_ms;
        EXPECT_EQ(client_metadata_is_live_at(record, c.marker, c.pttl, now), c.live)
            << c.marker << " " << c.pttl << " " << c.last_seen_ms;
    }
    model::ClientMetadata fresh;
    fresh.last_seen_ms = now_ms();
    EXPECT_TRUE(client_metadata_is_live(fresh, false, 5000));
    EXPECT_FALSE(client_metadata_is_live(fresh, false, 300000));
}

TEST(ClientLiveness, CacheNodeNeedsRemoteWritesAndAnRpcAddress) {
    model::ClientMetadata r;
    EXPECT_FALSE(is_cache_node(r));
    r.accepts_remote_writes = true;
    EXPECT_FALSE(is_cache_node(r));
    r.remote_rpc_addr = "127.0.0.1:9000";
    EXPECT_TRUE(is_cache_node(r));
    r.accepts_remote_writes = false;
    EXPECT_FALSE(is_cache_node(r));
}

}  // namespace
}  // namespace kestrum::metadata
