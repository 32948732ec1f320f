// The bench's batch wire helpers against the protobuf code generated from the SDK's .proto: a
// PutBatch request written by hand is the generated code's serialisation byte for byte, and a
// GetBatch answer the generated code wrote reads back as the generated code parses it, however
// it lies in slices, malformed answers included.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench/sdk_batch_wire.hpp"
#include "kestrum/v1/client_daemon.pb.h"

namespace kestrum::bench {
namespace {

std::string flatten(const grpc::ByteBuffer& buffer) {
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(buffer.Dump(&slices).ok());
    std::string out;
    for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
    return out;
}

// The message's bytes in slices of `chunk` bytes (the last one shorter), as received.
grpc::ByteBuffer in_slices(const std::string& bytes, std::size_t chunk) {
    std::vector<grpc::Slice> slices;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        slices.emplace_back(bytes.data() + at, std::min(chunk, bytes.size() - at));
    }
    if (slices.empty()) slices.emplace_back();
    return grpc::ByteBuffer(slices.data(), slices.size());
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
    return out;
}

void expect_same(const std::vector<GetResultView>& got, const v1::SdkGetBatchResponse& want) {
    ASSERT_EQ(got.size(), static_cast<std::size_t>(want.results_size()));
    for (int i = 0; i < want.results_size(); ++i) {
        SCOPED_TRACE(i);
        const auto& w = want.results(i);
        EXPECT_EQ(got[i].ok, w.ok());
        EXPECT_EQ(got[i].payload_size, w.payload().size());
        EXPECT_EQ(got[i].payload_string(), w.payload());
        EXPECT_EQ(got[i].error, w.error());
    }
}

TEST(BenchBatchWire, PutBatchRequestsAreTheGeneratedSerialisationWithLargePayloadsReferenced) {
    const auto big = pattern(300 * 1024, 3);
    const auto edge = pattern(kPutSliceMinimum, 5);
    const auto shorter = pattern(kPutSliceMinimum - 1, 7);
    const std::span<const std::uint8_t> none;
    struct Case {
        const char* name;
        std::vector<PutItemView> items;
    };
    const std::vector<Case> cases = {
        {"no items", {}},
        {"an item with every field empty", {{"", none, ""}}},
        {"an empty payload", {{"k", none, ""}}},
        {"a short payload, copied in", {{"short", shorter, ""}}},
        {"payloads at and above the slice minimum", {{"edge", edge, ""}, {"big", big, ""}}},
        {"options text after a referenced payload", {{"with-options", big, R"({"ttl_s":5})"}}},
        {"a mixed batch", {{"a", big, ""}, {"b", none, ""}, {"c", shorter, "{}"}, {"", edge, ""}, {"d", big, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        v1::SdkPutBatchRequest want;
        for (const auto& item : c.items) {
            auto* m = want.add_items();
            m->set_key(std::string(item.key));
            m->set_payload(item.payload.data(), item.payload.size());
            m->set_config_json(std::string(item.config_json));
        }
        const auto buffer = encode_put_batch(c.items);
        const auto bytes = flatten(buffer);
        EXPECT_EQ(bytes, want.SerializeAsString());

        v1::SdkPutBatchRequest parsed;
        ASSERT_TRUE(parsed.ParseFromString(bytes));
        ASSERT_EQ(parsed.items_size(), want.items_size());
        for (int i = 0; i < want.items_size(); ++i) {
            EXPECT_EQ(parsed.items(i).key(), want.items(i).key());
            EXPECT_EQ(parsed.items(i).payload(), want.items(i).payload());
            EXPECT_EQ(parsed.items(i).config_json(), want.items(i).config_json());
        }

        // Every payload of the slice minimum or more is one slice over the caller's bytes.
        std::vector<grpc::Slice> slices;
        ASSERT_TRUE(buffer.Dump(&slices).ok());
        for (const auto& item : c.items) {
            bool referenced = false;
            for (const auto& s : slices) referenced |= s.begin() == item.payload.data() && s.size() == item.payload.size();
            EXPECT_EQ(referenced, item.payload.size() >= kPutSliceMinimum) << item.key;
        }
    }
}

TEST(BenchBatchWire, GetBatchAnswersReadAsTheGeneratedCodeParsesThemInAnySlicing) {
    v1::SdkGetBatchResponse want;
    auto* held = want.add_results();
    held->set_ok(true);
    const auto big = pattern(300 * 1024, 11);
    held->set_payload(big.data(), big.size());
    want.add_results()->set_ok(true);  // held, empty payload
    want.add_results()->set_error("not found");  // a missing key
    want.add_results();  // every field at its default
    auto* small = want.add_results();
    small->set_ok(true);
    small->set_payload("abc");
    // Fields this reader does not know, at both levels, are skipped.
    small->GetReflection()->MutableUnknownFields(small)->AddVarint(9, 300);
    small->GetReflection()->MutableUnknownFields(small)->AddLengthDelimited(10, "zz");
    small->GetReflection()->MutableUnknownFields(small)->AddFixed64(11, 1);
    small->GetReflection()->MutableUnknownFields(small)->AddFixed32(12, 1);
    want.GetReflection()->MutableUnknownFields(&want)->AddLengthDelimited(7, "top");
    const auto bytes = want.SerializeAsString();

    for (const std::size_t chunk : {bytes.size(), std::size_t{4093}, std::size_t{7}, std::size_t{1}}) {
        SCOPED_TRACE(chunk);
        const auto answer = in_slices(bytes, chunk);
        std::vector<grpc::Slice> slices;
        const auto got = decode_get_batch(answer, slices);
        expect_same(got, want);
        // The payload lies in the answer's own slices, not in a copy.
        ASSERT_FALSE(got[0].payload.empty());
        bool inside = false;
        const auto* first = got[0].payload.front().data();
        for (const auto& s : slices) inside |= first >= s.begin() && first < s.end();
        EXPECT_TRUE(inside);
    }

    const v1::SdkGetBatchResponse empty;
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(decode_get_batch(in_slices(empty.SerializeAsString(), 1), slices).empty());
}

// A result whose fields come more than once reads as protobuf merges them (the later payload
// and error replace the earlier), and every cut of an answer is read exactly when the generated
// code accepts it, to the same results, or refused.
TEST(BenchBatchWire, RepeatedFieldsAndEveryTruncationFollowTheGeneratedParser) {
    v1::SdkGetResult first;
    first.set_ok(true);
    first.set_payload("first payload");
    first.set_error("first");
    v1::SdkGetResult second;
    second.set_payload("second");
    std::string item = first.SerializeAsString() + second.SerializeAsString();
    std::string bytes;
    bytes.push_back(0x0a);
    bytes.push_back(static_cast<char>(item.size()));
    bytes += item;
    v1::SdkGetBatchResponse tail;
    tail.add_results()->set_error("not found");
    tail.add_results()->set_ok(true);
    bytes += tail.SerializeAsString();

    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        const auto prefix = bytes.substr(0, cut);
        v1::SdkGetBatchResponse want;
        const bool accepted = want.ParseFromString(prefix);
        std::vector<grpc::Slice> slices;
        if (accepted) {
            expect_same(decode_get_batch(in_slices(prefix, 3), slices), want);
        } else {
            EXPECT_THROW(decode_get_batch(in_slices(prefix, 3), slices), std::runtime_error);
        }
    }
}

}  // namespace
}  // namespace kestrum::bench
