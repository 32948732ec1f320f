// kestrum-bench-grpc-floor: the least a unary gRPC call to a server built as kestrum-daemon's is
// costs on this machine. It serves the SDK's methods on a Unix socket the way the daemon's SDK
// server does (one completion queue polled by one thread, gRPC's asynchronous generic service,
// default HTTP/2 and transport settings: src/daemon/service_server.cpp), but answers every call
// with bytes made at start-up, without decoding the request or doing any work of its own: a Get
// with a payload of the size given, an Exists with the number of results given, all present.
// The bench's small daemon rows compare against it, so their ratio says how much of a call is
// ours and how much is gRPC's.
//
// Usage: kestrum-bench-grpc-floor <socket path> <get payload bytes> <exists results>
// Runs until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

namespace {

void put_varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// SdkGetResponse { bytes payload = 1 } with `size` bytes of payload.
std::string get_answer(std::size_t size) {
    std::string out;
    out.push_back(0x0a);
    put_varint(out, size);
    out.append(size, 'k');
    return out;
}

// SdkExistsResponse { repeated SdkExistsResult results = 1 }, each { ok = true, exists = true }.
std::string exists_answer(std::size_t results) {
    std::string out;
    for (std::size_t i = 0; i < results; ++i) out.append("\x0a\x04\x08\x01\x10\x01", 6);
    return out;
}

grpc::ByteBuffer buffer_of(const std::string& bytes) {
    grpc::Slice slice(bytes.data(), bytes.size());
    return grpc::ByteBuffer(&slice, 1);
}

struct Answers {
    std::string get;
    std::string exists;
};

// One call: requested, read, answered, done. Each step comes back on the queue as the call's
// tag with the step it completes.
class Call {
public:
    Call(grpc::AsyncGenericService& service, grpc::ServerCompletionQueue* cq, const Answers& answers)
        : service_(service), cq_(cq), answers_(answers) {
        service_.RequestCall(&ctx_, &stream_, cq_, cq_, this);
    }

    // Handles the step that just completed; false once the call is over.
    bool next(bool ok) {
        switch (state_) {
            case State::Requested:
                if (!ok) return false;  // shutting down
                new Call(service_, cq_, answers_);
                state_ = State::Reading;
                stream_.Read(&request_, this);
                return true;
            case State::Reading: {
                state_ = State::Answering;
                if (!ok) {
                    stream_.Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"), this);
                    return true;
                }
                const auto& method = ctx_.method();
                const bool exists = method.size() >= 7 && method.compare(method.size() - 7, 7, "/Exists") == 0;
                answer_ = buffer_of(exists ? answers_.exists : answers_.get);
                stream_.WriteAndFinish(answer_, grpc::WriteOptions(), grpc::Status::OK, this);
                return true;
            }
            case State::Answering: return false;
        }
        return false;
    }

private:
    enum class State { Requested, Reading, Answering };

    grpc::AsyncGenericService& service_;
    grpc::ServerCompletionQueue* cq_;
    const Answers& answers_;
    grpc::GenericServerContext ctx_;
    grpc::GenericServerAsyncReaderWriter stream_{&ctx_};
    grpc::ByteBuffer request_;
    grpc::ByteBuffer answer_;
    State state_ = State::Requested;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <socket path> <get payload bytes> <exists results>\n", argv[0]);
        return 2;
    }
    const Answers answers{get_answer(std::strtoull(argv[2], nullptr, 10)),
                          exists_answer(std::strtoull(argv[3], nullptr, 10))};

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    grpc::AsyncGenericService service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort(std::string("unix:") + argv[1], grpc::InsecureServerCredentials());
    builder.RegisterAsyncGenericService(&service);
    auto cq = builder.AddCompletionQueue();
    auto server = builder.BuildAndStart();
    if (!server) {
        std::fprintf(stderr, "cannot listen on %s\n", argv[1]);
        return 1;
    }
    std::thread poller([&] {
        new Call(service, cq.get(), answers);
        void* tag = nullptr;
        bool ok = false;
        while (cq->Next(&tag, &ok)) {
            auto* call = static_cast<Call*>(tag);
            if (!call->next(ok)) delete call;
        }
    });

    int signal = 0;
    sigwait(&stop_signals, &signal);
    server->Shutdown();
    cq->Shutdown();
    poller.join();
    return 0;
}
