#pragma once
// DaemonRpc: the daemon's ClientDaemonService. Each of the seven methods adapts the decoded
// SDK request to one operation of the process's single KestrumClient: it reads the request's
// options text (the defaults when it is empty), runs the operation and maps the outcome to the
// response, or to the call's status. It holds only the shared client handle: no caches,
// counters or locks of its own, so one instance serves any number of concurrent calls, and
// several instances (one per gRPC server) may share one client.
//
// Statuses: InvalidArgument with the reader's text for options that do not read, or with
// "key is N bytes, longer than the limit of 65536" for a key over the key limit (nothing runs
// then; in Exists, PutBatch and GetBatch the first bad key or item refuses the whole call, so no
// item is stored or read); Internal with the error's top-level message for a failed Put, Get or
// Remove (a cache miss included). Exists, PutBatch and GetBatch report failures per element and
// never end with a status after their keys and options were read. Result lists are positional:
// element n answers item n.

#include <memory>

#include "daemon/service.hpp"
#include "kestrum/client/client.hpp"
#include "kestrum/model/records.hpp"

namespace kestrum::daemon {

// The options of a put whose `config_json` is empty: 30 minutes to live, DRAM preferred, the
// shared filesystem allowed.
model::PutConfig default_put_config();

class DaemonRpc final : public ClientDaemonService {
public:
    // With `runtime` (the one the client runs on), PutBatch is started on the calling thread too;
    // without it, PutBatch always runs its task.
    explicit DaemonRpc(client::ClientPtr client, runtime::Runtime* runtime = nullptr);

    runtime::Task<Reply<SdkPutResponse>> put(Request<SdkPutRequest> request) override;
    runtime::Task<Reply<SdkGetResponse>> get(Request<SdkGetRequest> request) override;
    runtime::Task<Reply<SdkExistsResponse>> exists(Request<SdkExistsRequest> request) override;
    runtime::Task<Reply<SdkRemoveResponse>> remove(Request<SdkRemoveRequest> request) override;
    runtime::Task<Reply<StatsResponse>> stats(Request<StatsRequest> request) override;
    runtime::Task<Reply<SdkPutBatchResponse>> put_batch(Request<SdkPutBatchRequest> request) override;
    runtime::Task<Reply<SdkGetBatchResponse>> get_batch(Request<SdkGetBatchRequest> request) override;

    // Get, Exists and GetBatch answered on the calling thread when they need no I/O (a local
    // hit, a miss or a presence the caches and the local table know), else their tasks;
    // PutBatch's items that local DRAM takes with room are put there, the rest by its task.
    Started<SdkGetResponse> start_get(Request<SdkGetRequest> request) override;
    Started<SdkExistsResponse> start_exists(Request<SdkExistsRequest> request) override;
    Started<SdkGetBatchResponse> start_get_batch(Request<SdkGetBatchRequest> request) override;
    Started<SdkPutBatchResponse> start_put_batch(Request<SdkPutBatchRequest> request) override;

private:
    client::ClientPtr client_;
    runtime::Runtime* runtime_;
};

}  // namespace kestrum::daemon
