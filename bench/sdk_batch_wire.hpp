#pragma once
// The daemon SDK's batch messages in protobuf's wire form, written and read over gRPC byte
// buffers without copying the payloads: what a C++ client of large batches does in place of the
// generated stub, whose serialisation copies every payload into the request and whose parse
// copies every answer's payload into a string after the last byte has arrived. The messages
// and their bytes are the generated code's (the same .proto); only the copies are left out.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

namespace kestrum::bench {

// One item of an SdkPutBatchRequest; the payload is the caller's memory.
struct PutItemView {
    std::string_view key;
    std::span<const std::uint8_t> payload;
    std::string_view config_json;
};

// Payloads at least this long go into the request as slices over the caller's memory; shorter
// ones are copied in with the field headers.
inline constexpr std::size_t kPutSliceMinimum = 4096;

// An SdkPutBatchRequest holding `items`, byte for byte as the generated code serialises it.
// Every payload of kPutSliceMinimum bytes or more is referenced, not copied: it must stay
// unchanged until the call that sends the buffer has returned.
grpc::ByteBuffer encode_put_batch(std::span<const PutItemView> items);

// One result of an SdkGetBatchResponse: its payload as the pieces of the answer's slices it
// lies in, in order (a payload may cross slice boundaries).
struct GetResultView {
    bool ok = false;
    std::vector<std::span<const std::uint8_t>> payload;
    std::size_t payload_size = 0;
    std::string error;

    // The payload copied into one string (for checks, not for the fast path).
    std::string payload_string() const;
};

// The results of an SdkGetBatchResponse read from `answer`, with protobuf's rules: a later
// record of a singular field replaces the earlier one, unknown fields are skipped (groups are
// refused: the daemon writes none). `slices`
// receives references to the answer's slices, which the payload pieces point into; they stay
// valid while `slices` holds them. Throws std::runtime_error on a malformed message.
std::vector<GetResultView> decode_get_batch(const grpc::ByteBuffer& answer, std::vector<grpc::Slice>& slices);

}  // namespace kestrum::bench
