/*
 * Answers the SDK's put, get, exists, remove, stats and batch calls, either as a coroutine task or
 * directly on the calling thread. For calls that carry keys, both ways take the same steps: check
 * the keys, parse the options text, run the operation, then turn its result into a message or a
 * status. The start_ reads try for an immediate answer with the request still intact, and move its
 * keys into a task when that attempt declines. Tasks take their arguments by value because they
 * can outlive the call that made them, and they work through the one client handle.
 */
#include "daemon/daemon_rpc.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/get.hpp"
#include "daemon/get_batch.hpp"
#include "daemon/options.hpp"
#include "daemon/put_batch.hpp"
#include "kestrum/client/entry_guard.hpp"
#include "kestrum/client/failure.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "kestrum/runtime/request_deadline.hpp"
#include "kestrum/client/read/remove.hpp"
#include "kestrum/client/elapsed.hpp"
#include "kestrum/model/rules.hpp"

namespace kestrum::daemon {

namespace {

using client::ClientPtr;

// Wraps a finished message as a successful reply with nothing else attached; start_put_batch later
// sets `after` on such a reply.
template <class Message>
Reply<Message> respond(Message message) {
    return Response<Message>{std::move(message), {}};
}

// Used for options text that does not parse, before an operation has started.
Status invalid_argument(const Error& e) { return Status{StatusCode::InvalidArgument, e.message()}; }
// Used for an operation that ran and failed; the SDK receives message() and nothing more of the
// error.
Status internal(const Error& e) { return Status{StatusCode::Internal, e.message()}; }

// InvalidArgument for a key over the key limit, before anything runs.
std::optional<Status> refused_key(std::string_view key) {
    auto refusal = model::validate_key(key);
    // An empty text from validate_key means the key is accepted. A non-empty text is the refusal
    // itself and becomes the status message unchanged.
    if (refusal.empty()) return std::nullopt;
    return Status{StatusCode::InvalidArgument, std::move(refusal)};
}

// The same for the first such key of a list.
std::optional<Status> refused_key(const std::vector<std::string>& keys) {
    // With the keys {good, too long, too long} the status describes the second one and the third
    // is not looked at. An empty list passes.
    for (const auto& key : keys) {
        if (auto refused = refused_key(key)) return refused;
    }
    return std::nullopt;
}

// Empty text selects the defaults without reaching the parser. Other text must parse, and a parse
// error comes back in the Result for the caller to map to a status.
Result<model::PutConfig> put_config_of(const std::string& json) {
    if (json.empty()) return default_put_config();
    return parse_put_config(json);
}

Result<model::GetOptions> get_options_of(const std::string& json) {
    if (json.empty()) return model::GetOptions::defaults();
    return parse_get_options(json);
}

runtime::Task<Reply<SdkPutResponse>> handle_put(ClientPtr client, SdkPutRequest request) {
    // The key is checked before the options, so a request with both wrong is told about its key.
    if (auto refused = refused_key(request.key)) co_return *refused;
    auto config = put_config_of(request.config_json);
    if (!config) co_return invalid_argument(config.error());
    // The key and payload are moved into the operation, so the request must not be read after this
    // line.
    auto op = daemon::put(std::move(client), std::move(request.key), std::move(request.payload), *config);
    auto ack = co_await std::move(op);
    // daemon::put hands its failure back as a value, so it needs no result_of around it, unlike
    // the single get and the remove below.
    if (!ack) co_return internal(ack.error());
    co_return respond(SdkPutResponse{ack->object_id, ack->version});
}

// The request's items, or the status that refuses the whole call (its first bad key or
// options text).
std::variant<std::vector<BytePutItem>, Status> put_items_of(SdkPutBatchRequest request) {
    std::vector<BytePutItem> items;
    items.reserve(request.items.size());
    for (auto& item : request.items) {
        // Items are checked in order, the key before the options. If item 1 has bad options and
        // item 2 a bad key, the status is about item 1's options, and the items converted so far
        // are dropped with the vector.
        if (auto refused = refused_key(item.key)) return *refused;
        auto config = put_config_of(item.config_json);
        if (!config) return invalid_argument(config.error());
        items.push_back(BytePutItem{std::move(item.key), std::move(item.payload), *config});
    }
    return items;
}

// Writes one element per result in the same order, because callers match by position. The results
// {id 7 version 1, error} become {true, 7, 1, empty} and {false, 0, 0, text}. The zeros are only
// filler, so the flag has to be read first.
Reply<SdkPutBatchResponse> put_batch_reply(const std::vector<Result<model::PutAck>>& results) {
    SdkPutBatchResponse response;
    response.results.reserve(results.size());
    for (const auto& r : results) {
        if (r) {
            response.results.push_back(SdkPutResult{true, r->object_id, r->version, {}});
        } else {
            response.results.push_back(SdkPutResult{false, 0, 0, r.error().message()});
        }
    }
    return respond(std::move(response));
}

// Used by both the plain task and start_put_batch, so a batch finished by a task gets the same
// reply layout as one answered at once.
runtime::Task<Reply<SdkPutBatchResponse>> reply_when_put(runtime::Task<std::vector<Result<model::PutAck>>> op) {
    auto results = co_await std::move(op);
    co_return put_batch_reply(results);
}

runtime::Task<Reply<SdkPutBatchResponse>> handle_put_batch(ClientPtr client, SdkPutBatchRequest request) {
    auto items = put_items_of(std::move(request));
    // The status alternative must be ruled out first: the std::get of the items below would throw
    // if the variant held a status.
    if (auto* refused = std::get_if<Status>(&items)) co_return *refused;
    auto op = reply_when_put(daemon::put_batch(std::move(client), std::get<std::vector<BytePutItem>>(std::move(items))));
    co_return co_await std::move(op);
}

// A failed lookup and an absent key are different answers. An error gives {false, false, text},
// while a lookup that finished and found nothing gives {true, false, empty}.
SdkExistsResponse exists_response(const std::vector<client::LookupResult>& outcomes) {
    SdkExistsResponse response;
    response.results.reserve(outcomes.size());
    for (const auto& outcome : outcomes) {
        if (outcome) {
            response.results.push_back(SdkExistsResult{true, outcome->has_value(), {}});
        } else {
            response.results.push_back(SdkExistsResult{false, false, outcome.error().message()});
        }
    }
    return response;
}

// The answer to Exists from presence alone: every key looked up, none failed.
SdkExistsResponse exists_response(const std::vector<bool>& present) {
    SdkExistsResponse response;
    response.results.reserve(present.size());
    for (const bool p : present) response.results.push_back(SdkExistsResult{true, p, {}});
    return response;
}

// Exists for keys already checked, its latency counted from `start`.
runtime::Task<Reply<SdkExistsResponse>> look_up_exists(ClientPtr client, std::vector<std::string> keys,
                                                       std::chrono::steady_clock::time_point start) {
    // The handle is passed without a move because this task still needs it for the metrics after
    // the await.
    auto lookup = client::lookup_objects(client, std::move(keys));
    auto outcomes = co_await std::move(lookup);
    // One sample covers the whole call, whatever the number of keys, and it is recorded even when
    // single lookups failed.
    client->metrics()->record_exists(client::elapsed_us_since(start));
    co_return respond(exists_response(outcomes));
}

runtime::Task<Reply<SdkExistsResponse>> handle_exists(ClientPtr client, SdkExistsRequest request) {
    if (auto refused = refused_key(request.keys)) co_return *refused;
    // The clock is read after the key check, so a refused request records no latency.
    auto lookup = look_up_exists(std::move(client), std::move(request.keys), std::chrono::steady_clock::now());
    co_return co_await std::move(lookup);
}

// Get for a key and options already checked, under the call's deadline.
runtime::Task<Reply<SdkGetResponse>> read_one(ClientPtr client, std::string key, model::GetOptions options,
                                              runtime::RequestDeadline deadline) {
    // get_within reports a failure by throwing. result_of turns that into a value, so the call
    // ends with a status instead of an exception leaving this task.
    auto op = client::result_of(daemon::get_within(std::move(client), std::move(key), options, deadline));
    auto payload = co_await std::move(op);
    if (!payload) co_return internal(payload.error());
    co_return respond(SdkGetResponse{std::move(*payload)});
}

runtime::Task<Reply<SdkGetResponse>> handle_get(ClientPtr client, SdkGetRequest request) {
    if (auto refused = refused_key(request.key)) co_return *refused;
    auto options = get_options_of(request.options_json);
    if (!options) co_return invalid_argument(options.error());
    // Fixed once, before the read starts, and passed down by value. The lookup, the read and its
    // retry then share one limit instead of each getting the full timeout.
    const auto deadline = runtime::RequestDeadline::from_timeout_ms(options->timeout_ms);
    auto read = read_one(std::move(client), std::move(request.key), *options, deadline);
    co_return co_await std::move(read);
}

runtime::Task<Reply<SdkRemoveResponse>> handle_remove(ClientPtr client, SdkRemoveRequest request) {
    if (auto refused = refused_key(request.key)) co_return *refused;
    auto op = client::result_of(client::remove(std::move(client), std::move(request.key)));
    auto existed = co_await std::move(op);
    // Tests whether the remove completed, not the flag inside the result. A completed remove that
    // yields false is still a successful reply, and the next line passes that flag on.
    if (!existed) co_return internal(existed.error());
    co_return respond(SdkRemoveResponse{*existed});
}

// Takes the results by value so that payloads are moved into the response and not copied. A failed
// element has an empty payload, as a stored object of zero bytes would, so the flag tells them
// apart.
SdkGetBatchResponse get_batch_response(std::vector<Result<Payload>> results) {
    SdkGetBatchResponse response;
    response.results.reserve(results.size());
    for (auto& r : results) {
        if (r) {
            response.results.push_back(SdkGetResult{true, std::move(*r), {}});
        } else {
            response.results.push_back(SdkGetResult{false, {}, r.error().message()});
        }
    }
    return response;
}

// GetBatch for keys and options already checked, under the call's deadline.
runtime::Task<Reply<SdkGetBatchResponse>> read_batch(ClientPtr client, std::vector<std::string> keys,
                                                     model::GetOptions options, runtime::RequestDeadline deadline) {
    // Failures of single keys are elements of the result list, so the reply is a message even if
    // each key failed.
    auto op = daemon::get_batch_within(std::move(client), std::move(keys), options, deadline);
    auto results = co_await std::move(op);
    co_return respond(get_batch_response(std::move(results)));
}

runtime::Task<Reply<SdkGetBatchResponse>> handle_get_batch(ClientPtr client, SdkGetBatchRequest request) {
    if (auto refused = refused_key(request.keys)) co_return *refused;
    auto options = get_options_of(request.options_json);
    if (!options) co_return invalid_argument(options.error());
    const auto deadline = runtime::RequestDeadline::from_timeout_ms(options->timeout_ms, client->clock());
    auto read = read_batch(std::move(client), std::move(request.keys), *options, deadline);
    co_return co_await std::move(read);
}

// Reads only process-local metrics, so it answers whatever state Redis is in.
Reply<StatsResponse> handle_stats(const client::KestrumClient& client) {
    // The snapshot is taken for this call and written straight into the response text. Nothing is
    // awaited, which lets stats build its reply before it makes a task.
    StatsResponse response;
    client.metrics()->snapshot().serialize(response.json);
    return respond(std::move(response));
}

// Turns a reply that is already built into a task, for an interface that must return one. The
// reply is a by-value parameter, so it lives in the coroutine frame until the task is awaited.
template <class Message>
runtime::Task<Reply<Message>> ready(Reply<Message> reply) {
    co_return reply;
}

}  // namespace

// The first field counts milliseconds: 30 x 60 x 1000 = 1'800'000.
model::PutConfig default_put_config() { return model::PutConfig{1'800'000, model::Tier::Dram, true}; }

// The runtime is borrowed, not owned, and must stay alive as long as calls can arrive. Null is
// accepted, and start_put_batch tests for it.
DaemonRpc::DaemonRpc(client::ClientPtr client, runtime::Runtime* runtime)
    : client_(std::move(client)), runtime_(runtime) {}

runtime::Task<Reply<SdkPutResponse>> DaemonRpc::put(Request<SdkPutRequest> request) {
    // client_ is copied and not moved: the task gets its own handle, and this object keeps one for
    // the next call.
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
    // handle_stats has finished before ready is called, so the figures date from the call and not
    // from the moment the task is awaited.
    return ready(handle_stats(*client_));
}

runtime::Task<Reply<SdkPutBatchResponse>> DaemonRpc::put_batch(Request<SdkPutBatchRequest> request) {
    return handle_put_batch(client_, std::move(request.message));
}

runtime::Task<Reply<SdkGetBatchResponse>> DaemonRpc::get_batch(Request<SdkGetBatchRequest> request) {
    return handle_get_batch(client_, std::move(request.message));
}

// The three reads below check the request exactly as their tasks do, then answer here when
// the call needs no I/O, else hand over the task that reads under the same deadline.

Started<SdkGetResponse> DaemonRpc::start_get(Request<SdkGetRequest> request) {
    // Held by reference and only read until get_here has declined, since the task at the end still
    // needs the key.
    auto& message = request.message;
    if (auto refused = refused_key(message.key)) return Reply<SdkGetResponse>(*refused);
    auto options = get_options_of(message.options_json);
    if (!options) return Reply<SdkGetResponse>(invalid_argument(options.error()));
    const auto deadline = runtime::RequestDeadline::from_timeout_ms(options->timeout_ms);
    // There are three outcomes. An empty optional leaves the get to the task, an error inside it
    // is final, such as a known miss, and bytes inside it are a hit. get_here counts a get only
    // when it finishes one, so falling through does not count it twice.
    if (auto here = daemon::get_here(client_, message.key, *options, deadline)) {
        if (!*here) return Reply<SdkGetResponse>(internal(here->error()));
        return respond(SdkGetResponse{std::move(**here)});
    }
    return read_one(client_, std::move(message.key), *options, deadline);
}

Started<SdkExistsResponse> DaemonRpc::start_exists(Request<SdkExistsRequest> request) {
    auto& keys = request.message.keys;
    if (auto refused = refused_key(keys)) return Reply<SdkExistsResponse>(*refused);
    // A list from refused_batch is already the whole answer and is sent as per-key results, not as
    // a status. It returns before the clock is read, so no latency is recorded.
    if (auto refused = client::refused_batch<std::optional<model::ObjectMetadata>>(*client_, keys.size(), runtime_)) {
        return respond(exists_response(*refused));
    }
    const auto start = std::chrono::steady_clock::now();
    // On a runtime thread the in-memory attempt is skipped and the task does the whole lookup.
    if (!runtime::on_runtime_thread()) {
        // All or nothing: either there is a presence for the whole list, or the whole list goes to
        // the task.
        if (auto present = client::presence_in_memory_now(client_, keys)) {
            client_->metrics()->record_exists(client::elapsed_us_since(start));
            return respond(exists_response(*present));
        }
    }
    // `start` travels with the keys, so time spent on the in-memory attempt is part of the
    // recorded latency.
    return look_up_exists(client_, std::move(keys), start);
}

Started<SdkPutBatchResponse> DaemonRpc::start_put_batch(Request<SdkPutBatchRequest> request) {
    // Must come before the items are taken out of the request: put_batch makes the checks itself
    // and needs the request whole.
    if (runtime_ == nullptr) return put_batch(std::move(request));
    auto items = put_items_of(std::move(request.message));
    if (auto* refused = std::get_if<Status>(&items)) return Reply<SdkPutBatchResponse>(*refused);
    auto started = daemon::start_put_batch(*runtime_, client_, std::get<std::vector<BytePutItem>>(std::move(items)));
    if (auto* answered = std::get_if<0>(&started)) {
        auto reply = put_batch_reply(answered->results);
        // Neither delays the answer: the publication, which wakes the publisher, is started and
        // the request's buffers are freed once the answer is on its way.
        if (auto* response = std::get_if<Response<SdkPutBatchResponse>>(&reply)) {
            // The captures are shared pointers so that copies of this callable refer to the same
            // publication and the same items. Clearing the items through one copy empties them for
            // the others as well.
            response->after = AfterAnswer(
                [held = std::make_shared<client::HeldPublication>(std::move(answered->publication)),
                 request = std::make_shared<std::vector<BytePutItem>>(std::move(answered->items))] {
                    held->start();
                    // Freed here, while the call still counts for a drain, not whenever the
                    // last copy of this work goes.
                    request->clear();
                });
        }
        return reply;
    }
    // The results are not complete yet, so the reply is built when the task ends, and no
    // after-answer work is attached to it here.
    return reply_when_put(std::get<1>(std::move(started)));
}

Started<SdkGetBatchResponse> DaemonRpc::start_get_batch(Request<SdkGetBatchRequest> request) {
    auto& message = request.message;
    if (auto refused = refused_key(message.keys)) return Reply<SdkGetBatchResponse>(*refused);
    auto options = get_options_of(message.options_json);
    if (!options) return Reply<SdkGetBatchResponse>(invalid_argument(options.error()));
    const auto deadline = runtime::RequestDeadline::from_timeout_ms(options->timeout_ms, client_->clock());
    // A value answers the whole batch, with failures of single keys inside it. An empty optional
    // sends the whole batch to the task, so the keys are passed here without a move.
    if (auto here = daemon::get_batch_here(client_, message.keys, *options, deadline)) {
        return respond(get_batch_response(std::move(*here)));
    }
    return read_batch(client_, std::move(message.keys), *options, deadline);
}

}  // namespace kestrum::daemon
