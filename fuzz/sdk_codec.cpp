// The SDK's hand-written protobuf decoder: the same bytes read as each of the seven request
// messages. A decoded string field must hold UTF-8 (the wire type promises it), and a failure
// must carry the decoder's own error text.

#include <string_view>

#include "daemon/codec.hpp"
#include "fuzz_input.hpp"
#include "kestrum/error/utf8.hpp"

using namespace kestrum::daemon;
using kestrum::fuzz::expect;

namespace {

constexpr std::string_view kErrorPrefix = "failed to decode Protobuf message: ";

void expect_utf8(std::string_view text) { expect(kestrum::is_valid_utf8(text), "decoded strings are UTF-8"); }

template <class Message, class Check>
void try_decode(std::span<const std::uint8_t> bytes, Check check) {
    auto decoded = decode<Message>(bytes);
    if (!decoded) {
        expect(decoded.error().message().starts_with(kErrorPrefix), "decode errors carry the decoder's text");
        return;
    }
    check(*decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try_decode<SdkPutRequest>(bytes, [](const SdkPutRequest& m) {
        expect_utf8(m.key);
        expect_utf8(m.config_json);
    });
    try_decode<SdkPutBatchRequest>(bytes, [](const SdkPutBatchRequest& m) {
        for (const auto& item : m.items) {
            expect_utf8(item.key);
            expect_utf8(item.config_json);
        }
    });
    try_decode<SdkGetRequest>(bytes, [](const SdkGetRequest& m) {
        expect_utf8(m.key);
        expect_utf8(m.options_json);
    });
    try_decode<SdkGetBatchRequest>(bytes, [](const SdkGetBatchRequest& m) {
        for (const auto& key : m.keys) expect_utf8(key);
        expect_utf8(m.options_json);
    });
    try_decode<SdkExistsRequest>(bytes, [](const SdkExistsRequest& m) {
        for (const auto& key : m.keys) expect_utf8(key);
    });
    try_decode<SdkRemoveRequest>(bytes, [](const SdkRemoveRequest& m) { expect_utf8(m.key); });
    try_decode<StatsRequest>(bytes, [](const StatsRequest&) {});
    return 0;
}
