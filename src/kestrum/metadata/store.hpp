#pragma once
// RedisMetadataStore: the process's one handle on the Redis server that holds the cluster's
// metadata. Built once by connect_from_url (a direct Redis URL, or "redis+sentinel://" with
// master discovery); then shared by every task. Every operation reaches Redis through `run`:
// circuit breaker, a copy of the connection of the caller's context, a time limit per attempt,
// one reconnection and one repeat after a failover error, latency recording under the op name.
//
// Connections: one multiplexed connection per context of the runtime the store was built on
// (plus one for callers elsewhere), so a caller's reply is read on its own thread with no
// hand-off: at most (contexts + 1) connections per store. The store keeps the connection it
// opened at construction for the context that built it; each other one is opened by the first
// run on its context, to the server the store currently uses. A refresh replaces the caller's
// context's connection; when it finds another server (a Sentinel failover), it also drops
// every other context's connection, so that each is opened again to the new master on its
// next use and no context keeps talking to the old one. The circuit breaker is the store's,
// shared by all its connections: they all reach the one server it protects, so its count of
// consecutive failed runs means the same whatever context a run came from.
//
// Callers off the store's runtime (another runtime, a plain io_context) share the one extra
// connection, which lives on the context of whichever such caller opened it first, often
// another thread. Its reader resumes each of those callers by posting to the caller's
// executor, and may still be returning from that post after the caller has resumed and its
// io_context's run() has returned. So an outside caller's execution context must outlive the
// store: destroy it only once every copy of the store (and every operation started from one)
// is gone.
//
// Running Redis work through the store (the attempt is called with a copy of the current
// connection, and a second time after a reconnection; it must rebuild its commands from
// inputs it does not consume):
//
//     auto attempt = [key](RedisConnection c) { return get_data(std::move(c), key); };
//     std::optional<std::string> v = co_await store.run("get_objects", std::move(attempt));
//
// where get_data is a named coroutine with by-value parameters (g++ 12: no coroutine lambdas
// with captures, and no capturing lambda written inside a co_await expression). The faster
// form encodes its commands once (RedisRequest, shared by pointer, so a repeat sends the same
// bytes) and takes the attempt's deadline, which the connection enforces:
//
//     auto attempt = [request](RedisConnection c, runtime::Deadline d) { return c.send(request, d); };
//
// Such an attempt must do nothing but send requests with that deadline. Ready-made attempts
// for the common shapes: run_command, run_pipeline, run_transaction, run_script.
//
// The store is a bundle of shared handles and cheap to copy. Every operation's coroutine works
// on its own copy of the store (the member functions only start it), so an operation that is
// awaited after the store it was started from has gone still finds everything it uses.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "kestrum/error/error.hpp"
#include "kestrum/metadata/cas.hpp"
#include "kestrum/metadata/circuit_breaker.hpp"
#include "kestrum/metadata/redis_connection.hpp"
#include "kestrum/metadata/redis_error.hpp"
#include "kestrum/metadata/redis_numbers.hpp"
#include "kestrum/metadata/redis_script.hpp"
#include "kestrum/metadata/redis_url.hpp"
#include "kestrum/metadata/sentinel.hpp"
#include "kestrum/model/records.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::observability {
class ProcessMetrics;
}

namespace kestrum::metadata {

inline constexpr std::string_view kBreakerOpenMessage = "redis circuit breaker is open after repeated failures";
inline constexpr std::string_view kRefreshFailedMessage = "redis connection refresh failed";

// Hooks for tests; production uses the defaults.
struct StoreOptions {
    WallClock clock = now_ms;        // the circuit breaker's clock
    SleepFn sleep = default_sleep();  // pauses of the Sentinel discovery loop
};

// How the store reaches Redis, with its connections. The variant never changes; `target` and
// `connections` change (refresh, and a context's first run).
struct Backend {
    struct Direct {
        ConnectionSettings connection_settings;
    };
    struct Sentinel {
        std::string service_name;
        std::optional<MasterConnectionSettings> master_connection;
        std::shared_ptr<runtime::AsyncMutex> sentinel_mutex;  // one master lookup at a time
        std::shared_ptr<SentinelClient> sentinel;              // used only under sentinel_mutex
    };
    std::variant<Direct, Sentinel> mode;

