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
// write) is reported to the held-answer observer. Every answer counts among the process's
// answers not yet sent (unsent_answers.hpp) until gRPC lets go of it; one that would pass their
// bound ends its call with ResourceExhausted instead. Compression is refused in both directions.
//
// The wrapper is cheap to copy; copies share the implementation and the mounted service. A
// wrapper (or a copy of it) must outlive the gRPC server it was mounted on, and that server
// must be shut down before the runtime stops. In order: mount(), build and start the server,
// start(); at the end shut the server down, then stop().

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// What the arrival observer names a call's connection by (on_call_arrival); every later note
// about the call's answer names the connection by it.
using CallConnection = std::uint64_t;

// Told to cut `connection` once `within` has passed unless `held` has expired by then
// (on_held_answer).
using HeldAnswerObserver =
    std::function<void(CallConnection connection, std::weak_ptr<const void> held, std::chrono::milliseconds within)>;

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
    // completion queue, before anything else), with gRPC's name for the call's connection; what
    // it answers names the connection in the call's notes to on_held_answer. Set before mount().
    void on_call_arrival(std::function<CallConnection(std::string_view peer)> observer) {
        on_call_ = std::move(observer);
    }

    // Tells `release` the size of every request and response message. Set before mount().
    void set_memory_release(std::shared_ptr<MemoryRelease> release) { memory_ = std::move(release); }

    // Tells `observer` of answers that may hold memory for as long as their client does not read
    // them: gRPC lets go of the bytes it has handed to a connection's socket write only once
    // they are sent or the connection closes. Told of every answer as its send starts (`held`
    // expires once gRPC has let go of its last byte, `within` the answer send timeout, when one
    // is set), and of an answer lent from the arena whose loan still lives at its end time, its
    // call cancelled (`held` expires when the loan ends, `within` a second). On a gRPC or
    // runtime thread; the observer must not block. Set before mount().
    void on_held_answer(HeldAnswerObserver observer) { on_held_ = std::move(observer); }

    // How long an answer may take to be sent (none when 0): see on_held_answer. Set before
    // mount().
    void set_answer_send_timeout(std::chrono::milliseconds timeout) { answer_send_timeout_ = timeout; }

    // The most calls under way at once on one connection (gRPC's own bound when 0); a client's
    // further calls wait for one to end. Set before mount().
    void set_max_calls_per_connection(std::size_t calls) { max_calls_per_connection_ = calls; }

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
    std::function<CallConnection(std::string_view)> on_call_;
    std::shared_ptr<MemoryRelease> memory_;
    HeldAnswerObserver on_held_;
    std::chrono::milliseconds answer_send_timeout_{0};
    std::size_t max_calls_per_connection_ = 0;
    std::shared_ptr<CallQueues> queues_;
    std::shared_ptr<CallGate> gate_;
};

}  // namespace kestrum::daemon
