// Daemon rows: batch put and batch get of 256 KiB blocks through kestrum-daemon's SDK (gRPC on
// its Unix socket, the daemon a process of its own, as applications use it) beside memcached
// doing the same sets and gets on its own Unix socket, through one connection and pipelined as
// the daemon's batch calls are: every request of a batch written at once, then every reply
// read. The bench starts both servers itself, in a temp dir, and stops them when the row ends;
// timing starts once both sides' memory is resident: the daemon's arena is faulted in in the
// background, and memcached's slabs are filled once with the keys its timed sets overwrite.
// An operation is one SDK call (a whole batch), so the per-op counts and times are per call,
// gRPC's own cost included.

#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpc/support/sync.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "bench/env.hpp"
#include "bench/rows.hpp"
#include "bench/sdk_batch_wire.hpp"
#include "bench/workers.hpp"
#include "kestrum/v1/client_daemon.grpc.pb.h"

// gRPC's socket mutator, which a channel calls on every socket it makes. libgrpc exports the
// functions but installs no header for the type, so it is declared here as libgrpc 1.51 lays it
// out; the names must stay as they are, the library's symbol is mangled with them.
enum grpc_fd_usage {
    GRPC_FD_CLIENT_CONNECTION_USAGE,
    GRPC_FD_SERVER_LISTENER_USAGE,
    GRPC_FD_SERVER_CONNECTION_USAGE
};
struct grpc_mutate_socket_info {
    int fd;
    grpc_fd_usage usage;
};
struct grpc_socket_mutator_vtable {
    bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
    int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
    void (*destroy)(grpc_socket_mutator* mutator);
    bool (*mutate_fd_2)(const grpc_mutate_socket_info* info, grpc_socket_mutator* mutator);
};
struct grpc_socket_mutator {
    const grpc_socket_mutator_vtable* vtable;
    gpr_refcount refcount;
};
void grpc_socket_mutator_init(grpc_socket_mutator* mutator, const grpc_socket_mutator_vtable* vtable);

namespace kestrum::bench {

namespace {

// The send buffer the bench's client asks for on the daemon's Unix socket, in bytes: README's
// advice to a client of large batches, 4 MiB, unless KESTRUM_BENCH_CLIENT_SNDBUF says otherwise
// (0: the kernel's default, about 200 KiB). With it a PutBatch request of 8 MiB goes out in a
// few writes instead of some 40 rounds, each waiting for the daemon to read (README: "What else
// a client of large batches should set"). A larger receive buffer was measured too, and changed
// nothing: a Unix socket holds what its sender's buffer takes.
int client_send_buffer() {
    constexpr int kAdvised = 4 << 20;
    const char* text = std::getenv("KESTRUM_BENCH_CLIENT_SNDBUF");
    return text != nullptr ? std::atoi(text) : kAdvised;
}

// A socket mutator that sets the send buffer of every socket a channel connects.
struct SendBufferMutator {
    grpc_socket_mutator base;  // first: gRPC hands back a pointer to it
    int bytes;

    static bool mutate(int fd, grpc_socket_mutator* m) {
        const int bytes = reinterpret_cast<SendBufferMutator*>(m)->bytes;
        return ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
    }
    static int compare(grpc_socket_mutator* a, grpc_socket_mutator* b) {
        const int x = reinterpret_cast<SendBufferMutator*>(a)->bytes;
        const int y = reinterpret_cast<SendBufferMutator*>(b)->bytes;
        return x < y ? -1 : x > y ? 1 : 0;
    }
    static void destroy(grpc_socket_mutator* m) { delete reinterpret_cast<SendBufferMutator*>(m); }
    static bool mutate_2(const grpc_mutate_socket_info* info, grpc_socket_mutator* m) {
        return info->usage != GRPC_FD_CLIENT_CONNECTION_USAGE || mutate(info->fd, m);
    }

