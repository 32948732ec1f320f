// The SDK codec against encodings made by python3-protobuf from the .proto (sdk_golden.inc),
// and its decode errors and edge rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/codec.hpp"

namespace kestrum::daemon {
namespace {

// Checks the codec in both directions: responses are encoded and compared with golden or literal
// bytes, and requests are decoded and compared as structs or by error text. The decoder gets its
// input as one buffer or as pieces that only point into the test's buffer, so that buffer must
// outlive what is decoded from them. Of the three ways to encode, encode_spliced and encode_head
// are held to the bytes that encode gives.
constexpr std::uint64_t kIdBase = std::uint64_t{1} << 63;

// Takes two digits at a time, so a lone digit left at the end is dropped without an error.
// std::stoul throws if it can read no number from a pair.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::string to_hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Looks the name up in a table built on the first call. An unknown name records a failure and
// returns no bytes, so the calling test goes on; the fatal gtest macros cannot be used in a
// function that returns a value.
Bytes golden(const std::string& name) {
    static const std::map<std::string, std::string> table = {
#include "sdk_golden.inc"
    };
    auto it = table.find(name);
    if (it == table.end()) {
        ADD_FAILURE() << "no golden encoding named " << name;
        return {};
    }
    return from_hex(it->second);
}

// Holds encoded_length to the number of bytes written, so a test that encodes through here checks
// both functions. A mismatch is recorded and the bytes still come back for comparison.
template <class Message>
Bytes encoded(const Message& m) {
    Bytes out;
    encode(m, out);
    EXPECT_EQ(out.size(), encoded_length(m)) << "encoded_length disagrees with encode";
    return out;
}

// Byte i holds i modulo 256 because of the narrowing cast, so lost or swapped bytes show up, which
// a constant fill would hide.
Bytes range_bytes(int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
}

// Fields at their default (false, 0, empty) are left out of the encoding, but a list element keeps
// its record even when it has nothing in it. That is why exists_defaults, with two such elements,
// and exists_empty are separate rows.
TEST(SdkCodecEncode, MatchesProtobufForEveryResponseShape) {
    const std::string key_e = "k\xc3\xa9y";
    const std::vector<std::pair<std::string, Bytes>> rows = {
        {"remove_existed", encoded(SdkRemoveResponse{true})},
        {"remove_not_existed", encoded(SdkRemoveResponse{false})},
        {"put_response_zero", encoded(SdkPutResponse{})},
        {"put_response", encoded(SdkPutResponse{kIdBase + 5, 7})},
        {"put_response_max", encoded(SdkPutResponse{~std::uint64_t{0}, 1})},
        {"exists_three", encoded(SdkExistsResponse{{{true, true, ""},
                                                    {false, false, "metadata lookup failed: connection refused"},
                                                    {true, false, ""}}})},
        {"exists_defaults", encoded(SdkExistsResponse{{{}, {}}})},
        {"exists_empty", encoded(SdkExistsResponse{})},
        {"put_batch_response",
         encoded(SdkPutBatchResponse{{{true, kIdBase, 3, ""}, {false, 0, 0, "put failed: reserve"}, {}}})},
        {"get_batch_response",
         encoded(SdkGetBatchResponse{{{true, range_bytes(200), ""}, {false, {}, "cache miss: " + key_e}, {true, {}, ""}}})},
        {"get_response", encoded(SdkGetResponse{Bytes(16384, 0)})},
        {"stats_response", encoded(StatsResponse{R"({"put_total":1})"})},
    };
    for (const auto& [name, bytes] : rows) {
        EXPECT_EQ(to_hex(bytes), to_hex(golden(name))) << name;
    }
}

TEST(SdkCodecEncode, EdgeRows) {
    EXPECT_EQ(to_hex(encoded(SdkRemoveResponse{true})), "0801");
    EXPECT_TRUE(encoded(SdkRemoveResponse{false}).empty());
    EXPECT_TRUE(encoded(SdkPutResponse{0, 0}).empty());
    // ok true, exists false inside a list: the element is 0A 02 08 01.
    EXPECT_EQ(to_hex(encoded(SdkExistsResponse{{{true, false, ""}}})), "0a020801");
    // An id of 2^63 or more takes the full ten-byte varint.
    EXPECT_EQ(to_hex(encoded(SdkPutResult{true, kIdBase, 0, ""})), "0801" "1080808080808080808001");
    // Appends to what the buffer already holds.
    Bytes out = {0xff};
    encode(SdkRemoveResponse{true}, out);
    EXPECT_EQ(to_hex(out), "ff0801");
}

// The rows take in values that are easy to lose: an item with no fields between two others, an
// empty key between two keys, and a 300-byte key whose length needs two varint bytes.
TEST(SdkCodecDecode, ReadsProtobufEncodings) {
    EXPECT_EQ(decode<SdkPutRequest>(golden("put_request")).value(),
              (SdkPutRequest{"k\xc3\xa9y", range_bytes(256), R"({"ttl_ms":1})"}));
    EXPECT_EQ(decode<SdkPutBatchRequest>(golden("put_batch_request")).value(),
              (SdkPutBatchRequest{{{"a", bytes_of("1"), R"([1,"Dram"])"}, {}, {"c", {}, ""}}}));
    EXPECT_EQ(decode<SdkPutBatchRequest>(golden("put_batch_empty")).value(), SdkPutBatchRequest{});
    EXPECT_EQ(decode<SdkGetRequest>(golden("get_request")).value(),
              (SdkGetRequest{"\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "{}"}));
    EXPECT_EQ(decode<SdkGetBatchRequest>(golden("get_batch_request")).value(),
              (SdkGetBatchRequest{{"a", "", "c"}, "[true,true,true,5]"}));
    EXPECT_EQ(decode<SdkExistsRequest>(golden("exists_request")).value(),
              (SdkExistsRequest{{std::string(300, 'x'), "y"}}));
    EXPECT_EQ(decode<SdkRemoveRequest>(golden("remove_request")).value(), (SdkRemoveRequest{"present"}));
    EXPECT_TRUE(decode<StatsRequest>(golden("stats_request")).ok());
}

// The server hands the decoder a message in the pieces it arrived in. Every golden request,
// cut at every byte (and with an empty piece at the cut), decodes as it does in one buffer,
// and a payload names the input's own bytes rather than a copy of them.
TEST(SdkCodecDecode, AMessageInPiecesDecodesAsInOneBufferWithPayloadsInPlace) {
    // Returns views of b, not copies, so b must stay alive while the pieces or a payload decoded
    // from them are in use. At cut 0 or b.size() one of the two outer pieces is itself empty.
    auto pieces_of = [](const Bytes& b, std::size_t cut, bool empty_between) {
        std::vector<Piece> pieces{Piece(b.data(), cut)};
        if (empty_between) pieces.emplace_back(b.data() + cut, 0);
        pieces.emplace_back(b.data() + cut, b.size() - cut);
        return pieces;
    };
    auto check_all_cuts = [&](const std::string& name, auto decode_one) {
        const Bytes b = golden(name);
        const auto whole = decode_one(std::vector<Piece>{Piece(b.data(), b.size())});
        // The bound is inclusive, so the cut after the last byte is tried too: a message of n
        // bytes is decoded 2 * (n + 1) times.
        for (std::size_t cut = 0; cut <= b.size(); ++cut) {
            for (bool empty_between : {false, true}) {
                // The two sides may hold the same payload split in different places, so this also
                // needs payload equality to go by the bytes and not by the pieces.
                EXPECT_EQ(decode_one(pieces_of(b, cut, empty_between)), whole) << name << " cut at " << cut;
            }
        }
    };
    check_all_cuts("put_request", [](std::vector<Piece> p) { return decode<SdkPutRequest>(std::move(p), nullptr).value(); });
    check_all_cuts("put_batch_request",
                   [](std::vector<Piece> p) { return decode<SdkPutBatchRequest>(std::move(p), nullptr).value(); });
    check_all_cuts("get_request", [](std::vector<Piece> p) { return decode<SdkGetRequest>(std::move(p), nullptr).value(); });
    check_all_cuts("get_batch_request",
                   [](std::vector<Piece> p) { return decode<SdkGetBatchRequest>(std::move(p), nullptr).value(); });
    check_all_cuts("exists_request",
                   [](std::vector<Piece> p) { return decode<SdkExistsRequest>(std::move(p), nullptr).value(); });

    // The payload of 256 bytes, cut in two by the piece boundary, lies in the input itself.
    const Bytes b = golden("put_request");
    const auto* begin = b.data();
    const auto* end = b.data() + b.size();
    // Half way falls inside the payload, since its 256 bytes far outweigh the 4 bytes of key and
    // 12 of options. With the cut there the payload has to come back as two pieces.
    auto put = decode<SdkPutRequest>(pieces_of(b, b.size() / 2, false), nullptr).value();
    ASSERT_EQ(put.payload.size(), 256u);
    EXPECT_EQ(put.payload.pieces().size(), 2u);
    for (auto piece : put.payload.pieces()) {
        EXPECT_TRUE(piece.data() >= begin && piece.data() + piece.size() <= end) << "payload copied out of the input";
    }

    // Errors read the same in pieces: a cut inside a varint, a string and a payload.
    for (const std::string hex : {"0a0161" "12", "0a02c328", "0a056162", "0a0161" "1203" "6162"}) {
        // In turn: a payload tag with no length, a key that is not UTF-8, a key of length 5 with 2
        // bytes present, and a payload of length 3 with 2 present.
        const Bytes in = from_hex(hex);
        const auto whole = decode<SdkPutRequest>(in);
        for (std::size_t cut = 0; cut <= in.size(); ++cut) {
            const auto cut_up = decode<SdkPutRequest>(pieces_of(in, cut, true), nullptr);
            ASSERT_EQ(cut_up.ok(), whole.ok()) << hex << " cut at " << cut;
            if (!whole.ok()) {
                EXPECT_EQ(cut_up.error().message(), whole.error().message()) << hex << " cut at " << cut;
            }
        }
    }
}

// A batch get answer is sent with its large payloads in place: the encoded bytes with each
// spliced payload inserted at its offset are exactly the plain encoding.
TEST(SdkCodecEncode, SplicedAnswersAreThePlainEncodingWithPayloadsInPlace) {
    // The sizes sit on either side of the threshold: a payload of kSpliceMinimum bytes is spliced,
    // one a byte shorter is written into the buffer with the rest of the message.
    const Bytes large = range_bytes(kSpliceMinimum), small = range_bytes(kSpliceMinimum - 1);
    // A payload in two pieces, as the answer may hold one.
    auto shared = std::make_shared<const Bytes>(range_bytes(3 * kSpliceMinimum));
    const Payload two_pieces({Piece(shared->data(), 10), Piece(shared->data() + 10, shared->size() - 10)}, shared);
    const SdkGetBatchResponse response{{{true, large, ""},
                                        {false, {}, "cache miss: a"},
                                        {true, small, ""},
                                        {true, {}, ""},
                                        {true, two_pieces, ""}}};
    // The buffer starts with a byte in it, so splice offsets counted from the start of the message
    // instead of the start of the buffer would be off by one below.
    Bytes out = {0xff};
    std::vector<Splice> splices;
    encode_spliced(response, out, splices);
    // Only the first and last of the five results qualify: the others have no payload or the one
    // that is a byte too short. Fatal, as both entries are indexed next.
    ASSERT_EQ(splices.size(), 2u);
    EXPECT_EQ(splices[0].payload, Payload(large));
    EXPECT_EQ(splices[1].payload.pieces().front().data(), shared->data()) << "a spliced payload is not copied";

    Bytes joined;
    std::size_t at = 0;
    // The splices must come by rising offset, since each range of out starts where the last one
    // ended. Offsets are positions in out, which lacks the payloads, so at moves to splice.at and
    // not past the inserted bytes.
    for (const auto& splice : splices) {
        joined.insert(joined.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                      out.begin() + static_cast<std::ptrdiff_t>(splice.at));
        const auto bytes = splice.payload.to_bytes(0);
        joined.insert(joined.end(), bytes.begin(), bytes.end());
        at = splice.at;
    }
    joined.insert(joined.end(), out.begin() + static_cast<std::ptrdiff_t>(at), out.end());
    Bytes plain = {0xff};
    encode(response, plain);
    EXPECT_EQ(to_hex(joined), to_hex(plain));
    EXPECT_EQ(plain.size(), 1 + encoded_length(response));
}

// A Get answer goes out as its head's bytes followed by the payload's own buffer: together they
// are exactly the plain encoding, at every length of the payload's length (1 to 4 bytes) and
// for an empty payload, which has no head.
TEST(SdkCodecEncode, GetAnswerHeadThenPayloadIsThePlainEncoding) {
    // The sizes are the edges of the varint length: 127 fits in one byte and 128 takes two, 16383
    // and 16384 part two from three, 2097151 and 2097152 three from four.
    for (const std::size_t size : {0, 1, 127, 128, 16383, 16384, 2097151, 2097152}) {
        const SdkGetResponse response{range_bytes(static_cast<int>(size))};
        const auto head = encode_head(response);
        // Only the first head.size entries of head.bytes belong to the head, so the copy stops
        // there; for an empty payload that is none.
        Bytes joined(head.bytes.begin(), head.bytes.begin() + static_cast<std::ptrdiff_t>(head.size));
        joined.insert(joined.end(), response.payload.begin(), response.payload.end());
        Bytes plain;
        encode(response, plain);
        EXPECT_TRUE(joined == plain) << "payload of " << size << " bytes";
    }
}

// Undefined field 7 as `depth` nested empty groups.
std::string groups(int depth) {
    // 3b is 7 << 3 | 3, start group, and 3c is 7 << 3 | 4, end group. The openings all come before
    // the closings, so groups(2) is 3b3b3c3c and the middle of the string is the innermost level.
    std::string s;
    for (int i = 0; i < depth; ++i) s += "3b";
    for (int i = 0; i < depth; ++i) s += "3c";
    return s;
}

// Buffers that decode: what a later record, a split repeated field or a skipped field does.
TEST(SdkCodecDecode, AcceptedEdgeRows) {
    const std::string ka = "0a0161";  // key "a"
    struct Row {
        const char* what;
        std::string hex;
        SdkGetRequest expected;
    };
    // Undefined records use field 7 in each wire type: 38 varint, 39 64-bit, 3a length-delimited,
    // 3b and 3c a group, 3d 32-bit. The 0801 in the complete group has the key's field number but
    // a varint's wire type; inside a skipped group it must be passed over and not read as the key.
    const std::vector<Row> rows = {
        {"empty buffer", "", {}},
        {"a later record replaces the key", ka + "0a0162", {"b", ""}},
        {"undefined varint field", ka + "3801", {"a", ""}},
        {"undefined ten-byte varint", ka + "38ffffffffffffffffff01", {"a", ""}},
        {"undefined 64-bit field", ka + "390102030405060708", {"a", ""}},
        {"undefined length-delimited field", ka + "3a03ffffff", {"a", ""}},
        {"undefined 32-bit field", ka + "3d01020304", {"a", ""}},
        {"undefined complete group", ka + "3b" "0801" "1a00" "3c", {"a", ""}},
        {"undefined field before the key", "3801" + ka + "12027b7d", {"a", "{}"}},
        {"100 nested empty groups", ka + groups(100), {"a", ""}},
    };
    for (const auto& row : rows) {
        auto r = decode<SdkGetRequest>(from_hex(row.hex));
        ASSERT_TRUE(r.ok()) << row.what << ": " << r.error().message();
        EXPECT_EQ(*r, row.expected) << row.what;
    }
    // The records of a repeated field need not be adjacent.
    EXPECT_EQ(decode<SdkGetBatchRequest>(from_hex("0a0161" "12027b7d" "0a0162")).value(),
              (SdkGetBatchRequest{{"a", "b"}, "{}"}));
    // An empty item record is an item of defaults.
    EXPECT_EQ(decode<SdkPutBatchRequest>(from_hex("0a00")).value(), (SdkPutBatchRequest{{SdkPutItem{}}}));
    // Within an item a later record replaces the earlier one, and fields come in any order.
    EXPECT_EQ(decode<SdkPutBatchRequest>(from_hex("0a0c" "1a0178" "0a0161" "0a0162" "12017a")).value(),
              (SdkPutBatchRequest{{SdkPutItem{"b", bytes_of("z"), "x"}}}));
    // Stats ignores what it is given, as long as it is well formed.
    EXPECT_TRUE(decode<StatsRequest>(from_hex("0a0161" "1001" "3b3c")).ok());
}

// Writes the low seven bits first and sets the top bit while more follow. For 200, the byte length
// of groups(100), the first byte is c8 and 1 is left, giving c801; 0 still gives the one byte 00.
std::string varint_hex(std::size_t n) {
    Bytes b;
    while (n >= 0x80) {
        b.push_back(static_cast<std::uint8_t>(n | 0x80));
        n >>= 7;
    }
    b.push_back(static_cast<std::uint8_t>(n));
    return to_hex(b);
}

// An SdkPutBatchRequest holding one item with these bytes.
std::string item(const std::string& hex) { return "0a" + varint_hex(hex.size() / 2) + hex; }

// Gives a fixed text for input that decodes, so a row that expects an error fails with a plain
// difference instead of reading an error that is not there.
template <class Message>
std::string decode_error(const std::string& hex) {
    auto r = decode<Message>(from_hex(hex));
    if (r.ok()) return "(decoded)";
    return r.error().message();
}

// The innermost field is named first: a bad key in an item reads SdkPutItem.key, then
// SdkPutBatchRequest.items. A fault tied to no defined field, such as a bad tag or a skipped
// record, has no path at top level and only the items part inside an item.
TEST(SdkCodecDecode, ErrorsWithTheirFieldPaths) {
    const std::string p = "failed to decode Protobuf message: ";
    struct Row {
        const char* what;
        std::string actual;
        std::string expected;
    };
    // 8080808010 is 16 << 28, or 4294967296, the first key past 32 bits. 44 ends a group of field
    // 8, so it cannot close the 3b of field 7. A lone 3b fails as a varint because the next key is
    // read where no bytes are left. In 0a02 0a03 616263 the key claims 3 bytes that the buffer has
    // but its 2-byte item does not, unlike 0a05 0a0161, where the buffer itself is short.
    // Inserting at 99 * 2 digits puts 0801 in the innermost group.
    const std::vector<Row> rows = {
        {"field number 0", decode_error<SdkGetRequest>("00"), p + "invalid tag value: 0"},
        {"field number 0 in stats", decode_error<StatsRequest>("00"), p + "invalid tag value: 0"},
        {"wire type 7", decode_error<SdkRemoveRequest>("0f"), p + "invalid wire type value: 7"},
        {"wire type 6", decode_error<SdkExistsRequest>("0e"), p + "invalid wire type value: 6"},
        {"key above 32 bits", decode_error<SdkGetRequest>("8080808010"), p + "invalid key value: 4294967296"},
        {"key cut off", decode_error<SdkGetRequest>("80"), p + "invalid varint"},
        {"non-UTF-8 key", decode_error<SdkGetRequest>("0a02c328"),
         p + "SdkGetRequest.key: invalid string value: data is not UTF-8 encoded"},
        {"non-UTF-8 options", decode_error<SdkGetBatchRequest>("1201ff"),
         p + "SdkGetBatchRequest.options_json: invalid string value: data is not UTF-8 encoded"},
        {"non-UTF-8 repeated key", decode_error<SdkExistsRequest>("0a0161" "0a01c3"),
         p + "SdkExistsRequest.keys: invalid string value: data is not UTF-8 encoded"},
        {"varint as payload", decode_error<SdkPutRequest>("1001"),
         p + "SdkPutRequest.payload: invalid wire type: Varint (expected LengthDelimited)"},
        {"32-bit as keys", decode_error<SdkExistsRequest>("0d00000000"),
         p + "SdkExistsRequest.keys: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
        {"group as items", decode_error<SdkPutBatchRequest>("0b0c"),
         p + "SdkPutBatchRequest.items: invalid wire type: StartGroup (expected LengthDelimited)"},
        {"string longer than the buffer", decode_error<SdkRemoveRequest>("0a056162"),
         p + "SdkRemoveRequest.key: buffer underflow"},
        {"length cut off", decode_error<SdkPutRequest>("0a0161" "12"), p + "SdkPutRequest.payload: invalid varint"},
        {"ten-byte varint with a large last byte", decode_error<SdkGetRequest>("38ffffffffffffffffff02"),
         p + "invalid varint"},
        {"eleven-byte varint", decode_error<SdkGetRequest>("38ffffffffffffffffffff01"), p + "invalid varint"},
        {"skipped 64-bit field cut off", decode_error<SdkGetRequest>("390102"), p + "buffer underflow"},
        {"skipped length-delimited field too long", decode_error<SdkGetRequest>("3a05ff"), p + "buffer underflow"},
        {"end group with none open", decode_error<SdkGetRequest>("3c"), p + "unexpected end group tag"},
        {"end group of another field", decode_error<SdkGetRequest>("3b44"), p + "unexpected end group tag"},
        {"group never closed", decode_error<SdkGetRequest>("3b"), p + "invalid varint"},
        {"101 nested groups", decode_error<SdkGetRequest>(groups(101)), p + "recursion limit reached"},
        {"a field inside 100 nested groups", decode_error<SdkGetRequest>("3b" + groups(99).insert(99 * 2, "0801") + "3c"),
         p + "recursion limit reached"},
        // Inside an item.
        {"non-UTF-8 key in an item", decode_error<SdkPutBatchRequest>(item("0a02c328")),
         p + "SdkPutItem.key: SdkPutBatchRequest.items: invalid string value: data is not UTF-8 encoded"},
        {"field number 0 in an item", decode_error<SdkPutBatchRequest>(item("00")),
         p + "SdkPutBatchRequest.items: invalid tag value: 0"},
        {"item longer than the buffer", decode_error<SdkPutBatchRequest>("0a05" "0a0161"),
         p + "SdkPutBatchRequest.items: buffer underflow"},
        {"field running past its item", decode_error<SdkPutBatchRequest>("0a02" "0a03" "616263"),
         p + "SdkPutBatchRequest.items: delimited length exceeded"},
        {"length cut off in an item", decode_error<SdkPutBatchRequest>(item("1a")),
         p + "SdkPutItem.config_json: SdkPutBatchRequest.items: invalid varint"},
        {"payload as varint in an item", decode_error<SdkPutBatchRequest>(item("1001")),
         p + "SdkPutItem.payload: SdkPutBatchRequest.items: invalid wire type: Varint (expected LengthDelimited)"},
        {"100 nested groups in an item", decode_error<SdkPutBatchRequest>(item(groups(100))),
         p + "SdkPutBatchRequest.items: recursion limit reached"},
        {"bad second item after a good one", decode_error<SdkPutBatchRequest>(item("0a0161") + item("0a01ff")),
         p + "SdkPutItem.key: SdkPutBatchRequest.items: invalid string value: data is not UTF-8 encoded"},
    };
    for (const auto& row : rows) EXPECT_EQ(row.actual, row.expected) << row.what;

    // The nesting limits themselves are accepted.
    EXPECT_TRUE(decode<SdkGetRequest>(from_hex(groups(100))).ok());
    // An item uses up one nesting level itself, so 99 groups is the most it can hold, against 100
    // at top level. The key placed after them shows that reading goes on once the groups have
    // closed.
    auto nested = decode<SdkPutBatchRequest>(from_hex(item(groups(99) + "0a0161")));
    ASSERT_TRUE(nested.ok()) << nested.error().message();
    EXPECT_EQ(nested->items.at(0).key, "a");
}

}  // namespace
}  // namespace kestrum::daemon
