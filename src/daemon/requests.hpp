#pragma once
// One SDK request of any of the seven methods, and the decoder that reads a gRPC frame's
// payload as the request message of the method the call's path named.

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "daemon/messages.hpp"
#include "daemon/routes.hpp"
#include "kestrum/error/error.hpp"

namespace kestrum::daemon {

using AnyRequest = std::variant<SdkPutRequest, SdkGetRequest, SdkExistsRequest, SdkRemoveRequest, StatsRequest,
                                SdkPutBatchRequest, SdkGetBatchRequest>;

// The request message of `method` in the pieces of one received message (held by `keep`), or
// the codec's error.
Result<AnyRequest> decode_request(Method method, std::vector<Piece> pieces, std::shared_ptr<const void> keep);

}  // namespace kestrum::daemon
