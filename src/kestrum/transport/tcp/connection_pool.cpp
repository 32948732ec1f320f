#include "kestrum/transport/tcp/connection_pool.hpp"

#include <algorithm>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include "kestrum/env/settings.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"

namespace kestrum::transport::tcp {

void close_quietly(Socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}

ConnectionPool::ConnectionPool()
    : ConnectionPool(std::chrono::milliseconds(env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get()) / 2) {}

ConnectionPool::ConnectionPool(std::chrono::nanoseconds max_idle) : max_idle_(max_idle) {}

namespace {
const void* context_of(const runtime::Executor& ex) { return &boost::asio::query(ex, boost::asio::execution::context); }
}  // namespace

Connection ConnectionPool::take(const std::string& endpoint, const runtime::Executor& caller) {
    const void* context = context_of(caller);
    for (;;) {
        Idle candidate;
        {
            std::lock_guard lock(mu_);
            auto it = idle_.find(endpoint);
            if (it == idle_.end()) return {};
            auto& list = it->second;
            auto mine = std::find_if(list.rbegin(), list.rend(), [&](const Idle& i) { return i.context == context; });
            if (mine == list.rend()) return {};
            candidate = std::move(*mine);
            list.erase(std::next(mine).base());
            if (list.empty()) idle_.erase(it);
            --total_;
        }
        const bool fresh = std::chrono::steady_clock::now() - candidate.since <= max_idle_;
        if (fresh && idle_connection_alive(*candidate.conn.socket)) return std::move(candidate.conn);
        close_quietly(*candidate.conn.socket);
    }
}

void ConnectionPool::give_back(const std::string& endpoint, Connection conn) {
    const void* context = context_of(conn.socket->get_executor());
    {
        std::lock_guard lock(mu_);
        if (!closed_ && total_ < kIdleTotal) {
            auto& list = idle_[endpoint];
            const auto same = std::count_if(list.begin(), list.end(), [&](const Idle& i) { return i.context == context; });
            if (static_cast<std::size_t>(same) < kIdlePerEndpoint) {
                list.push_back(Idle{std::move(conn), context, std::chrono::steady_clock::now()});
                ++total_;
                return;
            }
        }
    }
    close_quietly(*conn.socket);
}

void ConnectionPool::close() {
    std::unordered_map<std::string, std::vector<Idle>> idle;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        idle.swap(idle_);
        total_ = 0;
    }
    for (auto& [endpoint, list] : idle) {
        for (auto& entry : list) close_quietly(*entry.conn.socket);
    }
}

std::size_t ConnectionPool::idle_count() const {
    std::lock_guard lock(mu_);
    return total_;
}

}  // namespace kestrum::transport::tcp