    // The lock is held only to copy a handle or to swap one in, never across a wait, so a
    // plain mutex serves as the read-write lock. It guards `target` and the handles in
    // `connections` (the vector's size never changes).
    mutable std::mutex connection_mu;
    // The server new connections are opened to: direct, the URL's settings; Sentinel, the
    // master the last lookup found.
    ConnectionSettings target;
    // The runtime whose contexts have a connection each (null: the store was built outside
    // any runtime, and every caller shares one connection). Only compared, never followed.
    const runtime::Runtime* runtime = nullptr;
    // One per context of that runtime, by its index, then one for callers on any other thread.
    // An invalid handle: not opened yet, or dropped when the target changed.
    std::vector<RedisConnection> connections;
    // One opening at a time per slot, so the many first runs of a context open one connection.
    std::vector<std::shared_ptr<runtime::AsyncMutex>> openers;

    // The slot of the calling thread's context (the last slot off that runtime).
    std::size_t slot_here() const;
    // "direct" or "sentinel", as the log events show it.
    std::string_view name() const { return std::holds_alternative<Direct>(mode) ? "direct" : "sentinel"; }
};

// A connection for the caller's context, or why none could be opened.
struct OpenedConnection {
    RedisConnection conn;
    std::optional<RedisError> error;
};

// The set-once slot of the metrics handle.
class MetricsSlot {
public:
    // Keeps the first handle ever given; later ones are dropped.
    void attach(std::shared_ptr<observability::ProcessMetrics> metrics);
    observability::ProcessMetrics* get() const { return ptr_.load(std::memory_order_acquire); }

private:
    std::mutex mu_;
    std::shared_ptr<observability::ProcessMetrics> held_;
    std::atomic<observability::ProcessMetrics*> ptr_{nullptr};
};

// The name of a store operation, as the latency metric labels it. Only a string literal converts
// to it (the constructor runs at compile time), so the text it points to is static and outlives
// every await of the operation that carries it.
class OpName {
public:
    consteval OpName(const char* name) : name_(name) {}  // NOLINT(google-explicit-constructor): literals convert
    std::string_view view() const { return name_; }

private:
    const char* name_;
};

namespace detail {
// An attempt called with a connection and the attempt's deadline sends its requests by that
// deadline (RedisConnection::send) and is bounded by the connection's own timer; any other
// attempt is called with the connection alone and raced against a timer of its own.
template <class A>
inline constexpr bool takes_deadline_v = std::is_invocable_v<A&, RedisConnection, runtime::Deadline>;
template <class A, bool = takes_deadline_v<A>>
struct attempt_task {
    using type = std::invoke_result_t<A&, RedisConnection>;
};
template <class A>
struct attempt_task<A, true> {
    using type = std::invoke_result_t<A&, RedisConnection, runtime::Deadline>;
};
template <class A>
using attempt_task_t = typename attempt_task<A>::type;
template <class Tk>
struct task_value;
template <class T>
struct task_value<runtime::Task<T>> {
    using type = T;
};
template <class A>
using attempt_value_t = typename task_value<attempt_task_t<A>>::type;
template <class T>
struct AttemptOutcome;
}  // namespace detail

// What probe_and_remove_objects found and did.
struct ProbedRemoval {
    std::optional<model::ObjectMetadata> found;
    std::vector<Result<CommitOutcome>> removed;
};

// One probe of probe_and_remove_objects: the key probed and the records removed when it has none.
struct ProbeRemoval {
    std::string key;
    std::vector<std::pair<std::string, std::uint64_t>> records;
};

// How a run begun on a thread outside the runtime ended (RedisMetadataStore::run_here): its
// value, or none when the caller's own deadline passed first.
template <class T>
struct RanHere {
    std::optional<T> value;
};

class RedisMetadataStore {
public:
    // Builds the store from a URL: "redis+sentinel://..." (exact, case-sensitive prefix) in
    // Sentinel mode, anything else in direct mode. Throws kestrum::Error (typed cause
    // RedisError for the client's errors). Logs nothing but the discovery retry warnings.
    static runtime::Task<RedisMetadataStore> connect_from_url(std::string url, std::string ns,
                                                              StoreOptions options = {});
    // Direct mode: parse the URL, open one connection (no retry).
    static runtime::Task<RedisMetadataStore> connect(std::string url, std::string ns, StoreOptions options = {});
    // Sentinel mode from parsed parts.
    static runtime::Task<RedisMetadataStore> connect_sentinel_with_node_info(
        std::vector<std::string> sentinel_urls, std::string service_name,
        std::optional<MasterConnectionSettings> master_connection, std::string ns, StoreOptions options = {});

