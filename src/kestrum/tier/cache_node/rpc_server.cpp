#include "kestrum/tier/cache_node/rpc_server.hpp"

#include "kestrum/runtime/coroutine_frame_warning.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/error/utf8.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/tier/cache_node/commit_frames.hpp"
#include "kestrum/tier/cache_node/frame_steps.hpp"
#include "kestrum/tier/cache_node/hosted.hpp"
#include "kestrum/tier/cache_node/pending_claim.hpp"
#include "kestrum/transport/endpoint/endpoint.hpp"
#include "kestrum/transport/tcp/accept_loop.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"

namespace kestrum::tier::cache_node {

namespace asio = boost::asio;
using namespace remote_rpc;

namespace {

constexpr int kReserveEvictionRounds = 16;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// "invalid utf-8 sequence from index {i}": where the first ill-formed sequence starts.
std::string utf8_error_text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto n = utf8_sequence_length(text, i);
        if (n == 0) break;
        i += n;
    }
    return fmt::format("invalid utf-8 sequence from index {}", i);
}

// The work every successful WRITE, BIND and PULL_BIND ends with.
runtime::Task<void> finish_bound(ServedPtr stream, RemoteDramRpcState state, FrameHeader h, PendingClaim claim) {
    // The writer commits the record itself and confirms it with TRACK_COMMITTED.
    co_await PendingClaim::hold_unconfirmed(std::move(claim));
    state.metrics->remote_dram_bind_total.inc();
    state.metrics->remote_dram_write_bytes_total.inc_by(h.size);
    co_await update_remote_dram_gauges(state);
    send_status(*stream, h.opcode, kStatusOk);
}

// A handled failure of WRITE, BIND or PULL_BIND: the reservation stays pending for the
// writer's FREE or the reaper.
runtime::Task<void> fail_bound(ServedPtr stream, RemoteDramRpcState state, FrameHeader h, PendingClaim claim,
                               std::string message, Error err) {
    state.metrics->remote_dram_bind_failed_total.inc();
    KESTRUM_LOG_WARN(kRpcTarget, message, log::field("object_id", h.object_id), log::field("err", err));
    co_await PendingClaim::restore(std::move(claim));
    send_status(*stream, h.opcode, kStatusRefused);
}

// The last step of WRITE, BIND and PULL_BIND: `bind` makes the bytes the object; then the
// success or the handled failure with `failure_message`.
runtime::Task<void> bind_and_reply(ServedPtr stream, RemoteDramRpcState state, FrameHeader h, PendingClaim claim,
                                   runtime::Task<void> bind, std::string failure_message) {
    if (auto failure = co_await attempt(std::move(bind))) {
        co_await fail_bound(stream, state, h, std::move(claim), std::move(failure_message), *failure);
        co_return;
    }
    co_await finish_bound(stream, state, h, std::move(claim));
}

runtime::Task<void> handle_reserve(ServedPtr stream, RemoteDramRpcState state) {
    auto request = co_await read_reserve_request(stream);
    if (!is_valid_utf8(request.key)) {
        throw make_error("remote reserve key is not utf-8: {}", utf8_error_text(request.key));
    }
    std::optional<Slot> slot;
    std::optional<Error> failure;
    try {
        slot = co_await reserve_with_eviction(state, request.key, request.size, kReserveEvictionRounds);
    } catch (const Error& e) {
        failure = e;
    }
    if (failure) {
        state.metrics->remote_dram_reserve_failed_total.inc();
        KESTRUM_LOG_WARN(kRpcTarget, "remote-dram RPC reserve error", log::field("err", *failure));
        send_reserve_reply(*stream, ReserveReply{kStatusRefused, 0, 0});
        co_return;
    }
    if (!slot) {
        state.metrics->remote_dram_reserve_no_space_total.inc();
        send_reserve_reply(*stream, ReserveReply{kStatusNoRoom, 0, 0});
        co_return;
    }
    state.metrics->remote_dram_reserve_total.inc();
    const SlotKey key{slot->offset, slot->size, slot->segment_id.segment_index};
    co_await RemoteSlotLedger::reserve_pending(state.ledger, key, std::move(request.key));
    send_reserve_reply(*stream, ReserveReply{kStatusOk, key.segment_index, key.offset});
}

