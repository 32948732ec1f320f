#pragma once
// The one way an async primitive here parks a waiter: the waiter's completion handler goes
// into a node of the primitive's FIFO, with a cancellation handler that takes the node out
// again, fails it with operation_aborted and lets the primitive grant what the node held back.
// Internal to kestrum::runtime (semaphore, mutex, notify, event, read-write lock).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"

namespace kestrum::runtime::detail {

using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// What a parked waiter completes with when its primitive is closed. Never seen outside this
// module: the waiting coroutine turns it into the Closed error.
inline boost::system::error_code closed_code() { return asio::error::shut_down; }

// Completes a parked handler through its own executor.
inline void post_completion(std::optional<WaitHandler>& handler, const Executor& executor,
                            boost::system::error_code ec) {
    auto h = std::move(*handler);
    handler.reset();
    asio::post(executor, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
}

// Parks `node` on `state`. State provides `mu`, `waiters` (a list of shared_ptr<Node>),
// `closed`, `grant_locked()` and `static complete(node, ec)`; Node provides `handler` and
// `executor`. A node parked on a closed state fails at once with closed_code().
// Not a coroutine: keeps the initiation lambda out of any coroutine frame (g++ 12 mishandles
// temporaries inside co_await expressions).
template <class State>
Task<void> park_waiter(std::shared_ptr<State> state, std::shared_ptr<typename State::Node> node) {
    using Node = typename State::Node;
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [state, node](auto handler) {
            // Once the waiter is queued it may be granted and resumed on another thread at once,
            // which frees this lambda and its captures (and clears the cancellation slot). So
            // the cancellation handler is installed before queueing, and after queueing only
            // locals on this stack are touched. It is installed after the handler is wrapped,
            // since the wrapper puts its own handler in the slot.
            auto st = state;
            auto nd = node;
            auto slot = asio::get_associated_cancellation_slot(handler);
            nd->executor = asio::get_associated_executor(handler);
            nd->handler.emplace(std::move(handler));
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<State>(st), wnode = std::weak_ptr<Node>(nd)](asio::cancellation_type) {
                    auto q = weak.lock();
                    auto n = wnode.lock();
                    if (!q || !n) return;
                    std::lock_guard lock(q->mu);
                    for (auto it = q->waiters.begin(); it != q->waiters.end(); ++it) {
                        if (*it == n) {
                            q->waiters.erase(it);
                            State::complete(n, asio::error::operation_aborted);
                            // A cancelled head may have held back the waiters behind it.
                            q->grant_locked();
                            return;
                        }
                    }
                });
            }
            std::lock_guard lock(st->mu);
            if (st->closed) {
                State::complete(nd, closed_code());
                return;
            }
            st->waiters.push_back(nd);
            st->grant_locked();
        },
        asio::use_awaitable);
}

// Parks `node` and turns a close of the primitive into the Closed error naming `what`; a
// cancellation stays the operation_aborted system error Asio reports everywhere else.
template <class State>
Task<void> wait_or_closed(std::shared_ptr<State> state, std::shared_ptr<typename State::Node> node, std::string what) {
    try {
        auto parked = park_waiter(std::move(state), std::move(node));
        co_await std::move(parked);
    } catch (const boost::system::system_error& e) {
        if (e.code() != closed_code()) throw;
        throw closed_error(std::move(what));
    }
}

}  // namespace kestrum::runtime::detail
