#include "kestrum/transport/tcp/connection_pool.hpp"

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

Connection ConnectionPool::take(const std::string& endpoint) {
    for (;;) {
        Idle candidate;
        {
            std::lock_guard lock(mu_);
            auto it = idle_.find(endpoint);
            if (it == idle_.end()) return {};
            candidate = std::move(it->second.back());
            it->second.pop_back();
            if (it->second.empty()) idle_.erase(it);
            --total_;
        }
        const bool fresh = std::chrono::steady_clock::now() - candidate.since <= max_idle_;
        if (fresh && idle_connection_alive(*candidate.conn.socket)) return std::move(candidate.conn);
        close_quietly(*candidate.conn.socket);
    }
}

void ConnectionPool::give_back(const std::string& endpoint, Connection conn) {
    {
        std::lock_guard lock(mu_);
        if (!closed_ && total_ < kIdleTotal) {
            auto& list = idle_[endpoint];
            if (list.size() < kIdlePerEndpoint) {
                list.push_back(Idle{std::move(conn), std::chrono::steady_clock::now()});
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