    // A new mutator, owned by the channel arguments it is given to.
    static grpc_socket_mutator* make(int bytes) {
        static const grpc_socket_mutator_vtable table{mutate, compare, destroy, mutate_2};
        auto* m = new SendBufferMutator{{}, bytes};
        grpc_socket_mutator_init(&m->base, &table);
        return &m->base;
    }
};

// How a row's client writes its batch requests and reads their answers: as the generated
// stub's messages, or in protobuf's wire form over gRPC's byte buffers, payloads in place
// (bench/sdk_batch_wire.hpp).
enum class BatchClient { Stub, Wire };

constexpr std::size_t kBlock = 256 * 1024;
constexpr std::size_t kBatch = 32;
constexpr std::size_t kSmall = 4096;
constexpr std::uint64_t kDaemonArena = std::uint64_t{512} << 20;

// Connects to a Unix socket, retrying until the server listens (bounded).
int connect_unix(const std::string& path) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        ::close(fd);
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("server never listened on " + path);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// kestrum-daemon on a socket in its own temp dir, with the bench's Redis; interrupted (it
// drains and deregisters) when dropped.
struct Daemon {
    explicit Daemon(Env& env) {
        socket = (dir.path() / "sdk.sock").string();
        process.start({KESTRUM_DAEMON_EXE, "--client-id", "bench-daemon", "--redis", env.redis().url(), "--cluster",
                       fmt::format("bench{}", ::getpid()), "--uds-path", socket, "--metrics-addr", "",
                       "--data-plane-addr", "127.0.0.1:0", "--capacity", fmt::format("{}MiB", kDaemonArena >> 20)},
                      dir.path() / "daemon.log");
        ::close(connect_unix(socket));
        wait_until_arenas_resident(process.pid(), kDaemonArena, std::chrono::seconds(120));
        open_channel();
    }

    // In the daemon's place, kestrum-bench-grpc-floor (bench/grpc_floor/): a gRPC server set up
    // as the daemon's SDK server is, answering Get with `get_bytes` of payload and Exists with
    // `exists_results` results, all present, without any work of its own.
    struct GrpcFloor {
        std::size_t get_bytes;
        std::size_t exists_results;
    };
    explicit Daemon(GrpcFloor floor) {
        socket = (dir.path() / "floor.sock").string();
        process.start({KESTRUM_GRPC_FLOOR_EXE, socket, std::to_string(floor.get_bytes),
                       std::to_string(floor.exists_results)},
                      dir.path() / "floor.log");
        ::close(connect_unix(socket));
        open_channel();
    }