runtime::Task<void> handle_write(ServedPtr stream, RemoteDramRpcState state) {
    const auto h = co_await read_frame_header(stream, kOpWrite);
    auto claim = co_await PendingClaim::take(state, h.segment_index, h.offset, h.size, h.object_id);
    if (!claim) {
        // A length beyond the arena cannot belong to any slot: skipping it would only let a
        // peer hold the connection, so that ends it.
        co_await skip_payload(stream, "write payload", h.size, state.local_store.capacity());
        refuse_unreserved(*stream, state, h);
        co_return;
    }
    // A read that fails drops the claim, which frees the slot: the frame is lost for good.
    auto payload = co_await read_payload_with_timeout(stream, "write payload", h.size, h.size);
    auto insert = state.local_store.insert(h.object_id, h.offset, std::move(payload));
    co_await bind_and_reply(stream, state, h, std::move(claim), std::move(insert), "remote-dram RPC write_bytes failed");
}

runtime::Task<void> handle_bind(ServedPtr stream, RemoteDramRpcState state) {
    const auto h = co_await read_frame_header(stream, kOpBind);
    auto claim = co_await PendingClaim::take(state, h.segment_index, h.offset, h.size, h.object_id);
    if (!claim) {
        refuse_unreserved(*stream, state, h);
        co_return;
    }
    auto bind = state.local_store.bind_object(h.object_id, h.offset, h.size);
    co_await bind_and_reply(stream, state, h, std::move(claim), std::move(bind), "remote-dram RPC bind failed");
}

runtime::Task<void> handle_pull_bind(ServedPtr stream, RemoteDramRpcState state) {
    const auto h = co_await read_frame_header(stream, kOpPullBind);
    auto claim = co_await PendingClaim::take(state, h.segment_index, h.offset, h.size, h.object_id);
    auto source = co_await read_transport_source(stream, "pull-bind source");
    const auto arena = state.local_store.arena_ptr_len();
    if (h.size > kU64Max - h.offset) throw Error("pull-bind local arena offset overflow");
    if (h.offset + h.size > arena.len) {
        KESTRUM_LOG_WARN(kRpcTarget, "remote-dram RPC pull-bind out of arena bounds",
                         log::field("object_id", h.object_id), log::field("offset", h.offset),
                         log::field("size", h.size), log::field("arena_len", arena.len));
        send_status(*stream, h.opcode, kStatusRefused);
        co_return;
    }
    if (!claim) {
        refuse_unreserved(*stream, state, h);
        co_return;
    }
    if (auto failure = co_await pull_into_slot(state, h, std::move(source), arena.ptr)) {
        co_await fail_bound(stream, state, h, std::move(claim),
                            failure->zero_fill ? "remote-dram RPC pull-bind zero-fill failed"
                                               : "remote-dram RPC pull-bind transfer failed",
                            failure->error);
        co_return;
    }
    auto bind = state.local_store.bind_object(h.object_id, h.offset, h.size);
    co_await bind_and_reply(stream, state, h, std::move(claim), std::move(bind), "remote-dram RPC pull-bind bind failed");
}

// Frees the range of a reservation taken out of the ledger (see free_reserved_range for
// `object_ids`; a bare range sits out the pending quarantine). A free the arena refuses (a data-plane write still arriving into the range)
// puts the reservation back as it was, so a later FREE or the reaper frees it once the write
// has ended; the free's error is thrown.
runtime::Task<void> free_taken_reservation(RemoteDramRpcState state, SlotKey key, PendingReservation reservation,
                                           std::vector<std::uint64_t> object_ids) {
    auto failure = co_await free_reserved_range(state, key, std::move(object_ids));
    if (!failure) co_return;
    co_await RemoteSlotLedger::restore_pending(state.ledger, key, std::move(reservation));
    throw *failure;
}

// Frees the pending reservation of `key`, if there is one (see free_taken_reservation).
// Returns whether a range was freed.
runtime::Task<bool> free_pending(RemoteDramRpcState state, SlotKey key) {
    auto reservation = co_await RemoteSlotLedger::claim_pending(state.ledger, key);
    if (!reservation) co_return false;
    co_await free_taken_reservation(state, key, std::move(*reservation), std::vector<std::uint64_t>());
    co_return true;
}

// The end of FREE and RELEASE: counted, logged and answered.
runtime::Task<void> reply_free(ServedPtr stream, RemoteDramRpcState state, std::uint8_t opcode, bool counted,
                               std::optional<Error> failure) {
    if (failure) {
        state.metrics->remote_dram_free_failed_total.inc();
        KESTRUM_LOG_WARN(kRpcTarget, fmt::format("remote-dram RPC {} failed", frame_name(opcode)),
                         log::field("err", *failure));
        send_status(*stream, opcode, kStatusRefused);
        co_return;
    }
    if (counted) {
        state.metrics->remote_dram_free_total.inc();
        co_await update_remote_dram_gauges(state);
    }
    send_status(*stream, opcode, kStatusOk);
}

