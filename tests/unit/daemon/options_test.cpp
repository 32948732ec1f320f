// The JSON readers of the put and get options: both forms, defaults, and every message with
// its position.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/options.hpp"

namespace kestrum::daemon {
namespace {

using model::GetOptions;
using model::PutConfig;
using model::Tier;

// The tail of both unknown-tier messages below. It lists the accepted spellings in a fixed order,
// so adding, renaming or reordering a tier in the reader's message means changing this text too.
const std::string kVariants = "expected one of `Dram`, `LocalSsd`, `Gds`, `SharedFs`, `RemoteObject`";

// The third member, `allow_shared_fs`, may be left out of either form and then reads as true:
// `[60000,"Dram"]` gives {60000, Dram, true}. The other two have no default, as the refusals
// further down show.
TEST(SdkOptions, PutConfigAccepted) {
    struct Row {
        const char* json;
        PutConfig expected;
    };
    // A tier is written either as a plain string or as an object with one member whose value is
    // null, so `{"Gds":null}` equals `"Gds"`. Members may come in any order, and
    // 18446744073709551615 is the largest value 64 unsigned bits hold. Names match by exact case:
    // `TTL_MS` counts as an unknown member, so its string value raises no type error.
    const std::vector<Row> rows = {
        {R"({"ttl_ms":60000,"preferred_tier":"Dram"})", {60000, Tier::Dram, true}},
        {R"([60000,"SharedFs",false])", {60000, Tier::SharedFs, false}},
        {R"([60000,"Dram"])", {60000, Tier::Dram, true}},
        {R"({"preferred_tier":{"Gds":null},"ttl_ms":0})", {0, Tier::Gds, true}},
        {R"([1,{ "RemoteObject" : null }])", {1, Tier::RemoteObject, true}},
        {R"({"allow_shared_fs":false,"ttl_ms":18446744073709551615,"preferred_tier":"LocalSsd"})",
         {18446744073709551615ULL, Tier::LocalSsd, false}},
        {"  \n\t{\"ttl_ms\": 5, \"preferred_tier\": \"Dram\"}\r\n ", {5, Tier::Dram, true}},
        // Members under other names are read whole and ignored, repeated ones included.
        {R"({"x":[1,{"y":null}],"ttl_ms":7,"x":"again","preferred_tier":"Dram","TTL_MS":"no"})",
         {7, Tier::Dram, true}},
    };
    for (const auto& row : rows) {
        auto r = parse_put_config(row.json);
        // Stops the test here on a refusal, because the next line dereferences the result.
        ASSERT_TRUE(r.ok()) << row.json << ": " << r.error().message();
        EXPECT_EQ(*r, row.expected) << row.json;
    }
}

// Array elements are taken in the order prefer_local, allow_remote, allow_cold_tier, timeout_ms.
// The first row leaves out `allow_cold_tier` and gets true; the second gives its members in
// reverse order to show that object order has no effect.
TEST(SdkOptions, GetOptionsAccepted) {
    struct Row {
        const char* json;
        GetOptions expected;
    };
    const std::vector<Row> rows = {
        {R"({"prefer_local":true,"allow_remote":false,"timeout_ms":500})", {true, false, true, 500}},
        {R"({"timeout_ms":0,"allow_cold_tier":false,"allow_remote":true,"prefer_local":false})",
         {false, true, false, 0}},
        {R"([false,true,false,9])", {false, true, false, 9}},
    };
    for (const auto& row : rows) {
        auto r = parse_get_options(row.json);
        ASSERT_TRUE(r.ok()) << row.json << ": " << r.error().message();
        EXPECT_EQ(*r, row.expected) << row.json;
    }
}

// One refused text and the whole message it must give. Messages are compared in full, so a shifted
// column fails a row just as changed wording does.
struct Refusal {
    std::string json;
    std::string message;
};

TEST(SdkOptions, PutConfigRefused) {
    // Columns count bytes from 1, and the place depends on the kind of error. A value that was
    // read and then rejected is reported at its last byte: `"dram"` fills columns 30 to 35 and
    // gives 35. A value that cannot start a tier is reported at its first byte, so `3` gives 30. A
    // repeated member is caught at the closing quote of its second name, column 20, before its
    // value is read. Input that ends early reports its length, hence column 0 for the empty text.
    const std::vector<Refusal> rows = {
        {"[60000]", "invalid length 1, expected struct PutConfig with 3 elements at line 1 column 7"},
        {"[]", "invalid length 0, expected struct PutConfig with 3 elements at line 1 column 2"},
        {"{}", "missing field `ttl_ms` at line 1 column 2"},
        {R"({"ttl_ms":1})", "missing field `preferred_tier` at line 1 column 12"},
        {"5", "invalid type: integer `5`, expected struct PutConfig at line 1 column 1"},
        {"null", "invalid type: null, expected struct PutConfig at line 1 column 4"},
        {R"("x")", "invalid type: string \"x\", expected struct PutConfig at line 1 column 3"},
        {"true", "invalid type: boolean `true`, expected struct PutConfig at line 1 column 4"},
        {R"({"ttl_ms":1,"preferred_tier":"dram"})", "unknown variant `dram`, " + kVariants + " at line 1 column 35"},
        {R"({"ttl_ms":1,"preferred_tier":{"gds":null}})", "unknown variant `gds`, " + kVariants + " at line 1 column 35"},
        {R"({"ttl_ms":1,"preferred_tier":3})", "expected value at line 1 column 30"},
        {R"({"ttl_ms":1,"preferred_tier": [ "Dram"]})", "expected value at line 1 column 31"},
        {R"({"ttl_ms":1,"preferred_tier":null})", "expected value at line 1 column 30"},
        {R"({"ttl_ms":1,"preferred_tier":{"Gds":1}})", "invalid type: integer `1`, expected unit at line 1 column 37"},
        {R"({"ttl_ms":1,"preferred_tier":{"Gds":null,"Dram":null}})", "expected value at line 1 column 40"},
        {R"({"ttl_ms":1,"preferred_tier":{}})", "expected value at line 1 column 31"},
        {R"({"ttl_ms":1,"ttl_ms":2,"preferred_tier":"Dram"})", "duplicate field `ttl_ms` at line 1 column 20"},
        {R"({"ttl_ms":-1,"preferred_tier":"Dram"})", "invalid value: integer `-1`, expected u64 at line 1 column 12"},
        {R"({"ttl_ms":1.5,"preferred_tier":"Dram"})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 13"},
        {R"({"ttl_ms":null,"preferred_tier":"Dram"})", "invalid type: null, expected u64 at line 1 column 14"},
        {R"({"ttl_ms":"5","preferred_tier":"Dram"})", "invalid type: string \"5\", expected u64 at line 1 column 13"},
        {R"({"ttl_ms":1,"preferred_tier":"Dram","allow_shared_fs":null})",
         "invalid type: null, expected a boolean at line 1 column 58"},
        {R"({"ttl_ms":1,"preferred_tier":"Dram","allow_shared_fs":1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 55"},
        {"{\n  \"ttl_ms\": -1\n}", "invalid value: integer `-1`, expected u64 at line 2 column 14"},
        // Array ends and trailers.
        {R"([1,"Dram",true,5])", "trailing characters at line 1 column 16"},
        {R"([1,"Dram",true,])", "trailing comma at line 1 column 16"},
        {R"([1,"Dram",])", "trailing comma at line 1 column 11"},
        {R"([1,"Dram",true x])", "trailing characters at line 1 column 16"},
        {R"([1,"Dram",true)", "EOF while parsing a list at line 1 column 14"},
        {R"([1 "Dram"])", "expected `,` or `]` at line 1 column 4"},
        // JSON syntax.
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"ttl_ms":1,"preferred_tier":"Dram"} x)", "trailing characters at line 1 column 38"},
        {R"({"ttl_ms":1,"preferred_tier":"Dram"}{})", "trailing characters at line 1 column 37"},
        {R"({"ttl_ms":1,)", "EOF while parsing a value at line 1 column 12"},
        {R"({"ttl_ms":1,})", "trailing comma at line 1 column 13"},
        {R"({"ttl_ms" 1})", "expected `:` at line 1 column 11"},
        {R"({"ttl_ms":1 "x":1})", "expected `,` or `}` at line 1 column 13"},
        {R"({"ttl_ms":tru})", "expected ident at line 1 column 14"},
        {R"({ttl_ms:1})", "key must be a string at line 1 column 2"},
        {R"({"ttl_ms":1,"x":"a\q"})", "invalid escape at line 1 column 19"},
        {R"({"ttl_ms":1e999})", "number out of range at line 1 column 15"},
        {R"({"ttl_ms":1,"preferred_tier":"Dr)", "EOF while parsing a string at line 1 column 32"},
    };
    for (const auto& row : rows) {
        auto r = parse_put_config(row.json);
        ASSERT_FALSE(r.ok()) << row.json;
        EXPECT_EQ(r.error().message(), row.message) << row.json;
    }
}

