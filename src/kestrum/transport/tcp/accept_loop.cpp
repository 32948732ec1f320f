#include "kestrum/transport/tcp/accept_loop.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrum/log/log.hpp"
#include "kestrum/runtime/sync.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/transport/tcp/stream_io.hpp"

namespace kestrum::transport::tcp {

namespace asio = boost::asio;

namespace {

constexpr auto kFirstAcceptBackoff = std::chrono::milliseconds(10);
constexpr auto kMaxAcceptBackoff = std::chrono::milliseconds(1000);

// The live connections of one server on each runtime context. A peer that opens several
// connections at once (the stripes of a batch) must find them on as many threads: placed by the
// process-wide turn, which every other new task also takes, two of them often shared a context
// and their copies ran one after the other on its thread.
class ContextLoad {
public:
    // Counts one connection on a context until it is destroyed.
    class Hold {
    public:
        Hold(std::shared_ptr<ContextLoad> load, std::size_t index) : load_(std::move(load)), index_(index) {}
        Hold(Hold&& other) noexcept = default;
        Hold& operator=(Hold&&) = delete;
        ~Hold() {
            if (load_) load_->release(index_);
        }

    private:
        std::shared_ptr<ContextLoad> load_;
        std::size_t index_;
    };

    explicit ContextLoad(std::size_t contexts) : live_(contexts, 0) {}

    // The context with the fewest live connections of this server; among equals, the first at
    // or after a start that moves on by one with each call, so a quiet server still spreads.
    static std::pair<std::size_t, Hold> place(const std::shared_ptr<ContextLoad>& load) {
        std::lock_guard lock(load->mu_);
        const std::size_t n = load->live_.size();
        const std::size_t start = load->next_++ % n;
        std::size_t best = start;
        for (std::size_t step = 1; step < n; ++step) {
            const std::size_t i = (start + step) % n;
            if (load->live_[i] < load->live_[best]) best = i;
        }
        ++load->live_[best];
        return {best, Hold(load, best)};
    }

private:
    void release(std::size_t index) {
        std::lock_guard lock(mu_);
        --live_[index];
    }

    std::mutex mu_;
    std::vector<std::size_t> live_;
    std::size_t next_ = 0;
};

// One connection task; `slot` (when the server has a limit) and `placed` (its count on its
// context) are given back when it ends, however it ends.
runtime::Task<void> hold_slot_while(runtime::Task<void> conn, [[maybe_unused]] std::optional<runtime::Permit> slot,
                                    [[maybe_unused]] std::optional<ContextLoad::Hold> placed) {
    co_await std::move(conn);
}

}  // namespace

bool ServerTasks::is_stopped() {
    std::lock_guard lock(mu);
    return stopped;
}

std::vector<runtime::TaskHandle> ServerTasks::stop() {
    std::lock_guard lock(mu);
    stopped = true;
    std::vector<runtime::TaskHandle> tasks = std::move(connections);
    connections.clear();
    tasks.push_back(accept_loop);
    return tasks;
}

runtime::Task<void> accept_connections(asio::ip::tcp::acceptor acceptor, std::shared_ptr<ServerTasks> tasks,
                                       AcceptLoopOptions options, ServeConnection serve) {
    auto ex = co_await asio::this_coro::executor;
    // On a runtime's contexts each connection goes where this server has the fewest; elsewhere
    // (a plain io_context) each gets a strand of its own.
    auto* home = runtime::runtime_context_of(ex);
    std::shared_ptr<ContextLoad> load;
    if (home) load = std::make_shared<ContextLoad>(home->owner().context_count());
    std::optional<runtime::AsyncSemaphore> slots;
    if (options.max_connections > 0) slots.emplace(options.max_connections);
    auto backoff = kFirstAcceptBackoff;
    bool failing = false;
    for (;;) {
        std::optional<runtime::Permit> slot;
        if (slots) {
            auto acquire = slots->acquire();
            slot = co_await std::move(acquire);
        }
        std::optional<ContextLoad::Hold> placed;
        runtime::Executor conn_ex;
        if (load) {
            auto [index, hold] = ContextLoad::place(load);
            conn_ex = home->owner().context(index).get_executor();
            placed.emplace(std::move(hold));
        } else {
            conn_ex = runtime::fresh_strand(ex);
        }
        auto [ec, socket] = co_await acceptor.async_accept(conn_ex, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || tasks->is_stopped()) co_return;
            if (!failing) {
                KESTRUM_LOG_WARN(options.log_target, options.failure_message,
                                 log::field("err", io_error(ec)));
                failing = true;
            }
            slot.reset();
            placed.reset();
            co_await runtime::sleep_for(backoff);
            backoff = std::min(backoff * 2, kMaxAcceptBackoff);
            continue;
        }
        failing = false;
        backoff = kFirstAcceptBackoff;
        auto stream = std::make_shared<Socket>(std::move(socket));
        std::lock_guard lock(tasks->mu);
        if (tasks->stopped) co_return;  // the socket closes with this frame
        std::erase_if(tasks->connections, [](const runtime::TaskHandle& h) { return h.finished(); });
        auto conn = hold_slot_while(serve(std::move(stream)), std::move(slot), std::move(placed));
        tasks->connections.push_back(runtime::TaskHandle::spawn_on(conn_ex, std::move(conn)));
    }
}

}  // namespace kestrum::transport::tcp
