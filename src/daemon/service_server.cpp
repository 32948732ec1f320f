#include "daemon/service_server.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "daemon/arena_loan.hpp"
#include "daemon/codec.hpp"
#include "daemon/memory_release.hpp"
#include "daemon/queue_turns.hpp"
#include "daemon/requests.hpp"
#include "daemon/routes.hpp"
#include "daemon/unsent_answers.hpp"
#include "kestrum/runtime/task.hpp"

namespace kestrum::daemon {

// The calls under way on one wrapper (and its copies): counted from the call's creation to its
// end; once closed, new calls are refused.
class CallGate {
public:
    // Counts a new call; false once the gate is closed.
    bool enter() {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        ++active_;
        return true;
    }
    void leave() {
        std::lock_guard lock(mu_);
        if (--active_ == 0) idle_.notify_all();
    }
    void close_and_wait() {
        std::unique_lock lock(mu_);
        closed_ = true;
        idle_.wait(lock, [this] { return active_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable idle_;
    std::size_t active_ = 0;
    bool closed_ = false;
};

class CallQueues;

namespace {

// What every call of one mounted service shares.
struct ServiceContext {
    std::shared_ptr<ClientDaemonService> service;
    runtime::Executor executor;
    std::size_t max_decoding;
    std::size_t max_encoding;
    std::shared_ptr<CallGate> gate;
    std::function<CallConnection(std::string_view)> on_call;
    std::shared_ptr<MemoryRelease> memory;
    HeldAnswerObserver on_held;
    std::chrono::milliseconds answer_send_timeout;
};

// How long an answer lent from the arena may still hold it after its loan's end (its call
// already cancelled) before its connection is cut: a client that reads takes what gRPC handed to
// the socket write long before; one that stopped reading would hold it until it closes.
constexpr std::chrono::milliseconds kOverdueLoanGrace{1000};

grpc::Status to_grpc(const Status& s) { return grpc::Status(static_cast<grpc::StatusCode>(s.code), s.message); }

class Call;

// From this size on, a batch put's copy into the arena takes some 50 µs or more: the queue's
// thread runs it taking turns for the queue between its items (CallQueues::run_taking_turns), or
// else a thread of the blocking pool runs it, so that the calls behind it are not held up.
constexpr std::size_t kLargePutBatch = std::size_t{512} << 10;

// The largest item a batch put copies on the queue's thread: a turn comes only between two
// items, once some 256 KiB have been copied since the last, so that much and one item's copy
// (some 100 µs for 1 MiB) is the longest a call waits behind it. A batch with a larger item
// starts on the blocking pool.
constexpr std::size_t kLargestItemTakingTurns = std::size_t{1} << 20;

// Whether each item of a PutBatch request is small enough for turns between items.
bool items_take_turns(const AnyRequest& request) {
    const auto* batch = std::get_if<SdkPutBatchRequest>(&request);
    if (batch == nullptr) return false;
    return std::all_of(batch->items.begin(), batch->items.end(),
                       [](const SdkPutItem& item) { return item.payload.size() <= kLargestItemTakingTurns; });
}

// The loans an answer's payloads are lent under (arena bytes it sends in place), each once:
// each bounds by when the answer must have been sent. None for an answer that owns its bytes.
using Loans = std::vector<std::shared_ptr<ArenaLoan>>;

// What lets a timer cancel a call that may have ended meanwhile: the call's context until the
// call object is deleted.
struct CancelHandle {
    std::mutex mu;
    grpc::GenericServerContext* ctx = nullptr;
};

// The duty to end one gRPC call, held by the task that runs its operation. Dropped unused
// (the runtime went away with the task still pending), it ends the call as cancelled, so the
// gRPC server can always release the call.
class PendingCall {
public:
    explicit PendingCall(Call* call) : call_(call) {}
    PendingCall(PendingCall&& o) noexcept : call_(std::exchange(o.call_, nullptr)) {}
    PendingCall& operator=(PendingCall&&) = delete;
    PendingCall(const PendingCall&) = delete;
    ~PendingCall();

    // Sends the response frame and status Ok; with `loans`, bounds the send by their ends
    // (Call::bound_send). Each way of ending runs `after` once the sends have started, while the
    // call is still counted (so a server's stop waits for it).
    // `held` lives as long as any buffer of `body`.
    void respond(grpc::ByteBuffer body, CallMetadata metadata, Loans loans, std::weak_ptr<const void> held,
                 AfterAnswer after = {});
    // Ends the call with `status` before any response.
    void fail(Status status, AfterAnswer after = {});
    // Sends the response headers, then ends the call with `status` in the trailers.
    void fail_after_headers(Status status, AfterAnswer after = {});

private:
    Call* call_;
};

// A step of a call that comes back from its completion queue as the tag of the operation.
struct Step {
    enum class Kind { Arrived, Read, Sent, Done };
    Call* call;
    Kind kind;
};

// One call, from the request for it on a completion queue to its end: routes it, reads its
// frames, starts its operation and finally ends it. The object is ours: it counts the steps
// gRPC still owes it (the arrival, a read, the sends that end it, the notice that the call is
// done) and is deleted only once the call has been ended and every one of them has come back,
// so gRPC never completes a step of a call that is gone. The steps come back on the queue's
// thread; the sends that end the call may start on any thread (the operation's task).
class Call {
public:
    Call(CallQueues& queues, grpc::ServerCompletionQueue* cq, std::shared_ptr<const ServiceContext> service);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // A step came back from the queue (`ok` as gRPC reports it).
    void step(Step::Kind kind, bool ok);

    // `held` lives as long as any buffer of `body`.
    void respond(grpc::ByteBuffer body, CallMetadata metadata, const Loans& loans, std::weak_ptr<const void> held,
                 AfterAnswer after) {
        for (auto& [name, value] : metadata) ctx_.AddInitialMetadata(name, value);
        response_ = std::move(body);
        if (service_->memory) service_->memory->note_message(response_.Length());
        for (const auto& loan : loans) bound_send(loan);
        // However long the client asked to wait, its connection is cut if the answer is still
        // held once the daemon's own time to send it has passed.
        if (service_->on_held && service_->answer_send_timeout.count() > 0) {
            service_->on_held(connection_, std::move(held), service_->answer_send_timeout);
        }
        end_with(
            1, [this] { stream_.WriteAndFinish(response_, grpc::WriteOptions(), grpc::Status::OK, &sent_); },
            std::move(after));
    }

    void fail(const Status& status, AfterAnswer after = {}) { finish(to_grpc(status), std::move(after)); }

    void fail_after_headers(const Status& status, AfterAnswer after) {
        end_with(
            2,
            [this, s = to_grpc(status)] {
                stream_.SendInitialMetadata(&sent_);
                stream_.Finish(s, &sent_);
            },
            std::move(after));
    }

private:
    // Ends the call with `status` (its headers go with it).
    void finish(grpc::Status status, AfterAnswer after = {}) {
        end_with(
            1, [this, &status] { stream_.Finish(status, &sent_); }, std::move(after));
    }

    void arrived();
    void read_done(bool ok);

    // Starts the next read; on the queue's thread, while a step of the call is being handled.
    void read() {
        {
            std::lock_guard lock(mu_);
            ++pending_;
        }
        stream_.Read(&frame_, &read_);
    }

    // Starts the sends that end the call (`steps` of them, by `start`), then runs `after`. One
    // more step is held meanwhile, so that the call cannot be deleted, from the queue's thread,
    // before both have returned: until then the call is still counted in its gate.
    template <class Start>
    void end_with(int steps, Start start, AfterAnswer after = {}) {
        {
            std::lock_guard lock(mu_);
            pending_ += steps + 1;
            ended_ = true;
        }
        start();
        after.run();
        settle();
    }

    // One step of the call is over; deletes the call once it has ended and no step is left.
    void settle();

    // Checks and decodes the frame just read: the first becomes the request, later ones are
    // dropped. Returns the status that ends the call when the frame is refused.
    std::optional<Status> take_frame() {
        const std::size_t length = frame_.Length();
        if (service_->memory) service_->memory->note_message(length);
        if (length > service_->max_decoding) {
            return Status{StatusCode::OutOfRange,
                          fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes",
                                      length, service_->max_decoding)};
        }
        // The message is read where it arrived: its payloads name pieces of these slices, which
        // stay referenced as long as the request (or any payload of it) lives.
        auto slices = std::make_shared<std::vector<grpc::Slice>>();
        if (!frame_.Dump(slices.get()).ok()) return Status{StatusCode::Internal, "failed to read the message"};
        frame_.Clear();
        std::vector<Piece> pieces;
        pieces.reserve(slices->size());
        for (const auto& slice : *slices) pieces.emplace_back(slice.begin(), slice.size());
        auto decoded = decode_request(method_, std::move(pieces), std::move(slices));
        if (!decoded) return Status{StatusCode::Internal, decoded.error().message()};
        if (!request_) {
            request_ = std::move(*decoded);
            request_length_ = length;
        }
        return std::nullopt;
    }

    void start_operation();

    // Bounds the send of an answer lent under `loan` by the loan's end time. Then the call is
    // cancelled unless its object is gone, and gRPC drops the slices its stream still holds.
    // Slices already handed to the connection's socket write stay until they are sent or the
    // connection closes, whether or not the call is done: if the loan still lives then, the
    // connection is named to the held-answer observer, which cuts it after a grace. The alarm goes
    // with the loan (cancelled when the loan ends first), not with the call, since it must also
    // fire after the call is done. Its callback touches only the handle and what it captured,
    // never takes hold of the loan (so never keeps it), and may see the loan end inside its own
    // TryCancel: gRPC keeps an alarm's callback alive while it runs.
    void bound_send(const std::shared_ptr<ArenaLoan>& loan) {
        if (!cancel_handle_) {
            cancel_handle_ = std::make_shared<CancelHandle>();
            cancel_handle_->ctx = &ctx_;
        }
        const auto wall = std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              loan->until() - std::chrono::steady_clock::now());
        auto alarm = std::make_shared<grpc::Alarm>();
        alarm->Set(wall, [handle = cancel_handle_, held = std::weak_ptr<const void>(loan), connection = connection_,
                          overdue = service_->on_held](bool fired) {
            if (!fired) return;
            {
                std::lock_guard lock(handle->mu);
                if (handle->ctx != nullptr) handle->ctx->TryCancel();
            }
            if (overdue && !held.expired()) overdue(connection, held, kOverdueLoanGrace);
        });
        loan->bound_by(std::move(alarm));
    }

    CallQueues& queues_;
    grpc::ServerCompletionQueue* cq_;
    std::shared_ptr<const ServiceContext> service_;
    grpc::GenericServerContext ctx_;
    grpc::GenericServerAsyncReaderWriter stream_{&ctx_};
    Step arrived_{this, Step::Kind::Arrived};
    Step read_{this, Step::Kind::Read};
    Step sent_{this, Step::Kind::Sent};
    Step done_{this, Step::Kind::Done};
    Method method_ = Method::Put;
    grpc::ByteBuffer frame_;
    std::optional<AnyRequest> request_;
    std::size_t request_length_ = 0;  // the request's frame
    grpc::ByteBuffer response_;
    CallConnection connection_ = 0;  // as the arrival observer named it

    std::mutex mu_;  // guards what follows: the operation's task and the queue's thread both end steps
    int pending_ = 1;    // steps gRPC still owes the call (first: its arrival)
    bool ended_ = false;  // the sends that end the call have started (or it never arrived)
    runtime::TaskHandle task_;
    bool cancelled_ = false;
    bool counted_ = false;  // entered the gate: leaves it when deleted
    std::shared_ptr<CancelHandle> cancel_handle_;  // only for an answer that must be sent by a time
};

}  // namespace

// The completion queue the calls of one mounted service are served on, polled by a thread of
// ours, and the calls alive on it. The queue always has one call requested; the thread that
// sees it arrive requests the next one first.
class CallQueues {
public:
    explicit CallQueues(std::shared_ptr<const ServiceContext> service) : service_(std::move(service)) {}