    // The cluster name: the second part of every key.
    const std::string& key_namespace() const { return namespace_; }
    std::chrono::milliseconds op_timeout() const { return op_timeout_; }
    const CircuitBreaker& breaker() const { return *breaker_; }
    CircuitBreaker& breaker() { return *breaker_; }
    std::string_view backend_name() const { return backend_->name(); }

    // Runs one operation: see the header comment. Returns the attempt's value or throws
    // kestrum::Error ("redis circuit breaker is open after repeated failures", "redis operation
    // timed out after {} ms", "... after connection refresh", "redis connection refresh failed"
    // caused by the refresh error, or the attempt's own Redis error with RedisError as typed
    // cause). The error is outcome-unknown
    // (Error::is_outcome_unknown) when an attempt may have been applied: it timed out, or its
    // connection broke after its commands were sent, and no later attempt succeeded.
    template <class Attempt>
    runtime::Task<detail::attempt_value_t<Attempt>> run(OpName op, Attempt attempt) const {
        return run_on(*this, op, std::move(attempt));
    }
    // Everything of run except the latency recording.
    template <class Attempt>
    runtime::Task<detail::attempt_value_t<Attempt>> run_inner(OpName op, Attempt attempt) const {
        return run_inner_on(*this, op, std::move(attempt));
    }
    // run() for a thread outside the runtime whose calls wait on `runtime`'s home context
    // (Runtime::home_context), the runtime the store was built on. The first attempt is made on
    // the calling thread with that context's connection: `attempt_here`, the attempt's blocking
    // form, called with the connection and the attempt's deadline, sends with
    // RedisConnection::send_from_thread (over the thread's own socket to that connection's
    // server), so the exchange wakes the caller once, when the replies are read. The circuit
    // breaker, the time limit, the latency record and the errors are run's; a
    // failover error goes on as in run (refresh, then `attempt` once more) on the home context,
    // waited for with block_on. `stop_by` is the caller's own deadline, raced as run_until races
    // a run: when it passes first the run is given up as one whose caller stopped waiting
    // (nothing recorded, the breaker not told) and the value is none. Nothing is sent, and none
    // is returned, when the run cannot begin here: the breaker is open (run throws its error),
    // or the home context has no connection yet (run opens it), or the store belongs to another
    // runtime.
    // Whether run_here could begin now (the breaker closed, the home context's connection open).
    bool can_run_here(runtime::Runtime& runtime) const {
        return !breaker_->is_open() && conn_of(runtime.home_context()).valid();
    }
    // `not_counted`, when given, is time the attempt spent on the caller's own work (read once
    // the run ended), left out of the latency record.
    template <class AttemptHere, class Attempt>
    std::optional<RanHere<detail::attempt_value_t<Attempt>>> run_here(
        runtime::Runtime& runtime, OpName op, AttemptHere attempt_here, Attempt attempt, runtime::Deadline stop_by,
        const std::chrono::steady_clock::duration* not_counted = nullptr) const;

    // Ready-made attempts.
    runtime::Task<RedisValue> run_command(OpName op, RedisCommand cmd) const;
    runtime::Task<std::vector<RedisValue>> run_pipeline(OpName op, std::vector<RedisCommand> cmds) const;
    runtime::Task<std::vector<RedisValue>> run_transaction(OpName op, std::vector<RedisCommand> cmds) const;
    // EVALSHA, and on NOSCRIPT: SCRIPT LOAD and EVALSHA once more (see redis_script.hpp).
    runtime::Task<RedisValue> run_script(OpName op, RedisScript script, std::vector<std::string> keys,
                                         std::vector<std::string> args) const;
    // run_script from a thread outside the runtime (run_here).
    std::optional<RanHere<RedisValue>> run_script_here(runtime::Runtime& runtime, OpName op, RedisScript script,
                                                       std::vector<std::string> keys, std::vector<std::string> args,
                                                       runtime::Deadline stop_by) const;

    // A copy of the connection of the caller's context (never fails, never waits for I/O); an
    // invalid handle when that context has none yet.
    RedisConnection conn() const;
    // A copy of the connection of `ctx`, a context of the runtime the store was built on; an
    // invalid handle when it has none yet or belongs to another runtime.
    RedisConnection conn_of(const runtime::RuntimeContext& ctx) const;
    // The caller's context's connection, opened to the current target when it has none (the
    // failure of that opening is returned, not thrown).
    runtime::Task<OpenedConnection> conn_or_open() const;
    // Opens a new connection on the caller's context (direct: the same settings; Sentinel: a
    // fresh master lookup under the Sentinel mutex, then a connection), swaps it in for that
    // context, drops every other context's connection when the server changed, and raises the
    // generation by one. Throws kestrum::Error (typed cause RedisError); on failure nothing
    // changes.
    runtime::Task<void> refresh() const;
    std::uint64_t refresh_generation() const { return generation_->load(); }

