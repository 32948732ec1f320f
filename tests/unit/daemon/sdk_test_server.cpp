// kestrum_sdk_test_server: the SDK service wrapper on a Unix socket, in front of a scripted
// implementation whose answers reveal what it was given. For the pytest suite that drives the
// service with raw gRPC frames (tests/python/test_sdk_service.py).
//
//   kestrum_sdk_test_server --socket PATH [--max-decode BYTES] [--max-encode BYTES]
//
// Prints "ready" once serving, then serves until its standard input closes.
//
// The scripted answers:
//   put        options from config_json (refused: InvalidArgument); key "fail": Internal
//              "put failed: boom"; else object_id 2^63 + payload length, version = ttl_ms
//   get        options from options_json; key "throw": the operation throws; key "sleep": waits
//              60 s; key "big:N": N bytes; else the payload "key|prefer_local|allow_remote|
//              allow_cold_tier|timeout_ms"
//   exists     key "err...": ok false; else exists when the key starts with 'a'
//   remove     existed when the key is "present"
//   stats      {"calls":N,"cancelled":M} (operations started and operations aborted so far);
//              echoes the request header "x-kestrum-echo" as response metadata
//   put_batch  per item options (the first refused ends the call); key "fail": ok false "boom";
//              else ok with object_id 2^63 + index and version = payload length
//   get_batch  key "miss": ok false "cache miss: miss"; else ok with the key as payload

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "daemon/options.hpp"
#include "daemon/service_server.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace {

using namespace kestrum::daemon;
using kestrum::runtime::Task;

constexpr std::uint64_t kIdBase = std::uint64_t{1} << 63;

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

class ScriptedService final : public ClientDaemonService {
public:
    Task<Reply<SdkPutResponse>> put(Request<SdkPutRequest> request) override {
        ++calls_;
        kestrum::model::PutConfig config{1800000, kestrum::model::Tier::Dram, true};
        if (!request.message.config_json.empty()) {
            auto parsed = parse_put_config(request.message.config_json);
            if (!parsed) co_return Status{StatusCode::InvalidArgument, parsed.error().message()};
            config = *parsed;
        }
        if (request.message.key == "fail") co_return Status{StatusCode::Internal, "put failed: boom"};
        co_return Response<SdkPutResponse>{{kIdBase + request.message.payload.size(), config.ttl_ms}, {}};
    }

    Task<Reply<SdkGetResponse>> get(Request<SdkGetRequest> request) override {
        ++calls_;
        kestrum::model::GetOptions options{true, true, true, 30000};
        if (!request.message.options_json.empty()) {
            auto parsed = parse_get_options(request.message.options_json);
            if (!parsed) co_return Status{StatusCode::InvalidArgument, parsed.error().message()};
            options = *parsed;
        }
        const std::string& key = request.message.key;
        if (key == "throw") throw kestrum::Error("get exploded");
        if (key == "sleep") {
            try {
                co_await kestrum::runtime::sleep_for(std::chrono::seconds(60));
            } catch (const boost::system::system_error& e) {
                if (e.code() == boost::asio::error::operation_aborted) ++cancelled_;
                throw;
            }
        }
        if (key.rfind("big:", 0) == 0) {
            co_return Response<SdkGetResponse>{{Bytes(std::stoul(key.substr(4)), 0x5a)}, {}};
        }
        co_return Response<SdkGetResponse>{
            {bytes_of(fmt::format("{}|{}|{}|{}|{}", key, options.prefer_local, options.allow_remote,
                                  options.allow_cold_tier, options.timeout_ms))},
            {}};
    }

    Task<Reply<SdkExistsResponse>> exists(Request<SdkExistsRequest> request) override {
        ++calls_;
        SdkExistsResponse response;
        for (const auto& key : request.message.keys) {
            if (key.rfind("err", 0) == 0) {
                response.results.push_back({false, false, "metadata lookup failed: redis down"});
            } else {
                response.results.push_back({true, !key.empty() && key[0] == 'a', ""});
            }
        }
        co_return Response<SdkExistsResponse>{std::move(response), {}};
    }

    Task<Reply<SdkRemoveResponse>> remove(Request<SdkRemoveRequest> request) override {
        ++calls_;
        co_return Response<SdkRemoveResponse>{{request.message.key == "present"}, {}};
    }

    Task<Reply<StatsResponse>> stats(Request<StatsRequest> request) override {
        ++calls_;
        CallMetadata echo;
        auto it = request.metadata.find("x-kestrum-echo");
        if (it != request.metadata.end()) echo.emplace("x-kestrum-echo", it->second);
        co_return Response<StatsResponse>{{fmt::format(R"({{"calls":{},"cancelled":{}}})", calls_.load(),
                                                       cancelled_.load())},
                                          std::move(echo)};
    }

    Task<Reply<SdkPutBatchResponse>> put_batch(Request<SdkPutBatchRequest> request) override {
        ++calls_;
        for (const auto& item : request.message.items) {
            if (item.config_json.empty()) continue;
            auto parsed = parse_put_config(item.config_json);
            if (!parsed) co_return Status{StatusCode::InvalidArgument, parsed.error().message()};
        }
        SdkPutBatchResponse response;
        std::uint64_t index = 0;
        for (const auto& item : request.message.items) {
            if (item.key == "fail") {
                response.results.push_back({false, 0, 0, "boom"});
            } else {
                response.results.push_back({true, kIdBase + index, item.payload.size(), ""});
            }
            ++index;
        }
        co_return Response<SdkPutBatchResponse>{std::move(response), {}};
    }

    Task<Reply<SdkGetBatchResponse>> get_batch(Request<SdkGetBatchRequest> request) override {
        ++calls_;
        if (!request.message.options_json.empty()) {
            auto parsed = parse_get_options(request.message.options_json);
            if (!parsed) co_return Status{StatusCode::InvalidArgument, parsed.error().message()};
        }
        SdkGetBatchResponse response;
        for (const auto& key : request.message.keys) {
            if (key == "miss") {
                response.results.push_back({false, {}, "cache miss: miss"});
            } else {
                response.results.push_back({true, bytes_of(key), ""});
            }
        }
        co_return Response<SdkGetBatchResponse>{std::move(response), {}};
    }

private:
    std::atomic<std::uint64_t> calls_{0};
    std::atomic<std::uint64_t> cancelled_{0};
};

}  // namespace

int main(int argc, char** argv) {
    std::string socket;
    std::size_t max_decode = kDefaultMaxMessageSize;
    std::size_t max_encode = kDefaultMaxMessageSize;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--socket") socket = value;
        else if (flag == "--max-decode") max_decode = std::stoull(value);
        else if (flag == "--max-encode") max_encode = std::stoull(value);
    }
    if (socket.empty()) {
        std::cerr << "usage: kestrum_sdk_test_server --socket PATH [--max-decode N] [--max-encode N]\n";
        return 2;
    }

    kestrum::runtime::Runtime rt(kestrum::runtime::RuntimeOptions{2, "sdk-test-rt", {}});
    ClientDaemonServiceServer wrapper(std::make_shared<ScriptedService>(), rt.executor());
    wrapper.set_max_decoding_message_size(max_decode);
    wrapper.set_max_encoding_message_size(max_encode);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
    wrapper.mount(builder);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server) {
        std::cerr << "cannot serve on " << socket << "\n";
        return 1;
    }
    wrapper.start();
    std::cout << "ready" << std::endl;

    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(10));
    wrapper.stop();
    rt.shutdown();
    return 0;
}
