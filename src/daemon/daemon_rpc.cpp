#include "daemon/daemon_rpc.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <string>
#include <utility>
#include <vector>

#include "daemon/options.hpp"
#include "daemon/put_batch.hpp"
#include "kestrum/client/failure.hpp"

namespace kestrum::daemon {

namespace {

using client::ClientPtr;

template <class Message>
Reply<Message> respond(Message message) {
    return Response<Message>{std::move(message), {}};
}

Status invalid_argument(const Error& e) { return Status{StatusCode::InvalidArgument, e.message()}; }
Status internal(const Error& e) { return Status{StatusCode::Internal, e.message()}; }

Result<model::PutConfig> put_config_of(const std::string& json) {
    if (json.empty()) return default_put_config();
    return parse_put_config(json);
}

Result<model::GetOptions> get_options_of(const std::string& json) {
    if (json.empty()) return model::GetOptions::defaults();
    return parse_get_options(json);
}

runtime::Task<Reply<SdkPutResponse>> handle_put(ClientPtr client, SdkPutRequest request) {
    auto config = put_config_of(request.config_json);
    if (!config) co_return invalid_argument(config.error());
    auto op = daemon::put(std::move(client), std::move(request.key), std::move(request.payload), *config);
    auto ack = co_await std::move(op);
    if (!ack) co_return internal(ack.error());
    co_return respond(SdkPutResponse{ack->object_id, ack->version});
}

runtime::Task<Reply<SdkPutBatchResponse>> handle_put_batch(ClientPtr client, SdkPutBatchRequest request) {
    std::vector<BytePutItem> items;
    items.reserve(request.items.size());
    for (auto& item : request.items) {
        auto config = put_config_of(item.config_json);
        if (!config) co_return invalid_argument(config.error());
        items.push_back(BytePutItem{std::move(item.key), std::move(item.payload), *config});
    }
    auto op = daemon::put_batch(std::move(client), std::move(items));
    auto results = co_await std::move(op);
    SdkPutBatchResponse response;
    response.results.reserve(results.size());
    for (auto& r : results) {
        if (r) {
            response.results.push_back(SdkPutResult{true, r->object_id, r->version, {}});
        } else {
            response.results.push_back(SdkPutResult{false, 0, 0, r.error().message()});
        }
    }
    co_return respond(std::move(response));
}

// Reads only process-local metrics, so it answers whatever state Redis is in.
Reply<StatsResponse> handle_stats(const client::KestrumClient& client) {
    StatsResponse response;
    client.metrics()->snapshot().serialize(response.json);
    return respond(std::move(response));
}

// A method whose client operation this build does not provide yet.
template <class Message>
runtime::Task<Reply<Message>> not_available(std::string method) {
    co_return Status{StatusCode::Internal, method + " is not available in this build"};
}

template <class Message>
runtime::Task<Reply<Message>> ready(Reply<Message> reply) {
    co_return reply;
}

}  // namespace

model::PutConfig default_put_config() { return model::PutConfig{1'800'000, model::Tier::Dram, true}; }

DaemonRpc::DaemonRpc(client::ClientPtr client) : client_(std::move(client)) {}

runtime::Task<Reply<SdkPutResponse>> DaemonRpc::put(Request<SdkPutRequest> request) {
    return handle_put(client_, std::move(request.message));
}

runtime::Task<Reply<SdkGetResponse>> DaemonRpc::get(Request<SdkGetRequest>) {
    return not_available<SdkGetResponse>("get");
}

runtime::Task<Reply<SdkExistsResponse>> DaemonRpc::exists(Request<SdkExistsRequest>) {
    return not_available<SdkExistsResponse>("exists");
}

runtime::Task<Reply<SdkRemoveResponse>> DaemonRpc::remove(Request<SdkRemoveRequest>) {
    return not_available<SdkRemoveResponse>("remove");
}

runtime::Task<Reply<StatsResponse>> DaemonRpc::stats(Request<StatsRequest>) {
    return ready(handle_stats(*client_));
}

runtime::Task<Reply<SdkPutBatchResponse>> DaemonRpc::put_batch(Request<SdkPutBatchRequest> request) {
    return handle_put_batch(client_, std::move(request.message));
}

runtime::Task<Reply<SdkGetBatchResponse>> DaemonRpc::get_batch(Request<SdkGetBatchRequest>) {
    return not_available<SdkGetBatchResponse>("get_batch");
}

}  // namespace kestrum::daemon