    // A store on the same server with connections and a circuit breaker of its own: for work
    // that must not queue behind bulk work on the shared connections (the heartbeat), nor be
    // refused because bulk work failed. Its connections are opened by their first runs and
    // follow a failover by their own refresh (a Sentinel lookup shares this store's Sentinel
    // client); namespace, time limit, latency metric and refresh generation are shared, so a
    // refresh through either raises the one generation.
    RedisMetadataStore own_lane() const;

    void attach_metrics(std::shared_ptr<observability::ProcessMetrics> metrics) const;
    // Observes `elapsed_us` under label `op` of "kestrum_redis_op_latency_us" once metrics are
    // attached; does nothing before.
    void record_op(std::string_view op, std::uint64_t elapsed_us) const;

    // ---- Key schema (keys.hpp) in this store's namespace ----
    std::string obj_key(std::string_view key) const;
    std::string access_key(std::string_view key) const;
    std::string segment_key(const model::SegmentId& segment_id) const;
    std::string client_key(std::string_view client_id) const;
    std::string client_live_key(std::string_view client_id) const;
    std::string client_nixl_md_key(std::string_view client_id) const;
    std::string cache_node_index_key() const;

    // ---- Object records (ops/objects.cpp) ----
    // Every operation below throws kestrum::Error: the wrapper's errors (see run), Redis error
    // replies, the JSON reader's error for a stored record that does not read, or the errors
    // of parse_cas_reply. TTLs are in ms; those given to the scripts are held at
    // kMaxScriptTtlMs (redis_numbers.hpp).

    // The records of `keys` (field "data" of each object record), one entry per key in order,
    // none where absent; one pipeline. An empty list returns at once without touching Redis.
    runtime::Task<std::vector<std::optional<model::ObjectMetadata>>> get_objects(std::vector<std::string> keys) const;
    // get_objects of one key (op "get_objects").
    runtime::Task<std::optional<model::ObjectMetadata>> get_object(std::string key) const;
    // Inserts the record if the key holds none (COMMIT_OBJECT_SCRIPT by digest).
    runtime::Task<CommitOutcome> commit_object(model::ObjectMetadata metadata, std::uint64_t ttl_ms) const;
    // commit_object from a thread outside the runtime (run_here under op "commit_object"): none,
    // with nothing sent, when it cannot begin there.
    std::optional<RanHere<CommitOutcome>> commit_object_here(runtime::Runtime& runtime, model::ObjectMetadata metadata,
                                                             std::uint64_t ttl_ms, runtime::Deadline stop_by) const;
    // commit_object for a batch, in one pipeline of EVALs; one outcome per item in order.
    runtime::Task<std::vector<CommitOutcome>> commit_objects(
        std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items) const;

    // ---- Removal, conditional update, restore, access statistics (ops/object_updates.cpp) ----

