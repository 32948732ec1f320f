#pragma once
// ClientDaemonServiceServer: mounts a ClientDaemonService on a gRPC server as
// kestrum.v1.ClientDaemonService. Every request reaches it as raw frames through an
// asynchronous generic service, served on a completion queue that a thread of the wrapper polls
// (no gRPC callback service is registered: its threads would join the polling, and hand each
// small call between them), so the path routing, the hand-written codec and the size limits
// decide the answers; a call that needs no I/O is answered on the queue's thread (a large batch
// put there too, with turns for the queue's other calls between its items; on the blocking pool
// when that thread cannot take turns or an item is too large), any other runs its operation as
// a task of its own on the runtime.
//
// One call: the path picks the method (anything else: Unimplemented with no message, body
// unread); the first frame is the request; later frames are decoded and dropped (a failure in
// them still ends the call); a body without a frame ends with Internal "Missing request
// message."; a frame above the decoding limit ends with OutOfRange; then the operation runs and
// its response is encoded as one frame, or its status ends the call. A GetBatch response whose
// payloads are lent from the arena is sent from there, and the call is cancelled if it is still
// sending when its loan must end; a loan that lives on then (bytes in the connection's socket
// write) is reported to the overdue observer. Compression is refused in both directions.
//
// The wrapper is cheap to copy; copies share the implementation and the mounted service. A
// wrapper (or a copy of it) must outlive the gRPC server it was mounted on, and that server
// must be shut down before the runtime stops. In order: mount(), build and start the server,
// start(); at the end shut the server down, then stop().

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "daemon/service.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace kestrum::daemon {

class CallGate;
class CallQueues;
class MemoryRelease;

// Told of a connection whose answer holds memory past its end time (on_overdue_answer).
using OverdueObserver = std::function<void(std::string_view peer, std::weak_ptr<const void> held)>;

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

    // Tells `observer` of every call as it arrives (on the thread that serves the call's
    // completion queue, before anything else), with gRPC's name for the call's connection. Set
    // before mount().
    void on_call_arrival(std::function<void(std::string_view peer)> observer) { on_call_ = std::move(observer); }

    // Tells `release` the size of every request and response message. Set before mount().
    void set_memory_release(std::shared_ptr<MemoryRelease> release) { memory_ = std::move(release); }

    // Tells `observer` of an answer lent from the arena whose loan still lives at its end time,
    // its call cancelled: gRPC has handed some of its bytes to the socket write of the connection
    // gRPC names `peer`, and lets go of them only once they are sent or the connection closes.
    // `held` expires when the loan ends. On a gRPC thread; the observer must not block. Set
    // before mount().
    void on_overdue_answer(OverdueObserver observer) { on_overdue_ = std::move(observer); }

    // Registers the service with `builder`, with the current limits, and sets the server-wide
    // settings it relies on (compression off, the transport's own receive limit).
    void mount(grpc::ServerBuilder& builder);

    // Starts serving calls on the completion queue mount() added, once the server it belongs to
    // is started. Calls arriving before wait for it.
    void start();

    // Once the server is shut down: waits until every call it had is gone, then shuts down and
    // drains the queue and joins its thread. Blocks: not for a runtime thread. Nothing
    // before start().
    void stop();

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
    OverdueObserver on_overdue_;
    std::shared_ptr<CallQueues> queues_;
    std::shared_ptr<CallGate> gate_;
};

}  // namespace kestrum::daemon