    // The client's channel to the socket, set up as README tells a C++ client to.
    void open_channel() {
        grpc::ChannelArguments args;
        args.SetMaxReceiveMessageSize(-1);
        args.SetMaxSendMessageSize(-1);
        if (const int bytes = client_send_buffer(); bytes > 0) {
            args.SetSocketMutator(SendBufferMutator::make(bytes));
        }
        auto channel = grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args);
        stub = v1::ClientDaemonService::NewStub(channel);
        generic = std::make_unique<grpc::GenericStub>(channel);
    }
    ~Daemon() {
        stub.reset();
        generic.reset();
        queue.Shutdown();
        void* tag = nullptr;
        bool ok = false;
        while (queue.Next(&tag, &ok)) {
        }
        ::kill(process.pid(), SIGINT);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (process.alive() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        process.stop();
    }

    void put_batch(const v1::SdkPutBatchRequest& request) {
        grpc::ClientContext ctx;
        v1::SdkPutBatchResponse response;
        auto status = stub->PutBatch(&ctx, request, &response);
        if (!status.ok()) throw std::runtime_error("daemon PutBatch: " + status.error_message());
        for (const auto& r : response.results()) {
            if (!r.ok()) throw std::runtime_error("daemon PutBatch item: " + r.error());
        }
    }

    // The response message is kept across calls, as the memcached side keeps its buffer: its
    // payload strings keep their memory, so a steady-state call faults no fresh pages here.
    void get_batch(const v1::SdkGetBatchRequest& request) {
        grpc::ClientContext ctx;
        auto status = stub->GetBatch(&ctx, request, &response);
        if (!status.ok()) throw std::runtime_error("daemon GetBatch: " + status.error_message());
        for (const auto& r : response.results()) {
            if (!r.ok() || r.payload().size() != kBlock) throw std::runtime_error("daemon GetBatch item: " + r.error());
        }
    }

    // One call of `method` with its request and answer in wire form, through the generic stub
    // on the client's own completion queue, waited for on this thread (bounded by the call's
    // deadline).
    grpc::ByteBuffer call_wire(const std::string& method, const grpc::ByteBuffer& request) {
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
        auto call = generic->PrepareUnaryCall(&ctx, method, request, &queue);
        call->StartCall();
        grpc::ByteBuffer answer;
        grpc::Status status;
        call->Finish(&answer, &status, &answer);
        void* tag = nullptr;
        bool ok = false;
        if (!queue.Next(&tag, &ok) || tag != &answer || !ok) throw std::runtime_error("daemon " + method + ": no answer");
        if (!status.ok()) throw std::runtime_error("daemon " + method + ": " + status.error_message());
        return answer;
    }

    void put_batch_wire(std::span<const PutItemView> items) {
        const auto answer = call_wire("/kestrum.v1.ClientDaemonService/PutBatch", encode_put_batch(items));
        std::vector<grpc::Slice> slices;
        if (!answer.Dump(&slices).ok()) throw std::runtime_error("daemon PutBatch: unreadable answer");
        std::string bytes;
        for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
        v1::SdkPutBatchResponse response;
        if (!response.ParseFromString(bytes)) throw std::runtime_error("daemon PutBatch: malformed answer");
        for (const auto& r : response.results()) {
            if (!r.ok()) throw std::runtime_error("daemon PutBatch item: " + r.error());
        }
    }

    // The answer's payloads are used where gRPC received them; `slices` holds them until the
    // next call.
    const std::vector<GetResultView>& get_batch_wire(const grpc::ByteBuffer& request) {
        wire_results = decode_get_batch(call_wire("/kestrum.v1.ClientDaemonService/GetBatch", request), wire_slices);
        for (const auto& r : wire_results) {
            if (!r.ok || r.payload_size != kBlock) throw std::runtime_error("daemon GetBatch item: " + r.error);
        }
        return wire_results;
    }

    void get(const v1::SdkGetRequest& request, std::size_t size) {
        grpc::ClientContext ctx;
        auto status = stub->Get(&ctx, request, &get_response);
        if (!status.ok() || get_response.payload().size() != size) {
            throw std::runtime_error("daemon Get: " + status.error_message());
        }
    }

    void exists(const v1::SdkExistsRequest& request) {
        grpc::ClientContext ctx;
        auto status = stub->Exists(&ctx, request, &exists_response);
        if (!status.ok()) throw std::runtime_error("daemon Exists: " + status.error_message());
        for (const auto& r : exists_response.results()) {
            if (!r.ok() || !r.exists()) throw std::runtime_error("daemon Exists item: " + r.error());
        }
    }

    testing::TempDir dir;
    testing::ChildProcess process;
    std::string socket;
    std::unique_ptr<v1::ClientDaemonService::Stub> stub;
    std::unique_ptr<grpc::GenericStub> generic;
    grpc::CompletionQueue queue;
    std::vector<grpc::Slice> wire_slices;
    std::vector<GetResultView> wire_results;
    v1::SdkGetBatchResponse response;
    v1::SdkGetResponse get_response;
    v1::SdkExistsResponse exists_response;
};

// memcached on a socket in its own temp dir, and one connection to it speaking the text
// protocol, pipelined: a batch writes every "set" (or "get") at once, then reads every reply.
// Values are read straight into the caller's buffer.
struct Memcached {
    Memcached() {
        std::string socket = (dir.path() / "memcached.sock").string();
        process.start({"/usr/bin/memcached", "-s", socket, "-m", "2048", "-I", "2m", "-t", "4", "-u", "root"},
                      dir.path() / "memcached.log");
        fd = connect_unix(socket);
    }
    ~Memcached() {
        ::close(fd);
        process.stop();
    }

    void write_all(std::vector<iovec> iov) {
        std::size_t at = 0;
        while (at < iov.size()) {
            auto n = ::writev(fd, iov.data() + at, static_cast<int>(std::min<std::size_t>(iov.size() - at, IOV_MAX)));
            if (n < 0) throw std::runtime_error("memcached write failed");
            auto done = static_cast<std::size_t>(n);
            while (at < iov.size() && done >= iov[at].iov_len) done -= iov[at++].iov_len;
            if (at < iov.size()) {
                iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + done;
                iov[at].iov_len -= done;
            }
        }
    }