    void mount(grpc::ServerBuilder& builder) {
        builder.RegisterAsyncGenericService(&generic_);
        for (std::size_t i = 0; i < kCallQueues; ++i) queues_.push_back(builder.AddCompletionQueue());
    }

    void start() {
        if (!threads_.empty() || queues_.empty()) return;
        for (auto& queue : queues_) {
            request(queue.get());
            for (std::size_t i = 0; i < kPollers; ++i) {
                threads_.emplace_back([cq = queue.get()] {
                    runtime::set_thread_name("kestrum-sdk-cq");
                    main_poller = true;
                    warm_heap();
                    poll(cq);
                });
            }
        }
    }

    // Runs `work` on the calling thread with turns for the queue between its parts, when the
    // thread is the queue's own and takes no turns already; else false, and nothing ran.
    template <class Work>
    bool run_taking_turns(grpc::ServerCompletionQueue* cq, Work&& work) {
        if (!main_poller || taking_turns) return false;
        struct Taking {
            Taking() { taking_turns = true; }
            ~Taking() { taking_turns = false; }
        } taking;
        Turns turns(cq);
        QueueTurnsScope scope(turns);
        work();
        return true;
    }

    // Waits until every call is gone (after the server's shutdown each one ends promptly:
    // requested calls come back unserved, calls under way are cancelled and their tasks
    // aborted), then shuts every queue down, drains it and joins its thread.
    void stop() {
        if (threads_.empty()) return;
        {
            std::unique_lock lock(mu_);
            none_.wait(lock, [this] { return live_ == 0; });
        }
        for (auto& queue : queues_) queue->Shutdown();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

    // Requests the next call on `cq`.
    void request(grpc::ServerCompletionQueue* cq) { new Call(*this, cq, service_); }

    grpc::AsyncGenericService& generic() { return generic_; }

    void call_made() {
        std::lock_guard lock(mu_);
        ++live_;
    }
    void call_gone() {
        std::lock_guard lock(mu_);
        if (--live_ == 0) none_.notify_all();
    }

private:
    // One queue and one thread: gRPC's threads that poll share the connections' sockets, so a
    // second one (on this queue or another) takes up events of calls that the first one then
    // has to be woken for, about three context switches more per small call and a third of a
    // large batch put's speed. Work that would hold the thread up long (a large batch put's
    // copy) takes turns for the queue between its parts (Turns), or goes to the blocking pool.
    static constexpr std::size_t kCallQueues = 1;
    static constexpr std::size_t kPollers = 1;

    static void handle(Step* step, bool ok) { step->call->step(step->kind, ok); }

    // gRPC reads a request into buffers it allocates on the thread that polls the queue, so the
    // first large PutBatch would grow this thread's heap and fault in every page of it while the
    // client waits. Faulted in here instead, before the first call: the memory freed stays at the
    // top of the thread's heap (the daemon keeps up to 32 MiB there, daemon.cpp) for the
    // requests to come.
    static void warm_heap() {
        constexpr std::size_t kWarm = std::size_t{16} << 20;
        constexpr std::size_t kPage = 4096;
        auto* block = static_cast<unsigned char*>(std::malloc(kWarm));
        if (block == nullptr) return;
        for (std::size_t at = 0; at < kWarm; at += kPage) static_cast<volatile unsigned char*>(block)[at] = 0;
        std::free(block);
    }

    static void poll(grpc::ServerCompletionQueue* cq) {
        void* tag = nullptr;
        bool ok = false;
        while (cq->Next(&tag, &ok)) {
            handle(static_cast<Step*>(tag), ok);
        }
    }

    // The queue's turns inside a long call's work on the queue's thread: the steps ready now, a
    // bounded number per turn, each handled as the polling loop would. A call whose work would
    // take turns itself meanwhile (a large batch put) goes to the blocking pool instead, and the
    // work of a call handled in a turn takes no turns of its own, so turns never nest.
    class Turns final : public QueueTurns {
    public:
        explicit Turns(grpc::ServerCompletionQueue* cq) : cq_(cq) {}
        // A step that throws ends the process, as it would in the polling loop: it must not
        // unwind through the batch put whose turn this is (answering it with another call's
        // failure and leaving the throwing call uncounted for a drain).
        void serve_ready() noexcept override {
            if (serving_) return;
            serving_ = true;
            for (int i = 0; i < kStepsPerTurn; ++i) {
                void* tag = nullptr;
                bool ok = false;
                if (cq_->AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC)) !=
                    grpc::CompletionQueue::GOT_EVENT) {
                    break;
                }
                handle(static_cast<Step*>(tag), ok);
            }
            serving_ = false;
        }

