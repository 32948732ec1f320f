#pragma once
// One SDK request of any of the seven methods, and the decoder that reads a gRPC frame's
// payload as the request message of the method the call's path named.

#include <cstdint>
#include <span>
#include <variant>

#include "daemon/messages.hpp"
#include "daemon/routes.hpp"
#include "kestrum/error/error.hpp"

namespace kestrum::daemon {

using AnyRequest = std::variant<SdkPutRequest, SdkGetRequest, SdkExistsRequest, SdkRemoveRequest, StatsRequest,
                                SdkPutBatchRequest, SdkGetBatchRequest>;

// The request message of `method` in `bytes`, or the codec's error.
Result<AnyRequest> decode_request(Method method, std::span<const std::uint8_t> bytes);

}  // namespace kestrum::daemon
