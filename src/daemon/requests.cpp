/*
 * Decodes a received message as the type its method calls for and wraps the outcome in one
 * variant, so the caller handles a single result type.
 */
#include "daemon/requests.hpp"

#include "daemon/codec.hpp"

namespace kestrum::daemon {

Result<AnyRequest> decode_request(Method method, std::vector<Piece> pieces, std::shared_ptr<const void> keep) {
    // Each decode yields a Result of its own message type; an error passes through unchanged, a
    // message is moved into the variant.
    auto as_any = [](auto decoded) -> Result<AnyRequest> {
        if (!decoded) return decoded.error();
        return AnyRequest(std::move(*decoded));
    };
    switch (method) {
        // Only one case runs, so `pieces` and `keep` are moved from just once.
        case Method::Put: return as_any(decode<SdkPutRequest>(std::move(pieces), std::move(keep)));
        case Method::Get: return as_any(decode<SdkGetRequest>(std::move(pieces), std::move(keep)));
        case Method::Exists: return as_any(decode<SdkExistsRequest>(std::move(pieces), std::move(keep)));
        case Method::Remove: return as_any(decode<SdkRemoveRequest>(std::move(pieces), std::move(keep)));
        case Method::Stats: return as_any(decode<StatsRequest>(std::move(pieces), std::move(keep)));
        case Method::PutBatch: return as_any(decode<SdkPutBatchRequest>(std::move(pieces), std::move(keep)));
        case Method::GetBatch: return as_any(decode<SdkGetBatchRequest>(std::move(pieces), std::move(keep)));
    }
    fatal("unknown SDK method");
}

}  // namespace kestrum::daemon