    // Deletes the record if it names `expected_object_id` (any id when none is given).
    // Applied also when the record has no object id (nothing deleted).
    runtime::Task<CommitOutcome> remove_object(std::string key, std::optional<std::uint64_t> expected_object_id) const;
    // remove_object of the record only while it names `object_id` at `location` (op
    // "remove_object"): a record of the same object rewritten to another location stays (Stale).
    runtime::Task<CommitOutcome> remove_object_at(std::string key, std::uint64_t object_id,
                                                  model::ObjectLocation location) const;
    // remove_object of each (key, expected object id), in one pipeline (op "remove_object"); one
    // outcome per record in order, a record's error reply failing only that record. The
    // wrapper's errors fail all of them.
    runtime::Task<std::vector<Result<CommitOutcome>>> remove_objects(
        std::vector<std::pair<std::string, std::uint64_t>> records) const;
    // Withdraws records this node inserted: remove_objects of each record's key and object id
    // that deletes only a record still holding exactly that record's JSON text, so a record
    // rewritten meanwhile for the same object (moved to another tier) stays (op "remove_object").
    runtime::Task<std::vector<Result<CommitOutcome>>> withdraw_objects(std::vector<model::ObjectMetadata> records) const;
    // The record of `key` (as get_object reads it) and, only when there is none, remove_objects
    // of `records` within the same script (op "probe_remove_objects"): one round trip for a put
    // that must evict before it stores a key that may be stored already. A record found leaves
    // every other one in place (`removed` empty); otherwise one outcome per record in order. An
    // error reply fails the whole call: a removal made before it stays made.
    runtime::Task<ProbedRemoval> probe_and_remove_objects(
        std::string key, std::vector<std::pair<std::string, std::uint64_t>> records) const;
    // probe_and_remove_objects from a thread outside the runtime (run_here under the same op):
    // none, with nothing sent, when it cannot begin there; a value of none when `stop_by`
    // passed first (the script may have run).
    std::optional<RanHere<ProbedRemoval>> probe_and_remove_objects_here(
        runtime::Runtime& runtime, std::string key, const std::vector<std::pair<std::string, std::uint64_t>>& records,
        runtime::Deadline stop_by) const;
    // probe_and_remove_objects_here of several probes in turn, as one script call per 64 probes
    // (PROBE_REMOVE_BATCH_SCRIPT), sent together and answered on this thread (op
    // "probe_remove_objects"): one outcome per probe, in order. An error reply throws, as a
    // failure of the whole exchange (the calls and probes ahead of it ran).
    std::optional<RanHere<std::vector<ProbedRemoval>>> probe_and_remove_batch_here(
        runtime::Runtime& runtime, const std::vector<ProbeRemoval>& probes, runtime::Deadline stop_by) const;
    // The same, each call's outcomes handed to `answered` (the index of the call's first probe,
    // one outcome per probe of the call) on this thread as its reply is read, in order. The
    // first call (a quarter of the probes, at most 8) is sent apart and the rest as soon as it is
    // answered, before its outcomes are handed over: the caller works on them while Redis runs
    // the rest. Each probe is answered once. The value, once every probe is answered, is their number; none when
    // `stop_by` passed first. What it throws (an error reply, the connection lost) leaves the
    // probes answered before it answered and the others unknown: their calls may have run. The
    // time spent in `answered` is not counted in the operation's latency.
    using ProbesAnswered = std::function<void(std::size_t first, std::vector<ProbedRemoval> outcomes)>;
    std::optional<RanHere<std::size_t>> probe_and_remove_batch_here(runtime::Runtime& runtime,
                                                                    const std::vector<ProbeRemoval>& probes,
                                                                    runtime::Deadline stop_by,
                                                                    const ProbesAnswered& answered) const;
    // Overwrites the record (under metadata.key) if it names `expected_object_id`; never
    // creates one. The stored object_id becomes the expected id.
    runtime::Task<CommitOutcome> update_object_if_current(model::ObjectMetadata metadata,
                                                          std::uint64_t expected_object_id,
                                                          std::uint64_t ttl_ms) const;
    // Inserts the record if the key holds none (the same script as commit_object).
    runtime::Task<CommitOutcome> restore_object_if_missing(model::ObjectMetadata metadata, std::uint64_t ttl_ms) const;
    // restore_object_if_missing for a batch, as commit_objects sends it (the batch commit script,
    // kCommitsPerScriptCall records a call, one pipeline) under op "restore_object_if_missing":
    // one outcome per item in order, a record's error reply failing only that record. The
    // wrapper's errors fail all of them.
    runtime::Task<std::vector<Result<CommitOutcome>>> restore_objects_if_missing(
        std::vector<std::pair<model::ObjectMetadata, std::uint64_t>> items) const;
    // Counts one read in the key's access-statistics hash (one MULTI/EXEC).
    runtime::Task<void> record_shared_fs_access(std::string key, std::uint64_t bytes_read, std::uint64_t now_ms) const;
    // Deletes the key's access-statistics hash.
    runtime::Task<void> remove_object_access(std::string key) const;

    // ---- Segments, client registry, heartbeat, cache-node index (ops/registry.cpp) ----

    // PSETEX of the segment record.
    runtime::Task<void> put_segment(model::SegmentMetadata segment, std::uint64_t ttl_ms) const;
    runtime::Task<void> remove_segment(model::SegmentId segment_id) const;
    // One MULTI/EXEC: registration record (live_ttl_ms + 300000), liveness marker
    // (live_ttl_ms), transport metadata (or its deletion), the cache-node index entry (added
    // when the record qualifies, removed otherwise) and the pruning of stale index entries.
    // The transaction first reads whether the marker still existed; the answer is that: false
    // when it had lapsed (or was never written), so readers may have judged the client dead.
    runtime::Task<bool> heartbeat_client(model::ClientMetadata client,
                                         std::optional<std::vector<std::uint8_t>> transport_md,
                                         std::uint64_t live_ttl_ms) const;
    // One MULTI/EXEC removing the registration, marker, transport metadata and index entry.
    runtime::Task<void> remove_client(std::string client_id) const;
    // A live client's registration with its transport metadata, or none.
    runtime::Task<std::optional<std::pair<model::ClientMetadata, std::optional<std::vector<std::uint8_t>>>>>
    get_client(std::string client_id) const;
    // The live cache nodes of the index, in index order (ascending last-seen time).
    runtime::Task<std::vector<model::ClientMetadata>> list_cache_node_clients() const;

private:
    RedisMetadataStore(std::shared_ptr<Backend> backend, std::string ns, const StoreOptions& options);

