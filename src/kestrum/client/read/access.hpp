#pragma once
// The small follow-ups of a read, cheap for the reading request: the access record of a read
// served from the shared filesystem, a touch on the peer that served a remote read (so it
// counts the use of the object), and the accounting of a missed item. The Redis writes and the
// touch run as bounded follow-ups of the client (follow_ups.hpp) and only log their failures;
// none of these can fail the read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrum/client/client.hpp"
#include "kestrum/client/endpoint_gates.hpp"
#include "kestrum/client/sender_queue.hpp"
#include "kestrum/metadata/store.hpp"

namespace kestrum::client {

// The client's sender of shared-filesystem access records. A read appends its record and
// returns; the read that finds the sender idle starts it (one follow-up of the client). The
// sender sends everything queued as one round, each record its own transaction as before, all
// of them written together (one write) on one connection, then waits kLinger before it looks
// again, so reads that come one after another share a round instead of each waking a runtime
// thread and waiting out its own round trip there. It stops when a look finds nothing queued.
// Each record still counts exactly one read: records are never merged, and each carries the
// time of its own read (taken when it is queued), not that of the round that sends it.
//
// kLinger sets how often a steady stream of reads wakes a runtime thread: on these machines a
// wake of an idle processor and the round's reply cost a single-object read (~0.2 ms for
// 256 KiB) a tenth of its speed at one round per 2 ms; at one per 10 ms that share is a fifth
// of it. A record reaches Redis at most about kLinger plus a round trip after its read.
//
// At most kLimit records wait; more are dropped with the DEBUG line of a follow-up that was
// not started, as the follow-up limit dropped them before. A sender the client refuses to
// start (closed) or aborts (the client's destruction) drops what is queued.
class AccessRecordQueue {
public:
    static constexpr std::size_t kLimit = FollowUpTasks::kDefaultLimit;
    static constexpr std::chrono::milliseconds kLinger{10};

    // Appends the record of one read of `bytes` bytes of `key` and, when the sender is idle,
    // starts it as a follow-up of `client`.
    static void push(std::shared_ptr<AccessRecordQueue> self, const KestrumClient& client, std::string key,
                     std::uint64_t bytes);

    // How many rounds the sender has sent (tests).
    std::uint64_t rounds() const;

private:
    struct Pending {
        std::string key;
        std::uint64_t bytes = 0;
        std::uint64_t read_ms = 0;  // wall-clock time of the read
    };
    using Queue = SenderQueue<Pending>;

    static runtime::Task<void> send(std::shared_ptr<AccessRecordQueue> self,
                                    std::shared_ptr<metadata::RedisMetadataStore> store, Queue::Busy busy);

    Queue queue_;
};

// Test seam: awaited by the access-record sender at the start of every round, after it has
// taken the queued records. Empty: nothing.
void set_access_record_pause(std::function<runtime::Task<void>()> pause);

// The client's senders of holder touches for batch reads (touch_remote_objects), one per holder
// endpoint at a time. A batch appends the ids of its hits there and returns; the batch that finds
// the endpoint's sender idle starts it (one follow-up of the client, on the batch's context,
// behind the batch's answer). Each round sends every id queued for the endpoint as one run of
// TOUCH frames on one connection, then the sender waits kLinger before it looks again, and stops
// when a look finds nothing queued. So a stream of batches from one holder costs both sides one
// touch exchange per kLinger instead of one per batch, whose wake-ups on the holder and on the
// batch's context came just as the next batch started there.
//
// Each read still counts exactly one use on the holder: ids are never merged, and a round sends
// them in the order the reads answered. A touch reaches the holder at most about kLinger plus a
// round trip after its read. At most kLimit ids wait per endpoint; more are dropped with the
// DEBUG line of a follow-up that was not started. A sender the client refuses to start (closed)
// or aborts (the client's destruction) drops what is queued for its endpoint.
class RemoteTouchQueue {
public:
    static constexpr std::size_t kLimit = 64 * 1024;
    static constexpr std::chrono::milliseconds kLinger{10};

    static void push(std::shared_ptr<RemoteTouchQueue> self, const KestrumClient& client, const runtime::Executor& ex,
                     std::string holder, std::string endpoint, std::vector<std::uint64_t> object_ids);

    // How many rounds the senders have sent, over every endpoint (tests).
    std::uint64_t rounds() const;

private:
    struct Pending {
        std::string holder;  // the holder last named for the endpoint (for the log)
        std::vector<std::uint64_t> ids;
    };
    class Busy;

    // The endpoint's next round into `ids` and `holder`; false, with the endpoint's sender gone
    // and `busy` done, when nothing is queued.
    bool take(const std::string& endpoint, std::vector<std::uint64_t>& ids, std::string& holder, Busy& busy);
    static runtime::Task<void> send(std::shared_ptr<RemoteTouchQueue> self, std::shared_ptr<transport::Transport> transport,
                                    std::string client_id, std::shared_ptr<EndpointGates> gates, std::string endpoint,
                                    Busy busy);

    mutable std::mutex mu_;
    // Endpoints whose sender runs or is being started, and what waits for its next round.
    std::unordered_map<std::string, Pending> pending_;  // guarded by mu_
    std::uint64_t rounds_ = 0;                          // guarded by mu_
};

// Test seam: awaited by a holder-touch sender at the start of every round, after it has taken the
// queued ids, with how many it took. Empty: nothing.
void set_remote_touch_pause(std::function<runtime::Task<void>(std::size_t)> pause);

// Counts one shared-filesystem read ("kestrum_shared_fs_read_total", and `bytes` in
// "kestrum_shared_fs_read_bytes_total") at once, then records it in the key's access record in
// Redis in the background, through the client's AccessRecordQueue (WARN "failed to record
// shared-fs access" on failure).
void report_shared_fs_access(const KestrumClient& client, std::string key, std::uint64_t bytes);

// Asks the holder at `endpoint` in the background to record a use of the object (DEBUG
// "remote touch failed" on failure). A touch of the same object still running is not repeated.
void touch_remote_object(const KestrumClient& client, std::string holder, std::string endpoint,
                         std::uint64_t object_id);
// The same for several objects held at one endpoint (a batch's hits there), through the client's
// RemoteTouchQueue: their TOUCH frames go out in one write with those of the other batches
// queued for the endpoint meanwhile, from the endpoint's sender, started (when idle) on the
// context of `ex` (that of the reads, whose connection it finds idle there) behind the work
// already queued there, so a batch that calls this before it answers gives its answer first.
// One object: touch_remote_object.
void touch_remote_objects(const KestrumClient& client, const runtime::Executor& ex, std::string holder,
                          std::string endpoint, std::vector<std::uint64_t> object_ids);

// Counts one missed item and its latency ("kestrum_get_miss_total", the "miss" outcome).
void observe_get_miss_us(const KestrumClient& client, std::uint64_t elapsed_us);

}  // namespace kestrum::client
