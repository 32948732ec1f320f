/*
 * Runs a storage tier in another node's DRAM: slots are reserved, bound, committed and freed by
 * RPC frames on pooled connections, while object bytes are pushed over the transport, pulled by
 * the node or carried inside the frame. Public operations forward to static coroutines in
 * RemoteDramOps. Concurrent operations share `used_`, the bytes counted as reserved on the peer,
 * and `reservations_`, a locked table that dates each grant. A slot is reserved, then written,
 * then bound unless the write commits it; before a BIND, PULL_BIND or FREE, the table tells
 * whether the grant may have lapsed.
 */
#include "kestrum/tier/remote_dram.hpp"

#include <exception>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/tier/cache_node/reaper.hpp"
#include "kestrum/runtime/task_group.hpp"
#include "kestrum/tier/remote_rpc/stream.hpp"
#include "kestrum/transport/stripes.hpp"

namespace kestrum::tier {

using remote_rpc::FrameHeader;
using remote_rpc::PooledRemoteDramConn;
using remote_rpc::RemoteDramRpcPool;
using runtime::Task;

namespace {

using Backend = std::shared_ptr<RemoteDramBackend>;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Lowers `counter` by `n`, floored at 0, without losing a concurrent update.
void lower_floored(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    // A failed exchange reloads `cur`, so the next round computes from the fresh value. With the
    // counter at 100 and n = 30 the result is 70; if another task lowers it to 20 in between, the
    // retry stores 0 instead of wrapping. Relaxed order is enough because the counter publishes no
    // other data.
    auto cur = counter.load(std::memory_order_relaxed);
    while (!counter.compare_exchange_weak(cur, cur > n ? cur - n : 0, std::memory_order_relaxed)) {
    }
}

// The peer part of the segment id is left out of the frame: the connection already decides which
// node is addressed, so the index, offset and size are enough to name the slot there.
FrameHeader header_for(std::uint8_t opcode, std::uint64_t object_id, const Slot& slot) {
    return FrameHeader{opcode, object_id, slot.segment_id.segment_index, slot.offset, slot.size};
}

// The sizes must be equal, not merely fit: a 4095-byte payload for a 4096-byte slot is refused as
// well as a 4097-byte one.
void check_payload_size(std::uint64_t payload_len, const Slot& slot) {
    if (payload_len != slot.size) {
        throw make_error("remote write payload is {} bytes, slot size is {}", payload_len, slot.size);
    }
}

// Compares the total the caller states with the slot's size. The region lengths are not summed
// here, so `stored_size` has to be the real total of the regions passed beside it.
void check_stored_size(std::uint64_t stored_size, const Slot& slot) {
    if (stored_size != slot.size) {
        throw make_error("remote gather stored_size is {} bytes, slot size is {}", stored_size, slot.size);
    }
}

// A one-byte reply of 0 gives the connection back; any other value fails with the frame's text.
Task<void> finish_status(PooledRemoteDramConn conn, std::uint8_t opcode) {
    // The coroutine owns the connection, so a throw from this read, or for a refusal below,
    // destroys it instead of recycling it. The next borrower then cannot meet the rest of an
    // unfinished reply.
    const auto status = co_await remote_rpc::read_status(conn.stream(), opcode);
    if (status != remote_rpc::kStatusOk) {
        // The opcode and status travel as a typed cause, which lets a caller tell a refusal by the
        // node from a broken connection without parsing the message.
        throw Error::with_cause(
            fmt::format("remote {} returned status {}", remote_rpc::frame_name(opcode), unsigned{status}),
            RemoteRefusal{opcode, status});
    }
    co_await PooledRemoteDramConn::recycle(std::move(conn));
}

// Whether the failure is a frame held back (UnsentSlotFrame): nothing reached the node.
bool unsent_slot_frame(const std::exception_ptr& failure) {
    // An exception_ptr can be inspected only by rethrowing it. Anything that is not an Error
    // carrying the UnsentSlotFrame cause counts as possibly sent, which is the cautious answer:
    // the caller then goes on to release the slot.
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        return e.cause_as<UnsentSlotFrame>() != nullptr;
    } catch (...) {
        return false;
    }
}

}  // namespace

// The operations, each holding its backend for as long as it runs.
struct RemoteDramOps {
    using Clock = std::chrono::steady_clock;
    // The smallest table size at which note_reserved sweeps out aged entries; below it the table
    // simply grows.
    static constexpr std::size_t kPruneFloor = 4096;

    // Enters a reservation just granted, stamped with the time and broken count read before
    // its RESERVE was sent.
    static void note_reserved(RemoteDramBackend& b, const Slot& slot, Clock::time_point at, std::uint64_t broken) {
        std::lock_guard lock(b.reservations_mu_);
        auto& table = b.reservations_;
        // The node can grant the same place again after an earlier reservation ended, so an
        // existing entry is overwritten. That also resets `held_back` to false; with the old flag
        // kept, the new reservation's size would not leave `used` if its own frame were held back.
        table.insert_or_assign({slot.segment_id.segment_index, slot.offset},
                               RemoteDramBackend::ReservationStamp{at, broken, false});
        // The threshold follows the survivors so that a full sweep does not run on each
        // reservation. If 3000 entries remain, the next sweep waits for 6000; if 100 remain, it
        // waits for 4096.
        if (table.size() < b.prune_at_) return;
        const auto now = Clock::now();
        std::erase_if(table, [&](const auto& e) { return now - e.second.at >= b.reservation_age_limit_; });
        b.prune_at_ = std::max(kPruneFloor, 2 * table.size());
    }

    // A frame naming the slot is on its way: its reservation leaves the table.
    static void forget_reserved(RemoteDramBackend& b, const Slot& slot) {
        // Used for RELEASE, PULL_COMMIT and WRITE_COMMIT, which go out whatever the stamp says.
        // Erasing an entry that is already gone does nothing, so a release after a BIND is fine
        // here.
        std::lock_guard lock(b.reservations_mu_);
        b.reservations_.erase({slot.segment_id.segment_index, slot.offset});
    }