    // An attempt that ran out of time may have been applied: the error is outcome-unknown.
    static Error timeout_error(std::chrono::milliseconds limit, bool after_refresh);
    template <class Attempt>
    static runtime::Task<detail::attempt_value_t<Attempt>> run_on(RedisMetadataStore self, OpName op,
                                                                  Attempt attempt);
    template <class Attempt>
    static runtime::Task<detail::attempt_value_t<Attempt>> run_inner_on(RedisMetadataStore self, OpName op,
                                                                        Attempt attempt);
    // One attempt on the caller's context's connection (opened first when it has none),
    // bounded by `limit`. Not a coroutine: with a connection at hand the attempt is called before
    // this returns; a context without one gets a copy of the attempt for after the opening.
    template <class Attempt>
    static runtime::Task<detail::AttemptOutcome<detail::attempt_value_t<Attempt>>> attempt_on_context(
        const RedisMetadataStore& self,  // lint: outlives-await (not a coroutine: read before it returns)
        Attempt& attempt,  // lint: outlives-await (called here, or copied, before the first await)
        std::chrono::milliseconds limit);
    // attempt_on_context for a context that has no connection yet: opens it, then attempts.
    template <class Attempt>
    static runtime::Task<detail::AttemptOutcome<detail::attempt_value_t<Attempt>>> open_then_attempt(
        RedisMetadataStore self, Attempt attempt, std::chrono::milliseconds limit);
    // The end of a run whose first attempt ended as `first`: its value, or its error thrown, with
    // the breaker told; none when the attempt failed over (the run goes on with run_failed_over).
    template <class T>
    std::optional<T> conclude_first_attempt(detail::AttemptOutcome<T>& first) const;
    // The rest of a run whose first attempt failed over with `first_error`: a refresh, then the
    // attempt once more.
    template <class Attempt>
    static runtime::Task<detail::attempt_value_t<Attempt>> run_failed_over(RedisMetadataStore self, OpName op,
                                                                           Attempt attempt, RedisError first_error);
    // After an attempt on `used` ran out of time (its time limit or its caller's deadline
    // passed): when Redis still has that work ahead of anything sent later on the connection,
    // the connection leaves its slot, and the next run of that
    // context opens a new one. The work given up may be a large pipeline that a slow Redis
    // takes seconds to read through, a little of it each turn of its event loop; every later
    // operation queued behind it on the same connection would run out of time as well,
    // though Redis answers a fresh connection in a turn. The old connection closes once the
    // attempts still holding it are done, and Redis drops what it had not run yet.
    void retire_if_stalled(const RedisConnection& used) const;
    void log_failover(std::string_view op, const RedisError& e) const;
    void log_refresh_failed(std::string_view op, const Error& e) const;
    void log_refresh_succeeded(std::string_view op) const;

    std::shared_ptr<Backend> backend_;
    std::string namespace_;
    std::chrono::milliseconds op_timeout_;
    std::shared_ptr<CircuitBreaker> breaker_;
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    std::shared_ptr<MetricsSlot> metrics_;
};

// ---- implementation of the templates ----

template <class Attempt>
runtime::Task<detail::attempt_value_t<Attempt>> RedisMetadataStore::run_on(RedisMetadataStore self, OpName op,
                                                                           Attempt attempt) {
    using T = detail::attempt_value_t<Attempt>;
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    auto start = std::chrono::steady_clock::now();
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        auto inner = run_inner_on(self, op, std::move(attempt));
        value.emplace(co_await std::move(inner));
    } catch (...) {
        failure = std::current_exception();
    }
    // A run abandoned by its caller records nothing.
    if (!(failure && cs.cancelled() != boost::asio::cancellation_type::none)) {
        auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        self.record_op(op.view(), static_cast<std::uint64_t>(elapsed.count()));
    }
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
}