    private:
        static constexpr int kStepsPerTurn = 16;
        grpc::ServerCompletionQueue* cq_;
        bool serving_ = false;
    };

    static inline thread_local bool main_poller = false;
    static inline thread_local bool taking_turns = false;

    std::shared_ptr<const ServiceContext> service_;
    grpc::AsyncGenericService generic_;
    std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable none_;
    std::size_t live_ = 0;
};

namespace {

Call::Call(CallQueues& queues, grpc::ServerCompletionQueue* cq, std::shared_ptr<const ServiceContext> service)
    : queues_(queues), cq_(cq), service_(std::move(service)) {
    queues_.call_made();
    // Comes back once the call arrived is done, cancelled or not (never for a call that does not
    // arrive).
    ctx_.AsyncNotifyWhenDone(&done_);
    queues_.generic().RequestCall(&ctx_, &stream_, cq_, cq_, &arrived_);
}

Call::~Call() {
    if (cancel_handle_) {
        std::lock_guard lock(cancel_handle_->mu);
        cancel_handle_->ctx = nullptr;
    }
}

void Call::settle() {
    bool gone = false;
    {
        std::lock_guard lock(mu_);
        gone = --pending_ == 0 && ended_;
    }
    if (!gone) return;
    auto service = service_;
    auto& queues = queues_;
    const bool counted = counted_;
    delete this;
    if (counted) service->gate->leave();
    queues.call_gone();
}

void Call::step(Step::Kind kind, bool ok) {
    switch (kind) {
        case Step::Kind::Arrived:
            if (ok) {
                arrived();
            } else {
                // The server is shutting down: the call requested never came.
                std::lock_guard lock(mu_);
                ended_ = true;
            }
            break;
        case Step::Kind::Read: read_done(ok); break;
        case Step::Kind::Sent: break;
        case Step::Kind::Done:
            if (ctx_.IsCancelled()) {
                std::lock_guard lock(mu_);
                cancelled_ = true;
                task_.abort();
            }
            break;
    }
    settle();
}

void Call::arrived() {
    queues_.request(cq_);
    {
        std::lock_guard lock(mu_);
        ++pending_;  // the notice that the call is done
    }
    if (service_->on_call) connection_ = service_->on_call(ctx_.peer());
    counted_ = service_->gate->enter();
    if (!counted_) {
        finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "the server is shutting down"));
        return;
    }
    auto method = route(ctx_.method());
    if (!method) {
        finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
        return;
    }
    method_ = *method;
    read();
}

