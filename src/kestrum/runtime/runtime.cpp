#include "kestrum/runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::runtime {

namespace {
constexpr std::string_view kTarget = "kestrum::runtime";
}

Runtime::Runtime(RuntimeOptions options) : work_(asio::make_work_guard(io_)) {
    std::size_t n = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        threads_.emplace_back([this, i, name = options.thread_name, hook = options.on_thread_start] {
            set_thread_name(name);
            if (hook) hook(i);
            io_.run();
        });
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
    }
    threads_.clear();
}

void Runtime::spawn(Task<void> task, std::string name) {
    asio::co_spawn(new_strand(), std::move(task), [name = std::move(name)](std::exception_ptr ep) {
        if (!ep) return;
        auto err = to_error(ep);
        log::warn(kTarget, "background task failed", {log::field("task", name), log::field("err", err)});
    });
}

Executor fresh_strand(const Executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return asio::make_strand(strand->get_inner_executor());
    if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

void set_thread_name(const std::string& name) {
    std::string n = name.substr(0, 15);
    pthread_setname_np(pthread_self(), n.c_str());
}

asio::thread_pool& blocking_pool() {
    // Never destroyed: jobs may still be running while static destructors run.
    static auto* pool = new asio::thread_pool(std::max<std::size_t>(16, 2 * std::thread::hardware_concurrency()));
    return *pool;
}

namespace detail {

namespace {
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

// Shared between the pool job and the awaiter; whichever of "job finished" and "awaiter
// cancelled" comes first completes the awaiter, exactly once.
struct Waiting {
    std::mutex mu;
    std::optional<Handler> handler;
    std::optional<Executor> executor;
    // A joined wait ignores cancellation until the job has ended, then reports it.
    bool joined = false;
    bool cancelled = false;

    void cancel() {
        {
            std::lock_guard lock(mu);
            if (joined) {
                cancelled = true;
                return;
            }
        }
        complete(asio::error::operation_aborted);
    }

    void finish() {
        bool was_cancelled;
        {
            std::lock_guard lock(mu);
            was_cancelled = cancelled;
        }
        complete(was_cancelled ? boost::system::error_code(asio::error::operation_aborted) : boost::system::error_code());
    }

    void complete(boost::system::error_code ec) {
        std::optional<Handler> h;
        Executor ex;
        {
            std::lock_guard lock(mu);
            if (!handler) return;
            h = std::move(handler);
            handler.reset();
            ex = *executor;
        }
        asio::post(ex, [h = std::move(*h), ec]() mutable { std::move(h)(ec); });
    }
};
}  // namespace

namespace {
// Not a coroutine: the initiation lambda must not live in a coroutine frame (g++ 12 mishandles
// temporaries inside co_await expressions).
Task<void> start_blocking(std::shared_ptr<BlockingCall> call, std::shared_ptr<Waiting> waiting) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [call, waiting](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            {
                std::lock_guard lock(waiting->mu);
                waiting->executor = asio::get_associated_executor(handler);
                waiting->handler.emplace(std::move(handler));
            }
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Waiting>(waiting)](asio::cancellation_type) {
                    if (auto w = weak.lock()) w->cancel();
                });
            }
            asio::post(blocking_pool(), [call, waiting] {
                try {
                    call->job();
                } catch (...) {
                    call->failure = std::current_exception();
                }
                waiting->finish();
            });
        },
        asio::use_awaitable);
}
}  // namespace

Task<void> await_blocking(std::shared_ptr<BlockingCall> call, bool joined) {
    auto waiting = std::make_shared<Waiting>();
    waiting->joined = joined;
    return start_blocking(std::move(call), std::move(waiting));
}

}  // namespace detail

}  // namespace kestrum::runtime