namespace detail {
// How one attempt ended: its value, the time limit, a Redis client error, or anything else.
template <class T>
struct AttemptOutcome {
    std::optional<T> value;
    bool timed_out = false;
    std::optional<RedisError> redis_error;
    std::exception_ptr other;
};

// An attempt's work raced against a timer of its own: the timer winning is a passed deadline.
template <class T>
runtime::Task<T> within_limit(runtime::Task<T> work, std::chrono::milliseconds limit) {
    auto r = co_await runtime::run_for(limit, std::move(work));
    if (!r) throw RedisDeadlinePassed();
    co_return std::move(*r);
}

// Sorts the failure `error` of an attempt into `out`: the time limit, a Redis client error, or
// anything else. The one sorting of an attempt's failure, wherever the attempt ran.
template <class T>
void sort_attempt_failure(AttemptOutcome<T>& out, std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const RedisDeadlinePassed&) {
        out.timed_out = true;
    } catch (const RedisError& e) {
        out.redis_error = e;
    } catch (...) {
        out.other = std::current_exception();
    }
}

// Runs one attempt's work, which ends by its deadline, and sorts how it ended.
template <class T>
runtime::Task<AttemptOutcome<T>> settle_attempt(runtime::Task<T> work) {
    AttemptOutcome<T> out;
    try {
        out.value.emplace(co_await std::move(work));
    } catch (...) {
        sort_attempt_failure(out, std::current_exception());
    }
    co_return out;
}

// One attempt on `conn`, bounded by `limit` from now. Not a coroutine: the attempt is called
// before this returns, and the work it made owns what it uses.
template <class Attempt>
runtime::Task<AttemptOutcome<attempt_value_t<Attempt>>> start_attempt(
    Attempt& attempt,  // lint: outlives-await (called here, before the first await)
    RedisConnection conn, std::chrono::milliseconds limit) {
    if constexpr (takes_deadline_v<Attempt>) {
        auto work = attempt(std::move(conn), runtime::deadline_after(limit));
        return settle_attempt(std::move(work));
    } else {
        auto work = attempt(std::move(conn));
        return settle_attempt(within_limit(std::move(work), limit));
    }
}
}  // namespace detail

// The context's connection; a context's first run opens it, and an opening that fails is
// judged as the attempt's error (nothing was sent).
template <class Attempt>
runtime::Task<detail::AttemptOutcome<detail::attempt_value_t<Attempt>>> RedisMetadataStore::attempt_on_context(
    const RedisMetadataStore& self,  // lint: outlives-await (not a coroutine: read before it returns)
    Attempt& attempt,  // lint: outlives-await (called here, or copied, before the first await)
    std::chrono::milliseconds limit) {
    auto c = self.conn();
    if (c.valid()) return detail::start_attempt(attempt, std::move(c), limit);
    return open_then_attempt(self, attempt, limit);
}

template <class Attempt>
runtime::Task<detail::AttemptOutcome<detail::attempt_value_t<Attempt>>> RedisMetadataStore::open_then_attempt(
    RedisMetadataStore self, Attempt attempt, std::chrono::milliseconds limit) {
    auto opening = self.conn_or_open();
    auto opened = co_await std::move(opening);
    if (opened.error) {
        detail::AttemptOutcome<detail::attempt_value_t<Attempt>> out;
        out.redis_error = std::move(opened.error);
        co_return out;
    }
    auto made = detail::start_attempt(attempt, std::move(opened.conn), limit);
    co_return co_await std::move(made);
}