    // Reads more input into the buffer (at least one byte).
    void read_more() {
        if (begin == end) begin = end = 0;
        if (end == sizeof in) {
            std::memmove(in, in + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        auto r = ::read(fd, in + end, sizeof in - end);
        if (r <= 0) throw std::runtime_error("memcached read failed");
        end += static_cast<std::size_t>(r);
    }
    std::string line() {
        for (;;) {
            auto* start = in + begin;
            auto* found = static_cast<char*>(::memmem(start, end - begin, "\r\n", 2));
            if (found) {
                std::string l(start, found);
                begin += l.size() + 2;
                return l;
            }
            read_more();
        }
    }
    // `n` bytes of a value into `out`: what is buffered, then the rest read in place.
    void value_into(std::uint8_t* out, std::size_t n) {
        auto buffered = std::min(n, end - begin);
        std::memcpy(out, in + begin, buffered);
        begin += buffered;
        for (std::size_t at = buffered; at < n;) {
            auto r = ::read(fd, out + at, n - at);
            if (r <= 0) throw std::runtime_error("memcached read failed");
            at += static_cast<std::size_t>(r);
        }
        while (end - begin < 2) read_more();
        if (in[begin] != '\r' || in[begin + 1] != '\n') throw std::runtime_error("memcached get: value not ended");
        begin += 2;
    }

    void set_batch(const std::vector<std::string>& keys, const std::uint8_t* payload, std::size_t size = kBlock) {
        std::vector<std::string> headers;
        headers.reserve(keys.size());
        std::vector<iovec> iov;
        static const char crlf[] = "\r\n";
        for (const auto& k : keys) {
            headers.push_back(fmt::format("set {} 0 0 {}\r\n", k, size));
            iov.push_back({headers.back().data(), headers.back().size()});
            iov.push_back({const_cast<std::uint8_t*>(payload), size});
            iov.push_back({const_cast<char*>(crlf), 2});
        }
        write_all(std::move(iov));
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (line() != "STORED") throw std::runtime_error("memcached set failed");
        }
    }

    // The values go to `out`, one after another.
    void get_batch(const std::vector<std::string>& keys, std::uint8_t* out, std::size_t size = kBlock) {
        std::string request;
        for (const auto& k : keys) request += "get " + k + "\r\n";
        write_all({{request.data(), request.size()}});
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::string header = line();
            if (header.rfind("VALUE ", 0) != 0 || !header.ends_with(fmt::format(" {}", size))) {
                throw std::runtime_error("memcached get: " + header);
            }
            value_into(out + i * size, size);
            if (line() != "END") throw std::runtime_error("memcached get: missing END");
        }
    }

    // Whether each key is held, asked with meta gets that return no value ("HD" when held).
    void presence_batch(const std::vector<std::string>& keys) {
        std::string request;
        for (const auto& k : keys) request += "mg " + k + "\r\n";
        write_all({{request.data(), request.size()}});
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (line() != "HD") throw std::runtime_error("memcached mg: key not held");
        }
    }

    testing::TempDir dir;
    testing::ChildProcess process;
    int fd = -1;
    char in[1 << 16];
    std::size_t begin = 0;
    std::size_t end = 0;
};

// A gRPC client moving messages of several MiB needs the malloc settings the daemon sets for
// itself: by default each received or serialized message's buffers are mapped afresh (or
// trimmed off the heap) per call and every page faults in again. Set once, before the first
// daemon row; the rows after these run in processes of their own.
void keep_freed_memory_for_reuse() {
    static const bool done = [] {
        ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
        ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
        return true;
    }();
    (void)done;
}

std::vector<std::string> batch_keys(const std::string& prefix, std::uint64_t batch) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < kBatch; ++i) keys.push_back(fmt::format("{}-{}-{}", prefix, batch, i));
    return keys;
}

v1::SdkPutBatchRequest put_request(const std::vector<std::string>& keys, const Buffer& payload) {
    v1::SdkPutBatchRequest request;
    for (const auto& k : keys) {
        auto* item = request.add_items();
        item->set_key(k);
        item->set_payload(payload.data(), kBlock);
    }
    return request;
}

// The keys memcached's timed sets cycle through: as many bytes as the daemon's arena, all set
// once before timing, so that every timed set overwrites a key memcached has seen and writes
// into slab memory it has already touched (the daemon's arena is resident before timing too; a
// set into memory memcached never touched pays the first touch of fresh pages, about 0.4 GB/s
// on these machines, and would measure that instead).
constexpr std::uint64_t kWarmBatches = kDaemonArena / (kBatch * kBlock);

// Each sample puts `batches` batches of fresh keys on the daemon (a key already held would be
// answered without storing anything) and overwrites as many warm batches on memcached. The
// stub's request messages are built before the clock starts (their serialisation, a copy of
// every payload, is in the call); the wire client writes each request's headers in the timed
// loop, as memcached's side formats its "set" lines there, and sends the payloads from where
// they lie.
// What a row's daemon calls are compared with: memcached doing the same on its socket, or the
// same calls answered by a gRPC server that does nothing else (Daemon::GrpcFloor), whose time is
// the least such a call costs here.
enum class Baseline { Memcached, GrpcFloor };

