#include "daemon/daemon_rpc.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/get.hpp"
#include "daemon/get_batch.hpp"
#include "daemon/options.hpp"
#include "daemon/put_batch.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "kestrum/client/read/remove.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/model/rules.hpp"

namespace kestrum::daemon {

namespace {

using client::ClientPtr;

template <class Message>
Reply<Message> respond(Message message) {
    return Response<Message>{std::move(message), {}};
}

Status invalid_argument(const Error& e) { return Status{StatusCode::InvalidArgument, e.message()}; }
Status internal(const Error& e) { return Status{StatusCode::Internal, e.message()}; }

// InvalidArgument for a key over the key limit, before anything runs.
std::optional<Status> refused_key(std::string_view key) {
    auto refusal = model::validate_key(key);
    if (refusal.empty()) return std::nullopt;
    return Status{StatusCode::InvalidArgument, std::move(refusal)};
}

// The same for the first such key of a list.
std::optional<Status> refused_key(const std::vector<std::string>& keys) {
    for (const auto& key : keys) {
        if (auto refused = refused_key(key)) return refused;
    }
    return std::nullopt;
}

Result<model::PutConfig> put_config_of(const std::string& json) {
    if (json.empty()) return default_put_config();
    return parse_put_config(json);
}

Result<model::GetOptions> get_options_of(const std::string& json) {
    if (json.empty()) return model::GetOptions::defaults();
    return parse_get_options(json);
}

runtime::Task<Reply<SdkPutResponse>> handle_put(ClientPtr client, SdkPutRequest request) {
    if (auto refused = refused_key(request.key)) co_return *refused;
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
        if (auto refused = refused_key(item.key)) co_return *refused;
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

runtime::Task<Reply<SdkExistsResponse>> handle_exists(ClientPtr client, SdkExistsRequest request) {
    if (auto refused = refused_key(request.keys)) co_return *refused;
    const auto start = std::chrono::steady_clock::now();
    auto lookup = client::lookup_objects(client, std::move(request.keys));
    auto outcomes = co_await std::move(lookup);
    client->metrics()->record_exists(client::elapsed_us_since(start));
    SdkExistsResponse response;
    response.results.reserve(outcomes.size());
    for (const auto& outcome : outcomes) {
        if (outcome) {
            response.results.push_back(SdkExistsResult{true, outcome->has_value(), {}});
        } else {
            response.results.push_back(SdkExistsResult{false, false, outcome.error().message()});
        }
    }
    co_return respond(std::move(response));
}

runtime::Task<Reply<SdkGetResponse>> handle_get(ClientPtr client, SdkGetRequest request) {
    if (auto refused = refused_key(request.key)) co_return *refused;
    auto options = get_options_of(request.options_json);
    if (!options) co_return invalid_argument(options.error());
    auto op = client::result_of(daemon::get(std::move(client), std::move(request.key), *options));
    auto payload = co_await std::move(op);
    if (!payload) co_return internal(payload.error());
    co_return respond(SdkGetResponse{std::move(*payload)});
}

runtime::Task<Reply<SdkRemoveResponse>> handle_remove(ClientPtr client, SdkRemoveRequest request) {
    if (auto refused = refused_key(request.key)) co_return *refused;
    auto op = client::result_of(client::remove(std::move(client), std::move(request.key)));
    auto existed = co_await std::move(op);
    if (!existed) co_return internal(existed.error());
    co_return respond(SdkRemoveResponse{*existed});
}

runtime::Task<Reply<SdkGetBatchResponse>> handle_get_batch(ClientPtr client, SdkGetBatchRequest request) {
    if (auto refused = refused_key(request.keys)) co_return *refused;
    auto options = get_options_of(request.options_json);
    if (!options) co_return invalid_argument(options.error());
    auto op = daemon::get_batch(std::move(client), std::move(request.keys), *options);
    auto results = co_await std::move(op);
    SdkGetBatchResponse response;
    response.results.reserve(results.size());
    for (auto& r : results) {
        if (r) {
            response.results.push_back(SdkGetResult{true, std::move(*r), {}});
        } else {
            response.results.push_back(SdkGetResult{false, {}, r.error().message()});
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

runtime::Task<Reply<SdkGetResponse>> DaemonRpc::get(Request<SdkGetRequest> request) {
    return handle_get(client_, std::move(request.message));
}

runtime::Task<Reply<SdkExistsResponse>> DaemonRpc::exists(Request<SdkExistsRequest> request) {
    return handle_exists(client_, std::move(request.message));
}

runtime::Task<Reply<SdkRemoveResponse>> DaemonRpc::remove(Request<SdkRemoveRequest> request) {
    return handle_remove(client_, std::move(request.message));
}

runtime::Task<Reply<StatsResponse>> DaemonRpc::stats(Request<StatsRequest>) {
    return ready(handle_stats(*client_));
}

runtime::Task<Reply<SdkPutBatchResponse>> DaemonRpc::put_batch(Request<SdkPutBatchRequest> request) {
    return handle_put_batch(client_, std::move(request.message));
}

runtime::Task<Reply<SdkGetBatchResponse>> DaemonRpc::get_batch(Request<SdkGetBatchRequest> request) {
    return handle_get_batch(client_, std::move(request.message));
}

}  // namespace kestrum::daemon
