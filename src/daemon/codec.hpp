#pragma once
// The protobuf wire codec of the SDK messages, written by hand so that this process decides
// every decode error and its text.
//
// Encoding: fields in ascending number order; a singular field holding its default (0, false,
// empty) is left out; every element of a repeated message field is written, an all-default
// one as its key and length 0, so result lists stay positional.
//
// Decoding reads the whole buffer as one message: a later record of a singular field replaces
// the earlier one, repeated records append wherever they occur, undefined field numbers are
// skipped (groups included, nested at most 100 levels in a top-level message and 99 inside an
// `SdkPutBatchRequest` item). A failure delivers no partial record; its text is
// "failed to decode Protobuf message: ", then "Message.field: " for each field being decoded,
// innermost first, then the description ("buffer underflow", "invalid varint", ...). Payload
// fields are not copied: a decoded payload names the pieces of the input it lies in.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "daemon/messages.hpp"
#include "kestrum/error/error.hpp"

namespace kestrum::daemon {

// Decodes one request message from the payload of one gRPC frame, which lies in `pieces` in
// order (as received); `keep` holds them in memory, and the decoded payloads share it.
// Instantiated for the seven request messages of the service (`SdkPutItem` is decoded only
// inside `SdkPutBatchRequest`).
template <class Message>
Result<Message> decode(std::vector<Piece> pieces, std::shared_ptr<const void> keep);

// The same over one buffer of the caller's, copied first so that the message owns its payloads.
template <class Message>
Result<Message> decode(std::span<const std::uint8_t> bytes);

// The exact number of bytes `encode` appends for the message.
std::size_t encoded_length(const SdkPutResponse& m);
std::size_t encoded_length(const SdkGetResponse& m);
std::size_t encoded_length(const SdkExistsResult& m);
std::size_t encoded_length(const SdkExistsResponse& m);
std::size_t encoded_length(const SdkRemoveResponse& m);
std::size_t encoded_length(const StatsResponse& m);
std::size_t encoded_length(const SdkGetResult& m);
std::size_t encoded_length(const SdkGetBatchResponse& m);
std::size_t encoded_length(const SdkPutResult& m);
std::size_t encoded_length(const SdkPutBatchResponse& m);

// Appends the message's wire bytes to `out`.
void encode(const SdkPutResponse& m, Bytes& out);
void encode(const SdkGetResponse& m, Bytes& out);
void encode(const SdkExistsResult& m, Bytes& out);
void encode(const SdkExistsResponse& m, Bytes& out);
void encode(const SdkRemoveResponse& m, Bytes& out);
void encode(const StatsResponse& m, Bytes& out);
void encode(const SdkGetResult& m, Bytes& out);
void encode(const SdkGetBatchResponse& m, Bytes& out);
void encode(const SdkPutResult& m, Bytes& out);
void encode(const SdkPutBatchResponse& m, Bytes& out);

// The wire bytes of a Get answer before its payload's (the field's key and length): the answer
// is these followed by the payload. None for an empty payload.
struct GetResponseHead {
    std::array<std::uint8_t, 11> bytes{};
    std::size_t size = 0;
};
GetResponseHead encode_head(const SdkGetResponse& m);

// Payloads at least this large are spliced into an answer rather than copied into it.
inline constexpr std::size_t kSpliceMinimum = 4096;

// A payload that belongs in the wire bytes at offset `at` of the encoded buffer, sent from
// where it lies.
struct Splice {
    std::size_t at = 0;
    Payload payload;
};

// Appends the message's wire bytes to `out`, except that each payload of at least
// kSpliceMinimum bytes is left out and noted in `splices` (in order): the wire bytes are
// `out` with every splice's payload inserted at its offset.
void encode_spliced(const SdkGetBatchResponse& m, Bytes& out, std::vector<Splice>& splices);

}  // namespace kestrum::daemon
