#pragma once
// ClientDaemonService: what the SDK's seven methods do, as the service layer sees it. The
// daemon's handlers implement it; the server wrapper (service_server.hpp) decodes each call's
// request, runs the matching operation on the runtime and encodes what it yields.
//
// An implementation is shared by every call of its server, from any runtime thread and from the
// gRPC threads that start calls, so it must be safe for concurrent use.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "daemon/messages.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::daemon {

// The gRPC status codes that this layer and the handlers use.
enum class StatusCode : int {
    Ok = 0,
    Cancelled = 1,
    InvalidArgument = 3,
    ResourceExhausted = 8,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
};

// How a call ends when it yields no response: a code and a message (may be empty).
struct Status {
    StatusCode code = StatusCode::Ok;
    std::string message;
    bool operator==(const Status&) const = default;
};

// A call's HTTP headers (lower-case names; binary values as sent).
using CallMetadata = std::multimap<std::string, std::string>;

// One decoded request with the call's metadata.
template <class Message>
struct Request {
    Message message;
    CallMetadata metadata;
};

// Work a response holds back until the call's answer has been handed to gRPC, so that it does
// not delay the answer (a batch put's publication, which wakes the publisher). Copies share the
// work, which runs once: when run() is first called (after the answer's send, or the call's
// failure, has started), or else when the last copy goes. The work must not throw.
class AfterAnswer {
public:
    AfterAnswer() = default;
    explicit AfterAnswer(std::function<void()> work) : work_(std::make_shared<Work>(std::move(work))) {}

    void run() {
        if (work_) work_->run();
    }

private:
    struct Work {
        explicit Work(std::function<void()> f) : f(std::move(f)) {}
        Work(const Work&) = delete;
        Work& operator=(const Work&) = delete;
        ~Work() { run(); }
        void run() {
            if (!ran.exchange(true)) f();
        }
        std::function<void()> f;
        std::atomic<bool> ran{false};
    };
    std::shared_ptr<Work> work_;
};

// One response message with the metadata to send before it, and any work to run once it has
// been handed to gRPC.
template <class Message>
struct Response {
    Message message;
    CallMetadata metadata;
    AfterAnswer after{};
};

// What an operation yields: a response, or the status that ends the call.
template <class Message>
using Reply = std::variant<Response<Message>, Status>;

// What a call's start gives: the reply, when the calling thread could answer at once, or the
// operation's task, which the server runs on the runtime.
template <class Message>
using Started = std::variant<Reply<Message>, runtime::Task<Reply<Message>>>;

class ClientDaemonService {
public:
    virtual ~ClientDaemonService() = default;

    // The server starts Get, Exists, GetBatch and PutBatch calls here, on the gRPC thread that
    // received the request (never a runtime thread). An implementation answers on that thread a
    // call that needs no I/O and hands over the task of any other; the defaults always hand
    // over the task. An answer given here is the one the task would give.
    virtual Started<SdkGetResponse> start_get(Request<SdkGetRequest> request) { return get(std::move(request)); }
    virtual Started<SdkExistsResponse> start_exists(Request<SdkExistsRequest> request) {
        return exists(std::move(request));
    }
    virtual Started<SdkPutBatchResponse> start_put_batch(Request<SdkPutBatchRequest> request) {
        return put_batch(std::move(request));
    }
    virtual Started<SdkGetBatchResponse> start_get_batch(Request<SdkGetBatchRequest> request) {
        return get_batch(std::move(request));
    }

    virtual runtime::Task<Reply<SdkPutResponse>> put(Request<SdkPutRequest> request) = 0;
    virtual runtime::Task<Reply<SdkGetResponse>> get(Request<SdkGetRequest> request) = 0;
    virtual runtime::Task<Reply<SdkExistsResponse>> exists(Request<SdkExistsRequest> request) = 0;
    virtual runtime::Task<Reply<SdkRemoveResponse>> remove(Request<SdkRemoveRequest> request) = 0;
    virtual runtime::Task<Reply<StatsResponse>> stats(Request<StatsRequest> request) = 0;
    virtual runtime::Task<Reply<SdkPutBatchResponse>> put_batch(Request<SdkPutBatchRequest> request) = 0;
    virtual runtime::Task<Reply<SdkGetBatchResponse>> get_batch(Request<SdkGetBatchRequest> request) = 0;
};

}  // namespace kestrum::daemon
