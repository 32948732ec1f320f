#include "kestrum/transport/tcp/connection_pool.hpp"

#include "kestrum/transport/tcp/stream_io.hpp"

namespace kestrum::transport::tcp {

void close_quietly(Socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}

SocketPtr ConnectionPool::take(const std::string& endpoint) {
    for (;;) {
        SocketPtr candidate;
        {
            std::lock_guard lock(mu_);
            auto it = idle_.find(endpoint);
            if (it == idle_.end()) return nullptr;
            candidate = std::move(it->second.back());
            it->second.pop_back();
            if (it->second.empty()) idle_.erase(it);
            --total_;
        }
        if (idle_connection_alive(*candidate)) return candidate;
        close_quietly(*candidate);
    }
}

void ConnectionPool::give_back(const std::string& endpoint, SocketPtr socket) {
    {
        std::lock_guard lock(mu_);
        if (!closed_ && total_ < kIdleTotal) {
            auto& list = idle_[endpoint];
            if (list.size() < kIdlePerEndpoint) {
                list.push_back(std::move(socket));
                ++total_;
                return;
            }
        }
    }
    close_quietly(*socket);
}

void ConnectionPool::close() {
    std::unordered_map<std::string, std::vector<SocketPtr>> idle;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        idle.swap(idle_);
        total_ = 0;
    }
    for (auto& [endpoint, list] : idle) {
        for (auto& socket : list) close_quietly(*socket);
    }
}

std::size_t ConnectionPool::idle_count() const {
    std::lock_guard lock(mu_);
    return total_;
}

}  // namespace kestrum::transport::tcp
