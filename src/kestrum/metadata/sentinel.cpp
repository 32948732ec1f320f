#include "kestrum/metadata/sentinel.hpp"

#include <cstdint>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "kestrum/log/log.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::metadata {

namespace {

constexpr std::string_view kTarget = "kestrum::metadata";

std::optional<std::string> field_of(const RedisValue& entry, std::string_view name) {
    const auto& items = entry.items();
    for (std::size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i].text() == name) return items[i + 1].text();
    return std::nullopt;
}

bool has_flag(std::string_view flags, std::string_view flag) {
    std::size_t start = 0;
    while (start <= flags.size()) {
        auto comma = flags.find(',', start);
        auto piece = flags.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (piece == flag) return true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return false;
}

// One command bounded by kConnectTimeout (a Sentinel or master that accepts but never answers
// counts as unreachable).
runtime::Task<RedisValue> bounded_command(RedisConnection conn, RedisCommand cmd) {
    auto where = display_address(conn.address());
    auto job = conn.command(std::move(cmd));
    auto r = co_await runtime::run_for(kConnectTimeout, std::move(job));
    if (!r)
        throw RedisError::io(fmt::format("redis server {} did not answer within {} ms", where,
                                         kConnectTimeout.count()),
                             std::make_error_code(std::errc::timed_out));
    co_return std::move(*r);
}

// Whether the server at `settings` reports the master role. A server that cannot be reached
// does not qualify; any other failure (refused credentials, say) is thrown.
runtime::Task<bool> confirms_master(ConnectionSettings settings) {
    std::optional<RedisError> failure;
    try {
        auto conn = co_await RedisConnection::open(std::move(settings));
        RedisCommand role_cmd{"ROLE"};
        auto ask = bounded_command(conn, std::move(role_cmd));
        auto role = co_await std::move(ask);
        const auto& items = role.as_array();
        co_return !items.empty() && items[0].text() == "master";
    } catch (const RedisError& e) {
        failure = e;
    }
    if (failure->kind() == RedisErrorKind::Io) co_return false;
    throw *failure;
}

}  // namespace

SentinelClient SentinelClient::build(const std::vector<std::string>& sentinel_urls) {
    SentinelClient c;
    c.nodes_ = std::make_shared<Nodes>();
    for (const auto& u : sentinel_urls) c.nodes_->push_back(Node{parse_redis_url(u), {}});
    return c;
}

runtime::Task<ConnectionSettings> SentinelClient::lookup_master(std::string service_name,
                                                                std::optional<MasterConnectionSettings> master) {
    return lookup(nodes_, std::move(service_name), std::move(master));
}

// g++ 12 may warn -Wmismatched-new-delete on a coroutine's ramp when it inlines Asio's frame
// allocation (awaitable_frame_base::operator new, down to std::aligned_alloc in Asio's recycling
// allocator) but calls the matching class operator delete out of line on the ramp's unwinding
// path; the pair is matched inside Asio (recycle or free). Whether it fires depends only on the
// inliner's budget for the function (any edit of this body, or another include order, moves it),
// and it is a known false positive of Boost 1.81's awaitables: erigontech/silkworm#2046 (the same
// warning on awaitable_frame_base), chriskohlhoff/asio#1391 (the same on co_composed frames).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
runtime::Task<ConnectionSettings> SentinelClient::lookup(std::shared_ptr<Nodes> nodes, std::string service_name,
                                                         std::optional<MasterConnectionSettings> master) {
    std::optional<RedisError> last_io;
    bool any_answered = false;
    for (auto& node : *nodes) {
        RedisValue masters;
        try {
            if (!node.conn.valid() || node.conn.is_broken()) {
                node.conn = RedisConnection();
                node.conn = co_await RedisConnection::open(node.settings);
            }
            RedisCommand masters_cmd{"SENTINEL", "MASTERS"};
            auto ask = bounded_command(node.conn, std::move(masters_cmd));
            masters = co_await std::move(ask);
        } catch (const RedisError& e) {
            // This Sentinel cannot be used now: try the next one.
            node.conn = RedisConnection();
            last_io = e;
            continue;
        }
        if (!masters.is_array()) continue;
        any_answered = true;
        for (const auto& entry : masters.items()) {
            if (!entry.is_array()) continue;
            auto name = field_of(entry, "name");
            auto flags = field_of(entry, "flags");
            auto ip = field_of(entry, "ip");
            auto port = field_of(entry, "port");
            if (!name || *name != service_name || !flags || !ip || !port) continue;
            if (!has_flag(*flags, "master") || has_flag(*flags, "s_down") || has_flag(*flags, "o_down")) continue;
            unsigned port_num = 0;
            try {
                port_num = static_cast<unsigned>(std::stoul(*port));
            } catch (...) {
                continue;
            }
            if (port_num == 0 || port_num > 65535) continue;
            ConnectionSettings target;
            target.address = TcpAddress{*ip, static_cast<std::uint16_t>(port_num)};
            if (master) target.redis = *master;
            bool ok = co_await confirms_master(target);
            if (ok) co_return target;
        }
    }
    if (!any_answered && last_io) {
        if (last_io->kind() != RedisErrorKind::Io) throw *last_io;
        throw RedisError::io(fmt::format("no sentinel could be reached: {}", last_io->message()),
                             last_io->os_error());
    }
    throw RedisError(RedisErrorKind::MasterNameNotFound,
                     fmt::format("no sentinel reports a usable master named \"{}\"", service_name));
}
#pragma GCC diagnostic pop

runtime::Task<RedisConnection> connect_sentinel_master_once(SentinelClient handle, std::string service_name,
                                                            std::optional<MasterConnectionSettings> master) {
    auto lookup = handle.lookup_master(std::move(service_name), std::move(master));
    auto target = co_await std::move(lookup);
    auto conn = co_await RedisConnection::open(std::move(target));
    co_return conn;
}

namespace {
runtime::Task<void> timer_sleep(std::chrono::milliseconds d) { co_await runtime::sleep_for(d); }
}  // namespace

SleepFn default_sleep() { return SleepFn(&timer_sleep); }

runtime::Task<RedisConnection> connect_sentinel_master_with_retry(SentinelClient handle, std::string service_name,
                                                                  std::optional<MasterConnectionSettings> master,
                                                                  SleepFn sleep) {
    for (std::uint32_t i = 0;; ++i) {
        std::optional<RedisError> failure;
        try {
            auto attempt = connect_sentinel_master_once(handle, service_name, master);
            auto conn = co_await std::move(attempt);
            co_return conn;
        } catch (const RedisError& e) {
            failure = e;
        }
        if (i + 1 < kSentinelMaxAttempts && is_sentinel_connect_retryable(*failure)) {
            std::uint64_t delay_ms = 1000ULL << i;
            KESTRUM_LOG_WARN(kTarget, "sentinel master discovery failed; retrying",
                             log::field("service_name", service_name), log::field("attempt", i + 1),
                             log::field("max_attempts", kSentinelMaxAttempts),
                             log::field("delay_ms", delay_ms), log::field("err", failure->message()));
            auto pause = sleep(std::chrono::milliseconds(delay_ms));
            co_await std::move(pause);
            continue;
        }
        throw to_error(*failure);
    }
}

}  // namespace kestrum::metadata
