#include "kestrum/transport/tcp/connection_pool.hpp"

#include "kestrum/transport/tcp/stream_io.hpp"

namespace kestrum::transport::tcp {

void close_quietly(Socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}

Connection ConnectionPool::take(const std::string& endpoint) {
    for (;;) {
        Connection candidate;
        {
            std::lock_guard lock(mu_);
            auto it = idle_.find(endpoint);
            if (it == idle_.end()) return {};
            candidate = std::move(it->second.back());
            it->second.pop_back();
            if (it->second.empty()) idle_.erase(it);
            --total_;
        }
        if (idle_connection_alive(*candidate.socket)) return candidate;
        close_quietly(*candidate.socket);
    }
}

void ConnectionPool::give_back(const std::string& endpoint, Connection conn) {
    {
        std::lock_guard lock(mu_);
        if (!closed_ && total_ < kIdleTotal) {
            auto& list = idle_[endpoint];
            if (list.size() < kIdlePerEndpoint) {
                list.push_back(std::move(conn));
                ++total_;
                return;
            }
        }
    }
    close_quietly(*conn.socket);
}

void ConnectionPool::close() {
    std::unordered_map<std::string, std::vector<Connection>> idle;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        idle.swap(idle_);
        total_ = 0;
    }
    for (auto& [endpoint, list] : idle) {
        for (auto& conn : list) close_quietly(*conn.socket);
    }
}

std::size_t ConnectionPool::idle_count() const {
    std::lock_guard lock(mu_);
    return total_;
}

}  // namespace kestrum::transport::tcp
