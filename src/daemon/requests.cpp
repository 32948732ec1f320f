#include "daemon/requests.hpp"

#include "daemon/codec.hpp"

namespace kestrum::daemon {

Result<AnyRequest> decode_request(Method method, std::span<const std::uint8_t> bytes) {
    auto as_any = [](auto decoded) -> Result<AnyRequest> {
        if (!decoded) return decoded.error();
        return AnyRequest(std::move(*decoded));
    };
    switch (method) {
        case Method::Put: return as_any(decode<SdkPutRequest>(bytes));
        case Method::Get: return as_any(decode<SdkGetRequest>(bytes));
        case Method::Exists: return as_any(decode<SdkExistsRequest>(bytes));
        case Method::Remove: return as_any(decode<SdkRemoveRequest>(bytes));
        case Method::Stats: return as_any(decode<StatsRequest>(bytes));
        case Method::PutBatch: return as_any(decode<SdkPutBatchRequest>(bytes));
        case Method::GetBatch: return as_any(decode<SdkGetBatchRequest>(bytes));
    }
    fatal("unknown SDK method");
}

}  // namespace kestrum::daemon