// Keys and values are both covered because the check must hold wherever a string is read,
// including before a name has been recognised or a value's type judged.
TEST(SdkOptions, RawControlCharactersInKeysAndValuesAreRefused) {
    // Every character below 0x20 written raw inside a string, in a member name and in a value,
    // of both option readers; reported at the character (a line feed starts line 2).
    const std::string message = "control character (\\u0000-\\u001F) found while parsing a string at ";
    // Starts at 0, so the inputs have to be std::string: a NUL inside a C string would cut the
    // text short.
    for (int c = 0; c < 0x20; ++c) {
        const char ch = static_cast<char>(c);
        auto where = [&](std::size_t offset) {
            return message + (ch == '\n' ? std::string("line 2 column 0") : "line 1 column " + std::to_string(offset + 1));
        };
        // The first row breaks the name `ttl_ms` and the second the tier string, after 5 and 32
        // bytes.
        const std::vector<std::pair<std::string, std::string>> put_rows = {
            {std::string("{\"ttl") + ch + "_ms\":1}", where(5)},
            {std::string("{\"ttl_ms\":1,\"preferred_tier\":\"Dr") + ch + "am\"}", where(32)},
        };
        for (const auto& [json, expected] : put_rows) {
            auto r = parse_put_config(json);
            ASSERT_FALSE(r.ok()) << c;
            EXPECT_EQ(r.error().message(), expected) << c;
        }
        // The second row puts a string where a boolean belongs. The control character is still
        // what gets reported, so the string is scanned before its type is refused.
        const std::vector<std::pair<std::string, std::string>> get_rows = {
            {std::string("{\"prefer") + ch + "_local\":true}", where(8)},
            {std::string("{\"prefer_local\":\"") + ch + "\"}", where(17)},
        };
        for (const auto& [json, expected] : get_rows) {
            auto r = parse_get_options(json);
            ASSERT_FALSE(r.ok()) << c;
            EXPECT_EQ(r.error().message(), expected) << c;
        }
    }
}