void Call::read_done(bool ok) {
    if (!ok) {
        if (!request_) {
            fail(Status{StatusCode::Internal, "Missing request message."});
            return;
        }
        // A large batch put copies its payloads into the arena as it starts. Here, with turns
        // for the queue between its items, when this thread may take them: no hand-off to
        // another thread, whose wake-up (tens of µs, milliseconds on a busy machine) would
        // come first, and no wake-up of this thread for the answer's steps. Else on a thread of
        // the blocking pool, so that the calls behind it on this queue are not held up.
        if (method_ == Method::PutBatch && request_length_ >= kLargePutBatch) {
            if (items_take_turns(*request_) && queues_.run_taking_turns(cq_, [this] { start_operation(); })) return;
            runtime::blocking_pool().post([this] { start_operation(); });
            return;
        }
        start_operation();
        return;
    }
    if (auto failure = take_frame()) {
        fail(*failure);
        return;
    }
    read();
}

PendingCall::~PendingCall() {
    if (call_ != nullptr) call_->fail(Status{StatusCode::Cancelled, "the call's operation was abandoned"});
}

void PendingCall::respond(grpc::ByteBuffer body, CallMetadata metadata, Loans loans, std::weak_ptr<const void> held,
                          AfterAnswer after) {
    std::exchange(call_, nullptr)->respond(std::move(body), std::move(metadata), loans, std::move(held),
                                           std::move(after));
}

