// kestrum-bench-grpc-floor: the least a unary gRPC call to a server built as kestrum-daemon's is
// costs on this machine. It serves the SDK's methods on a Unix socket the way the daemon's SDK
// server does (one completion queue polled by one thread, gRPC's asynchronous generic service,
// default HTTP/2 and transport settings, connections accepted by the server itself and handed to
// gRPC with a 4 MiB send buffer: src/daemon/service_server.cpp, sdk_server.cpp), but answers every call
// with bytes made at start-up, without decoding the request or doing any work of its own: a Get
// with a payload of the size given; an Exists or a PutBatch with the number of results given,
// every key present or stored. The bench's "/grpc-floor" daemon rows compare against it, so their
// ratio says how much of a call is ours and how much is gRPC's.
//
// Usage: kestrum-bench-grpc-floor <socket path> <get payload bytes> <batch results>
// Runs until SIGINT or SIGTERM.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <absl/synchronization/mutex.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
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

// SdkPutBatchResponse { repeated SdkPutResult results = 1 }, each { ok = true, object_id = 1,
// version = 1 }.
std::string put_batch_answer(std::size_t results) {
    std::string out;
    for (std::size_t i = 0; i < results; ++i) out.append("\x0a\x06\x08\x01\x10\x01\x18\x01", 8);
    return out;
}

// The answer's bytes are sent from where they lie, as the daemon's lent answers are: no copy
// per call.
grpc::ByteBuffer buffer_of(const std::string& bytes) {
    grpc::Slice slice(bytes.data(), bytes.size(), grpc::Slice::STATIC_SLICE);
    return grpc::ByteBuffer(&slice, 1);
}

bool ends_with(const std::string& text, std::string_view end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct Answers {
    std::string get;
    std::string exists;
    std::string put_batch;

    const std::string& of(const std::string& method) const {
        if (ends_with(method, "/Exists")) return exists;
        if (ends_with(method, "/PutBatch")) return put_batch;
        return get;
    }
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
            case State::Reading:
                // As the daemon does: the request's frames are read up to the client's end of
                // the stream, then the call is answered.
                if (ok) {
                    got_request_ = true;
                    request_.Clear();
                    stream_.Read(&request_, this);
                    return true;
                }
                state_ = State::Answering;
                if (!got_request_) {
                    stream_.Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"), this);
                    return true;
                }
                answer_ = buffer_of(answers_.of(ctx_.method()));
                stream_.WriteAndFinish(answer_, grpc::WriteOptions(), grpc::Status::OK, this);
                return true;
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
    bool got_request_ = false;
};

// A listening Unix socket at `path`, or -1.
int listen_unix(const char* path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
    ::unlink(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) return -1;
    return fd;
}

// Accepts connections until the listener is shut down, each handed to gRPC as the daemon does.
void accept_loop(int listener, grpc::Server* server) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        int bytes = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
        grpc::AddInsecureChannelFromFd(server, fd);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <socket path> <get payload bytes> <batch results>\n", argv[0]);
        return 2;
    }
    // The daemon's heap settings (daemon.cpp): a large message's freed memory stays on the heap
    // for the next one, rather than being unmapped and faulted in again page by page.
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
    // And its lock setting: absl's deadlock detector, which Debian's debug-mode absl runs on
    // every lock gRPC takes, is off.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    const auto results = std::strtoull(argv[3], nullptr, 10);
    const Answers answers{get_answer(std::strtoull(argv[2], nullptr, 10)), exists_answer(results),
                          put_batch_answer(results)};

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    grpc::AsyncGenericService service;
    grpc::ServerBuilder builder;
    builder.RegisterAsyncGenericService(&service);
    // The daemon takes batches up to its own limit, far above gRPC's default of 4 MiB.
    builder.SetMaxReceiveMessageSize(-1);
    auto cq = builder.AddCompletionQueue();
    auto server = builder.BuildAndStart();
    const int listener = listen_unix(argv[1]);
    if (!server || listener < 0) {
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

    std::thread acceptor([&] { accept_loop(listener, server.get()); });

    int signal = 0;
    sigwait(&stop_signals, &signal);
    ::shutdown(listener, SHUT_RDWR);
    acceptor.join();
    ::close(listener);
    server->Shutdown();
    cq->Shutdown();
    poller.join();
    return 0;
}