TEST(SdkOptions, GetOptionsRefused) {
    // `[true,true]` reports length 3, not 2: the absent third element takes its default and counts
    // as filled, and the reader then fails on the fourth, which has none. For the same reason an
    // object lacking both `allow_cold_tier` and `timeout_ms` names only the latter. In `[]x` the
    // length error comes before the trailing byte is noticed.
    const std::vector<Refusal> rows = {
        {"{}", "missing field `prefer_local` at line 1 column 2"},
        {R"({"prefer_local":true,"allow_remote":true})", "missing field `timeout_ms` at line 1 column 41"},
        {"[true,true]", "invalid length 3, expected struct GetOptions with 4 elements at line 1 column 11"},
        {"[true]", "invalid length 1, expected struct GetOptions with 4 elements at line 1 column 6"},
        {"[true,true,true]", "invalid length 3, expected struct GetOptions with 4 elements at line 1 column 16"},
        {"[true,true,5]", "invalid type: integer `5`, expected a boolean at line 1 column 12"},
        {"[1]", "invalid type: integer `1`, expected a boolean at line 1 column 2"},
        {R"({"prefer_local":true,"prefer_local":true})", "duplicate field `prefer_local` at line 1 column 35"},
        {R"({"prefer_local":null})", "invalid type: null, expected a boolean at line 1 column 20"},
        {"[]x", "invalid length 0, expected struct GetOptions with 4 elements at line 1 column 2"},
        {"1.5", "invalid type: floating point `1.5`, expected struct GetOptions at line 1 column 3"},
    };
    for (const auto& row : rows) {
        auto r = parse_get_options(row.json);
        ASSERT_FALSE(r.ok()) << row.json;
        EXPECT_EQ(r.error().message(), row.message) << row.json;
    }
}

// Only an ignored member can nest; 128 levels, the record's own included, are allowed.
TEST(SdkOptions, NestingLimit) {
    // `levels` must be at least 2: with 1 the member has no value, and with 0 the count turns
    // negative and wraps to a huge string length.
    auto nested = [](int levels) {
        // levels - 1 arrays inside the record's object.
        std::string inner = std::string(levels - 1, '[') + std::string(levels - 1, ']');
        return R"({"ttl_ms":1,"preferred_tier":"Dram","deep":)" + inner + "}";
    };
    // The second parse runs only if the check fails, to put the reader's message in the report.
    EXPECT_TRUE(parse_put_config(nested(128)).ok()) << parse_put_config(nested(128)).error().message();
    // The text before the arrays is 43 bytes long and 129 levels need 128 brackets, so the last
    // opening one is byte 43 + 128 = 171.
    auto r = parse_put_config(nested(129));
    ASSERT_FALSE(r.ok());
    // The 129th level opens with the 171st byte of the text.
    EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 171");
    // After the four elements the reader expects the closing bracket and does not descend into a
    // fifth. The 200 open braces therefore give a trailing-characters error at the first of them,
    // column 19, and never reach the nesting limit.
    auto deep_object = parse_get_options(R"([true,true,true,1,)" + std::string(200, '{'));
    ASSERT_FALSE(deep_object.ok());
    EXPECT_EQ(deep_object.error().message(), "trailing characters at line 1 column 19");
}

}  // namespace
}  // namespace kestrum::daemon
