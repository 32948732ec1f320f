#include "kestrum/metadata/store.hpp"

#include "kestrum/env/settings.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/observability/metrics.hpp"

namespace kestrum::metadata {

namespace {

constexpr std::string_view kTarget = "kestrum::metadata";
constexpr std::string_view kSentinelPrefix = "redis+sentinel://";

// Opens the connection a refresh installs (see RedisMetadataStore::refresh).
runtime::Task<RedisConnection> open_for_refresh(std::shared_ptr<Backend> backend) {
    if (auto* direct = std::get_if<Backend::Direct>(&backend->mode)) {
        auto conn = co_await RedisConnection::open(direct->connection_settings);
        co_return conn;
    }
    auto& s = std::get<Backend::Sentinel>(backend->mode);
    ConnectionSettings target;
    {
        auto guard = co_await s.sentinel_mutex->lock();
        auto lookup = s.sentinel->lookup_master(s.service_name, s.master_connection);
        target = co_await std::move(lookup);
    }
    auto conn = co_await RedisConnection::open(std::move(target));
    co_return conn;
}

runtime::Task<void> refresh_backend(std::shared_ptr<Backend> backend,
                                    std::shared_ptr<std::atomic<std::uint64_t>> generation) {
    RedisConnection fresh;
    try {
        auto open = open_for_refresh(backend);
        fresh = co_await std::move(open);
    } catch (const RedisError& e) {
        throw to_error(e);
    }
    // No suspension between the swap and the increment: an abandoned refresh stops before
    // both or after both.
    RedisConnection old;
    {
        std::lock_guard lock(backend->connection_mu);
        old = std::move(backend->connection);
        backend->connection = std::move(fresh);
    }
    generation->fetch_add(1);
}

runtime::Task<RedisValue> command_attempt(RedisConnection c, RedisRequest request, runtime::Deadline deadline) {
    auto replies = co_await c.send(std::move(request), deadline);
    replies.front().throw_if_error();
    co_return std::move(replies.front());
}

runtime::Task<std::vector<RedisValue>> pipeline_attempt(RedisConnection c, RedisRequest request,
                                                        runtime::Deadline deadline) {
    auto replies = co_await c.send(std::move(request), deadline);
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
    auto replies = co_await send_scripts(std::move(c), std::move(script), std::move(request), deadline);
    replies.front().throw_if_error();
    co_return std::move(replies.front());
}

}  // namespace

void MetricsSlot::attach(std::shared_ptr<observability::ProcessMetrics> metrics) {
    if (!metrics) return;
    std::lock_guard lock(mu_);
    if (held_) return;
    held_ = std::move(metrics);
    ptr_.store(held_.get(), std::memory_order_release);
}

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
    auto backend = std::make_shared<Backend>();
    backend->mode = Backend::Direct{std::move(settings)};
    backend->connection = std::move(conn);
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
    auto discover = connect_sentinel_master_with_retry(*handle, service_name, master_connection, options.sleep);
    auto conn = co_await std::move(discover);
    auto backend = std::make_shared<Backend>();
    backend->mode = Backend::Sentinel{std::move(service_name), std::move(master_connection),
                                      std::make_shared<runtime::AsyncMutex>(), std::move(handle)};
    backend->connection = std::move(conn);
    co_return RedisMetadataStore(std::move(backend), std::move(ns), options);
}

RedisConnection RedisMetadataStore::conn() const {
    std::lock_guard lock(backend_->connection_mu);
    return backend_->connection;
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
    return std::move(e).mark_outcome_unknown();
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
    KESTRUM_LOG_INFO(kTarget, "redis connection refresh succeeded", log::field("op", op),
                     log::field("backend", backend_->name()), log::field("generation", refresh_generation()));
}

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
    auto attempt = [request = transaction_request(cmds)](RedisConnection c, runtime::Deadline d) {
        return transaction_attempt(std::move(c), request, d);
    };
    return run(op, std::move(attempt));
}

runtime::Task<RedisValue> RedisMetadataStore::run_script(OpName op, RedisScript script,
                                                         std::vector<std::string> keys,
                                                         std::vector<std::string> args) const {
    auto attempt = [request = RedisRequest(script.evalsha_command(keys, args)), script = std::move(script)](
                       RedisConnection c, runtime::Deadline d) { return script_attempt(std::move(c), script, request, d); };
    return run(op, std::move(attempt));
}

}  // namespace kestrum::metadata