void PendingCall::fail(Status status, AfterAnswer after) {
    std::exchange(call_, nullptr)->fail(status, std::move(after));
}

void PendingCall::fail_after_headers(Status status, AfterAnswer after) {
    std::exchange(call_, nullptr)->fail_after_headers(status, std::move(after));
}

// An owned buffer handed to gRPC as one slice, with the answer's hold; gRPC drops both once
// sent.
struct OwnedSlice {
    Bytes bytes;
    std::shared_ptr<const void> answer;
};
grpc::Slice slice_of(Bytes bytes, std::shared_ptr<const void> answer) {
    auto* owned = new OwnedSlice{std::move(bytes), std::move(answer)};
    return grpc::Slice(owned->bytes.data(), owned->bytes.size(), [](void* p) { delete static_cast<OwnedSlice*>(p); },
                       owned);
}

// Memory handed to gRPC as one slice in place; the slice shares the hold on it (`keep`) and the
// answer's hold until gRPC has sent it. gRPC only reads a slice it is given.
struct SliceHolds {
    std::shared_ptr<const void> keep;
    std::shared_ptr<const void> answer;
};
grpc::Slice slice_in_place(Piece piece, std::shared_ptr<const void> keep, std::shared_ptr<const void> answer) {
    auto* held = new SliceHolds{std::move(keep), std::move(answer)};
    return grpc::Slice(const_cast<std::uint8_t*>(piece.data()), piece.size(),
                       [](void* p) { delete static_cast<SliceHolds*>(p); }, held);
}

