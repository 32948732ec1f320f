/*
 * Connects a metadata store to Redis and runs its commands on the connection of the calling
 * context. Both ways to connect, direct and through Sentinel, end in make_backend, which sets up
 * the connection slots; open_slot fills an empty slot when it is needed and refresh_backend
 * replaces connections. connection_mu guards the slots and the target and is not held across a
 * suspension, so connections are opened outside it. The run methods wrap a request in an attempt
 * and pass it to run or run_here.
 */
#include "kestrum/metadata/store.hpp"

#include <utility>

#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/observability/metrics.hpp"
#include "kestrum/runtime/current_context.hpp"

namespace kestrum::metadata {

namespace {

constexpr std::string_view kTarget = "kestrum::metadata";
constexpr std::string_view kSentinelPrefix = "redis+sentinel://";

// Where a refresh connects: direct, the same settings; Sentinel, the master a fresh lookup finds.
runtime::Task<ConnectionSettings> refresh_target(std::shared_ptr<Backend> backend) {
    // A direct store has one fixed server, so its refresh never moves the target and replaces just
    // the caller's slot.
    if (auto* direct = std::get_if<Backend::Direct>(&backend->mode)) co_return direct->connection_settings;
    auto& s = std::get<Backend::Sentinel>(backend->mode);
    // The Sentinel client serves one task at a time, so the lock is held until the lookup has
    // ended, across its suspensions.
    auto guard = co_await s.sentinel_mutex->lock();
    auto lookup = s.sentinel->lookup_master(s.service_name, s.master_connection);
    auto target = co_await std::move(lookup);
    co_return target;
}

// Finds the target and opens the connection before it touches shared state, so a failure leaves
// slots, target and generation as they were.
runtime::Task<void> refresh_backend(std::shared_ptr<Backend> backend,
                                    std::shared_ptr<std::atomic<std::uint64_t>> generation) {
    // Taken before the first suspension, while the caller's context is still the current one.
    const auto slot = backend->slot_here();
    ConnectionSettings target;
    RedisConnection fresh;
    try {
        auto find = refresh_target(backend);
        target = co_await std::move(find);
        fresh = co_await RedisConnection::open(target);
    } catch (const RedisError& e) {
        throw to_error(e);
    }
    // No suspension between the swap and the increment: an abandoned refresh stops before
    // both or after both. The handles dropped here close their connections once the attempts
    // still holding copies are done, outside the lock.
    std::vector<RedisConnection> dropped;
    {
        std::lock_guard lock(backend->connection_mu);
        // A moved target makes the connections in all slots stale, so they are emptied and
        // open_slot refills the others on demand. With an unchanged target only this slot is
        // replaced: of 3 connections, 2 stay in use.
        if (!(target == backend->target)) {
            backend->target = target;
            for (auto& c : backend->connections) dropped.push_back(std::exchange(c, RedisConnection()));
        }
        dropped.push_back(std::exchange(backend->connections[slot], std::move(fresh)));
    }
    // Counts completed refreshes only; whoever sees the new number finds the swap already done.
    generation->fetch_add(1);
}

// Opens the connection of `slot` (the caller's context) to the current target, unless another
// run of the same context did so meanwhile. A connection opened while a refresh moved the
// target elsewhere is not installed: it serves this one run, as a copy taken before a refresh
// would.
runtime::Task<RedisConnection> open_slot(std::shared_ptr<Backend> backend, std::size_t slot) {
    // One opener per slot at a time: a second run of the same context waits here and then normally
    // finds the connection in the check below.
    auto guard = co_await backend->openers[slot]->lock();
    ConnectionSettings target;
    {
        std::lock_guard lock(backend->connection_mu);
        if (backend->connections[slot].valid()) co_return backend->connections[slot];
        target = backend->target;
    }
    // Opening suspends, so connection_mu is released first; slot and target may change meanwhile
    // and are checked again afterwards.
    auto fresh = co_await RedisConnection::open(target);
    {
        std::lock_guard lock(backend->connection_mu);
        auto& installed = backend->connections[slot];
        // If a refresh has filled the slot in the meantime, its connection is kept.
        if (!installed.valid() && backend->target == target) installed = fresh;
    }
    co_return fresh;
}

// Hands a RedisError back in the result instead of throwing it; other exceptions pass through.
runtime::Task<OpenedConnection> open_here(std::shared_ptr<Backend> backend) {
    OpenedConnection out;
    try {
        auto open = open_slot(backend, backend->slot_here());
        out.conn = co_await std::move(open);
    } catch (const RedisError& e) {
        out.error = e;
    }
    co_return out;
}

// A backend of `mode` whose first connection, `conn`, opened to `target` on the calling
// thread's context, serves that context.
std::shared_ptr<Backend> make_backend(std::variant<Backend::Direct, Backend::Sentinel> mode,
                                      ConnectionSettings target, RedisConnection conn) {
    auto backend = std::make_shared<Backend>();
    backend->mode = std::move(mode);
    backend->target = std::move(target);
    // One slot per context plus a last one for callers outside the runtime: 4 contexts give 5
    // slots, 0 to 3 for the contexts and 4 for the rest. A backend made outside a runtime has a
    // single slot.
    std::size_t slots = 1;
    if (auto* ctx = runtime::current_context()) {
        backend->runtime = &ctx->owner();
        slots = ctx->owner().context_count() + 1;
    }
    backend->connections.resize(slots);
    for (std::size_t i = 0; i < slots; ++i)
        backend->openers.push_back(std::make_shared<runtime::AsyncMutex>());
    // slot_here reads the runtime and the number of connections, so both must be set before this
    // line.
    backend->connections[backend->slot_here()] = std::move(conn);
    return backend;
}

// An error reply is thrown as a RedisError, which makes it a failed attempt. The arguments are
// taken by value, so the suspended coroutine does not depend on the caller's objects.
runtime::Task<RedisValue> command_attempt(RedisConnection c, RedisRequest request, runtime::Deadline deadline) {
    auto replies = co_await c.send(std::move(request), deadline);
    replies.front().throw_if_error();
    co_return std::move(replies.front());
}

runtime::Task<std::vector<RedisValue>> pipeline_attempt(RedisConnection c, RedisRequest request,
                                                        runtime::Deadline deadline) {
    auto replies = co_await c.send(std::move(request), deadline);
    // The first error reply fails the whole pipeline; the other replies are lost, although their
    // commands may have taken effect on the server.
    for (const auto& r : replies) r.throw_if_error();
    co_return replies;
}

runtime::Task<std::vector<RedisValue>> transaction_attempt(RedisConnection c, RedisRequest request,
                                                           runtime::Deadline deadline) {
    auto replies = co_await c.send(std::move(request), deadline);
    co_return transaction_replies(std::move(replies));
}

runtime::Task<RedisValue> script_attempt(RedisConnection c, RedisScript script, RedisRequest request,
                                         runtime::Deadline deadline) {
    // EVALSHA names a script only by its hash, so the script itself goes along with the request.
    auto replies = co_await send_scripts(std::move(c), std::move(script), std::move(request), deadline);
    replies.front().throw_if_error();
    co_return std::move(replies.front());
}

}  // namespace

// The first metrics object wins; null and later ones are ignored. held_ keeps the object alive,
// and the raw pointer is stored last, with release order, so a reader that loads it with acquire
// sees a fully built object.
void MetricsSlot::attach(std::shared_ptr<observability::ProcessMetrics> metrics) {
    if (!metrics) return;
    std::lock_guard lock(mu_);
    if (held_) return;
    held_ = std::move(metrics);
    ptr_.store(held_.get(), std::memory_order_release);
}

// Copies of a store share breaker, generation and metrics through these pointers. The timeout is
// read once, so a later change of the setting does not reach this store.
RedisMetadataStore::RedisMetadataStore(std::shared_ptr<Backend> backend, std::string ns, const StoreOptions& options)
    : backend_(std::move(backend)),
      namespace_(std::move(ns)),
      op_timeout_(env::redis_op_timeout()),
      breaker_(std::make_shared<CircuitBreaker>(options.clock)),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      metrics_(std::make_shared<MetricsSlot>()) {}

runtime::Task<RedisMetadataStore> RedisMetadataStore::connect_from_url(std::string url, std::string ns,
                                                                       StoreOptions options) {
    if (url.compare(0, kSentinelPrefix.size(), kSentinelPrefix) == 0) {
        // A malformed URL throws here, before any connection is tried.
        auto parsed = parse_sentinel_url(url);
        auto build = connect_sentinel_with_node_info(std::move(parsed.sentinel_urls), std::move(parsed.service_name),
                                                     std::move(parsed.master_connection), std::move(ns),
                                                     std::move(options));
        auto store = co_await std::move(build);
        co_return store;
    }
    auto build = connect(std::move(url), std::move(ns), std::move(options));
    auto store = co_await std::move(build);
    co_return store;
}

runtime::Task<RedisMetadataStore> RedisMetadataStore::connect(std::string url, std::string ns, StoreOptions options) {
    ConnectionSettings settings;
    RedisConnection conn;
    try {
        settings = parse_redis_url(url);
        conn = co_await RedisConnection::open(settings);
    } catch (const RedisError& e) {
        throw to_error(e);
    }
    // Copied before the move below, since mode and target each need the settings.
    auto target = settings;
    auto backend = make_backend(Backend::Direct{std::move(settings)}, std::move(target), std::move(conn));
    co_return RedisMetadataStore(std::move(backend), std::move(ns), options);
}

runtime::Task<RedisMetadataStore> RedisMetadataStore::connect_sentinel_with_node_info(
    std::vector<std::string> sentinel_urls, std::string service_name,
    std::optional<MasterConnectionSettings> master_connection, std::string ns, StoreOptions options) {
    std::shared_ptr<SentinelClient> handle;
    try {
        handle = std::make_shared<SentinelClient>(SentinelClient::build(sentinel_urls));
    } catch (const RedisError& e) {
        throw to_error(e);
    }
    // The copy of the client shares its Sentinel connections, so later refreshes can reuse those
    // opened during discovery.
    auto discover = connect_sentinel_master_with_retry(*handle, service_name, master_connection, options.sleep);
    auto conn = co_await std::move(discover);
    // The settings the lookup gave for the master it found (see SentinelClient::lookup_master).
    ConnectionSettings target{conn.address(), master_connection.value_or(MasterConnectionSettings{})};
    // These moves must come after target is built, which reads conn and master_connection.
    auto backend = make_backend(Backend::Sentinel{std::move(service_name), std::move(master_connection),
                                                  std::make_shared<runtime::AsyncMutex>(), std::move(handle)},
                                std::move(target), std::move(conn));
    co_return RedisMetadataStore(std::move(backend), std::move(ns), options);
}

// A context gets its own slot only if it belongs to this backend's runtime; other callers get the
// last one. With 5 slots, index 3 passes the check (4 < 5), while index 4 fails it and falls back
// to slot 4. At least one slot must exist, or size() - 1 would wrap around.
std::size_t Backend::slot_here() const {
    const auto* ctx = runtime::current_context();
    if (ctx && &ctx->owner() == runtime && ctx->index() + 1 < connections.size())
        return ctx->index();
    return connections.size() - 1;
}

// Returns a copy of the handle, taken under the lock. It is invalid if the slot was never opened
// or has been emptied; conn_or_open opens a connection in that case.
RedisConnection RedisMetadataStore::conn() const {
    const auto slot = backend_->slot_here();
    std::lock_guard lock(backend_->connection_mu);
    return backend_->connections[slot];
}

RedisConnection RedisMetadataStore::conn_of(const runtime::RuntimeContext& ctx) const {
    // There is no fallback to the last slot here: a context of another runtime gets an empty
    // handle.
    if (&ctx.owner() != backend_->runtime || ctx.index() + 1 >= backend_->connections.size()) return {};
    std::lock_guard lock(backend_->connection_mu);
    return backend_->connections[ctx.index()];
}

runtime::Task<OpenedConnection> RedisMetadataStore::conn_or_open() const { return open_here(backend_); }

// Gives a store with slots and a circuit breaker of its own, so its failures do not count against
// the original's breaker. Generation and metrics stay shared, as do the Sentinel client and its
// mutex inside mode, which keeps lookups one at a time.
RedisMetadataStore RedisMetadataStore::own_lane() const {
    auto lane = std::make_shared<Backend>();
    lane->mode = backend_->mode;
    lane->runtime = backend_->runtime;
    {
        // A refresh may be changing the target. Of the connections only their number is taken
        // over: the new slots start empty and open when needed.
        std::lock_guard lock(backend_->connection_mu);
        lane->target = backend_->target;
        lane->connections.resize(backend_->connections.size());
    }
    for (std::size_t i = 0; i < lane->connections.size(); ++i)
        lane->openers.push_back(std::make_shared<runtime::AsyncMutex>());
    RedisMetadataStore out(*this);
    out.backend_ = std::move(lane);
    out.breaker_ = std::make_shared<CircuitBreaker>(breaker_->clock());
    return out;
}

runtime::Task<void> RedisMetadataStore::refresh() const { return refresh_backend(backend_, generation_); }

void RedisMetadataStore::attach_metrics(std::shared_ptr<observability::ProcessMetrics> metrics) const {
    metrics_->attach(std::move(metrics));
}

void RedisMetadataStore::record_op(std::string_view op, std::uint64_t elapsed_us) const {
    auto* m = metrics_->get();
    if (!m) return;
    m->redis_op_latency_us.with_label_values({op}).observe(static_cast<double>(elapsed_us));
}

Error RedisMetadataStore::timeout_error(std::chrono::milliseconds limit, bool after_refresh) {
    auto e = after_refresh
                 ? Error(fmt::format("redis operation timed out after {} ms after connection refresh", limit.count()))
                 : Error(fmt::format("redis operation timed out after {} ms", limit.count()));
    // A command that timed out may still have run on the server, so the caller must not treat it
    // as undone.
    return std::move(e).mark_outcome_unknown();
}

// Searches for the very connection that was used, since its slot may have been refilled meanwhile;
// a newer connection is left alone. The emptied slot is filled again by open_slot.
void RedisMetadataStore::retire_if_stalled(const RedisConnection& used) const {
    if (!used.valid() || !used.behind_given_up_work()) return;
    RedisConnection retired;
    std::lock_guard lock(backend_->connection_mu);
    for (auto& c : backend_->connections) {
        if (c.same_as(used)) {
            retired = std::exchange(c, RedisConnection());
            break;
        }
    }
    // The handle goes after the lock (declared before it): closing is not done under it.
}

void RedisMetadataStore::log_failover(std::string_view op, const RedisError& e) const {
    KESTRUM_LOG_WARN(kTarget, "redis connection error; refreshing connection", log::field("op", op),
                     log::field("backend", backend_->name()), log::field("err", e.message()));
}

void RedisMetadataStore::log_refresh_failed(std::string_view op, const Error& e) const {
    KESTRUM_LOG_WARN(kTarget, "redis connection refresh failed", log::field("op", op),
                     log::field("backend", backend_->name()), log::field("refresh_err", e));
}

void RedisMetadataStore::log_refresh_succeeded(std::string_view op) const {
    // The counter is shared between copies and lanes, so the number may include their refreshes.
    KESTRUM_LOG_INFO(kTarget, "redis connection refresh succeeded", log::field("op", op),
                     log::field("backend", backend_->name()), log::field("generation", refresh_generation()));
}

// The request is built once and copied into each attempt, so it can be sent again on another
// connection. The lambda is a plain function that passes copies to a coroutine; were it a
// coroutine itself, its captures would have to outlive the task.
runtime::Task<RedisValue> RedisMetadataStore::run_command(OpName op, RedisCommand cmd) const {
    auto attempt = [request = RedisRequest(cmd)](RedisConnection c, runtime::Deadline d) {
        return command_attempt(std::move(c), request, d);
    };
    return run(op, std::move(attempt));
}

runtime::Task<std::vector<RedisValue>> RedisMetadataStore::run_pipeline(OpName op,
                                                                        std::vector<RedisCommand> cmds) const {
    auto attempt = [request = RedisRequest(cmds)](RedisConnection c, runtime::Deadline d) {
        return pipeline_attempt(std::move(c), request, d);
    };
    return run(op, std::move(attempt));
}

runtime::Task<std::vector<RedisValue>> RedisMetadataStore::run_transaction(OpName op,
                                                                           std::vector<RedisCommand> cmds) const {
    // The request form built here is the one whose replies transaction_attempt unpacks with
    // transaction_replies.
    auto attempt = [request = transaction_request(cmds)](RedisConnection c, runtime::Deadline d) {
        return transaction_attempt(std::move(c), request, d);
    };
    return run(op, std::move(attempt));
}

runtime::Task<RedisValue> RedisMetadataStore::run_script(OpName op, RedisScript script,
                                                         std::vector<std::string> keys,
                                                         std::vector<std::string> args) const {
    // Keys and arguments end up inside the request; the script is kept beside it for
    // script_attempt.
    auto attempt = [request = RedisRequest(script.evalsha_command(keys, args)), script = std::move(script)](
                       RedisConnection c, runtime::Deadline d) { return script_attempt(std::move(c), script, request, d); };
    return run(op, std::move(attempt));
}

std::optional<RanHere<RedisValue>> RedisMetadataStore::run_script_here(runtime::Runtime& runtime, OpName op,
                                                                       RedisScript script,
                                                                       std::vector<std::string> keys,
                                                                       std::vector<std::string> args,
                                                                       runtime::Deadline stop_by) const {
    RedisRequest request(script.evalsha_command(keys, args));
    // Borrows script and request, so it must not be called after this function has returned.
    auto attempt_here = [&script, &request](const RedisConnection& c, runtime::Deadline d) {
        auto replies = send_scripts_blocking(c, script, request, d);
        replies.front().throw_if_error();
        return std::move(replies.front());
    };
    // Holds its own copies, so its task does not depend on this call's locals. They are not moved
    // in, because attempt_here still uses the originals.
    auto attempt = [request, script](RedisConnection c, runtime::Deadline d) {
        return script_attempt(std::move(c), script, request, d);
    };
    return run_here(runtime, op, attempt_here, std::move(attempt), stop_by);
}

}  // namespace kestrum::metadata