RowSides put_sides(Env& env, Scale scale, BatchClient client, Baseline baseline) {
    keep_freed_memory_for_reuse();
    auto daemon = std::make_shared<Daemon>(env);
    auto payload = std::make_shared<Buffer>(kBlock, 7);
    auto batches = scale.ops(4);
    auto next = std::make_shared<std::uint64_t>(0);
    auto next_warm = std::make_shared<std::uint64_t>(0);
    RowSides sides;
    if (client == BatchClient::Stub) {
        sides.kestrum = [daemon, payload, batches, next] {
            std::vector<v1::SdkPutBatchRequest> requests;
            for (std::uint64_t b = 0; b < batches; ++b) {
                requests.push_back(put_request(batch_keys("k", (*next)++), *payload));
            }
            return time_sample_with(daemon->process.pid(), batches, batches * kBatch * kBlock, [&] {
                for (const auto& r : requests) daemon->put_batch(r);
            });
        };
    } else {
        sides.kestrum = [daemon, payload, batches, next] {
            std::vector<std::vector<std::string>> keys;
            for (std::uint64_t b = 0; b < batches; ++b) keys.push_back(batch_keys("k", (*next)++));
            return time_sample_with(daemon->process.pid(), batches, batches * kBatch * kBlock, [&] {
                std::vector<PutItemView> items(kBatch);
                for (const auto& batch : keys) {
                    for (std::size_t i = 0; i < kBatch; ++i) items[i] = {batch[i], {payload->data(), kBlock}, {}};
                    daemon->put_batch_wire(items);
                }
            });
        };
    }
    if (baseline == Baseline::GrpcFloor) {
        auto floor = std::make_shared<Daemon>(Daemon::GrpcFloor{kSmall, kBatch});
        sides.raw = [floor, payload, batches] {
            const auto keys = batch_keys("f", 0);
            return time_sample_with(floor->process.pid(), batches, batches * kBatch * kBlock, [&] {
                std::vector<PutItemView> items(kBatch);
                for (std::uint64_t b = 0; b < batches; ++b) {
                    for (std::size_t i = 0; i < kBatch; ++i) items[i] = {keys[i], {payload->data(), kBlock}, {}};
                    floor->put_batch_wire(items);
                }
            });
        };
        return sides;
    }
    auto cache = std::make_shared<Memcached>();
    for (std::uint64_t b = 0; b < kWarmBatches; ++b) cache->set_batch(batch_keys("m", b), payload->data());
    sides.raw = [cache, payload, batches, next_warm] {
        std::vector<std::vector<std::string>> keys;
        for (std::uint64_t b = 0; b < batches; ++b) keys.push_back(batch_keys("m", (*next_warm)++ % kWarmBatches));
        return time_sample_with(cache->process.pid(), batches, batches * kBatch * kBlock, [&] {
            for (const auto& k : keys) cache->set_batch(k, payload->data());
        });
    };
    return sides;
}