// The response as one gRPC message, encoded straight into the buffers that gRPC sends. A
// batch get answer is not copied together: its large payloads go out as slices of their own.
// Every slice shares `answer`, which thus lives until gRPC has let go of the whole message.
template <class Message>
grpc::ByteBuffer to_frame(const Message& m, std::size_t length, const std::shared_ptr<const void>& answer) {
    Bytes bytes;
    std::vector<Splice> splices;
    if constexpr (std::is_same_v<Message, SdkGetBatchResponse>) {
        encode_spliced(m, bytes, splices);
    } else {
        bytes.reserve(length);
        encode(m, bytes);
    }
    if (splices.empty()) {
        grpc::Slice slice = slice_of(std::move(bytes), answer);
        return grpc::ByteBuffer(&slice, 1);
    }
    // The encoded bytes between the splices, each run as a slice of one shared buffer.
    auto shared = std::make_shared<const Bytes>(std::move(bytes));
    std::vector<grpc::Slice> slices;
    slices.reserve(2 * splices.size() + 1);
    std::size_t at = 0;
    auto run_until = [&](std::size_t end) {
        if (end == at) return;
        slices.push_back(slice_in_place(Piece(shared->data() + at, end - at), shared, answer));
        at = end;
    };
    for (const auto& splice : splices) {
        run_until(splice.at);
        for (auto piece : splice.payload.pieces()) {
            slices.push_back(slice_in_place(piece, splice.payload.keep(), answer));
        }
    }
    run_until(shared->size());
    return grpc::ByteBuffer(slices.data(), slices.size());
}

// A Get answer: its payload goes out as a slice of its own buffer, which the answer owns, after
// the field's few leading bytes (copied into a slice that holds them inline), so the payload is
// not copied again into an encoded buffer. A payload below kSpliceMinimum is encoded as any
// answer is: copying it costs less than a second slice.
grpc::ByteBuffer to_frame(SdkGetResponse&& m, std::size_t length, const std::shared_ptr<const void>& answer) {
    if (m.payload.size() < kSpliceMinimum) return to_frame(m, length, answer);
    const auto head = encode_head(m);
    grpc::Slice slices[] = {grpc::Slice(head.bytes.data(), head.size), slice_of(std::move(m.payload), answer)};
    return grpc::ByteBuffer(slices, 2);
}

// How a call ends: a response frame with its metadata, or a status (sent after the response
// headers when the response existed but could not be sent).
struct Ending {
    std::optional<grpc::ByteBuffer> frame;
    CallMetadata metadata;
    Status status;
    bool after_headers = false;
    Loans loans;
    AfterAnswer after{};  // the response's held-back work, run once the call's ending has started
    std::weak_ptr<const void> held{};  // lives as long as any buffer of the frame
};

// The loans the message's payloads are lent under; none when every payload owns its bytes.
template <class Message>
Loans loans_of(const Message& m) {
    Loans loans;
    if constexpr (std::is_same_v<Message, SdkGetBatchResponse>) {
        for (const auto& result : m.results) {
            const auto& loan = result.payload.loan();
            if (loan && std::find(loans.begin(), loans.end(), loan) == loans.end()) loans.push_back(loan);
        }
    }
    return loans;
}

// The bytes of the message's payloads that are lent from the arena or counted among the
// answers not yet sent already (unsent_answers.hpp).
template <class Message>
std::uint64_t counted_elsewhere(const Message& m) {
    std::uint64_t bytes = 0;
    if constexpr (std::is_same_v<Message, SdkGetBatchResponse>) {
        for (const auto& result : m.results) {
            if (result.payload.loan() || result.payload.counted()) bytes += result.payload.size();
        }
    }
    return bytes;
}

template <class Message>
Ending encode_reply(Reply<Message> reply, std::size_t max_encoding) {
    if (auto* status = std::get_if<Status>(&reply)) return Ending{std::nullopt, {}, std::move(*status), false, {}};
    auto& response = std::get<Response<Message>>(reply);
    const std::size_t length = encoded_length(response.message);
    if (length > max_encoding) {
        return Ending{
            std::nullopt,
            {},
            Status{
                StatusCode::OutOfRange,
                fmt::format("Error, encoded message length too large: found {} bytes, the limit is: {} bytes",
                            length, max_encoding)},
            true,
            {},
            std::move(response.after)};
    }
    // Counted among the answers not yet sent until gRPC lets go of it, except the bytes that
    // are lent from the arena or already counted where they were read.
    const std::uint64_t counted = length - counted_elsewhere(response.message);
    auto answer = UnsentAnswers::hold(counted);
    if (!answer) {
        return Ending{std::nullopt,
                      {},
                      Status{StatusCode::ResourceExhausted,
                             fmt::format("answers not yet taken by their clients hold {} bytes; this answer's {} bytes "
                                         "would pass the daemon's bound of {} bytes",
                                         UnsentAnswers::now(), counted, UnsentAnswers::bound())},
                      false,
                      {},
                      std::move(response.after)};
    }
    auto loans = loans_of(response.message);
    auto frame = to_frame(std::move(response.message), length, answer);
    return Ending{std::move(frame), std::move(response.metadata), Status{}, false, std::move(loans),
                  std::move(response.after), answer};
}

