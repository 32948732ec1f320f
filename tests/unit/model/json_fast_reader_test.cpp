// The object record's two readers: the fixed-layout reader must take every record the writer
// makes (unless a string needed an escape) and nothing the strict reader would read otherwise,
// and deserialize<ObjectMetadata> must answer exactly as the strict reader does.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/model/json.hpp"
#include "kestrum/model/json_fast_reader.hpp"

namespace kestrum::model {
namespace {

ObjectMetadata record(Tier tier, ObjectState state) {
    ObjectMetadata m;
    m.object_id = 9223372036854775809ULL;
    m.key = "model-7/layer-12/block-000042";
    m.size = 262145;
    m.layout = SliceLayout::for_size(m.size);
    m.state = state;
    m.creator_client = "node-a";
    m.location.holder = "node-b";
    m.location.segment_id = SegmentId{"node-b", 3};
    m.location.tier = tier;
    m.location.offset = 1048576;
    m.location.size = 262208;
    if (tier == Tier::SharedFs) m.location.storage_ref = "/mnt/shared/ab/cd.bin";
    m.created_at_ms = 1700000000000ULL;
    m.expire_at_ms = 1700000060000ULL;
    m.version = 1;
    m.fingerprint = {1, 0, 255};
    return m;
}

// The strict reader's verdict, deserialize's and deserialize_into's are the same value or the
// same error; the fixed-layout reader, when it takes the text, gives the strict reader's value.
void expect_same_verdict(const std::string& json, std::optional<bool> fast_takes = std::nullopt) {
    SCOPED_TRACE(json);
    const auto strict = read_object_strict(json);
    const auto both = deserialize<ObjectMetadata>(json);
    const auto fast = read_written_object(json);
    ObjectMetadata in_place;
    const auto into = deserialize_into(json, in_place);
    ASSERT_EQ(both.ok(), strict.ok());
    ASSERT_EQ(into.ok(), strict.ok());
    if (strict.ok()) {
        EXPECT_EQ(*both, *strict);
        EXPECT_EQ(in_place, *strict);
    } else {
        EXPECT_EQ(both.error().message(), strict.error().message());
        ASSERT_NE(both.error().cause_as<JsonError>(), nullptr);
        EXPECT_EQ(*both.error().cause_as<JsonError>(), *strict.error().cause_as<JsonError>());
        EXPECT_EQ(into.error().message(), strict.error().message());
        ASSERT_NE(into.error().cause_as<JsonError>(), nullptr);
        EXPECT_EQ(*into.error().cause_as<JsonError>(), *strict.error().cause_as<JsonError>());
    }
    if (fast) {
        ASSERT_TRUE(strict.ok()) << "taken by the fixed-layout reader, refused by the strict one";
        EXPECT_EQ(*fast, *strict);
    }
    if (fast_takes) {
        EXPECT_EQ(fast.has_value(), *fast_takes);
    }
}

// A text and whether the fixed-layout reader takes it.
struct Case {
    std::string json;
    bool fast_takes;
};

// Gives `w` with the first `from` in it replaced by `to`.
auto replacer(const std::string& w) {
    return [w](std::string_view from, std::string_view to) {
        std::string out = w;
        const auto at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return out.replace(at, from.size(), to);
    };
}

std::vector<ObjectMetadata> writer_forms() {
    std::vector<ObjectMetadata> out;
    for (Tier tier : {Tier::Dram, Tier::LocalSsd, Tier::Gds, Tier::SharedFs, Tier::RemoteObject}) {
        out.push_back(record(tier, ObjectState::Visible));
    }
    for (ObjectState state : {ObjectState::Pending, ObjectState::Deleting, ObjectState::Expired}) {
        out.push_back(record(Tier::Dram, state));
    }
    ObjectMetadata extremes = record(Tier::SharedFs, ObjectState::Visible);
    extremes.object_id = 18446744073709551615ULL;
    extremes.size = 0;
    extremes.layout = SliceLayout{4294967295u, 0, 4294967295u};
    extremes.location.segment_id.segment_index = 4294967295u;
    extremes.location.offset = 0;
    extremes.created_at_ms = 0;
    extremes.expire_at_ms = 18446744073709551615ULL;
    extremes.fingerprint.clear();
    extremes.location.storage_ref = "";
    out.push_back(extremes);
    ObjectMetadata wide = record(Tier::Dram, ObjectState::Visible);
    wide.key = "cl\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80/\x7f";
    wide.creator_client = "";
    wide.fingerprint.assign(64, 7);
    out.push_back(wide);
    return out;
}

TEST(ObjectRecordFastReader, TakesEveryWriterFormWithoutEscapes) {
    for (const auto& m : writer_forms()) {
        const auto json = to_json(m);
        expect_same_verdict(json, true);
        EXPECT_EQ(read_written_object(json), m);
    }
    // A string the writer had to escape goes to the strict reader, which reads it back.
    ObjectMetadata escaped = record(Tier::Dram, ObjectState::Visible);
    escaped.key = "k\"q\\\n\x01";
    expect_same_verdict(to_json(escaped), false);
    EXPECT_EQ(*deserialize<ObjectMetadata>(to_json(escaped)), escaped);
}

TEST(ObjectRecordFastReader, OtherFormsAndFaultsGetTheStrictReadersAnswer) {
    const std::string w = to_json(record(Tier::Dram, ObjectState::Visible));
    const auto replaced = replacer(w);
    const std::vector<Case> cases{
        {w.substr(0, w.size() - 1) + R"(,"fingerprint":[]})", false},  // a repeated member
        {replaced(R"(,"fingerprint":[1,0,255])", R"(,"fingerprint":[])"), true},
        {replaced(R"(,"fingerprint":[1,0,255])", ""), true},
        // reordered, whitespace, unknown members, escapes in keys and values
        {replaced(R"("object_id":9223372036854775809,"key":"model-7/layer-12/block-000042")",
                  R"("key":"model-7/layer-12/block-000042","object_id":9223372036854775809)"),
         false},
        {" " + w, false},
        {w + " ", false},
        {w + "\n", false},
        {replaced(R"("size":262145)", R"("size" : 262145)"), false},
        {replaced(R"({"object_id")", R"({"extra":[1,{"a":null}],"object_id")"), false},
        {replaced(R"("key":"model-7)", R"("key":"\u006dodel-7)"), false},
        {replaced(R"("holder")", R"("hold\u0065r")"), false},
        {replaced(R"("version":1)", R"("version":1,"version":2)"), false},
        // numbers out of form or range
        {replaced(R"("version":1)", R"("version":01)"), false},
        {replaced(R"("version":1)", R"("version":-1)"), false},
        {replaced(R"("version":1)", R"("version":-0)"), false},
        {replaced(R"("version":1)", R"("version":1.0)"), false},
        {replaced(R"("version":1)", R"("version":1e0)"), false},
        {replaced(R"("version":1)", R"("version":18446744073709551615)"), true},
        {replaced(R"("version":1)", R"("version":18446744073709551616)"), false},
        {replaced(R"("version":1)", R"("version":18446744073709551620)"), false},
        {replaced(R"("version":1)", R"("version":99999999999999999999)"), false},
        {replaced(R"("slice_size":262144)", R"("slice_size":4294967295)"), true},
        {replaced(R"("slice_size":262144)", R"("slice_size":4294967296)"), false},
        {replaced(R"("segment_index":3)", R"("segment_index":4294967296)"), false},
        {replaced(R"([1,0,255])", R"([1,0,256])"), false},
        {replaced(R"([1,0,255])", R"([1,,255])"), false},
        {replaced(R"([1,0,255])", R"([1,0,255,])"), false},
        {replaced(R"([1,0,255])", R"([1,0 ,255])"), false},
        {replaced(R"([1,0,255])", R"([1,0,255)"), false},
        // wrong types and values
        {replaced(R"("size":262145)", R"("size":"262145")"), false},
        {replaced(R"("key":"model-7/layer-12/block-000042")", R"("key":null)"), false},
        {replaced(R"("key":"model-7/layer-12/block-000042")", R"("key":7)"), false},
        {replaced(R"("state":"Visible")", R"("state":"visible")"), false},
        {replaced(R"("tier":"Dram")", R"("tier":"Ram")"), false},
        {replaced(R"("tier":"Dram")", R"("tier":null)"), false},
        {replaced(R"("storage_ref":null)", R"("storage_ref":5)"), false},
        {replaced(R"("storage_ref":null)", R"("storage_ref":nul)"), false},
        {replaced(R"("layout":{"slice_size")", R"("layout":[{"slice_size")"), false},
        {replaced(R"(,"tail_size":1)", ""), false},
        {replaced(R"("creator_client":"node-a",)", ""), false},
        // strings the strict reader refuses
        {replaced("block-000042", "block-\x01"), false},
        {replaced("block-000042", "block-\xc3\x28"), false},
        {replaced("block-000042", "block-\xc0\xaf"), false},
        {replaced("block-000042", "block-\xed\xa0\x80"), false},
        {replaced("block-000042", "block-\xf4\x90\x80\x80"), false},
        {replaced("block-000042", "block-\xe2\x82"), false},
        {replaced("block-000042", std::string("block-\0", 7)), false},
        // the end of the text
        {w + "x", false},
        {w + "}", false},
        {w + std::string(1, '\0'), false},
        {w.substr(0, w.size() - 1), false},
        {"", false},
        {"{}", false},
        {"[]", false},
    };
    for (const auto& c : cases) expect_same_verdict(c.json, c.fast_takes);
}

// The fixed-layout reader takes digits and plain string bytes eight at a time: numbers whose
// length falls on either side of those words, and string faults at every place in a word, get
// the strict reader's answer. A text the fixed-layout reader gives up on after it filled part
// of a record (a fingerprint, a storage path) is still read in place to the strict record alone.
TEST(ObjectRecordFastReader, WordStepsAndPartReadsGetTheStrictAnswer) {
    const std::string w = to_json(record(Tier::SharedFs, ObjectState::Visible));
    const auto replaced = replacer(w);
    std::vector<Case> cases;
    for (const auto& [version, takes] : std::vector<std::pair<std::string, bool>>{
             {"12345678", true},
             {"123456789", true},
             {"1234567812345678", true},
             {"12345678123456789", true},
             {"9999999999999999999", true},
             {"00000001", false},
             {"0000000000000001", false},
             {"10000000000000000", true},
             {"1234567a", false},
             {"12345678123456a8", false},
             {"99999999999999999999", false},
             {"184467440737095516150", false},
         }) {
        cases.push_back({replaced(R"("version":1)", R"("version":)" + version), takes});
    }
    for (const auto& [slice, takes] : std::vector<std::pair<std::string, bool>>{
             {"99999999", true},
             {"999999999", true},
             {"4294967295", true},
             {"4294967296", false},
             {"9999999999", false},
             {"00000000", false},
             {"42949672950", false},
         }) {
        cases.push_back({replaced(R"("slice_size":262144)", R"("slice_size":)" + slice), takes});
    }
    // A key of two words and more, with a byte that ends or spoils the plain run at every place
    // of its second word.
    const std::string key = "0123456789abcdef0123";
    for (std::size_t at = 8; at < 16; ++at) {
        for (const auto& [b, takes] : std::vector<std::pair<std::string, bool>>{
                 {"\"", false}, {"\\", false}, {"\x1f", false}, {"\x7f", true}, {"\xc3\xa9", true},
                 {"\xc3", false}, {"\xff", false}}) {
            std::string k = key;
            k.replace(at, 1, b);
            cases.push_back({replaced(R"("model-7/layer-12/block-000042")", "\"" + k + "\""), takes});
        }
    }
    // Read partly by the fixed-layout reader (a fingerprint or storage path filled), then a
    // form only the strict reader takes, or a fault.
    cases.push_back({replaced(R"([1,0,255])", R"([1,0, 255])"), false});
    cases.push_back({replaced(R"([1,0,255])", R"([1,0,255] )"), false});
    cases.push_back({replaced(R"([1,0,255])", R"([1,0,"x"])"), false});
    cases.push_back({replaced(R"("created_at_ms")", R"( "created_at_ms")"), false});
    const std::string moved = replaced(R"(,"version":1)", "");
    cases.push_back({moved.substr(0, moved.size() - 1) + R"(,"version":1})", false});
    for (const auto& c : cases) expect_same_verdict(c.json, c.fast_takes);
}

TEST(ObjectRecordFastReader, EveryCutAndSingleByteChangeOfAWriterFormGetsTheStrictAnswer) {
    const std::string bytes = std::string("{}[],:\"\\0123456789-. \n\x01\x7f\xc3\xa9nu") + '\0';
    for (const auto& m : {record(Tier::SharedFs, ObjectState::Visible), record(Tier::Dram, ObjectState::Expired)}) {
        const std::string w = to_json(m);
        for (std::size_t at = 0; at <= w.size(); ++at) {
            expect_same_verdict(w.substr(0, at));
            if (at == w.size()) break;
            for (char b : bytes) {
                std::string changed = w;
                changed[at] = b;
                expect_same_verdict(changed);
                changed = w;
                changed.insert(changed.begin() + static_cast<long>(at), b);
                expect_same_verdict(changed);
            }
            if (::testing::Test::HasFailure()) return;  // one reported input is enough to debug
        }
    }
}

}  // namespace
}  // namespace kestrum::model
