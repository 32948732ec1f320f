#include "kestrum/transport/tcp/connection_pool.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kestrum/env/settings.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"

namespace kestrum::transport::tcp {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

void close_quietly(Socket& socket) {
    boost::system::error_code ignored;
    socket.close(ignored);
}

struct ConnectionPool::State {
    struct Idle {
        Connection conn;
        const void* context = nullptr;  // the execution context the socket was made on
        Clock::time_point since;        // when it was returned
        bool gone_counted = false;      // already counted in gone_seen (guarded by mu)
    };

    explicit State(Limits l) : limits(l) {}

    const Limits limits;
    std::mutex mu;
    bool closed = false;                                      // guarded by mu
    std::size_t total = 0;                                    // guarded by mu
    std::unordered_map<std::string, std::vector<Idle>> idle;  // guarded by mu; the newest at the back
    std::vector<const void*> swept;  // guarded by mu; the contexts whose sweep timer is armed
    std::atomic<std::uint64_t> gone_seen{0};
};

namespace {

using State = ConnectionPool::State;

const void* context_of(const runtime::Executor& ex) { return &asio::query(ex, asio::execution::context); }

// Whether an idle connection may serve another exchange: not idle too long, and either returned
// a moment ago or still silent (the peer has neither closed it nor sent anything). One the probe
// finds closed by its peer is counted in gone_seen, once.
bool fit_for_reuse(State& s, const State::Idle& entry, Clock::time_point now) {
    const auto idle_for = now - entry.since;
    if (idle_for > s.limits.max_idle) return false;
    if (idle_for < s.limits.unprobed || idle_connection_alive(*entry.conn.socket)) return true;
    if (!entry.gone_counted) s.gone_seen.fetch_add(1, std::memory_order_acq_rel);
    return false;
}

// Takes every idle connection of `context` out of the lists (under the lock), so that a close()
// on another thread cannot close a descriptor while the sweep probes it.
std::vector<std::pair<std::string, State::Idle>> take_all_of(State& s, const void* context) {
    std::vector<std::pair<std::string, State::Idle>> mine;
    std::lock_guard lock(s.mu);
    if (s.closed) return mine;
    for (auto it = s.idle.begin(); it != s.idle.end();) {
        auto& list = it->second;
        auto theirs_end =
            std::stable_partition(list.begin(), list.end(), [&](const State::Idle& i) { return i.context != context; });
        for (auto j = theirs_end; j != list.end(); ++j) mine.emplace_back(it->first, std::move(*j));
        s.total -= static_cast<std::size_t>(list.end() - theirs_end);
        list.erase(theirs_end, list.end());
        it = list.empty() ? s.idle.erase(it) : std::next(it);
    }
    return mine;
}

std::size_t sweep_context(State& s, const void* context) {
    auto mine = take_all_of(s, context);
    const auto now = Clock::now();
    std::vector<State::Idle> doomed;
    auto fit_end = std::stable_partition(mine.begin(), mine.end(),
                                         [&](const auto& e) { return fit_for_reuse(s, e.second, now); });
    for (auto it = fit_end; it != mine.end(); ++it) doomed.push_back(std::move(it->second));
    const std::size_t swept = doomed.size();
    mine.erase(fit_end, mine.end());
    {
        // Back in place by age. Others may have returned connections meanwhile: what no longer
        // fits under the bounds is closed.
        std::lock_guard lock(s.mu);
        for (auto& [endpoint, entry] : mine) {
            if (s.closed || s.total >= s.limits.total) {
                doomed.push_back(std::move(entry));
                continue;
            }
            auto& list = s.idle[endpoint];
            if (list.size() >= s.limits.per_endpoint) {
                doomed.push_back(std::move(entry));
                continue;
            }
            auto at = std::upper_bound(list.begin(), list.end(), entry.since,
                                       [](Clock::time_point t, const State::Idle& i) { return t < i.since; });
            list.insert(at, std::move(entry));
            ++s.total;
        }
    }
    for (auto& entry : doomed) close_quietly(*entry.conn.socket);
    return swept;
}

// Whether the sweep of `context` goes on: while the pool is open and the context has idle
// connections here. Otherwise the context is no longer marked as swept, so that its next
// returned connection arms a timer again.
bool keep_sweeping(State& s, const void* context) {
    std::lock_guard lock(s.mu);
    if (!s.closed) {
        for (const auto& [endpoint, list] : s.idle) {
            for (const auto& i : list) {
                if (i.context == context) return true;
            }
        }
    }
    s.swept.erase(std::remove(s.swept.begin(), s.swept.end(), context), s.swept.end());
    return false;
}

// One timer on the context itself, so that the sweep touches its sockets on their own thread.
void arm_sweep(const std::shared_ptr<State>& s, const void* context, const runtime::Executor& ex) {
    auto timer = std::make_shared<asio::steady_timer>(ex, s->limits.sweep_every);
    timer->async_wait([weak = std::weak_ptr<State>(s), context, timer](const boost::system::error_code&) {
        auto s = weak.lock();
        if (!s) return;
        sweep_context(*s, context);
        if (keep_sweeping(*s, context)) arm_sweep(s, context, timer->get_executor());
    });
}

}  // namespace

ConnectionPool::Limits ConnectionPool::data_plane_limits() {
    const auto half = std::chrono::milliseconds(env::KESTRUM_TRANSPORT_IO_TIMEOUT_MS.get()) / 2;
    Limits limits;
    limits.max_idle = half;
    limits.sweep_every = std::max<std::chrono::nanoseconds>(half, std::chrono::milliseconds(1));
    return limits;
}

ConnectionPool::ConnectionPool() : ConnectionPool(data_plane_limits()) {}

ConnectionPool::ConnectionPool(std::chrono::nanoseconds max_idle)
    : ConnectionPool([max_idle] {
          auto limits = data_plane_limits();
          limits.max_idle = max_idle;
          return limits;
      }()) {}

ConnectionPool::ConnectionPool(Limits limits) : state_(std::make_shared<State>(limits)) {}

ConnectionPool::~ConnectionPool() { close(); }

Connection ConnectionPool::take(const std::string& endpoint, const runtime::Executor& caller, Probe probe) {
    const void* context = context_of(caller);
    auto& s = *state_;
    for (;;) {
        State::Idle candidate;
        {
            std::lock_guard lock(s.mu);
            auto it = s.idle.find(endpoint);
            if (it == s.idle.end()) return {};
            auto& list = it->second;
            auto mine =
                std::find_if(list.rbegin(), list.rend(), [&](const State::Idle& i) { return i.context == context; });
            if (mine == list.rend()) return {};
            candidate = std::move(*mine);
            list.erase(std::next(mine).base());
            if (list.empty()) s.idle.erase(it);
            --s.total;
        }
        if (probe == Probe::Skip && Clock::now() - candidate.since <= s.limits.max_idle) {
            return std::move(candidate.conn);
        }
        if (fit_for_reuse(s, candidate, Clock::now())) return std::move(candidate.conn);
        close_quietly(*candidate.conn.socket);
    }
}

void ConnectionPool::give_back(const std::string& endpoint, Connection conn) {
    const auto ex = conn.socket->get_executor();
    const void* context = context_of(ex);
    auto& s = *state_;
    bool kept = false;
    bool arm = false;
    {
        std::lock_guard lock(s.mu);
        if (!s.closed && s.total < s.limits.total) {
            auto found = s.idle.find(endpoint);
            if (found == s.idle.end() || found->second.size() < s.limits.per_endpoint) {
                auto& list = found == s.idle.end() ? s.idle[endpoint] : found->second;
                list.push_back(State::Idle{std::move(conn), context, Clock::now()});
                ++s.total;
                kept = true;
                if (std::find(s.swept.begin(), s.swept.end(), context) == s.swept.end()) {
                    s.swept.push_back(context);
                    arm = true;
                }
            }
        }
    }
    if (!kept) {
        close_quietly(*conn.socket);
        return;
    }
    if (arm) arm_sweep(state_, context, ex);
}

std::size_t ConnectionPool::sweep(const runtime::Executor& here) { return sweep_context(*state_, context_of(here)); }

void ConnectionPool::count_gone_idle(const std::string& endpoint) {
    auto& s = *state_;
    // Under the lock, so that no other thread closes a descriptor while it is peeked at; the
    // peeks do not block and this runs only before a new connection is made.
    std::lock_guard lock(s.mu);
    auto it = s.idle.find(endpoint);
    if (it == s.idle.end()) return;
    for (auto& entry : it->second) {
        if (entry.gone_counted || idle_connection_alive(*entry.conn.socket)) continue;
        entry.gone_counted = true;
        s.gone_seen.fetch_add(1, std::memory_order_acq_rel);
    }
}

std::uint64_t ConnectionPool::gone_seen() const { return state_->gone_seen.load(std::memory_order_acquire); }

void ConnectionPool::close() {
    std::unordered_map<std::string, std::vector<State::Idle>> idle;
    {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        idle.swap(state_->idle);
        state_->total = 0;
    }
    for (auto& [endpoint, list] : idle) {
        for (auto& entry : list) close_quietly(*entry.conn.socket);
    }
}

std::size_t ConnectionPool::idle_count() const {
    std::lock_guard lock(state_->mu);
    return state_->total;
}

}  // namespace kestrum::transport::tcp