// Temporaries are kept out of the co_await expressions below: g++ 12 destroys some of them twice.
template <class ResponseMessage>
runtime::Task<Ending> encode_when_done(runtime::Task<Reply<ResponseMessage>> operation, std::size_t max_encoding) {
    co_return encode_reply(co_await std::move(operation), max_encoding);
}

// How a call goes on once started: its ending, when it was answered on the calling thread, or
// the task that yields it.
using StartedCall = std::variant<Ending, runtime::Task<Ending>>;

template <class ResponseMessage>
StartedCall encoded(Started<ResponseMessage> started, std::size_t max_encoding) {
    if (auto* reply = std::get_if<Reply<ResponseMessage>>(&started)) {
        return encode_reply(std::move(*reply), max_encoding);
    }
    return encode_when_done(std::get<runtime::Task<Reply<ResponseMessage>>>(std::move(started)), max_encoding);
}

// Starts the operation of the request's method: Get, Exists, GetBatch and PutBatch through the
// service's start, which may answer here; the others as tasks.
StartedCall dispatch(const ServiceContext& ctx, AnyRequest request, CallMetadata md) {
    auto& service = *ctx.service;
    const auto limit = ctx.max_encoding;
    auto with = [&md](auto message) {
        return Request<decltype(message)>{std::move(message), std::move(md)};
    };
    switch (request.index()) {
        case 0: return encode_when_done(service.put(with(std::get<0>(std::move(request)))), limit);
        case 1: return encoded(service.start_get(with(std::get<1>(std::move(request)))), limit);
        case 2: return encoded(service.start_exists(with(std::get<2>(std::move(request)))), limit);
        case 3: return encode_when_done(service.remove(with(std::get<3>(std::move(request)))), limit);
        case 4: return encode_when_done(service.stats(with(std::get<4>(std::move(request)))), limit);
        case 5: return encoded(service.start_put_batch(with(std::get<5>(std::move(request)))), limit);
        default: return encoded(service.start_get_batch(with(std::get<6>(std::move(request)))), limit);
    }
}

// The ending of an operation that threw instead of yielding a status: Internal with the error's
// message, or cancelled for an aborted one (the client went away).
Ending failed_ending(std::exception_ptr error) {
    Ending ending;
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        ending.status = e.code() == boost::asio::error::operation_aborted
                            ? Status{StatusCode::Cancelled, "the call was cancelled"}
                            : Status{StatusCode::Internal, to_error(std::current_exception()).message()};
    } catch (...) {
        ending.status = Status{StatusCode::Internal, to_error(std::current_exception()).message()};
    }
    return ending;
}

void end_call(PendingCall call, Ending ending) {
    if (ending.frame) {
        call.respond(std::move(*ending.frame), std::move(ending.metadata), std::move(ending.loans),
                     std::move(ending.held), std::move(ending.after));
    } else if (ending.after_headers) {
        call.fail_after_headers(std::move(ending.status), std::move(ending.after));
    } else {
        call.fail(std::move(ending.status), std::move(ending.after));
    }
}

// Runs the method's operation and ends the call with what it yields. The service is kept alive
// for as long as its operation runs.
runtime::Task<void> run_operation([[maybe_unused]] std::shared_ptr<const ServiceContext> service,
                                  runtime::Task<Ending> operation,
                                  PendingCall call) {
    Ending ending;
    try {
        ending = co_await std::move(operation);
    } catch (...) {
        ending = failed_ending(std::current_exception());
    }
    end_call(std::move(call), std::move(ending));
}

void Call::start_operation() {
    CallMetadata metadata;
    for (const auto& [name, value] : ctx_.client_metadata()) {
        metadata.emplace(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    }
    // A call that needs no I/O is answered here, on the queue's thread that read its request: no
    // runtime thread is woken for it.
    std::optional<StartedCall> started;
    try {
        started.emplace(dispatch(*service_, std::move(*request_), std::move(metadata)));
    } catch (...) {
        started.emplace(failed_ending(std::current_exception()));
    }
    request_.reset();
    if (auto* ending = std::get_if<Ending>(&*started)) {
        end_call(PendingCall(this), std::move(*ending));
        return;
    }
    auto task = run_operation(service_, std::get<runtime::Task<Ending>>(std::move(*started)), PendingCall(this));
    std::lock_guard<std::mutex> lock(mu_);
    task_ = runtime::TaskHandle::spawn(service_->executor, std::move(task));
    if (cancelled_) task_.abort();
}

}  // namespace

