#include "kestrum/transport/tcp/placement.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

namespace kestrum::transport::tcp {

namespace {

using Endpoint = boost::asio::ip::tcp::endpoint;
// A connection's client endpoint, then its server endpoint.
using Ends = std::pair<Endpoint, Endpoint>;

// How many client connections are remembered at most: those to servers of other processes are
// never accepted here, so the oldest make room for the newest.
constexpr std::size_t kRemembered = 1024;

// The client connections of this process not yet accepted by a server of it, by their two
// endpoints. An entry keeps its socket weakly (a socket gone, or closed, is no longer its
// connection) and the executor only: whether its context still exists is asked of the
// runtime's registry, which never touches a context that is gone.
struct ClientConnections {
    struct Entry {
        std::weak_ptr<Socket> socket;
        runtime::Executor ex;
        std::uint64_t seq = 0;
    };
    std::mutex mu;
    std::map<Ends, Entry> by_endpoint;
    std::deque<std::pair<Ends, std::uint64_t>> order;  // oldest first
    std::uint64_t next_seq = 0;

    void add(const Ends& ends, const SocketPtr& socket, const runtime::Executor& ex) {
        std::lock_guard lock(mu);
        const auto seq = next_seq++;
        by_endpoint.insert_or_assign(ends, Entry{socket, ex, seq});
        order.emplace_back(ends, seq);
        while (order.size() > kRemembered) {
            const auto& [old, old_seq] = order.front();
            // A port used again since keeps its newer entry.
            if (auto it = by_endpoint.find(old); it != by_endpoint.end() && it->second.seq == old_seq) {
                by_endpoint.erase(it);
            }
            order.pop_front();
        }
    }

    std::optional<runtime::Executor> take(const Ends& ends) {
        std::lock_guard lock(mu);
        auto it = by_endpoint.find(ends);
        if (it == by_endpoint.end()) return std::nullopt;
        auto entry = std::move(it->second);
        by_endpoint.erase(it);
        const auto socket = entry.socket.lock();
        if (!socket || !socket->is_open()) return std::nullopt;
        return std::move(entry.ex);
    }
};

ClientConnections& client_connections() {
    static auto* connections = new ClientConnections();  // outlives every thread's last use
    return *connections;
}

}  // namespace

void note_client_connection(const SocketPtr& socket, const runtime::Executor& ex, std::optional<Endpoint> to) {
    if (!runtime::runtime_context_of(ex)) return;
    boost::system::error_code ec;
    const auto local = socket->local_endpoint(ec);
    if (ec) return;
    const auto remote = to ? *to : socket->remote_endpoint(ec);
    if (!ec) client_connections().add(Ends{local, remote}, socket, ex);
}

ConnectionPlacement::Choice ConnectionPlacement::place(const Socket& accepted, const runtime::Executor& loop_ex) {
    auto* loop_context = runtime::runtime_context_of(loop_ex);
    if (!loop_context) return {};
    auto& owner = loop_context->owner();
    runtime::RuntimeContext* chosen = nullptr;
    boost::system::error_code ec;
    const auto peer = accepted.remote_endpoint(ec);
    const auto local = ec ? Endpoint{} : accepted.local_endpoint(ec);
    if (!ec) {
        if (const auto client = client_connections().take(Ends{peer, local})) {
            auto* context = runtime::runtime_context_of(*client);
            if (context && &context->owner() == &owner) chosen = context;
        }
    }
    std::lock_guard lock(mu_);
    const auto n = owner.context_count();
    if (open_.size() != n) open_.assign(n, 0);
    if (!chosen) {
        std::size_t best = next_ % n;
        for (std::size_t k = 1; k < n; ++k) {
            const auto i = (next_ + k) % n;
            if (open_[i] < open_[best]) best = i;
        }
        next_ = best + 1;
        chosen = &owner.context(best);
    }
    ++open_[chosen->index()];
    return Choice{chosen, std::make_shared<Ticket>(shared_from_this(), chosen->index())};
}

void ConnectionPlacement::release(std::size_t index) {
    std::lock_guard lock(mu_);
    if (index < open_.size() && open_[index] > 0) --open_[index];
}

}  // namespace kestrum::transport::tcp
