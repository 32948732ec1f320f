// The cache node's side of the remote-DRAM control RPC: a stream of requests read part by part
// in the order the node's handlers read them (opcode, header, metadata, source, payload), each
// announced length checked against its bound before anything is taken for it.

#include <algorithm>

#include "fuzz_input.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/error/utf8.hpp"
#include "kestrum/model/json.hpp"
#include "kestrum/tier/remote_rpc/wire.hpp"

using namespace kestrum::tier::remote_rpc;
using kestrum::fuzz::expect;
using kestrum::fuzz::Input;

namespace {

// The arena bound a skipped WRITE payload is held to.
constexpr std::uint64_t kArenaCapacity = 1 << 20;

// A part the stream ended in (the node sees the end of the stream).
struct Closed {};

// Takes exactly N bytes off the front of the input. A short stream throws Closed rather than an
// Error, so the entry point ends the run quietly instead of expecting a message.
template <std::size_t N>
std::span<const std::uint8_t, N> take_fixed(Input& in) {
    auto got = in.take_fixed<N>();
    if (!got) throw Closed{};
    return *got;
}

// The announced length is checked against the limit before the bytes are taken, so an oversized
// length is refused for its size even when the stream is also too short to hold it.
std::span<const std::uint8_t> take_bounded(Input& in, const char* label, std::uint64_t len, std::uint64_t limit) {
    check_length(label, len, limit);
    auto got = in.take(len);
    if (!got) throw Closed{};
    return *got;
}

// The caller has already consumed the opcode, so the body excludes it. The encoder puts it back at
// index 0, which is why the comparison starts one byte into the encoded form.
FrameHeader read_header(Input& in, std::uint8_t opcode) {
    const auto body = take_fixed<kHeaderLen>(in);
    const auto h = decode_header(opcode, body);
    const auto again = encode_header(h);
    expect(again[0] == opcode && std::equal(body.begin(), body.end(), again.begin() + 1), "header round trip");
    return h;
}

void read_metadata(Input& in) {
    take_fixed<8>(in);  // ttl_ms
    const auto len = get_u64(take_fixed<8>(in));
    const auto json = kestrum::fuzz::as_text(take_bounded(in, "metadata", len, kMaxMetadataJsonBytes));
    // A parse failure is thrown on as an exception, which ends the whole stream and not just this
    // request.
    auto parsed = kestrum::model::deserialize<kestrum::model::ObjectMetadata>(json);
    if (!parsed) throw parsed.error();
    // What the node stores and later serves is the record written back out: it must read the same.
    auto reread = kestrum::model::deserialize<kestrum::model::ObjectMetadata>(kestrum::model::to_json(*parsed));
    expect(static_cast<bool>(reread) && *reread == *parsed, "metadata record round trip");
}

void read_source(Input& in) {
    // Remembers where the source begins, before anything is consumed, so that the encoded form can
    // be compared with the bytes it was read from.
    const auto start = in.rest();
    kestrum::transport::TransportSource source;
    const auto md_len = get_u64(take_fixed<8>(in));
    const auto md = take_bounded(in, "source", md_len, kMaxTransportMdBytes);
    source.md.assign(md.begin(), md.end());
    const auto count = get_u32(take_fixed<4>(in));
    // The region count is bounded before the loop, since each round appends to a vector and the
    // count comes straight from the input.
    check_length("source", count, kMaxSourceRegions);
    for (std::uint32_t i = 0; i < count; ++i) source.regions.push_back(decode_region(take_fixed<kRegionLen>(in)));
    const auto again = encode_transport_source(source);
    // The size test must come first: it keeps std::equal from reading past the end of the input.
    expect(again.size() <= start.size() && std::equal(again.begin(), again.end(), start.begin()),
           "transport source round trip");
}

// Reads what follows an opcode, in wire order. The switch has no default, so an opcode without a
// case consumes nothing more and the next byte is taken as a new opcode.
void read_request(Input& in, std::uint8_t opcode) {
    switch (opcode) {
        case kOpReserve: {
            const auto start = in.rest();
            // The length argument is evaluated before take_bounded runs, so the four length bytes
            // are consumed ahead of the key they announce.
            const auto key = take_bounded(in, "reserve key", get_u32(take_fixed<4>(in)), kMaxKeyBytes);
            const auto size = get_u64(take_fixed<8>(in));
            const auto text = kestrum::fuzz::as_text(key);
            if (!kestrum::is_valid_utf8(text)) throw kestrum::Error("reserve key is not utf-8");
            const auto again = encode_reserve_request(text, size);
            // 13 is one opcode byte, four of key length and eight of size, so a 3-byte key encodes
            // to 16 bytes. The opcode is skipped in the comparison because start was taken after
            // it.
            expect(again.size() == 13 + key.size() && std::equal(again.begin() + 1, again.end(), start.begin()),
                   "reserve request round trip");
            break;
        }
        case kOpFree: {
            const auto body = take_fixed<kFreeBodyLen>(in);
            const auto again = encode_free_request(decode_free_body(body));
            expect(std::equal(body.begin(), body.end(), again.begin() + 1), "free request round trip");
            break;
        }
        case kOpWrite: {
            const auto h = read_header(in, opcode);
            take_bounded(in, "write payload", h.size, kArenaCapacity);
            break;
        }
        case kOpBind:
        case kOpRelease: read_header(in, opcode); break;
        case kOpPullBind:
            read_header(in, opcode);
            read_source(in);
            break;
        case kOpPullCommit:
            read_header(in, opcode);
            read_metadata(in);
            read_source(in);
            break;
        case kOpWriteCommit: {
            const auto h = read_header(in, opcode);
            read_metadata(in);
            take_bounded(in, "write-commit payload", h.size, kArenaCapacity);
            break;
        }
        case kOpTrackCommitted:
            read_header(in, opcode);
            read_metadata(in);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    try {
        while (!in.empty()) {
            const std::uint8_t opcode = *in.take_fixed<1>().value().data();
            // Zero and values above kOpLast stop the run without an error, before any part of a
            // request is read.
            if (opcode == 0 || opcode > kOpLast) return 0;  // the node ends the connection
            read_request(in, opcode);
        }
    } catch (const Closed&) {
    } catch (const kestrum::Error& e) {
        expect(!e.message().empty(), "a refusal says why");
    }
    return 0;
}