ClientDaemonServiceServer::ClientDaemonServiceServer(std::shared_ptr<ClientDaemonService> service,
                                                     runtime::Executor executor)
    : service_(std::move(service)), executor_(std::move(executor)), gate_(std::make_shared<CallGate>()) {}

void ClientDaemonServiceServer::close_and_wait_for_calls() { gate_->close_and_wait(); }

void ClientDaemonServiceServer::start() {
    if (queues_) queues_->start();
}

void ClientDaemonServiceServer::stop() {
    if (queues_) queues_->stop();
}

// Where gRPC core answers before a frame reaches the call, its answer stands, and differs from
// what this layer would say (tests/python/test_sdk_service.py pins each one down):
// - "grpc-encoding" naming a compression (gzip, deflate): core ends the call with status 12 and
//   its own text "Compression algorithm 'gzip' is disabled.", without "grpc-accept-encoding",
//   then resets the stream (this layer would say "Content is compressed with `gzip` which isn't
//   supported"). The operation never runs either way.
// - A frame whose compressed flag is 1 without "grpc-encoding": core takes the message as it is
//   and the call is served (instead of Internal "protocol error: received message with
//   compressed-flag but no grpc-encoding was specified").
// - A frame whose flag is above 1: core hands on an empty message, so the call is served as a
//   request of defaults (instead of Internal "protocol error: ... invalid compression flag").
// - A body that ends inside a frame: core drops the partial frame. Inside the first frame the
//   call ends with Internal "Missing request message." (instead of "Unexpected EOF decoding
//   stream."); inside a later frame the call is served from the first one.
// - A frame above the decoding limit + 1 bytes: core's ResourceExhausted (8) "Received message
//   larger than max (N vs. L)" with L = limit + 1; only a frame of exactly limit + 1 bytes gets
//   this layer's OutOfRange (11) text. Core also reads a whole frame before either check, not
//   only its header.
// - The request's metadata holds the headers that core hands on (no pseudo-headers,
//   content-type, te or grpc-* headers), and trailers a client might send are not merged into
//   it: gRPC C++ does not give them to the server.
void ClientDaemonServiceServer::mount(grpc::ServerBuilder& builder) {
    queues_ = std::make_shared<CallQueues>(std::make_shared<const ServiceContext>(ServiceContext{
        service_, executor_, max_decoding_, max_encoding_, gate_, on_call_, memory_, on_held_, answer_send_timeout_}));
    queues_->mount(builder);
    // Compressed requests are refused by gRPC core itself, before any frame reaches the call.
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
    builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    // Core refuses a message above its own receive limit before the call sees it. One byte
    // above ours, so that a frame of exactly one byte too many gets our OutOfRange answer.
    const std::size_t core_limit = max_decoding_ < static_cast<std::size_t>(INT_MAX) ? max_decoding_ + 1 : INT_MAX;
    builder.SetMaxReceiveMessageSize(static_cast<int>(core_limit));
    // A client may open many calls on one connection and read none of their answers: the calls
    // under way on a connection are bounded (gRPC announces the bound in its HTTP/2 settings and
    // refuses a stream beyond it; a gRPC client waits for a call to end instead).
    if (max_calls_per_connection_ > 0) {
        builder.AddChannelArgument(
            GRPC_ARG_MAX_CONCURRENT_STREAMS,
            static_cast<int>(std::min<std::size_t>(max_calls_per_connection_, static_cast<std::size_t>(INT_MAX))));
    }
    // The other HTTP/2 and transport settings stay at gRPC's defaults. Each of these was measured on
    // this server against the defaults, in alternating runs, for batch puts and gets of 8 MiB and
    // for small Gets and Exists: a larger frame (grpc.http2.max_frame_size up to 16 MiB), a larger
    // stream window (grpc.http2.lookahead_bytes 16 MiB), no bandwidth probe (bdp_probe 0), an
    // 8 MiB write buffer, a bound on concurrent streams, larger read chunks, the optimization
    // target "latency" or "throughput", the minimal filter stack, and libgrpc's experiments
    // tcp_rcv_lowat and tcp_frame_size_tuning. None changed the system calls or context switches
    // per call of either process beyond what one run differs from the next, nor the time per
    // call. What does move a large put is the client's own socket send buffer (README).
}

}  // namespace kestrum::daemon
