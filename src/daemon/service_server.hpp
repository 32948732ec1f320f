#pragma once
// ClientDaemonServiceServer: mounts a ClientDaemonService on a gRPC server as
// kestrum.v1.ClientDaemonService. Every request reaches it as raw frames through a callback
// generic service, so the path routing, the hand-written codec and the size limits decide the
// answers; each call runs its operation as a task of its own on the runtime.
//
// One call: the path picks the method (anything else: Unimplemented with no message, body
// unread); the first frame is the request; later frames are decoded and dropped (a failure in
// them still ends the call); a body without a frame ends with Internal "Missing request
// message."; a frame above the decoding limit ends with OutOfRange; then the operation runs and
// its response is encoded as one frame, or its status ends the call. A GetBatch response whose
// payloads are lent from the arena is sent from there, under a bound in time that the lent answer
// observer keeps (it cancels the call if it is still sending when its loan must end, and closes
// its connection if the loan lives on after that). Compression is refused in both directions.
//
// The wrapper is cheap to copy; copies share the implementation and the mounted service. A
// wrapper (or a copy of it) must outlive the gRPC server it was mounted on, and that server
// must be shut down before the runtime stops.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "daemon/service.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace grpc {
class ServerBuilder;
class CallbackGenericService;
}  // namespace grpc

namespace kestrum::daemon {

class CallGate;
class MemoryRelease;

// Bounds an answer lent from the arena in time (on_lent_answer). Given the name gRPC gives the
// call's connection, by when the loan must end, what expires when it ends, and what cancels the
// call (any thread, without blocking; harmless once the call is done); returns what withdraws
// the bound when dropped, which happens when the loan ends.
using LentAnswerObserver =
    std::function<std::shared_ptr<void>(std::string_view peer, std::chrono::steady_clock::time_point until,
                                        std::weak_ptr<const void> held, std::function<void()> cancel)>;

// 256 MiB: the largest SDK message accepted or sent unless set otherwise.
inline constexpr std::size_t kDefaultMaxMessageSize = std::size_t{256} << 20;

class ClientDaemonServiceServer {
public:
    // Operations run on `executor` (a task per call, on a strand of its own).
    ClientDaemonServiceServer(std::shared_ptr<ClientDaemonService> service, runtime::Executor executor);

    // Largest request frame accepted (the limit itself included).
    void set_max_decoding_message_size(std::size_t bytes) { max_decoding_ = bytes; }
    // Largest response message sent (the limit itself included).
    void set_max_encoding_message_size(std::size_t bytes) { max_encoding_ = bytes; }

    // Tells `observer` of every call as it arrives (on a gRPC thread, before anything else),
    // with gRPC's name for the call's connection. Set before mount().
    void on_call_arrival(std::function<void(std::string_view peer)> observer) { on_call_ = std::move(observer); }

    // Tells `release` the size of every request and response message. Set before mount().
    void set_memory_release(std::shared_ptr<MemoryRelease> release) { memory_ = std::move(release); }

    // Hands `observer` every answer lent from the arena as it is sent, to bound it in time: at
    // its end time the observer cancels the call, whose stream then drops the slices it still
    // holds; gRPC lets go of bytes it has already handed to the connection's socket write only
    // once they are sent or the connection closes, so the observer also closes the connection of
    // a loan that lives on. Called on a gRPC thread; must not block. Without an observer a lent
    // answer is bounded by nothing but its client. Set before mount().
    void on_lent_answer(LentAnswerObserver observer) { on_lent_ = std::move(observer); }

    // Registers the service with `builder`, with the current limits, and sets the server-wide
    // settings it relies on (compression off, the transport's own receive limit).
    void mount(grpc::ServerBuilder& builder);

    // From now on refuses every new call (Unavailable), and waits, without a time limit, until
    // every call under way (from its arrival to its end) has ended. Blocks: not for a runtime
    // thread.
    void close_and_wait_for_calls();

private:
    std::shared_ptr<ClientDaemonService> service_;
    runtime::Executor executor_;
    std::size_t max_decoding_ = kDefaultMaxMessageSize;
    std::size_t max_encoding_ = kDefaultMaxMessageSize;
    std::function<void(std::string_view)> on_call_;
    std::shared_ptr<MemoryRelease> memory_;
    LentAnswerObserver on_lent_;
    std::shared_ptr<grpc::CallbackGenericService> mounted_;
    std::shared_ptr<CallGate> gate_;
};

}  // namespace kestrum::daemon
