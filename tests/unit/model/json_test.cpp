/*
 * Pins the JSON form of the model records in both directions: the exact text that to_json writes,
 * the values that deserialize<T> reads back, and the full message and position of each refused
 * text. The passing cases go through read_ok and expect_golden, the refused ones through
 * expect_failures, which compares whole messages, so a reworded error or a column off by one fails
 * a test. sample_object and kSampleObjectJson are one record in two forms and feed the golden,
 * reordering and mutation tests. The last part mutates valid texts with fixed random seeds and
 * checks that whatever the reader accepts survives being written and read again.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrum/model/json.hpp"

namespace kestrum::model {
namespace {

// The tests copy this record and change single fields, and kSampleObjectJson spells it out, so a
// change here must be made there too. The values sit on edges: 9223372036854775809 is 2^63 + 1 and
// fits only an unsigned 64-bit integer, and 262145 bytes is one more than a 262144-byte slice,
// which gives two slices with a tail of 1.
ObjectMetadata sample_object() {
    ObjectMetadata m;
    m.object_id = 9223372036854775809ULL;
    // Holds a quote, a backslash, a line feed and the byte 0x01, which the writer must escape,
    // then a two-byte UTF-8 character, a slash and 0x7f, which it must copy as they are. A hex
    // escape in C++ runs on as long as hex digits follow, so each one here is followed by a
    // backslash, a slash or the closing quote.
    m.key = "k\"q\\\n\x01\xc3\xa9/\x7f";
    m.size = 262145;
    m.layout = SliceLayout::for_size(262145);
    m.state = ObjectState::Visible;
    m.creator_client = "node-a";
    m.location.holder = "node-a";
    m.location.segment_id = SegmentId{"node-a", 0};
    m.location.tier = Tier::Dram;
    m.location.offset = 128;
    m.location.size = 262208;
    m.created_at_ms = 1700000000000ULL;
    m.expire_at_ms = 1700000060000ULL;
    m.version = 1;
    m.fingerprint = {1, 0, 255};
    return m;
}

const std::string kSampleObjectJson =
    R"({"object_id":9223372036854775809,"key":"k\"q\\\n\u0001)"
    "\xc3\xa9/\x7f"
    R"(","size":262145,"layout":{"slice_size":262144,"slice_count":2,"tail_size":1},"state":"Visible",)"
    R"("creator_client":"node-a","location":{"holder":"node-a","segment_id":{"client_id":"node-a",)"
    R"("segment_index":0},"tier":"Dram","offset":128,"size":262208,"storage_ref":null},)"
    R"("created_at_ms":1700000000000,"expire_at_ms":1700000060000,"version":1,"fingerprint":[1,0,255]})";

// Reads a text that is expected to be valid and hands back the record. The failure is recorded
// with ADD_FAILURE because the ASSERT macros return without a value and so can't be used in a
// function that returns T.
template <class T>
T read_ok(std::string_view json) {
    auto r = deserialize<T>(json);
    if (!r.ok()) ADD_FAILURE() << "reading " << json << " failed: " << r.error().message();
    return std::move(r).value();
}

// Golden texts: writing gives exactly the text and reading the text gives the record back.
template <class T>
void expect_golden(const T& value, const std::string& json) {
    // The two directions are checked separately: a writer and a reader that agreed on a wrong
    // member name would pass a plain round trip, but not the comparison with the literal text.
    EXPECT_EQ(to_json(value), json);
    EXPECT_EQ(read_ok<T>(json), value) << json;
}

TEST(RecordJsonTest, ObjectMetadataGoldenWithEscapesAndTopBitId) {
    expect_golden(sample_object(), kSampleObjectJson);
}

// Covers the other end of the ranges: 18446744073709551615 is 2^64 - 1, the largest unsigned
// 64-bit value, and must be written in full digits. An object of size 0 still has the slice size
// 262144, but zero slices and a zero tail. The cleared fingerprint leaves its member out of the
// text, so version comes last.
TEST(RecordJsonTest, ObjectMetadataGoldenMaxIdEmptyFingerprintSharedFs) {
    ObjectMetadata m = sample_object();
    m.object_id = 18446744073709551615ULL;
    m.key = "blk/0";
    m.size = 0;
    m.layout = SliceLayout::for_size(0);
    m.state = ObjectState::Expired;
    m.location.tier = Tier::SharedFs;
    m.location.offset = 0;
    m.location.size = 0;
    m.location.storage_ref = "/mnt/shared/ab/cd.bin";
    m.created_at_ms = 0;
    m.expire_at_ms = 18446744073709551615ULL;
    m.version = 7;
    m.fingerprint.clear();
    expect_golden(
        m,
        R"({"object_id":18446744073709551615,"key":"blk/0","size":0,)"
        R"("layout":{"slice_size":262144,"slice_count":0,"tail_size":0},"state":"Expired",)"
        R"("creator_client":"node-a","location":{"holder":"node-a","segment_id":{"client_id":"node-a",)"
        R"("segment_index":0},"tier":"SharedFs","offset":0,"size":0,"storage_ref":"/mnt/shared/ab/cd.bin"},)"
        R"("created_at_ms":0,"expire_at_ms":18446744073709551615,"version":7})");
}

TEST(RecordJsonTest, ObjectMetadataReadsMembersInAnyOrderWithWhitespaceAndUnknownMembers) {
    const std::string json =
        " {\n\t\"version\" : 1 , \"fingerprint\":[ 1 , 0 , 255 ],\"expire_at_ms\":1700000060000,"
        "\"extra\":{\"a\":[1,{\"b\":null},\"x\"],\"c\":-1.5e3},"
        "\"created_at_ms\":1700000000000,\"location\":{\"storage_ref\":null,\"size\":262208,\"offset\":128,"
        "\"tier\":\"Dram\",\"more\":[],\"segment_id\":{\"segment_index\":0,\"client_id\":\"node-a\"},"
        "\"holder\":\"node-a\"},\"creator_client\":\"node-a\",\"state\":\"Visible\","
        "\"layout\":{\"tail_size\":1,\"slice_count\":2,\"slice_size\":262144},\"size\":262145,"
        "\"key\":\"k\\\"q\\\\\\n\\u0001\\u00e9/\x7f\",\"object_id\":9223372036854775809,\"tail\":true}\r\n ";
    EXPECT_EQ(read_ok<ObjectMetadata>(json), sample_object());
}

TEST(RecordJsonTest, FingerprintAbsentOrEmpty) {
    ObjectMetadata m = sample_object();
    m.fingerprint.clear();
    std::string json = to_json(m);
    EXPECT_EQ(json.find("fingerprint"), std::string::npos);
    EXPECT_TRUE(read_ok<ObjectMetadata>(json).fingerprint.empty());
    // An explicit empty list reads too (and is written back without the member).
    std::string with_empty = json.substr(0, json.size() - 1) + R"(,"fingerprint":[]})";
    EXPECT_EQ(read_ok<ObjectMetadata>(with_empty), m);
}

// Unlike an empty fingerprint, a missing storage_ref is written out, as null. On reading, null and
// an absent member mean the same.
TEST(RecordJsonTest, ObjectLocationStorageRefNullOrAbsentReadsAsNone) {
    ObjectLocation loc{"h", SegmentId{"h", 2}, Tier::Dram, 64, 4096, std::nullopt};
    expect_golden(loc, R"({"holder":"h","segment_id":{"client_id":"h","segment_index":2},"tier":"Dram",)"
                       R"("offset":64,"size":4096,"storage_ref":null})");
    EXPECT_EQ(read_ok<ObjectLocation>(R"({"holder":"h","segment_id":{"client_id":"h","segment_index":2},)"
                                      R"("tier":"Dram","offset":64,"size":4096})"),
              loc);
}

// Here absent optionals are left out on writing, in contrast to storage_ref in a location, which
// is written as null. The middle block sets both optionals and shows where they stand among the
// other members.
TEST(RecordJsonTest, ClientMetadataOptionalMembers) {
    ClientMetadata c{"node-a", "host-1", "10.0.0.1:7000", 1024, 1700000000000ULL, std::nullopt, false,
                     std::nullopt, 4096};
    expect_golden(c, R"({"client_id":"node-a","hostname":"host-1","data_plane_addr":"10.0.0.1:7000",)"
                     R"("free_dram":1024,"last_seen_ms":1700000000000,"accepts_remote_writes":false,"total_dram":4096})");
    c.arena_ptr = 140737488355328ULL;
    c.accepts_remote_writes = true;
    c.remote_rpc_addr = "10.0.0.1:7001";
    expect_golden(c, R"({"client_id":"node-a","hostname":"host-1","data_plane_addr":"10.0.0.1:7000",)"
                     R"("free_dram":1024,"last_seen_ms":1700000000000,"arena_ptr":140737488355328,)"
                     R"("accepts_remote_writes":true,"remote_rpc_addr":"10.0.0.1:7001","total_dram":4096})");

    // An optional member may be null or absent. accepts_remote_writes and total_dram are not
    // optional in that sense: when absent they take the defaults false and 0, and null is refused
    // for total_dram, as the failure tests show.
    ClientMetadata minimal = read_ok<ClientMetadata>(
        R"({"client_id":"c","hostname":"h","data_plane_addr":"a","free_dram":1,"last_seen_ms":2,)"
        R"("arena_ptr":null,"remote_rpc_addr":null})");
    EXPECT_EQ(minimal, (ClientMetadata{"c", "h", "a", 1, 2, std::nullopt, false, std::nullopt, 0}));
}

// SegmentMetadata and SegmentState are checked in the writing direction only, so this test says
// nothing about reading them.
TEST(RecordJsonTest, SegmentRecordsAndSmallRecords) {
    SegmentMetadata s{SegmentId{"c1", 3}, "c1", Tier::Dram, 1 << 20, 4096, SegmentState::Draining, 99};
    EXPECT_EQ(to_json(s), R"({"segment_id":{"client_id":"c1","segment_index":3},"client_id":"c1","tier":"Dram",)"
                          R"("capacity":1048576,"used":4096,"state":"Draining","last_heartbeat_ms":99})");
    expect_golden(SegmentId{"c1", 3}, R"({"client_id":"c1","segment_index":3})");
    expect_golden(SegmentId{"c", 4294967295u}, R"({"client_id":"c","segment_index":4294967295})");
    expect_golden(SliceLayout{262144, 3, 75712}, R"({"slice_size":262144,"slice_count":3,"tail_size":75712})");
    // An enumeration is a complete JSON document by itself, a quoted name, which is why the
    // expected texts contain their own quotes.
    const std::pair<Tier, const char*> tiers[] = {{Tier::Dram, "\"Dram\""},
                                                 {Tier::LocalSsd, "\"LocalSsd\""},
                                                 {Tier::Gds, "\"Gds\""},
                                                 {Tier::SharedFs, "\"SharedFs\""},
                                                 {Tier::RemoteObject, "\"RemoteObject\""}};
    for (auto [tier, text] : tiers) expect_golden(tier, text);
    const std::pair<ObjectState, const char*> states[] = {{ObjectState::Pending, "\"Pending\""},
                                                         {ObjectState::Visible, "\"Visible\""},
                                                         {ObjectState::Deleting, "\"Deleting\""},
                                                         {ObjectState::Expired, "\"Expired\""}};
    for (auto [state, text] : states) expect_golden(state, text);
    EXPECT_EQ(to_json(SegmentState::Active), "\"Active\"");
    EXPECT_EQ(to_json(SegmentState::Full), "\"Full\"");
    EXPECT_EQ(to_json(SegmentState::Lost), "\"Lost\"");
}

TEST(RecordJsonTest, WriterEscapesEveryControlCharacter) {
    std::string key;
    for (int c = 0; c < 0x20; ++c) key.push_back(static_cast<char>(c));
    ObjectMetadata m = sample_object();
    m.key = key;
    std::string json = to_json(m);
    EXPECT_NE(json.find(R"("key":"\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
                        R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d)"
                        R"(\u001e\u001f")"),
              std::string::npos)
        << json;
    EXPECT_EQ(read_ok<ObjectMetadata>(json), m);
}

// serialize adds to the caller's buffer and must not clear it, so several values can be written
// one after another into one string.
TEST(RecordJsonTest, SerializeAppends) {
    std::string out = "prefix:";
    serialize(SegmentId{"a", 1}, out);
    EXPECT_EQ(out, R"(prefix:{"client_id":"a","segment_index":1})");
}

// The first text of each pair leaves out one member to show its default: allow_shared_fs and
// allow_cold_tier are both true when absent. The second text sets the same member to false, so a
// reader that ignored it would fail.
TEST(RecordJsonTest, OptionRecords) {
    EXPECT_EQ(read_ok<PutConfig>(R"({"ttl_ms":60000,"preferred_tier":"SharedFs"})"),
              (PutConfig{60000, Tier::SharedFs, true}));
    EXPECT_EQ(read_ok<PutConfig>(R"({"allow_shared_fs":false,"preferred_tier":"Dram","ttl_ms":0})"),
              (PutConfig{0, Tier::Dram, false}));
    EXPECT_EQ(read_ok<GetOptions>(R"({"prefer_local":false,"allow_remote":true,"timeout_ms":5})"),
              (GetOptions{false, true, true, 5}));
    EXPECT_EQ(read_ok<GetOptions>(R"({"prefer_local":true,"allow_remote":false,"allow_cold_tier":false,)"
                                  R"("timeout_ms":18446744073709551615})"),
              (GetOptions{true, false, false, 18446744073709551615ULL}));
}

TEST(RecordJsonTest, KeysAreMatchedAfterUnescapingAndUnknownDuplicatesAreSkipped) {
    EXPECT_EQ(read_ok<SegmentId>(R"({"x":1,"x":[2],"client\u005fid":"c","segment_index":0,"Client_id":5})"),
              (SegmentId{"c", 0}));
}

// expected is the whole message including its position, not a fragment; what only labels the case
// when a check fails.
struct Failure {
    const char* what;
    std::string json;
    std::string expected;
};

// A failed ASSERT returns from this helper, so the remaining cases of that list are skipped, while
// the calling test goes on to its next list. The message is checked twice, on the error and on its
// JsonError cause, so the two can't drift apart. The word template before cause_as is needed
// because the type of r depends on T.
template <class T>
void expect_failures(const std::vector<Failure>& cases) {
    for (const auto& f : cases) {
        auto r = deserialize<T>(f.json);
        ASSERT_FALSE(r.ok()) << f.what << ": " << f.json;
        EXPECT_EQ(r.error().message(), f.expected) << f.what << ": " << f.json;
        const JsonError* je = r.error().template cause_as<JsonError>();
        ASSERT_NE(je, nullptr) << f.what;
        EXPECT_EQ(je->display(), f.expected) << f.what;
    }
}

TEST(RecordJsonReaderFailures, SegmentId) {
    // Lines count from 1 and columns are bytes taken on the line. A wrong scalar is reported at
    // its last byte, but a wrong map or list before its opening bracket: for segment_index the
    // colon is byte 33, so {} gives column 33, and a list at the very start gives column 0. A
    // duplicate is reported just before its colon, after blanks: 28 without one, 30 with one. A
    // missing field is reported at the closing brace and names the first absent member in
    // declaration order. The first fault in reading order wins.
    expect_failures<SegmentId>({
        {"missing", R"({"client_id":"c1"})", "missing field `segment_index` at line 1 column 18"},
        {"missing first in declaration order", R"({"x":0})", "missing field `client_id` at line 1 column 7"},
        {"duplicate", R"({"client_id":"a","client_id":"b","segment_index":1})",
         "duplicate field `client_id` at line 1 column 28"},
        {"duplicate with blanks", R"({"client_id":"a", "client_id" : "b"})",
         "duplicate field `client_id` at line 1 column 30"},
        {"wrong type", R"({"client_id":5,"segment_index":1})",
         "invalid type: integer `5`, expected a string at line 1 column 14"},
        {"map for a number", R"({"client_id":"c","segment_index":{}})",
         "invalid type: map, expected u32 at line 1 column 33"},
        {"null string", R"({"client_id":null,"segment_index":1})",
         "invalid type: null, expected a string at line 1 column 17"},
        {"u32 out of range", R"({"client_id":"c","segment_index":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
        {"string with escapes for a number", R"({"segment_index":"a\"b"})",
         "invalid type: string \"a\\\"b\", expected u32 at line 1 column 23"},
        {"bool for a number", R"({"segment_index":true})",
         "invalid type: boolean `true`, expected u32 at line 1 column 21"},
        {"array at record level", "[1]", "invalid type: sequence, expected struct SegmentId at line 1 column 0"},
        {"string at record level", R"(  "c1#0")",
         "invalid type: string \"c1#0\", expected struct SegmentId at line 1 column 8"},
        {"trailing characters", R"({"client_id":"c","segment_index":1} x)", "trailing characters at line 1 column 37"},
        {"second document", "{\"client_id\":\"c\",\"segment_index\":1}\n{}", "trailing characters at line 2 column 1"},
        {"trailing comma", R"({"client_id":"c",})", "trailing comma at line 1 column 18"},
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"blank", " \n ", "EOF while parsing a value at line 2 column 1"},
        {"truncated", R"({"client_id":"c")", "EOF while parsing an object at line 1 column 16"},
        {"truncated after a comma", R"({"client_id":"c", )", "EOF while parsing a value at line 1 column 18"},
        {"truncated after the brace", "{ ", "EOF while parsing an object at line 1 column 2"},
        {"missing colon", R"({"client_id" "c"})", "expected `:` at line 1 column 14"},
        {"not json", "x", "expected value at line 1 column 1"},
        {"misspelt literal", "nope", "expected ident at line 1 column 2"},
        {"type error before a later syntax error", R"({"client_id":5,)",
         "invalid type: integer `5`, expected a string at line 1 column 14"},
        {"syntax error inside a skipped member", R"({"client_id":"c","x":[1,2)",
         "EOF while parsing a list at line 1 column 25"},
        {"invalid utf-8 in a string", "{\"client_id\":\"\xff\"}", "invalid unicode code point at line 1 column 15"},
    });
}

// These texts depend on the length carried by the string, since neither a NUL nor a missing
// continuation byte may make the reader stop early or look past the end.
TEST(RecordJsonReaderFailures, TextsCutInACharacterOrHoldingNulBytes) {
    // The text ends inside a multi-byte character, or holds a NUL byte, which the reader
    // must treat as the byte it is rather than as the end of the text.
    const std::string head = R"({"client_id":")";
    // The opening part is 14 bytes long, so a cut character is reported at column 15, its first
    // byte, however many of its continuation bytes are there. The strings with a NUL pass an
    // explicit length, because the plain constructor would stop at that byte: 36 is the 35-byte
    // record plus the NUL, which is then found at column 36.
    expect_failures<SegmentId>({
        {"cut after a two-byte lead", head + "\xc3", "invalid unicode code point at line 1 column 15"},
        {"cut inside a three-byte character", head + "\xe2\x82", "invalid unicode code point at line 1 column 15"},
        {"cut inside a four-byte character", head + "\xf0\x9f\x98",
         "invalid unicode code point at line 1 column 15"},
        {"lone four-byte lead", head + "\xf4", "invalid unicode code point at line 1 column 15"},
        {"nul byte in a string", head + std::string("a\0b\"}", 4),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
        {"nul byte after the record", std::string("{\"client_id\":\"c\",\"segment_index\":1}\0", 36),
         "trailing characters at line 1 column 36"},
        {"nul byte between members", std::string("{\"client_id\":\"c\"\0}", 18),
         "expected `,` or `}` at line 1 column 17"},
    });
}

TEST(RecordJsonReaderFailures, RawControlCharactersInKeysAndValues) {
    // Every character below 0x20 written raw inside a string, in a member name and in a value,
    // is reported at the character (a line feed starts line 2).
    const std::string message = "control character (\\u0000-\\u001F) found while parsing a string at ";
    // Starts at 0, so the NUL byte is covered too; it is added as a single char, which keeps it in
    // the string.
    for (int c = 0; c < 0x20; ++c) {
        const char ch = static_cast<char>(c);
        const std::string key_text = std::string("{\"client") + ch + "_id\":\"c\",\"segment_index\":1}";
        const std::string value_text = std::string("{\"client_id\":\"c") + ch + "\",\"segment_index\":1}";
        auto where = [&](std::size_t offset) {
            return ch == '\n' ? std::string("line 2 column 0") : "line 1 column " + std::to_string(offset + 1);
        };
        SCOPED_TRACE(c);
        expect_failures<SegmentId>({
            {"in a key", key_text, message + where(8)},
            {"in a value", value_text, message + where(15)},
        });
    }
}

TEST(RecordJsonTest, LongRecordsReadLikeShortOnes) {
    // Texts of many kilobytes: escapes are decoded and failures positioned as in short ones.
    ObjectMetadata m = sample_object();
    // The characters that need care sit in the middle, with 3000 plain bytes on either side, so
    // that decoding has to start and stop far from both ends of the string.
    m.key = std::string(3000, 'k') + "\"\\\n\u00e9" + std::string(3000, 'q');
    m.location.storage_ref = std::string(2000, 'r');
    EXPECT_EQ(read_ok<ObjectMetadata>(to_json(m)), m);

    const std::string long_id(5000, 'c');
    // With 14 bytes before the id and 5000 in it, the closing quote is byte 5015 and the comma
    // 5016. The name of the next member takes 15 bytes and its colon one, reaching 5032, and "x"
    // with its quotes ends at 5035. A lone lead byte directly after the id is byte 5015.
    expect_failures<SegmentId>({
        {"type error after a long member", R"({"client_id":")" + long_id + R"(","segment_index":"x"})",
         "invalid type: string \"x\", expected u32 at line 1 column 5035"},
        {"cut after a long member", R"({"client_id":")" + long_id + "\",", "EOF while parsing a value at line 1 column 5016"},
        {"long text cut after a four-byte lead", R"({"client_id":")" + long_id + "\xf0",
         "invalid unicode code point at line 1 column 5015"},
    });
}

// Any number that isn't a plain non-negative integer within 64 bits must be refused, and the
// message depends on how the number was classified.
TEST(RecordJsonReaderFailures, NumbersForU64) {
    // A PutConfig text whose ttl_ms starts at column 11.
    auto put = [](const std::string& ttl) { return R"({"ttl_ms":)" + ttl + R"(,"preferred_tier":"Dram"})"; };
    // A negative integer that fits a signed 64-bit value is reported as an integer; beyond that
    // range, or past the unsigned maximum, it becomes a floating point number, as does -0. Whole
    // values such as 2.0 and 1e3 are refused as well, because the notation decides and not the
    // value. In 01 the number ends after the 0, so the 1 at column 12 is found where a comma or
    // brace should be. The column is that of the last digit: -1 starts at 11 and ends at 12.
    expect_failures<PutConfig>({
        {"negative", put("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 12"},
        {"most negative i64", put("-9223372036854775808"),
         "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 30"},
        {"below i64", put("-9223372036854775809"),
         "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 30"},
        {"negative zero", put("-0"), "invalid type: floating point `-0.0`, expected u64 at line 1 column 12"},
        {"fraction", put("1.5"), "invalid type: floating point `1.5`, expected u64 at line 1 column 13"},
        {"integral fraction", put("2.0"), "invalid type: floating point `2.0`, expected u64 at line 1 column 13"},
        {"exponent", put("1e3"), "invalid type: floating point `1000.0`, expected u64 at line 1 column 13"},
        {"small", put("0.0001"), "invalid type: floating point `0.0001`, expected u64 at line 1 column 16"},
        {"tiny", put("1.25e-7"), "invalid type: floating point `1.25e-7`, expected u64 at line 1 column 17"},
        {"large", put("1e20"), "invalid type: floating point `1e20`, expected u64 at line 1 column 14"},
        {"one past u64", put("18446744073709551616"),
         "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 30"},
        {"out of double range", put("1e400"), "number out of range at line 1 column 15"},
        {"leading zero", put("01"), "expected `,` or `}` at line 1 column 12"},
        {"null", put("null"), "invalid type: null, expected u64 at line 1 column 14"},
        {"string", put("\"5\""), "invalid type: string \"5\", expected u64 at line 1 column 13"},
        {"array", put("[5]"), "invalid type: sequence, expected u64 at line 1 column 10"},
    });
    // The largest accepted value, one below the smallest refused above, so together they fix the
    // limit exactly.
    auto ok = deserialize<PutConfig>(put("18446744073709551615"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->ttl_ms, 18446744073709551615ULL);
}

TEST(RecordJsonReaderFailures, EnumerationsAndOptions) {
    // Names are matched with their case. A string that is no known name is an unknown variant and
    // lists the valid ones in order, while any other JSON type is an invalid type. Adding a tier
    // therefore changes these messages.
    expect_failures<Tier>({
        {"lower case", R"("dram")",
         "unknown variant `dram`, expected one of `Dram`, `LocalSsd`, `Gds`, `SharedFs`, `RemoteObject` at line 1 column 6"},
        {"number", "3", "invalid type: integer `3`, expected variant identifier at line 1 column 1"},
        {"null", "null", "invalid type: null, expected variant identifier at line 1 column 4"},
        {"object form", R"({"Dram":null})", "invalid type: map, expected variant identifier at line 1 column 0"},
    });
    expect_failures<ObjectState>({
        {"unknown", R"("visible")",
         "unknown variant `visible`, expected one of `Pending`, `Visible`, `Deleting`, `Expired` at line 1 column 9"},
    });
    // A member with a default may be left out but not set to null: allow_shared_fs with null is a
    // type error, not a request for the default.
    expect_failures<PutConfig>({
        {"missing preferred_tier", R"({"ttl_ms":1})", "missing field `preferred_tier` at line 1 column 12"},
        {"enum of wrong type", R"({"ttl_ms":1,"preferred_tier":3})",
         "invalid type: integer `3`, expected variant identifier at line 1 column 30"},
        {"unknown tier", R"({"ttl_ms":1,"preferred_tier":"dram"})",
         "unknown variant `dram`, expected one of `Dram`, `LocalSsd`, `Gds`, `SharedFs`, `RemoteObject` at line 1 column 35"},
        {"null default bool", R"({"ttl_ms":1,"preferred_tier":"Dram","allow_shared_fs":null})",
         "invalid type: null, expected a boolean at line 1 column 58"},
    });
    expect_failures<GetOptions>({
        {"missing prefer_local", R"({"allow_remote":true,"timeout_ms":1})",
         "missing field `prefer_local` at line 1 column 36"},
        {"missing on line 3", "{\n \"prefer_local\": true\n}", "missing field `allow_remote` at line 3 column 1"},
        {"null on line 3", "{\n  \"prefer_local\": true,\n  \"allow_remote\": null\n}",
         "invalid type: null, expected a boolean at line 3 column 22"},
        {"number for bool", R"({"prefer_local":1})", "invalid type: integer `1`, expected a boolean at line 1 column 17"},
    });
}

TEST(RecordJsonReaderFailures, NestedRecordsAndLists) {
    // A member missing from a nested record is reported at the closing brace of that record,
    // column 44 here, and not at the outer one in column 45. storage_ref may be absent, so the
    // last case names offset as the first required member that is missing.
    expect_failures<ObjectLocation>({
        {"display form for segment id", R"({"holder":"h","segment_id":"c1#0"})",
         "invalid type: string \"c1#0\", expected struct SegmentId at line 1 column 33"},
        {"missing inside nested", R"({"holder":"h","segment_id":{"client_id":"c"}})",
         "missing field `segment_index` at line 1 column 44"},
        {"storage_ref of wrong type", R"({"storage_ref":7})", "invalid type: integer `7`, expected a string at line 1 column 16"},
        {"missing after all read", R"({"holder":"h","segment_id":{"client_id":"c","segment_index":0},"tier":"Dram"})",
         "missing field `offset` at line 1 column 77"},
    });
    // An absent or empty fingerprint is fine, but null is not, and each element must fit 0 to 255.
    // In [1,256] the fault is placed at the last digit of the element, column 21. Records are read
    // from objects only, so a layout given as a list is refused even though its three values are
    // in the right order.
    expect_failures<ObjectMetadata>({
        {"fingerprint null", R"({"fingerprint":null})", "invalid type: null, expected a sequence at line 1 column 19"},
        {"fingerprint byte too big", R"({"fingerprint":[1,256]})",
         "invalid value: integer `256`, expected u8 at line 1 column 21"},
        {"fingerprint byte negative", R"({"fingerprint":[-1]})",
         "invalid value: integer `-1`, expected u8 at line 1 column 18"},
        {"fingerprint as string", R"({"fingerprint":"ab"})",
         "invalid type: string \"ab\", expected a sequence at line 1 column 19"},
        {"layout as array", R"({"layout":[262144,1,1]})",
         "invalid type: sequence, expected struct SliceLayout at line 1 column 10"},
        {"location null", R"({"location":null})", "invalid type: null, expected struct ObjectLocation at line 1 column 16"},
        {"state unknown", R"({"state":"Gone"})",
         "unknown variant `Gone`, expected one of `Pending`, `Visible`, `Deleting`, `Expired` at line 1 column 15"},
        {"duplicate key", R"({"key":"a","key":"b"})", "duplicate field `key` at line 1 column 16"},
        {"everything missing", "{}", "missing field `object_id` at line 1 column 2"},
        {"number as record", "42", "invalid type: integer `42`, expected struct ObjectMetadata at line 1 column 2"},
    });
    // arena_ptr accepts null but still checks the type of any other value. total_dram has a
    // default yet is not optional, so null is refused.
    expect_failures<ClientMetadata>({
        {"arena_ptr of wrong type", R"({"arena_ptr":"0x10"})",
         "invalid type: string \"0x10\", expected u64 at line 1 column 19"},
        {"null total_dram", R"({"total_dram":null})", "invalid type: null, expected u64 at line 1 column 18"},
        {"missing last_seen_ms", R"({"client_id":"c","hostname":"h","data_plane_addr":"a","free_dram":1})",
         "missing field `last_seen_ms` at line 1 column 68"},
    });
}

TEST(RecordJsonReaderFailures, TopLevelMissingInObjectMetadataNamesTheFirstAbsentMember) {
    ObjectMetadata m = sample_object();
    std::string json = to_json(m);
    // Drop "size":262145, (a required member).
    const std::string member = R"("size":262145,)";
    // Location has a size member as well, but with the value 262208, so the search matches only
    // the top-level one. That inner size must not count as the missing member either.
    auto at = json.find(member);
    ASSERT_NE(at, std::string::npos);
    json.erase(at, member.size());
    auto r = deserialize<ObjectMetadata>(json);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), fmt::format("missing field `size` at line 1 column {}", json.size()));
}

TEST(RecordJsonReaderFailures, DeepNestingInAnUnknownMemberIsSkippedWithoutRecursion) {
    // 100000 open lists: a reader that called itself once per level could run out of stack here.
    // The known members come after this value, so the skip must also end at exactly the right
    // bracket.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    auto r = deserialize<SegmentId>(R"({"x":)" + deep + R"(,"client_id":"c","segment_index":1})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, (SegmentId{"c", 1}));
}

TEST(RecordJsonReaderFailures, DamagedTextsFailCleanlyOrReadBackConsistently) {
    // Damaged copies of a valid record (bytes replaced, inserted, cut): each either fails with a
    // positioned message or reads as a record whose JSON form reads back to the same record.
    const std::string bytes = std::string("{}[],:\"\\0123456789-+.eEtrufalsn \n\x01\xff\xc3\xa9u") + '\0';
    // The fixed seed makes each run try the same texts, so a failure can be repeated.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 20000; ++i) {
        std::string json = kSampleObjectJson;
        int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // The position is always inside the text, since the string is never empty at this
            // point; the check at the end of the loop body keeps it so.
            std::size_t at = rng() % json.size();
            char b = bytes[rng() % bytes.size()];
            switch (rng() % 3) {
                case 0: json[at] = b; break;
                case 1: json.insert(json.begin() + static_cast<long>(at), b); break;
                default: json.resize(at); break;
            }
            // A cut at position 0 leaves nothing, and the next edit would then take a remainder by
            // zero. A single blank keeps the text non-empty and is still no valid record.
            if (json.empty()) json = " ";
        }
        auto r = deserialize<ObjectMetadata>(json);
        // Either outcome is allowed for a damaged text. An accepted one must give a stable record,
        // and a refused one must carry a position and a JsonError cause.
        if (r.ok()) {
            auto again = deserialize<ObjectMetadata>(to_json(*r));
            ASSERT_TRUE(again.ok()) << json;
            EXPECT_EQ(*again, *r) << json;
        } else {
            EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << json;
            EXPECT_NE(r.error().template cause_as<JsonError>(), nullptr);
        }
    }
}

// Both halves give the same message but at different places. A lone trailing half is reported at
// its last hex digit: 14 bytes come before it and the escape has 6, giving column 20. A lone
// leading half is reported at its backslash, column 15. In the reversed pair the leading half
// starts after 20 bytes, so column 21 shows that it is the one reported, although the trailing
// half comes first.
TEST(RecordJsonReaderFailures, UnpairedSurrogateEscapesAreRefusedWherePairsRead) {
    // A string may name a code point beyond the 16-bit range only as a leading surrogate escape
    // followed by a trailing one; either half alone is no character and cannot be stored as UTF-8.
    expect_failures<SegmentId>({
        {"lone trailing", R"({"client_id":"\uDC00","segment_index":1})",
         "lone leading surrogate in hex escape at line 1 column 20"},
        {"lone trailing, last of its range", R"({"client_id":"a\udfff"})",
         "lone leading surrogate in hex escape at line 1 column 21"},
        {"trailing after a complete pair", R"({"client_id":"\uD83D\uDE00\uDC00"})",
         "lone leading surrogate in hex escape at line 1 column 32"},
        {"pair in the wrong order (the leading half is found unpaired first)", R"({"client_id":"\uDE00\uD83D"})",
         "lone leading surrogate in hex escape at line 1 column 21"},
        {"lone trailing in a member name", R"({"\uDC00":1})", "lone leading surrogate in hex escape at line 1 column 8"},
        {"lone trailing in a skipped member", R"({"x":["\uDC01"]})",
         "lone leading surrogate in hex escape at line 1 column 13"},
        {"lone trailing on a later line", "{\"client_id\":\n \"\\uDC00\"}",
         "lone leading surrogate in hex escape at line 2 column 8"},
        {"lone leading", R"({"client_id":"\uD800"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {"leading followed by leading", R"({"client_id":"\uD800\uD800"})",
         "lone leading surrogate in hex escape at line 1 column 15"},
        {"an earlier type error still wins", R"({"segment_index":"x","client_id":"\uDC00"})",
         "invalid type: string \"x\", expected u32 at line 1 column 20"},
    });
    // Around the surrogate range everything reads, raw or escaped.
    const std::pair<std::string, std::string> accepted[] = {
        {R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
        {R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf"},
        {R"(\uD7FF)", "\xed\x9f\xbf"},
        {R"(\uE000)", "\xee\x80\x80"},
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},
        {R"(\u0000\u00e9\\uDC00)", std::string("\0\xc3\xa9\\uDC00", 9)},
    };
    // The list holds the lowest and highest neighbours of the surrogate range, D7FF and E000, and
    // the highest valid pair. In the last entry the backslash is itself escaped, so uDC00 after it
    // is ordinary text; its expected value has 9 bytes: a NUL, two for the accented letter, a
    // backslash and five letters and digits.
    for (const auto& [escaped, bytes] : accepted) {
        SegmentId id = read_ok<SegmentId>(R"({"client_id":")" + escaped + R"(","segment_index":0})");
        EXPECT_EQ(id.client_id, bytes) << escaped;
    }
}

// Reads `json` as T; when the reader accepts it, the record's JSON form must read back to the
// same record and write the same text again. Returns whether the first read succeeded.
template <class T>
bool expect_round_trip_if_accepted(const std::string& json) {
    auto first = deserialize<T>(json);
    // Refusal is a normal outcome for a mutated text and records no failure; the caller only uses
    // the result to count accepted ones.
    if (!first.ok()) return false;
    const std::string written = to_json(*first);
    auto second = deserialize<T>(written);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a successful result. PrintToString shows control bytes as escapes, which keeps the reported
    // input readable.
    EXPECT_TRUE(second.ok()) << "accepted " << ::testing::PrintToString(json) << ", wrote "
                             << ::testing::PrintToString(written) << ", which fails: " << second.error().message();
    // EXPECT_TRUE doesn't leave the function, so this check is needed before the result is
    // dereferenced.
    if (second.ok()) {
        EXPECT_EQ(*second, *first) << ::testing::PrintToString(json);
        EXPECT_EQ(to_json(*second), written) << ::testing::PrintToString(json);
    }
    return true;
}

// Mutates a valid text many times (deterministically) by inserting or overwriting with pieces
// that exercise escapes, surrogates, raw UTF-8, numbers and structure, half of the time right
// after a quote so that the piece lands at the start of a string or of the next member.
template <class T>
void fuzz_round_trip(const std::string& valid, std::uint64_t seed) {
    static const std::vector<std::string> pieces = {
        R"(\uDC00)", R"(\uDFFF)", R"(\uD800)", R"(\uDBFF)", R"(\uD83D\uDE00)", R"(\uD83D)", R"(\uDE00\uD83D)",
        R"(\u0000)", R"(\u001f)", R"(\u00e9)", R"(\uFFFF)", R"(\uD7FF)", R"(\uE000)", R"(\u)", R"(\x)",
        R"(\")", R"(\\)", R"(\/)", R"(\b)", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xed\xb0\x80", "\xed\x9f\xbf",
        "\xe2\x82", "\xff", "\x01", "\x7f", "0", "-0", "1e400", "18446744073709551615", "18446744073709551616",
        "4294967295", "4294967296", "-1", "1.5", "1E2", "00", "null", "true", "\"\"", "[]", "{}", ",", ":", " ",
        "\"x\":1,", "\"x\":\"\\uDC00\",",
    };
    // Each call gets its own seed from the test, so a run is repeatable and the record types see
    // different sequences.
    std::mt19937_64 rng(seed);
    bool any_accepted_mutation = false;
    for (int i = 0; i < 4000; ++i) {
        std::string json = valid;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length, which both insert and replace accept, so pieces
            // can also land after the end. Adding 1 also keeps the divisor above zero when the
            // text is empty.
            std::size_t at = rng() % (json.size() + 1);
            if (rng() % 2 == 0) {
                // Searches backwards from the chosen position and moves to just after that quote.
                // It may be an opening or a closing one, so the piece lands inside a string or
                // between tokens. If there is no quote at or before the position, it stays as
                // chosen.
                std::size_t quote = json.rfind('"', at);
                if (quote != std::string::npos) at = quote + 1;
            }
            const std::string& piece = pieces[rng() % pieces.size()];
            if (rng() % 4 == 0) {
                // Removes 1 to 4 bytes; replace stops at the end of the string when fewer remain.
                json.replace(at, 1 + rng() % 4, piece);  // overwrite a few bytes
            } else {
                json.insert(at, piece);
            }
        }
        // The round trip must stay on the left of &&, because it does the actual checking and has
        // to run for each text. The comparison with valid only keeps edits that changed nothing
        // from counting as accepted mutations.
        if (expect_round_trip_if_accepted<T>(json) && json != valid) any_accepted_mutation = true;
        if (::testing::Test::HasFailure()) return;  // one reported input is enough to debug
    }
    // Guards against an empty test: if the reader refused each mutation, the round-trip checks
    // would never run and the test would pass without proving anything.
    EXPECT_TRUE(any_accepted_mutation) << "the mutations of " << valid << " never produced a readable record";
}

TEST(RecordJsonRoundTripProperty, EveryAcceptedRecordSurvivesWriteAndSecondRead) {
    ObjectMetadata with_ref = sample_object();
    with_ref.location.storage_ref = "/mnt/shared/\xc3\xa9/a.bin";
    ClientMetadata client{"node-a", "host-\xe2\x82\xac", "10.0.0.1:7000", 1024, 1700000000000ULL,
                          140737488355328ULL, true, "10.0.0.1:7001", 4096};
    // The first text has a null storage_ref and the second a path with a non-ASCII character, so
    // both forms of that member are mutated.
    fuzz_round_trip<ObjectMetadata>(kSampleObjectJson, 1);
    fuzz_round_trip<ObjectMetadata>(to_json(with_ref), 2);
    fuzz_round_trip<ObjectLocation>(to_json(with_ref.location), 3);
    fuzz_round_trip<ClientMetadata>(to_json(client), 4);
    // The starting text need not be in the writer's own form: this one uses escapes for characters
    // that the writer copies raw, so the first read and the written text differ from the start
    // while the record must stay the same.
    fuzz_round_trip<SegmentId>(R"({"client_id":"c\u00e9\uD83D\uDE00","segment_index":4294967295})", 5);
    fuzz_round_trip<SliceLayout>(R"({"slice_size":262144,"slice_count":3,"tail_size":75712})", 6);
    fuzz_round_trip<Tier>(R"("SharedFs")", 7);
}

}  // namespace
}  // namespace kestrum::model