// One batch of keys stored once; each sample gets it `batches` times. The wire client checks
// each payload's length where it lies in gRPC's buffers, as the stub's client checks its
// strings; neither copies it anywhere else.
RowSides get_sides(Env& env, Scale scale, BatchClient client) {
    keep_freed_memory_for_reuse();
    auto daemon = std::make_shared<Daemon>(env);
    auto cache = std::make_shared<Memcached>();
    Buffer payload(kBlock, 9);
    auto keys = std::make_shared<std::vector<std::string>>(batch_keys("g", 0));
    daemon->put_batch(put_request(*keys, payload));
    cache->set_batch(*keys, payload.data());
    auto request = std::make_shared<v1::SdkGetBatchRequest>();
    for (const auto& k : *keys) request->add_keys(k);
    auto out = std::make_shared<Buffer>(kBlock * kBatch, 1);
    // Both sides must deliver the stored bytes before their speed means anything.
    cache->get_batch(*keys, out->data());
    for (std::size_t i = 0; i < kBatch; ++i) {
        if (std::memcmp(out->data() + i * kBlock, payload.data(), kBlock) != 0) {
            throw std::runtime_error("memcached get: other bytes");
        }
    }
    auto wire_request = std::make_shared<grpc::ByteBuffer>();
    {
        const auto bytes = request->SerializeAsString();
        grpc::Slice slice(bytes.data(), bytes.size());
        *wire_request = grpc::ByteBuffer(&slice, 1);
    }
    // Both clients must deliver the stored bytes too.
    daemon->get_batch(*request);
    for (const auto& r : daemon->response.results()) {
        if (std::memcmp(r.payload().data(), payload.data(), kBlock) != 0) throw std::runtime_error("daemon get: other bytes");
    }
    for (const auto& r : daemon->get_batch_wire(*wire_request)) {
        if (r.payload_string() != std::string_view(reinterpret_cast<const char*>(payload.data()), kBlock)) {
            throw std::runtime_error("daemon get: other bytes");
        }
    }
    auto batches = scale.ops(4);
    RowSides sides;
    if (client == BatchClient::Stub) {
        sides.kestrum = [daemon, request, batches] {
            return time_sample_with(daemon->process.pid(), batches, batches * kBatch * kBlock, [&] {
                for (std::uint64_t b = 0; b < batches; ++b) daemon->get_batch(*request);
            });
        };
    } else {
        sides.kestrum = [daemon, wire_request, batches] {
            return time_sample_with(daemon->process.pid(), batches, batches * kBatch * kBlock, [&] {
                for (std::uint64_t b = 0; b < batches; ++b) daemon->get_batch_wire(*wire_request);
            });
        };
    }
    sides.raw = [cache, keys, out, batches] {
        return time_sample_with(cache->process.pid(), batches, batches * kBatch * kBlock, [&] {
            for (std::uint64_t b = 0; b < batches; ++b) cache->get_batch(*keys, out->data());
        });
    };
    return sides;
}

// Single calls of one 4 KiB object held in the daemon's arena, against memcached gets of a
// 4 KiB value on its socket or the same Get answered by the gRPC floor.
RowSides small_get_sides(Env& env, Scale scale, Baseline baseline) {
    keep_freed_memory_for_reuse();
    auto daemon = std::make_shared<Daemon>(env);
    Buffer payload(kSmall, 5);
    v1::SdkPutBatchRequest put;
    auto* item = put.add_items();
    item->set_key("small");
    item->set_payload(payload.data(), kSmall);
    daemon->put_batch(put);
    auto request = std::make_shared<v1::SdkGetRequest>();
    request->set_key("small");
    const auto calls = scale.ops(2000);
    RowSides sides;
    sides.kestrum = [daemon, request, calls] {
        return time_sample_with(daemon->process.pid(), calls, calls * kSmall, [&] {
            for (std::uint64_t i = 0; i < calls; ++i) daemon->get(*request, kSmall);
        });
    };
    if (baseline == Baseline::GrpcFloor) {
        auto floor = std::make_shared<Daemon>(Daemon::GrpcFloor{kSmall, kBatch});
        sides.raw = [floor, request, calls] {
            return time_sample_with(floor->process.pid(), calls, calls * kSmall, [&] {
                for (std::uint64_t i = 0; i < calls; ++i) floor->get(*request, kSmall);
            });
        };
        return sides;
    }
    auto cache = std::make_shared<Memcached>();
    cache->set_batch({"small"}, payload.data(), kSmall);
    auto keys = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"small"});
    auto out = std::make_shared<Buffer>(kSmall, 1);
    sides.raw = [cache, keys, out, calls] {
        return time_sample_with(cache->process.pid(), calls, calls * kSmall, [&] {
            for (std::uint64_t i = 0; i < calls; ++i) cache->get_batch(*keys, out->data(), kSmall);
        });
    };
    return sides;
}