// FREE gives back a reservation not yet written. A bound range is left alone and refused: the
// frame names no object, and the range may hold another writer's (RELEASE names its own).
runtime::Task<void> handle_free(ServedPtr stream, RemoteDramRpcState state) {
    const auto r = co_await read_free_request(stream);
    const SlotKey key{r.offset, r.size, r.segment_index};
    bool counted = false;
    std::optional<Error> failure;
    try {
        counted = co_await free_pending(state, key);
    } catch (const Error& e) {
        failure = e;
    }
    if (!counted && !failure && co_await RemoteSlotLedger::holds_any(state.ledger, key)) {
        failure = Error("free names a bound slot; release it by its object id");
    }
    co_await reply_free(stream, state, kOpFree, counted, std::move(failure));
}

// RELEASE gives back the sender's object bound at the slot (confirmed or not) or, when the
// slot is still a reservation, the reservation. A slot holding another object, or nothing,
// is left alone and answered 0: the sender's object is not there.
runtime::Task<void> handle_release(ServedPtr stream, RemoteDramRpcState state) {
    const auto h = co_await read_frame_header(stream, kOpRelease);
    const SlotKey key{h.offset, h.size, h.segment_index};
    bool counted = false;
    std::optional<Error> failure;
    try {
        // The check of whose reservation it is and its removal happen in one hold of the
        // ledger: no other frame can put another writer's reservation there in between.
        auto taken = co_await RemoteSlotLedger::take_hosted_if(state.ledger, key, h.object_id);
        if (taken.kind == TakenSlot::Kind::Pending && taken.reservation) {
            std::vector<std::uint64_t> ids(1, h.object_id);  // named: g++ 12 and braced lists in co_await
            co_await free_taken_reservation(state, key, std::move(*taken.reservation), std::move(ids));
            counted = true;
        } else if (taken.kind == TakenSlot::Kind::Hosted) {
            // The writer withdrew its record before releasing a confirmed object, but this
            // node's restore pass may have put it back meanwhile: it goes before the bytes.
            co_await untrack_hosted_and_record(state, h.object_id);
            auto slot = state.slot(h.segment_index, h.offset, h.size);
            const auto outcome =
                co_await LocalDramBackend::release_bound_object(state.local_backend, h.object_id, std::move(slot));
            counted = outcome != ReleaseOutcome::NotBound;
        }
    } catch (const Error& e) {
        failure = e;
    }
    co_await reply_free(stream, state, kOpRelease, counted, std::move(failure));
}

// One connection task: serve_conn, then its end logged unless the server stopped it.
runtime::Task<void> connection_task(SocketPtr stream, RemoteDramRpcState state) {
    boost::system::error_code no_delay_ignored;
    stream->set_option(asio::ip::tcp::no_delay(true), no_delay_ignored);
    std::optional<Error> failure;
    try {
        co_await serve_conn(stream, std::move(state));
    } catch (const Error& e) {
        failure = e;
    } catch (const std::exception& e) {
        failure = Error(e.what());
    }
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (failure && cancel.cancelled() == asio::cancellation_type::none) {
        boost::system::error_code ec;
        const auto peer = stream->remote_endpoint(ec);
        KESTRUM_LOG_DEBUG(
            kRpcTarget, "remote-dram RPC connection ended",
            log::field("peer", ec ? std::string("unknown") : transport::endpoint::socket_addr_text(peer)),
            log::field("err", *failure));
    }
    boost::system::error_code ignored;
    stream->close(ignored);
}

}  // namespace

// The server's tasks: its accept loop and connections, and its reaper. Stopping disables the
// touch hooks too.
struct RemoteDramRpcServer::Tasks {
    std::shared_ptr<transport::tcp::ServerTasks> server = std::make_shared<transport::tcp::ServerTasks>();
    std::shared_ptr<std::atomic<bool>> hooks_stopped = std::make_shared<std::atomic<bool>>(false);
    runtime::TaskHandle reaper;  // set before the tasks are shared

    std::vector<runtime::TaskHandle> stop() {
        hooks_stopped->store(true, std::memory_order_release);
        auto tasks = server->stop();
        tasks.push_back(reaper);
        return tasks;
    }
};

RemoteDramRpcServer::RemoteDramRpcServer(std::string endpoint, std::shared_ptr<Tasks> tasks)
    : endpoint_(std::move(endpoint)), tasks_(std::move(tasks)) {}

RemoteDramRpcServer::~RemoteDramRpcServer() {
    for (const auto& task : tasks_->stop()) task.abort();
}

runtime::Task<void> RemoteDramRpcServer::stop(std::shared_ptr<RemoteDramRpcServer> server) {
    auto tasks = server->tasks_->stop();
    for (const auto& task : tasks) task.abort();
    for (const auto& task : tasks) co_await task.join();
}