    // Whether a frame that names the slot alone (`opcode`) must be held back because its
    // reservation may be gone from the node: older than the age limit, or made before a
    // connection to the node was last seen broken. Read once a connection for the frame is
    // held, so that a broken connection found on the way counts. The error when held back
    // (the reservation's size leaves `used` the first time); otherwise the reservation leaves
    // the table and none.
    static std::optional<Error> held_back(RemoteDramBackend& b, const Slot& slot, std::uint8_t opcode) {
        const auto now = Clock::now();
        const auto broken = b.pool_->broken_seen();
        std::string why;
        {
            std::lock_guard lock(b.reservations_mu_);
            auto it = b.reservations_.find({slot.segment_id.segment_index, slot.offset});
            // A slot without an entry has no stamp to judge by, so its frame is allowed. This is
            // the usual case for a FREE that follows a BIND, because the BIND already took the
            // entry out.
            if (it == b.reservations_.end()) return std::nullopt;
            auto& stamp = it->second;
            const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - stamp.at);
            // The limit itself already counts as too old: with a limit of 20000 ms, an age of
            // 19999 ms passes and 20000 ms is held back. The age runs from before the RESERVE was
            // sent, so it is never shorter than the node's own view of the grant.
            if (age >= b.reservation_age_limit_) {
                why = fmt::format("the reservation is {} ms old, past the limit of {} ms", age.count(),
                                  b.reservation_age_limit_.count());
            } else if (broken != stamp.broken_seen) {
                // Any change in the count is enough, whichever connection broke: a reservation
                // stamped at 2 is held back once the pool has seen 3.
                why = "a connection to the node broke after the reservation was made";
            } else {
                // The check and the removal happen under one lock, so two tasks naming the same
                // slot cannot both consume the entry.
                b.reservations_.erase(it);
                return std::nullopt;
            }
            // The entry stays in the table after a hold-back, so later frames for the slot are
            // held back too, but the size must be subtracted once. When the BIND of a 4096-byte
            // slot is held back, `used` drops by 4096; a FREE of that slot afterwards is also held
            // back and drops nothing.
            if (!stamp.held_back) lower_floored(b.used_, slot.size);
            stamp.held_back = true;
        }
        // Returned rather than thrown, so a single-frame caller can first give its unused
        // connection back to the pool, and a batch can store the error for one item and carry on
        // with the others.
        return Error::with_cause(fmt::format("remote {} not sent: {}", remote_rpc::frame_name(opcode), why),
                                 UnsentSlotFrame{opcode});
    }

    // The arena address of a slot for a one-sided push: the peer's metadata and arena base
    // address are both known. The address is held at the largest u64 rather than wrapping.
    static std::optional<std::pair<Bytes, std::uint64_t>> one_sided_target(const RemoteDramBackend& b,
                                                                            const Slot& slot) {
        // Without both values the caller falls back to the peer's data-plane address and the plain
        // slot offset. The comparison subtracts from the maximum because adding first could wrap:
        // base 0x1000 with offset 0x200 gives 0x1200, while a base 10 below the maximum with
        // offset 20 gives the maximum.
        if (!b.peer_.transport_md || !b.peer_.arena_ptr) return std::nullopt;
        const auto base = *b.peer_.arena_ptr;
        const auto addr = base > kU64Max - slot.offset ? kU64Max : base + slot.offset;
        return std::pair{*b.peer_.transport_md, addr};
    }

    // A commit reply as the tier's outcome; the connection goes back to the pool for 0 and 3.
    // On a stale commit the node has already given the slot back and the writer will not free
    // it, so the slot leaves `used` here; otherwise the count would keep it for good and the
    // peer would look fuller with every lost race.
    static Task<TierCommit> finish_commit(Backend self, PooledRemoteDramConn conn, std::uint8_t opcode,
                                          std::uint64_t slot_size) {
        auto reply = co_await remote_rpc::read_commit_reply(conn.stream(), opcode);
        // An applied commit leaves `used` alone, because the object now occupies the bytes that
        // were reserved for it.
        if (reply.status == remote_rpc::kStatusOk) {
            co_await PooledRemoteDramConn::recycle(std::move(conn));
            co_return TierCommit::applied();
        }
        if (reply.status == remote_rpc::kStatusStale) {
            lower_floored(self->used_, slot_size);
            co_await PooledRemoteDramConn::recycle(std::move(conn));
            co_return TierCommit::stale(reply.current_object_id);
        }
        // The connection is still owned here and is destroyed by the throw, so it does not return
        // to the pool after a status this code does not handle. `used` keeps the slot's size, as
        // the reply does not say that the slot was given back.
        throw make_error("remote {} returned status {}", remote_rpc::frame_name(opcode), unsigned{reply.status});
    }

    static Task<std::optional<Slot>> reserve(Backend self, ReserveRequest request) {
        auto conn = co_await self->connect();
        // A key whose length does not fit in 32 bits is refused before any byte of the frame is
        // written.
        if (request.key.size() > std::numeric_limits<std::uint32_t>::max()) {
            throw Error("remote reserve key is too large");
        }
        // Both values are read before the frame leaves, so the stamp can only err on the old side.
        // If the reply takes 50 ms, those 50 ms count towards the age, and a connection that
        // breaks during the exchange makes the count differ later. Reading them after the reply
        // would hide both.
        const auto at = Clock::now();
        const auto broken = self->pool_->broken_seen();
        const auto size = request.size;
        co_await remote_rpc::send_reserve(conn.stream(), std::move(request.key), size);
        const auto reply = co_await remote_rpc::read_reserve_reply(conn.stream());
        // A full node is a normal answer, not an error: the caller gets an empty optional and can
        // try another peer, and the connection stays usable.
        if (reply.status == remote_rpc::kStatusNoRoom) {
            co_await PooledRemoteDramConn::recycle(std::move(conn));
            co_return std::nullopt;
        }
        if (reply.status != remote_rpc::kStatusOk) {
            throw make_error("remote reserve returned unexpected status {}", unsigned{reply.status});
        }
        // A grant is what raises `used`. It is lowered by an answered FREE or RELEASE, by a stale
        // commit, and by the first hold-back of a frame for the slot, so each path that ends a
        // reservation has to go through one of these exactly once.
        self->used_.fetch_add(size, std::memory_order_relaxed);
        Slot slot{model::SegmentId{self->peer_.peer_id, reply.segment_index}, std::nullopt, reply.offset, size};
        note_reserved(*self, slot, at, broken);
        co_await PooledRemoteDramConn::recycle(std::move(conn));
        co_return slot;
    }

    // The loop every pipelined exchange of this backend shares, on a connection it holds: the
    // frames at `positions` go out in runs of at most `max`, each run in one write (`send`),
    // then the run's replies are read in order (`read`, given the run's length) and each is
    // handed to `answer` with its frame's position. A failure to send a run, or one that ends a
    // read, is given to `fail` for every position not answered before it and ends the exchange:
    // the answer is then false, and the connection is unusable.
    template <class Reply>
    using ReadReplies = std::function<Task<remote_rpc::PipelinedReplies<Reply>>(remote_rpc::SocketPtr, std::size_t)>;
    using SendFrames = std::function<Task<void>(remote_rpc::SocketPtr, std::vector<std::size_t>)>;
    template <class Reply>
    static Task<bool> pipelined_exchange(remote_rpc::SocketPtr stream, std::vector<std::size_t> positions,
                                         std::size_t max, SendFrames send, ReadReplies<Reply> read,
                                         std::function<void(std::size_t, const Reply&)> answer,
                                         std::function<void(std::size_t, const Error&)> fail) {
        // Serves both as the start of the next run and as the first position without an answer.
        // With five positions and max = 2 the runs have 2, 2 and 1 frames; if the second run
        // breaks after one reply, the count is 3 and `fail` gets the last two positions.
        std::size_t answered_count = 0;
        const auto fail_rest = [&](const Error& e) {
            for (auto k = answered_count; k < positions.size(); ++k) fail(positions[k], e);
        };
        while (answered_count < positions.size()) {
            // `max` has to be at least 1: with 0 the run would be empty and the loop would not
            // advance.
            const auto n = std::min(max, positions.size() - answered_count);
            std::vector<std::size_t> run(positions.begin() + static_cast<std::ptrdiff_t>(answered_count),
                                         positions.begin() + static_cast<std::ptrdiff_t>(answered_count + n));
            std::optional<Error> unsent;
            try {
                co_await send(stream, std::move(run));
            } catch (const Error& e) {
                // Cancellation belongs to the whole task, so it is rethrown rather than recorded
                // as the error of each frame.
                if (e.is_cancelled()) throw;
                unsent = e;
            }
            if (unsent) {
                fail_rest(*unsent);
                co_return false;
            }
            auto replies = read(stream, n);
            auto answered = co_await std::move(replies);
            // Replies that arrived before a failure are handed out first, so those frames keep
            // their real outcome and just the remainder receives the error. Replies carry no
            // position of their own; matching them relies on the node answering in the order of
            // sending.
            for (const auto& reply : answered.replies) answer(positions[answered_count++], reply);
            if (answered.failure) {
                fail_rest(*answered.failure);
                co_return false;
            }
        }
        // Reached when no frame is left without an answer, so no reply is pending on the stream
        // and the caller may recycle the connection. An empty list of positions also ends here,
        // with nothing sent.
        co_return true;
    }

    static Task<std::vector<Result<std::optional<Slot>>>> reserve_many(Backend self,
                                                                       std::vector<ReserveRequest> requests) {
        const auto count = requests.size();
        // There are three layers per request: the outer optional is empty until the request is
        // answered, the Result holds its error, and the inner optional is empty when the node has
        // no room. The exchange ends with an answer or a failure for each position, which is why
        // the outer layer can be dereferenced at the end.
        std::vector<std::optional<Result<std::optional<Slot>>>> slots(count);
        if (count == 0) co_return std::vector<Result<std::optional<Slot>>>{};
        // A failure to connect is thrown for the whole call, unlike in pipelined_statuses, where
        // it becomes the error of each item. An empty batch has returned by now and takes no
        // connection.
        auto conn = co_await self->connect();
        // When each run was sent and how many broken connections the pool had seen by then: the
        // stamps of the reservations it makes.
        struct Stamp {
            Clock::time_point at;
            std::uint64_t broken = 0;
        };
        // One stamp serves the whole batch because runs do not overlap: the replies of a run are
        // all handled before the next send overwrites it. Starting several runs at once would need
        // a stamp for each.
        auto stamp = std::make_shared<Stamp>();
        auto shared = std::make_shared<std::vector<ReserveRequest>>(std::move(requests));
        // A plain function that builds the frames and returns the send task, not a coroutine
        // itself. The task owns its frames, so it does not depend on the closure's captures while
        // suspended. Keys are copied because the requests must stay whole for `answer`, which
        // reads the sizes later.
        SendFrames send = [self, shared, stamp](remote_rpc::SocketPtr stream, std::vector<std::size_t> positions) {
            std::vector<remote_rpc::ReserveRequestFrame> frames;
            frames.reserve(positions.size());
            for (const auto i : positions) frames.push_back({(*shared)[i].key, (*shared)[i].size});
            stamp->at = Clock::now();
            stamp->broken = self->pool_->broken_seen();
            return remote_rpc::send_reserves(std::move(stream), std::move(frames));
        };
        ReadReplies<remote_rpc::ReserveReply> read = [](remote_rpc::SocketPtr stream, std::size_t n) {
            return remote_rpc::read_reserve_replies(std::move(stream), n);
        };
        // The references point into this coroutine's frame. They stay valid because the exchange
        // is awaited to its end before the function returns; the closure must not be kept longer
        // than that.
        std::function<void(std::size_t, const remote_rpc::ReserveReply&)> answer =
            [&self, &slots, &shared, &stamp](std::size_t i, const remote_rpc::ReserveReply& reply) {
                const auto size = (*shared)[i].size;
                if (reply.status == remote_rpc::kStatusNoRoom) {
                    slots[i] = std::optional<Slot>();
                } else if (reply.status == remote_rpc::kStatusOk) {
                    self->used_.fetch_add(size, std::memory_order_relaxed);
                    Slot slot{model::SegmentId{self->peer_.peer_id, reply.segment_index}, std::nullopt, reply.offset,
                              size};
                    note_reserved(*self, slot, stamp->at, stamp->broken);
                    slots[i] = std::optional<Slot>(std::move(slot));
                } else {
                    // An odd status is the error of this one request; the replies behind it are
                    // still read and matched to their own requests.
                    slots[i] = make_error("remote reserve returned unexpected status {}", unsigned{reply.status});
                }
            };
        std::function<void(std::size_t, const Error&)> fail = [&slots](std::size_t i, const Error& e) { slots[i] = e; };
        std::vector<std::size_t> positions(count);
        for (std::size_t i = 0; i < count; ++i) positions[i] = i;
        auto exchange = pipelined_exchange<remote_rpc::ReserveReply>(conn.stream(), std::move(positions),
                                                                     RemoteDramBackend::kMaxPipelinedReserves,
                                                                     std::move(send), std::move(read),
                                                                     std::move(answer), std::move(fail));
        // The connection is recycled only after a complete exchange. Otherwise replies may still
        // be on their way, and they would be read as answers to the next borrower's frames.
        if (co_await std::move(exchange)) co_await PooledRemoteDramConn::recycle(std::move(conn));
        std::vector<Result<std::optional<Slot>>> out;
        out.reserve(count);
        for (auto& slot : slots) out.push_back(std::move(*slot));
        co_return out;
    }

    // Frames of one opcode pipelined on one connection, each answered by a status byte: `send`
    // writes the frames at the given positions in one write, at most kMaxPipelinedFrames at a
    // time, then their replies are read in order. Once the connection is held, `hold` (may be
    // empty) is asked about each frame: its error answers the frame, which is not sent. Per
    // frame: none, or its error ("remote {frame} returned status {}" with the refusal as
    // cause). A failure that ends the exchange, or a failure to connect, is the error of every
    // frame not answered before it.
    using HoldBack = std::function<std::optional<Error>(std::size_t)>;
    static Task<std::vector<std::optional<Error>>> pipelined_statuses(Backend self, std::uint8_t opcode,
                                                                      std::size_t count, SendFrames send,
                                                                      HoldBack hold) {
        std::vector<std::optional<Error>> out(count);
        if (count == 0) co_return out;
        std::optional<PooledRemoteDramConn> conn;
        std::optional<Error> unconnected;
        try {
            conn.emplace(co_await self->connect());
        } catch (const Error& e) {
            if (e.is_cancelled()) throw;
            unconnected = e;
        }
        if (unconnected) {
            // Nothing was sent, so each frame gets the same error and the caller can handle a lost
            // connection like any other failure of an item.
            for (auto& o : out) o = *unconnected;
            co_return out;
        }
        std::vector<std::size_t> sendable;
        sendable.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // With three frames of which `hold` stops the second, `sendable` is {0, 2}: the two
            // replies go to out[0] and out[2], while out[1] keeps the hold-back error. If all are
            // held back, nothing is written and the unused connection is recycled.
            if (hold) out[i] = hold(i);
            if (!out[i]) sendable.push_back(i);
        }
        // A refusal does not stop the exchange, since the other frames need their own answers. It
        // is remembered here and acted on once the replies are in.
        bool refused = false;
        ReadReplies<std::uint8_t> read = [opcode](remote_rpc::SocketPtr stream, std::size_t n) {
            return remote_rpc::read_statuses(std::move(stream), opcode, n);
        };
        std::function<void(std::size_t, const std::uint8_t&)> answer = [&out, &refused, opcode](std::size_t i,
                                                                                              const std::uint8_t& status) {
            // An entry left empty means success, so there is nothing to store.
            if (status == remote_rpc::kStatusOk) return;
            refused = true;
            out[i] = Error::with_cause(
                fmt::format("remote {} returned status {}", remote_rpc::frame_name(opcode), unsigned{status}),
                RemoteRefusal{opcode, status});
        };
        std::function<void(std::size_t, const Error&)> fail = [&out](std::size_t i, const Error& e) { out[i] = e; };
        auto exchange = pipelined_exchange<std::uint8_t>(conn->stream(), std::move(sendable),
                                                         RemoteDramBackend::kMaxPipelinedFrames, std::move(send),
                                                         std::move(read), std::move(answer), std::move(fail));
        // As after a single frame, a refusal closes the connection.
        if (co_await std::move(exchange) && !refused) co_await PooledRemoteDramConn::recycle(std::move(*conn));
        co_return out;
    }

    static Task<std::vector<std::optional<Error>>> bind_many(Backend self, std::vector<RemoteDramBackend::ObjectSlot> items) {
        // Both closures share ownership of the items, since the send runs once per run of frames
        // and `hold` runs before them. The positions they receive index this full list, not the
        // run.
        auto shared = std::make_shared<std::vector<RemoteDramBackend::ObjectSlot>>(std::move(items));
        SendFrames send = [shared](remote_rpc::SocketPtr stream, std::vector<std::size_t> positions) {
            std::vector<FrameHeader> headers;
            headers.reserve(positions.size());
            for (const auto i : positions) {
                headers.push_back(header_for(remote_rpc::kOpBind, (*shared)[i].object_id, (*shared)[i].slot));
            }
            return remote_rpc::send_headers(std::move(stream), std::move(headers));
        };
        // Asking about an item also takes its reservation out of the table when the frame may go,
        // so `hold` must be called once per item; a second call would find no entry and allow the
        // frame whatever its age.
        HoldBack hold = [self, shared](std::size_t i) { return held_back(*self, (*shared)[i].slot, remote_rpc::kOpBind); };
        co_return co_await pipelined_statuses(std::move(self), remote_rpc::kOpBind, shared->size(), std::move(send),
                                              std::move(hold));
    }

    static Task<std::vector<std::optional<Error>>> track_committed_many(Backend self,
                                                                        std::vector<RemoteDramBackend::CommittedSlot> items) {
        auto shared = std::make_shared<std::vector<RemoteDramBackend::CommittedSlot>>(std::move(items));
        SendFrames send = [shared](remote_rpc::SocketPtr stream, std::vector<std::size_t> positions) {
            std::vector<remote_rpc::TrackCommittedFrame> frames;
            frames.reserve(positions.size());
            for (const auto i : positions) {
                // The metadata is cloned because the item is reached through shared storage that
                // the closure keeps. The object id comes from the metadata, so the header and the
                // body of the frame agree.
                const auto& item = (*shared)[i];
                frames.push_back({header_for(remote_rpc::kOpTrackCommitted, item.metadata.object_id, item.slot),
                                  item.metadata.clone()});
            }
            return remote_rpc::send_track_committeds(std::move(stream), std::move(frames));
        };
        // No hold-back is passed: these frames report objects that are already committed, and like
        // the single-frame version they do not consult the reservation table.
        co_return co_await pipelined_statuses(std::move(self), remote_rpc::kOpTrackCommitted, shared->size(),
                                              std::move(send), nullptr);
    }

    static Task<void> free(Backend self, Slot slot) {
        auto conn = co_await self->connect();
        // The connection has carried nothing yet, so it goes back to the pool before the error is
        // thrown. The reservation's size has already left `used` inside held_back, and the caller
        // must not subtract it again.
        if (auto held = held_back(*self, slot, remote_rpc::kOpFree)) {
            co_await PooledRemoteDramConn::recycle(std::move(conn));
            throw *held;
        }
        const remote_rpc::FreeRequest request{slot.segment_id.segment_index, slot.offset, slot.size};
        co_await remote_rpc::send_free(conn.stream(), request);
        const auto status = co_await remote_rpc::read_status(conn.stream(), remote_rpc::kOpFree);
        // The peer has answered, so whatever it said the reservation is no longer ours to count.
        lower_floored(self->used_, slot.size);
        if (status != remote_rpc::kStatusOk) throw make_error("remote free returned status {}", unsigned{status});
        co_await PooledRemoteDramConn::recycle(std::move(conn));
    }

    static Task<void> release_written(Backend self, std::uint64_t object_id, Slot slot) {
        auto conn = co_await self->connect();
        // The stamp is dropped without being checked, so a release goes out however old the
        // reservation is. It is done once the connection is held; a failure to connect therefore
        // leaves the entry in place.
        forget_reserved(*self, slot);
        co_await remote_rpc::send_header(conn.stream(), header_for(remote_rpc::kOpRelease, object_id, slot));
        const auto status = co_await remote_rpc::read_status(conn.stream(), remote_rpc::kOpRelease);
        // As for FREE: answered, the slot is no longer ours to count.
        lower_floored(self->used_, slot.size);
        if (status != remote_rpc::kStatusOk) throw make_error("remote release returned status {}", unsigned{status});
        co_await PooledRemoteDramConn::recycle(std::move(conn));
    }

    static Task<void> bind_remote_slot(Backend self, std::uint64_t object_id, Slot slot) {
        auto conn = co_await self->connect();
        // A held-back BIND is thrown with the UnsentSlotFrame cause. That cause is what
        // write_for_put looks for to decide that the slot needs no release.
        if (auto held = held_back(*self, slot, remote_rpc::kOpBind)) {
            co_await PooledRemoteDramConn::recycle(std::move(conn));
            throw *held;
        }
        const auto header = header_for(remote_rpc::kOpBind, object_id, slot);
        co_await remote_rpc::send_header(conn.stream(), header);
        co_await finish_status(std::move(conn), remote_rpc::kOpBind);
    }

    // The node pulls from our memory while it handles the frame, so the exported record stays
    // alive until its reply is in.
    static Task<void> pull_bind_remote_slot(Backend self, std::uint64_t object_id, Slot slot,
                                            transport::TransportSource source) {
        auto conn = co_await self->connect();
        if (auto held = held_back(*self, slot, remote_rpc::kOpPullBind)) {
            co_await PooledRemoteDramConn::recycle(std::move(conn));
            throw *held;
        }
        // Copied before `source` is moved into the send below. The copy lives in this coroutine's
        // frame, so it outlasts the send and is dropped after finish_status has read the reply.
        const auto keepalive = source.keepalive;
        const auto header = header_for(remote_rpc::kOpPullBind, object_id, slot);
        co_await remote_rpc::send_pull_bind(conn.stream(), header, std::move(source));
        co_await finish_status(std::move(conn), remote_rpc::kOpPullBind);
    }

    static Task<TierCommit> pull_commit_remote_slot(Backend self, std::uint64_t object_id, Slot slot,
                                                    model::ObjectMetadata metadata, std::uint64_t ttl_ms,
                                                    transport::TransportSource source) {
        auto conn = co_await self->connect();
        forget_reserved(*self, slot);
        // As for PULL_BIND, the copy holds the exported memory until the commit's reply has been
        // read, since the node may read from it up to then.
        const auto keepalive = source.keepalive;
        const auto header = header_for(remote_rpc::kOpPullCommit, object_id, slot);
        co_await remote_rpc::send_pull_commit(conn.stream(), header, std::move(metadata), ttl_ms, std::move(source));
        co_return co_await finish_commit(std::move(self), std::move(conn), remote_rpc::kOpPullCommit, slot.size);
    }

    static Task<TierCommit> write_commit_remote_slot(Backend self, std::uint64_t object_id, Slot slot,
                                                     Bytes payload, model::ObjectMetadata metadata,
                                                     std::uint64_t ttl_ms) {
        auto conn = co_await self->connect();
        forget_reserved(*self, slot);
        const auto header = header_for(remote_rpc::kOpWriteCommit, object_id, slot);
        // The payload travels inside the RPC frame together with the metadata, so the bytes and
        // the commit are one exchange, with no data-plane push and no separate BIND.
        co_await remote_rpc::send_write_commit(conn.stream(), header, std::move(metadata), ttl_ms, std::move(payload));
        co_return co_await finish_commit(std::move(self), std::move(conn), remote_rpc::kOpWriteCommit, slot.size);
    }

    static Task<void> track_committed_remote_slot(Backend self, Slot slot, model::ObjectMetadata metadata) {
        auto conn = co_await self->connect();
        // The object id is read here because the next statement moves the metadata away.
        const auto header = header_for(remote_rpc::kOpTrackCommitted, metadata.object_id, slot);
        co_await remote_rpc::send_track_committed(conn.stream(), header, std::move(metadata));
        co_await finish_status(std::move(conn), remote_rpc::kOpTrackCommitted);
    }

    static Task<TierCommit> write_bytes_for_put(Backend self, std::uint64_t object_id, Slot slot, Bytes payload,
                                                model::ObjectMetadata metadata, std::uint64_t ttl_ms) {
        // Checked before a connection is taken: a mismatch sends nothing.
        check_payload_size(payload.size(), slot);
        co_return co_await write_commit_remote_slot(std::move(self), object_id, std::move(slot), std::move(payload),
                                                    std::move(metadata), ttl_ms);
    }

    static Task<void> write_bytes(Backend self, std::uint64_t object_id, Slot slot, Bytes payload) {
        check_payload_size(payload.size(), slot);
        // A known arena base lets the push aim at an absolute address on the peer; otherwise the
        // transport is given the peer's data-plane address and the offset within it. Both paths
        // end before the BIND below is sent, so the object id is not bound to bytes that are still
        // arriving.
        if (auto target = one_sided_target(*self, slot)) {
            co_await self->transport_->write_at_with_md(std::move(target->first), target->second, std::move(payload));
        } else {
            co_await self->transport_->write_at(self->peer_.data_plane_addr, slot.offset, std::move(payload));
        }
        co_await bind_remote_slot(self, object_id, slot);
    }

    // The data-plane push of gathered regions and the BIND after it.
    static Task<void> push_gathered_and_bind(Backend self, std::uint64_t object_id, Slot slot,
                                             std::vector<MemRegion> regions, std::uint64_t stored_size) {
        co_await push_gathered(self, slot, std::move(regions), stored_size);
        co_await bind_remote_slot(self, object_id, slot);
    }

    static Task<void> write_gathered(Backend self, std::uint64_t object_id, Slot slot, std::vector<MemRegion> regions,
                                     std::uint64_t stored_size) {
        check_stored_size(stored_size, slot);
        // The regions are passed without being moved, because they are needed again for the push
        // when the transport has nothing to export. With an export the node fetches the bytes
        // itself and binds in the same exchange.
        auto source = co_await self->transport_->export_source_regions(regions);
        if (source) {
            co_await pull_bind_remote_slot(self, object_id, slot, std::move(*source));
            co_return;
        }
        co_await push_gathered_and_bind(self, object_id, slot, std::move(regions), stored_size);
    }

    // The data-plane push of gathered regions alone.
    static Task<void> push_gathered(Backend self, Slot slot, std::vector<MemRegion> regions,
                                    std::uint64_t stored_size) {
        if (auto target = one_sided_target(*self, slot)) {
            co_await self->transport_->write_gathered_at_with_md(std::move(target->first), target->second,
                                                                 std::move(regions), stored_size);
        } else {
            co_await self->transport_->write_gathered_at(self->peer_.data_plane_addr, slot.offset, std::move(regions),
                                                         stored_size);
        }
    }

    static Task<TierCommit> write_gathered_for_put(Backend self, std::uint64_t object_id, Slot slot,
                                                   std::vector<MemRegion> regions, std::uint64_t stored_size,
                                                   model::ObjectMetadata metadata, std::uint64_t ttl_ms) {
        auto written = write_for_put(std::move(self), object_id, std::move(slot), std::move(regions), stored_size,
                                     std::move(metadata), ttl_ms, true);
        auto commit = co_await std::move(written);
        // With `bind` true, an empty outcome means the bytes were pushed and bound but no commit
        // has been made, which the caller learns as not_committed. Only the PULL_COMMIT path
        // brings back a commit outcome of its own.
        co_return commit ? std::move(*commit) : TierCommit::not_committed();
    }

    // With exported source regions: PULL_COMMIT. Otherwise the push, then the BIND when `bind`
    // (none is returned: the caller commits). A failed write gives the slot back here, since the
    // caller never learns of the slot.
    static Task<std::optional<TierCommit>> write_for_put(Backend self, std::uint64_t object_id, Slot slot,
                                                         std::vector<MemRegion> regions, std::uint64_t stored_size,
                                                         model::ObjectMetadata metadata, std::uint64_t ttl_ms,
                                                         bool bind) {
        check_stored_size(stored_size, slot);
        auto source = co_await self->transport_->export_source_regions(regions);
        if (source) {
            co_return co_await pull_commit_remote_slot(self, object_id, slot, std::move(metadata), ttl_ms,
                                                       std::move(*source));
        }
        // The failure is carried out of the handler because C++ does not allow co_await inside a
        // catch block, and the release below has to be awaited.
        std::exception_ptr failure;
        try {
            co_await push_gathered(self, slot, std::move(regions), stored_size);
            if (bind) co_await bind_remote_slot(self, object_id, slot);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return std::nullopt;
        // The held-back BIND has already lowered `used`, and a release would lower it a second
        // time when answered. The place may also belong to another reservation on the node by now,
        // so no further frame should name it.
        if (unsent_slot_frame(failure)) std::rethrow_exception(failure);
        // Released by id: the BIND may have been carried out before the failure. A release
        // the node refuses because our push is still arriving (the data plane's hold outlasts
        // our own limit) leaves the reservation pending there, and the node's reaper frees it
        // once the push has ended. The write's error is the one to report.
        try {
            co_await release_written(self, object_id, slot);
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }

    static Task<std::vector<Result<std::optional<TierCommit>>>> write_many_for_put(
        Backend self, std::vector<RemoteDramBackend::GatheredWrite> items) {
        using Written = Result<std::optional<TierCommit>>;
        const auto n = items.size();
        // Results are kept by the item's own index while the work is split over two routes. Each
        // index is filled once: by a size mismatch, a failed export, a write of its own or the
        // shared push.
        std::vector<std::optional<Written>> done(n);
        std::vector<std::size_t> alone;
        std::vector<Task<std::optional<TierCommit>>> alone_writes;
        std::vector<std::size_t> pushed;
        std::vector<transport::GatherWrite> pushes;
        for (std::size_t i = 0; i < n; ++i) {
            auto& item = items[i];
            // Checked here for each item, so that one bad size fails that item alone and the rest
            // of the batch goes on.
            if (item.stored_size != item.slot.size) {
                done[i] = Written(make_error("remote gather stored_size is {} bytes, slot size is {}", item.stored_size,
                                             item.slot.size));
                continue;
            }
            // A failed export fails its item before anything is sent, as it fails a single write.
            std::optional<transport::TransportSource> source;
            std::optional<Error> unexported;
            try {
                source = co_await self->transport_->export_source_regions(item.regions);
            } catch (const Error& e) {
                if (e.is_cancelled()) throw;
                unexported = e;
            }
            if (unexported) {
                done[i] = Written(std::move(*unexported));
                continue;
            }
            // These items need their own exchange: an exported source goes by PULL_COMMIT, and a
            // one-sided push aims at an absolute address, whereas the shared push takes one
            // endpoint with offsets. The export above only picks the route, since write_for_put
            // makes its own. `bind` is false, so an empty outcome leaves the BIND or commit to the
            // caller.
            if (source || one_sided_target(*self, item.slot)) {
                alone.push_back(i);
                alone_writes.push_back(write_for_put(self, item.object_id, item.slot, std::move(item.regions),
                                                     item.stored_size, std::move(item.metadata), item.ttl_ms, false));
                continue;
            }
            // Only the regions are moved out of the item. Its object id and slot stay in `items`,
            // as a failed push needs them for the release.
            pushed.push_back(i);
            pushes.push_back(transport::GatherWrite{item.slot.offset, std::move(item.regions), item.stored_size});
        }
        // Position k of the group's results belongs to alone[k]. With four items of which 1 and 3
        // go alone, `alone` is {1, 3} and `pushed` is {0, 2}, so written[1] is stored for item 3
        // and failures[1] for item 2.
        if (!alone_writes.empty()) {
            auto written = co_await runtime::run_task_group(std::move(alone_writes));
            for (std::size_t k = 0; k < alone.size(); ++k) done[alone[k]] = std::move(written[k]);
        }
        if (!pushed.empty()) {
            auto push = push_many(self, std::move(pushes));
            auto failures = co_await std::move(push);
            for (std::size_t k = 0; k < pushed.size(); ++k) {
                const auto i = pushed[k];
                if (!failures[k]) {
                    done[i] = Written(std::optional<TierCommit>());
                    continue;
                }
                // As after a single failed push: released by id, the write's error reported.
                try {
                    co_await release_written(self, items[i].object_id, items[i].slot);
                } catch (const Error& e) {
                    // An ordinary failure of the release is dropped in favour of the push's error,
                    // but a cancellation has to reach the caller.
                    if (e.is_cancelled()) throw;
                }
                done[i] = Written(std::move(*failures[k]));
            }
        }
        std::vector<Written> out;
        out.reserve(n);
        for (auto& d : done) out.push_back(std::move(*d));
        co_return out;
    }

    // The pushes of a batch over the data plane, striped over a few connections on as many
    // contexts when the batch is large (transport/stripes.hpp); a failure of the whole call is
    // every item's.
    static Task<std::vector<std::optional<Error>>> push_many(Backend self, std::vector<transport::GatherWrite> pushes) {
        const auto n = pushes.size();
        std::optional<Error> failure;
        std::vector<std::optional<Error>> out;
        const auto bytes_of = [](const transport::GatherWrite& w) { return w.stored_size; };
        // The closure holds the transport and a copy of the address, and may be called several
        // times, once for each stripe's share of the writes.
        auto exchange = [data_plane = self->transport_, endpoint = self->peer_.data_plane_addr](
                            std::vector<transport::GatherWrite> run) {
            return data_plane->write_gathered_at_many(endpoint, std::move(run));
        };
        try {
            auto striped =
                transport::run_striped<std::optional<Error>>(std::move(pushes), bytes_of, std::move(exchange));
            out = co_await std::move(striped);
        } catch (const Error& e) {
            if (e.is_cancelled()) throw;
            failure = e;
        }
        // The caller reads one entry per push, so the result must have exactly n of them. A wrong
        // count cannot be matched to items, and each is then reported as failed, even one whose
        // bytes arrived; the caller releases those slots.
        if (failure || out.size() != n) {
            const auto why = failure ? *failure : Error("data-plane batch write returned fewer results than writes");
            out.assign(n, why);
        }
        co_return out;
    }

    // Reads address the peer's data plane by object id; the slot is not needed.
    static Task<Bytes> read_cloned(Backend self, std::uint64_t object_id) {
        // Reads take no RPC connection and touch neither `used` nor the reservation table, so they
        // do not compete with writes for the pool.
        co_return co_await self->transport_->read(self->peer_.data_plane_addr, object_id);
    }

    static Task<std::uint64_t> read_into(Backend self, std::uint64_t object_id, std::uint64_t dst,
                                         std::uint64_t dst_len) {
        co_return co_await self->transport_->read_into(self->peer_.data_plane_addr, object_id, dst, dst_len);
    }

    static Task<std::uint64_t> read_into_scatter(Backend self, std::uint64_t object_id,
                                                 std::vector<MemRegion> regions) {
        co_return co_await self->transport_->read_into_scatter(self->peer_.data_plane_addr, object_id,
                                                               std::move(regions));
    }

    // Wraps a number that was already read, so the resulting task holds no reference to the
    // backend.
    static Task<std::uint64_t> value(std::uint64_t n) { co_return n; }
    static Task<std::optional<MemRegion>> no_ref() { co_return std::nullopt; }
};

// The advertised free bytes are capped at the capacity: a peer of 100 bytes that advertises 120 is
// taken as having 100. The cap reads `peer_`, not the `peer` parameter that was moved from, and so
// needs `peer_` to be initialised earlier.
RemoteDramBackend::RemoteDramBackend(RemoteDramPeer peer, std::uint64_t advertised_free,
                                     std::shared_ptr<transport::Transport> transport,
                                     std::shared_ptr<RemoteDramRpcPool> pool)
    : peer_(std::move(peer)),
      transport_(std::move(transport)),
      pool_(std::move(pool)),
      advertised_free_(std::min(peer_.capacity, advertised_free)),
      reservation_age_limit_(reservation_age_limit_from_settings()),
      prune_at_(RemoteDramOps::kPruneFloor) {}

// Places the client's limit ahead of the ttl, so that it stops using a reservation before the node
// reaps it. The margin is a quarter of the ttl, at most 5000 ms: a ttl of 60000 hands 55000 to
// reservation_quarantine, and one of 8000 hands it 6000. The ttl comes from this process's
// settings, not from the node.
std::chrono::milliseconds RemoteDramBackend::reservation_age_limit_from_settings() {
    constexpr std::uint64_t kMaxMarginMs = 5000;
    const auto limit = cache_node::reaper_timing_from_settings().ttl_ms;
    return cache_node::reservation_quarantine(limit - std::min(limit / 4, kMaxMarginMs));
}

// The transport is null here, so the writes and reads that go through it must not be called on a
// backend built this way. Its size, its `used` count and its advertised free bytes work as usual.
RemoteDramBackend::RemoteDramBackend(std::string peer_id, std::uint64_t capacity, std::uint64_t advertised_free)
    : RemoteDramBackend(RemoteDramPeer{std::move(peer_id), {}, {}, capacity, {}, {}}, advertised_free, nullptr,
                        RemoteDramRpcPool::create("", 1)) {}

std::shared_ptr<RemoteDramBackend> RemoteDramBackend::new_with_advertised_free(
    std::string peer_id, std::string rpc_addr, std::string data_plane_addr, std::uint64_t capacity,
    std::uint64_t advertised_free, std::optional<std::uint64_t> arena_ptr, std::optional<Bytes> transport_md,
    std::shared_ptr<transport::Transport> transport) {
    // The pool is created first because the next statement moves `rpc_addr` into the peer record.
    auto pool = RemoteDramRpcPool::create(rpc_addr, env::KESTRUM_REMOTE_DRAM_RPC_POOL_SIZE.get());
    RemoteDramPeer peer{std::move(peer_id),       std::move(rpc_addr), std::move(data_plane_addr), capacity,
                        std::move(arena_ptr), std::move(transport_md)};
    // The backend has to be owned by a shared_ptr, since its operations call shared_from_this.
    return std::make_shared<RemoteDramBackend>(std::move(peer), advertised_free, std::move(transport), std::move(pool));
}

// The peer id and the advertised free bytes are not compared, so a backend still matches when just
// these differ. A change of arena address or transport metadata does not match, as one-sided
// pushes would otherwise aim at an outdated address.
bool RemoteDramBackend::matches_peer_metadata(const std::string& rpc_addr, const std::string& data_plane_addr,
                                              std::uint64_t capacity, const std::optional<std::uint64_t>& arena_ptr,
                                              const std::optional<Bytes>& transport_md) const {
    return peer_.rpc_addr == rpc_addr && peer_.data_plane_addr == data_plane_addr && peer_.capacity == capacity &&
           peer_.arena_ptr == arena_ptr && peer_.transport_md == transport_md;
}

Task<PooledRemoteDramConn> RemoteDramBackend::connect() { return RemoteDramRpcPool::acquire(pool_); }

std::string RemoteDramBackend::debug() const {
    // The transport metadata is shown only as present or absent, and the arena address is left
    // out.
    return fmt::format(
        "RemoteDramBackend {{ peer_id: {}, rpc_addr: {}, data_plane_addr: {}, capacity: {}, advertised_free: {}, "
        "rpc_pool_size: {}, has_transport_md: {}, used: {} }}",
        debug_quote(peer_.peer_id), debug_quote(peer_.rpc_addr), debug_quote(peer_.data_plane_addr), peer_.capacity,
        advertised_free(), rpc_pool_size(), peer_.transport_md.has_value(), used());
}

// Read now: nothing of the backend is touched once this returns.
Task<std::uint64_t> RemoteDramBackend::capacity_used() { return RemoteDramOps::value(used()); }

// The task receives its own share of the backend, so it can finish even if the registry drops the
// peer meanwhile. The same holds for the other operations that pass shared_from_this.
Task<std::optional<Slot>> RemoteDramBackend::reserve(ReserveRequest request) {
    return RemoteDramOps::reserve(shared_from_this(), std::move(request));
}

Task<std::vector<Result<std::optional<Slot>>>> RemoteDramBackend::reserve_many(std::vector<ReserveRequest> requests) {
    return RemoteDramOps::reserve_many(shared_from_this(), std::move(requests));
}

Task<void> RemoteDramBackend::free(Slot slot) { return RemoteDramOps::free(shared_from_this(), std::move(slot)); }

Task<void> RemoteDramBackend::release_written(std::uint64_t object_id, Slot slot) {
    return RemoteDramOps::release_written(shared_from_this(), object_id, std::move(slot));
}

Task<void> RemoteDramBackend::write_bytes(std::uint64_t object_id, Slot slot, Bytes payload) {
    return RemoteDramOps::write_bytes(shared_from_this(), object_id, std::move(slot), std::move(payload));
}

Task<TierCommit> RemoteDramBackend::write_bytes_for_put(std::uint64_t object_id, Slot slot, Bytes payload,
                                                        model::ObjectMetadata metadata, std::uint64_t ttl_ms) {
    return RemoteDramOps::write_bytes_for_put(shared_from_this(), object_id, std::move(slot), std::move(payload),
                                              std::move(metadata), ttl_ms);
}

Task<void> RemoteDramBackend::write_gathered(std::uint64_t object_id, Slot slot, std::vector<MemRegion> regions,
                                             std::uint64_t stored_size) {
    return RemoteDramOps::write_gathered(shared_from_this(), object_id, std::move(slot), std::move(regions),
                                         stored_size);
}

// An empty result means the bytes are on the peer but the slot is not yet bound. The caller has to
// finish it, for instance with bind_many, which pipelines many BINDs on one connection.
Task<std::optional<TierCommit>> RemoteDramBackend::write_gathered_for_put_unbound(
    std::uint64_t object_id, Slot slot, std::vector<MemRegion> regions, std::uint64_t stored_size,
    model::ObjectMetadata metadata, std::uint64_t ttl_ms) {
    return RemoteDramOps::write_for_put(shared_from_this(), object_id, std::move(slot), std::move(regions),
                                        stored_size, std::move(metadata), ttl_ms, false);
}

// The results follow the order of `items`, and an empty entry means the slot was bound. Check each
// entry: a failure to connect is also reported there and not thrown, cancellation excepted.
Task<std::vector<std::optional<Error>>> RemoteDramBackend::bind_many(std::vector<ObjectSlot> items) {
    return RemoteDramOps::bind_many(shared_from_this(), std::move(items));
}

Task<std::vector<std::optional<Error>>> RemoteDramBackend::track_committed_many(std::vector<CommittedSlot> items) {
    return RemoteDramOps::track_committed_many(shared_from_this(), std::move(items));
}

Task<TierCommit> RemoteDramBackend::write_gathered_for_put(std::uint64_t object_id, Slot slot,
                                                           std::vector<MemRegion> regions, std::uint64_t stored_size,
                                                           model::ObjectMetadata metadata, std::uint64_t ttl_ms) {
    return RemoteDramOps::write_gathered_for_put(shared_from_this(), object_id, std::move(slot), std::move(regions),
                                                 stored_size, std::move(metadata), ttl_ms);
}

// The results follow the order of `items`. An item that failed after its push began has had a
// release attempted, so the caller should not free that slot again.
Task<std::vector<Result<std::optional<TierCommit>>>> RemoteDramBackend::write_gathered_for_put_unbound_many(
    std::vector<GatheredWrite> items) {
    return RemoteDramOps::write_many_for_put(shared_from_this(), std::move(items));
}

Task<void> RemoteDramBackend::note_committed_object(Slot slot, model::ObjectMetadata metadata) {
    return RemoteDramOps::track_committed_remote_slot(shared_from_this(), std::move(slot), std::move(metadata));
}

// The slot is part of the tier interface but is ignored: the peer looks the object up by id.
Task<Bytes> RemoteDramBackend::read_cloned(std::uint64_t object_id, Slot) {
    return RemoteDramOps::read_cloned(shared_from_this(), object_id);
}

Task<std::uint64_t> RemoteDramBackend::read_into(std::uint64_t object_id, Slot, std::uint64_t dst,
                                                 std::uint64_t dst_len) {
    return RemoteDramOps::read_into(shared_from_this(), object_id, dst, dst_len);
}

Task<std::uint64_t> RemoteDramBackend::read_into_scatter(std::uint64_t object_id, Slot,
                                                         std::vector<MemRegion> regions) {
    return RemoteDramOps::read_into_scatter(shared_from_this(), object_id, std::move(regions));
}

// None for any id: the bytes lie in another node's memory, so there is no local region to hand
// out, and callers have to use one of the reads.
Task<std::optional<MemRegion>> RemoteDramBackend::object_ref(std::uint64_t) { return RemoteDramOps::no_ref(); }

}  // namespace kestrum::tier
