#pragma once
// Channel<T>: a bounded async queue from any number of senders to any number of receivers.
// A sender waits while the channel is full; a receiver waits while it is empty. close() fails
// every waiting and later sender at once; receivers first drain what was sent, then fail. Both
// fail with the Closed error (Error::is_closed()). A send or receive cancelled by a deadline or
// an abort has no effect: nothing is queued, and no item is taken and lost. The Channel object
// is a handle: copies share one queue, and a waiting call holds the queue, not the handle.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/sync.hpp"

namespace kestrum::runtime {

template <class T>
class Channel {
public:
    // `capacity` items at most (0 counts as 1).
    explicit Channel(std::size_t capacity) : state_(std::make_shared<State>(capacity == 0 ? 1 : capacity)) {}

    Task<void> send(T value) const { return send_to(state_, std::move(value)); }
    Task<T> receive() const { return receive_from(state_); }
    void close() const {
        {
            std::lock_guard lock(state_->mu);
            state_->closed = true;
        }
        state_->free_slots.close();
        state_->readable.close();
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mu);
        return state_->closed;
    }
    // Items queued now.
    std::size_t size() const {
        std::lock_guard lock(state_->mu);
        return state_->items.size();
    }

private:
    struct State {
        explicit State(std::size_t capacity) : free_slots(capacity) {}
        std::mutex mu;
        std::deque<T> items;
        bool closed = false;
        AsyncSemaphore free_slots;  // one permit per free place in `items`
        Notify readable;            // items were added (or the channel closed)
    };

    static bool cancellation_requested(const asio::cancellation_state& cs) {
        return cs.cancelled() != asio::cancellation_type::none;
    }

    static Task<void> send_to(std::shared_ptr<State> state, T value) {
        std::optional<Permit> slot;
        try {
            auto acquiring = state->free_slots.acquire(1);
            auto permit = co_await std::move(acquiring);
            slot.emplace(std::move(permit));
        } catch (const Error& e) {
            if (!e.is_closed()) throw;
        }
        if (!slot) throw closed_error("channel");
        // A place granted just as the caller gave up goes back (the permit's destructor).
        auto cs = co_await asio::this_coro::cancellation_state;
        if (cancellation_requested(cs)) throw boost::system::system_error(asio::error::operation_aborted);
        {
            std::lock_guard lock(state->mu);
            if (state->closed) throw closed_error("channel");
            state->items.push_back(std::move(value));
            slot->forget();
        }
        state->readable.notify_one();
    }

    static Task<T> receive_from(std::shared_ptr<State> state) {
        bool woken = false;
        for (;;) {
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cancellation_requested(cs)) {
                // Hand a wake-up meant for this receiver on to the next one.
                if (woken) state->readable.notify_one();
                throw boost::system::system_error(asio::error::operation_aborted);
            }
            std::optional<T> got;
            bool more = false;
            bool closed = false;
            {
                std::lock_guard lock(state->mu);
                if (!state->items.empty()) {
                    got.emplace(std::move(state->items.front()));
                    state->items.pop_front();
                    more = !state->items.empty();
                } else {
                    closed = state->closed;
                }
            }
            if (got) {
                state->free_slots.add_permits(1);
                // Wake-ups given while nobody waited collapse into one; pass the rest on.
                if (more) state->readable.notify_one();
                co_return std::move(*got);
            }
            if (closed) throw closed_error("channel");
            woken = true;
            try {
                auto waiting = state->readable.notified();
                co_await std::move(waiting);
            } catch (const Error& e) {
                // Closed: go round once more to drain what is left, then fail.
                if (!e.is_closed()) throw;
                woken = false;
            }
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace kestrum::runtime