runtime::Task<std::shared_ptr<RemoteDramRpcServer>> serve_remote_dram_rpc(std::string requested,
                                                                          RemoteDramRpcState state,
                                                                          RemoteDramRpcOptions options) {
    auto addrs = co_await transport::endpoint::resolve_socket_addrs(requested);
    auto ex = co_await asio::this_coro::executor;
    auto loop_ex = runtime::fresh_strand(ex);
    auto listener = transport::tcp::bind_first_listener(loop_ex, addrs);
    auto advertised = transport::endpoint::resolve_bound_endpoint(requested, listener.local_endpoint());
    KESTRUM_LOG_INFO(kRpcTarget, "serving remote-dram RPC", log::field("endpoint", advertised),
                     log::field("requested", requested));

    auto tasks = std::make_shared<RemoteDramRpcServer::Tasks>();
    const auto timing = options.reaper ? *options.reaper : reaper_timing_from_settings();
    state.pending_quarantine = std::max(state.pending_quarantine, reservation_quarantine(timing.ttl_ms));
    register_touch_hooks(state, ex, tasks->hooks_stopped);
    tasks->reaper = spawn_pending_reservation_reaper(ex, state, timing, options.clock);
    transport::tcp::AcceptLoopOptions accepting{std::string(kRpcTarget), "remote-dram RPC accept failed", 0, nullptr};
    auto serve_one = [state](SocketPtr stream) { return connection_task(std::move(stream), state); };
    auto loop = transport::tcp::accept_connections(std::move(listener), tasks->server, std::move(accepting),
                                                   std::move(serve_one));
    {
        // The loop's first connection waits for this lock, so the server knows its loop by then.
        std::lock_guard lock(tasks->server->mu);
        tasks->server->accept_loop = runtime::TaskHandle::spawn(loop_ex, std::move(loop));
    }
    co_return std::make_shared<RemoteDramRpcServer>(std::move(advertised), std::move(tasks));
}

namespace {

runtime::Task<void> serve_requests(ServedPtr stream, RemoteDramRpcState state) {
    for (;;) {
        const auto opcode = co_await read_opcode(stream);
        if (!opcode) co_return;
        switch (*opcode) {
            case kOpReserve: co_await handle_reserve(stream, state); break;
            case kOpWrite: co_await handle_write(stream, state); break;
            case kOpFree: co_await handle_free(stream, state); break;
            case kOpBind: co_await handle_bind(stream, state); break;
            case kOpPullBind: co_await handle_pull_bind(stream, state); break;
            case kOpPullCommit: co_await handle_pull_commit(stream, state); break;
            case kOpWriteCommit: co_await handle_write_commit(stream, state); break;
            case kOpTrackCommitted: co_await handle_track_committed(stream, state); break;
            case kOpRelease: co_await handle_release(stream, state); break;
            default: throw make_error("unknown remote-dram RPC opcode 0x{:02x}", *opcode);
        }
    }
}

}  // namespace

runtime::Task<void> serve_conn(SocketPtr socket, RemoteDramRpcState state) {
    auto stream = std::make_shared<ServedStream>(std::move(socket));
    std::optional<Error> failure;
    try {
        co_await serve_requests(stream, std::move(state));
    } catch (const Error& e) {
        failure = e;
    }
    // The requests answered before an error ended the connection were carried out: their
    // replies still go out, as they would have one by one. A stopped server sends nothing more.
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (failure && stream->has_replies() && cancel.cancelled() == asio::cancellation_type::none) {
        try {
            co_await flush_replies(stream);
        } catch (const Error&) {
        }
    }
    if (failure) throw *failure;
}

runtime::Task<std::optional<Slot>> reserve_with_eviction(RemoteDramRpcState state, std::string key,
                                                         std::uint64_t size, int max_rounds) {
    // What the whole arena cannot hold never fits: no victim is evicted for it.
    if (size > state.local_backend->capacity_total()) co_return std::nullopt;
    const ReserveRequest request{key, 0, size, 1};
    if (auto slot = co_await state.local_backend->reserve(request)) co_return slot;
    const auto ctx = state.eviction_context();
    for (int round = 0; round < max_rounds; ++round) {
        auto evicted = co_await RemoteSlotLedger::evict_one_lru_for_candidate(state.ledger, key, ctx);
        if (!evicted) co_return std::nullopt;
        if (auto slot = co_await state.local_backend->reserve(request)) co_return slot;
    }
    co_return std::nullopt;
}

}  // namespace kestrum::tier::cache_node