// Exists of 32 keys held in the daemon's arena, against memcached meta gets of 32 held keys or
// the same Exists answered by the gRPC floor.
RowSides exists_sides(Env& env, Scale scale, Baseline baseline) {
    auto daemon = std::make_shared<Daemon>(env);
    Buffer payload(kSmall, 6);
    auto keys = std::make_shared<std::vector<std::string>>(batch_keys("e", 0));
    v1::SdkPutBatchRequest put;
    for (const auto& k : *keys) {
        auto* item = put.add_items();
        item->set_key(k);
        item->set_payload(payload.data(), kSmall);
    }
    daemon->put_batch(put);
    auto request = std::make_shared<v1::SdkExistsRequest>();
    for (const auto& k : *keys) request->add_keys(k);
    const auto calls = scale.ops(1000);
    RowSides sides;
    sides.kestrum = [daemon, request, calls] {
        return time_sample_with(daemon->process.pid(), calls, 0, [&] {
            for (std::uint64_t i = 0; i < calls; ++i) daemon->exists(*request);
        });
    };
    if (baseline == Baseline::GrpcFloor) {
        auto floor = std::make_shared<Daemon>(Daemon::GrpcFloor{kSmall, kBatch});
        sides.raw = [floor, request, calls] {
            return time_sample_with(floor->process.pid(), calls, 0, [&] {
                for (std::uint64_t i = 0; i < calls; ++i) floor->exists(*request);
            });
        };
        return sides;
    }
    auto cache = std::make_shared<Memcached>();
    cache->set_batch(*keys, payload.data(), kSmall);
    sides.raw = [cache, keys, calls] {
        return time_sample_with(cache->process.pid(), calls, 0, [&] {
            for (std::uint64_t i = 0; i < calls; ++i) cache->presence_batch(*keys);
        });
    };
    return sides;
}

}  // namespace

void add_daemon_rows(RowTable& rows) {
    // The batch rows' client reads and writes the messages in wire form over gRPC's buffers, as
    // README tells a C++ client of large batches to; the "/stub" rows are the generated stub's
    // plain client, for any other client of the .proto.
    const auto put_with = [](BatchClient client, Baseline baseline = Baseline::Memcached) {
        return [client, baseline](Env& env, Scale scale) { return put_sides(env, scale, client, baseline); };
    };
    const auto get_with = [](BatchClient client) {
        return [client](Env& env, Scale scale) { return get_sides(env, scale, client); };
    };
    const char* put_baseline = "memcached sets overwriting warm keys, pipelined on one Unix-socket connection";
    const char* get_baseline = "memcached gets pipelined on one Unix-socket connection";
    rows.push_back({fmt::format("daemon/put_batch/256KiB/b{}", kBatch), put_baseline, Metric::Throughput, 0.7,
                    put_with(BatchClient::Wire)});
    rows.push_back({fmt::format("daemon/put_batch/256KiB/b{}/stub", kBatch), put_baseline, Metric::Throughput,
                    std::nullopt, put_with(BatchClient::Stub)});
    // The "/grpc-floor" rows: the same calls, against a gRPC server set up as the daemon's that
    // answers them without any work (bench/grpc_floor/), so the ratio is the daemon's call over
    // the least such a gRPC call costs on this machine.
    const char* floor_baseline = "the same call answered by a gRPC server doing nothing else, set up as the daemon's";
    rows.push_back({fmt::format("daemon/put_batch/256KiB/b{}/grpc-floor", kBatch), floor_baseline,
                    Metric::Throughput, std::nullopt, put_with(BatchClient::Wire, Baseline::GrpcFloor)});
    rows.push_back({fmt::format("daemon/get_batch/256KiB/b{}", kBatch), get_baseline, Metric::Throughput, 0.8,
                    get_with(BatchClient::Wire)});
    rows.push_back({fmt::format("daemon/get_batch/256KiB/b{}/stub", kBatch), get_baseline, Metric::Throughput,
                    std::nullopt, get_with(BatchClient::Stub)});
    const auto small_with = [](auto sides_of, Baseline baseline) {
        return [sides_of, baseline](Env& env, Scale scale) { return sides_of(env, scale, baseline); };
    };
    rows.push_back({"daemon/get/4KiBx1", "memcached get of 4 KiB on one Unix-socket connection", Metric::Latency,
                    Target::per_call(60, 3), small_with(small_get_sides, Baseline::Memcached)});
    rows.push_back({"daemon/get/4KiBx1/grpc-floor", floor_baseline, Metric::Latency, std::nullopt,
                    small_with(small_get_sides, Baseline::GrpcFloor)});
    rows.push_back({fmt::format("daemon/exists/b{}", kBatch),
                    "memcached meta gets pipelined on one Unix-socket connection", Metric::Latency,
                    Target::per_call(60, 3), small_with(exists_sides, Baseline::Memcached)});
    rows.push_back({fmt::format("daemon/exists/b{}/grpc-floor", kBatch), floor_baseline, Metric::Latency,
                    std::nullopt, small_with(exists_sides, Baseline::GrpcFloor)});
}

}  // namespace kestrum::bench