template <class Attempt>
runtime::Task<detail::attempt_value_t<Attempt>> RedisMetadataStore::run_inner_on(RedisMetadataStore self, OpName op,
                                                                                 Attempt attempt) {
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    auto breaker = self.breaker_;
    const auto limit = self.op_timeout_;
    if (breaker->is_open()) throw Error(std::string(kBreakerOpenMessage));

    auto attempt1 = attempt_on_context(self, attempt, limit);
    auto first = co_await std::move(attempt1);
    if (cs.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (first.timed_out) self.retire_if_stalled(self.conn());
    if (auto done = self.conclude_first_attempt(first)) co_return std::move(*done);
    auto rest = run_failed_over(self, op, std::move(attempt), std::move(*first.redis_error));
    co_return co_await std::move(rest);
}

template <class T>
std::optional<T> RedisMetadataStore::conclude_first_attempt(detail::AttemptOutcome<T>& first) const {
    if (first.redis_error && is_failover_error(*first.redis_error)) return std::nullopt;
    if (first.value) {
        breaker_->note_success();
        return std::move(first.value);
    }
    breaker_->note_failure();
    if (first.other) std::rethrow_exception(first.other);
    if (first.timed_out) throw timeout_error(op_timeout_, false);
    throw to_error(*first.redis_error);
}

template <class Attempt>
runtime::Task<detail::attempt_value_t<Attempt>> RedisMetadataStore::run_failed_over(RedisMetadataStore self, OpName op,
                                                                                    Attempt attempt,
                                                                                    RedisError first_error) {
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    auto breaker = self.breaker_;
    const auto limit = self.op_timeout_;
    // Failover: one refresh, then attempt 2. When the first attempt broke off after sending, it
    // may have been applied: whatever fails from here on keeps that unknown outcome.
    const bool first_maybe_applied = first_error.outcome_unknown();
    auto unless_applied = [first_maybe_applied](Error e) {
        return first_maybe_applied ? std::move(e).mark_outcome_unknown() : std::move(e);
    };
    self.log_failover(op.view(), first_error);
    std::optional<Error> refresh_failure;
    try {
        auto r = self.refresh();
        co_await std::move(r);
    } catch (const Error& e) {
        refresh_failure = e;
    }
    if (cs.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (refresh_failure) {
        self.log_refresh_failed(op.view(), *refresh_failure);
        breaker->note_failure();
        throw unless_applied(std::move(*refresh_failure).context(std::string(kRefreshFailedMessage)));
    }
    self.log_refresh_succeeded(op.view());

    // The refresh installed this context's connection; a later refresh elsewhere that found
    // another server may have dropped it already, and then it is opened again.
    auto attempt2 = attempt_on_context(self, attempt, limit);
    auto second = co_await std::move(attempt2);
    if (cs.cancelled() != boost::asio::cancellation_type::none)
        throw boost::system::system_error(boost::asio::error::operation_aborted);
    if (second.timed_out) self.retire_if_stalled(self.conn());
    if (second.value) {
        breaker->note_success();
        co_return std::move(*second.value);
    }
    breaker->note_failure();
    if (second.other) {
        if (!first_maybe_applied) std::rethrow_exception(second.other);
        throw unless_applied(kestrum::to_error(second.other));
    }
    if (second.timed_out) throw timeout_error(limit, true);
    throw unless_applied(to_error(*second.redis_error));
}

namespace detail {
// settle_attempt for an attempt made on the calling thread.
template <class T, class Work>
AttemptOutcome<T> settle_attempt_here(Work work) {
    AttemptOutcome<T> out;
    try {
        out.value.emplace(work());
    } catch (...) {
        sort_attempt_failure(out, std::current_exception());
    }
    return out;
}
}  // namespace detail

template <class AttemptHere, class Attempt>
std::optional<RanHere<detail::attempt_value_t<Attempt>>> RedisMetadataStore::run_here(
    runtime::Runtime& runtime, OpName op, AttemptHere attempt_here, Attempt attempt, runtime::Deadline stop_by,
    const std::chrono::steady_clock::duration* not_counted) const {
    using T = detail::attempt_value_t<Attempt>;
    if (breaker_->is_open()) return std::nullopt;
    auto conn = conn_of(runtime.home_context());
    if (!conn.valid()) return std::nullopt;
    const auto start = std::chrono::steady_clock::now();
    // One deadline for the attempt: its time limit, or the caller's deadline when that comes
    // first (as the caller's timer would then win the race).
    const auto limit_at = runtime::deadline_after(op_timeout_);
    const bool caller_first = stop_by <= limit_at;
    auto first =
        detail::settle_attempt_here<T>([&] { return attempt_here(conn, caller_first ? stop_by : limit_at); });
    if (first.timed_out) retire_if_stalled(conn);
    if (first.timed_out && caller_first) return RanHere<T>{};
    std::optional<T> value;
    std::exception_ptr failure;
    try {
        value = conclude_first_attempt(first);
        if (!value) {
            auto rest = run_failed_over(*this, op, std::move(attempt), std::move(*first.redis_error));
            value = runtime.block_on(runtime::run_until(stop_by, std::move(rest)));
            if (!value) return RanHere<T>{};
        }
    } catch (...) {
        failure = std::current_exception();
    }
    auto spent = std::chrono::steady_clock::now() - start;
    if (not_counted) spent -= std::min(spent, *not_counted);
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(spent);
    record_op(op.view(), static_cast<std::uint64_t>(elapsed.count()));
    if (failure) std::rethrow_exception(failure);
    return RanHere<T>{std::move(value)};
}

}  // namespace kestrum::metadata
