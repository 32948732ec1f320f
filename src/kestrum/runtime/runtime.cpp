#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/closed_with_context.hpp"
#include "kestrum/runtime/current_context.hpp"
#include "kestrum/runtime/fork_stamp.hpp"
#include "kestrum/runtime/unfinished_tasks.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::runtime {

namespace {
constexpr std::string_view kTarget = "kestrum::runtime";
// Set on every worker thread of a Runtime: calls that block or join the workers refuse to run there.
thread_local bool t_on_runtime_thread = false;
// The context a Runtime's worker thread runs; null elsewhere.
thread_local RuntimeContext* t_context = nullptr;
// How many fork() children deep this process is: raised by one in every child (see the fork
// handlers below), so a runtime made before the fork can tell it runs in a copy of its process.
std::atomic<std::uint64_t> g_forks{0};
// See unfinished_tasks.hpp.
std::atomic<std::uint64_t> g_unfinished_tasks_dropped{0};
std::atomic<int> g_contexts_going{0};
}

Runtime::Runtime(RuntimeOptions options)
    : owner_pid_(::getpid()), forks_at_start_(g_forks.load(std::memory_order_relaxed)) {
    std::size_t n = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    contexts_.reserve(n);
    work_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        contexts_.push_back(std::make_unique<RuntimeContext>(*this, i));
        work_.push_back(asio::make_work_guard(*contexts_.back()));
        // A context opens its reactor's descriptors (epoll, eventfd, timerfd) when its first
        // socket or timer is made. Open them now: made later, when a connection is accepted
        // onto the context, they could fail for want of descriptors and stop an accept loop.
        { asio::ip::tcp::socket opens_reactor(*contexts_.back()); }
        { asio::steady_timer opens_timers(*contexts_.back()); }
    }
    threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        threads_.emplace_back([this, i, name = options.thread_name, hook = options.on_thread_start] {
            t_on_runtime_thread = true;
            t_context = contexts_[i].get();
            set_thread_name(name);
            if (hook) hook(i);
            contexts_[i]->run();
        });
    }
}

Error destroyed_unfinished_error() { return Error("the task was destroyed before it ended: its runtime stopped"); }

void note_unfinished_task_dropped() { g_unfinished_tasks_dropped.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t unfinished_tasks_dropped() { return g_unfinished_tasks_dropped.load(std::memory_order_relaxed); }

ContextsGoing::ContextsGoing() { g_contexts_going.fetch_add(1, std::memory_order_acq_rel); }

ContextsGoing::~ContextsGoing() { g_contexts_going.fetch_sub(1, std::memory_order_acq_rel); }

bool contexts_going() { return g_contexts_going.load(std::memory_order_acquire) > 0; }

Runtime::~Runtime() {
    shutdown();
    // Handlers queued on one context may own sockets, timers and executors of another (a
    // coroutine parked on a connection of a second context), and destroying them may queue
    // more. So every context drops its queued handlers while all of them still exist, twice to
    // catch what the first round queued, and only then are the contexts destroyed. A task
    // destroyed unfinished queues its joiners, and a joiner may be such a task in turn: the
    // rounds go on, a bounded number of times, while the last one destroyed one.
    constexpr int kMaxRounds = 16;
    auto dropped = unfinished_tasks_dropped();
    for (int round = 0; round < kMaxRounds; ++round) {
        for (auto& ctx : contexts_) ctx->drop_pending();
        const auto now = unfinished_tasks_dropped();
        if (round >= 1 && now == dropped) break;
        dropped = now;
    }
    // From here a context destroyed may hold a task whose joiner is on a context already gone.
    ContextsGoing going;
    while (!contexts_.empty()) contexts_.pop_back();
}

void Runtime::shutdown() {
    if (forked_away()) {
        abandon_parents_parts();
        return;
    }
    if (on_runtime_thread()) {
        fatal("Runtime::shutdown called on a runtime thread: it would join the thread it runs on; "
              "stop the runtime from a thread outside it");
    }
    for (auto& w : work_) w.reset();
    for (auto& ctx : contexts_) ctx->stop();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    threads_.clear();
}

void Runtime::refuse_block_on_runtime_thread() {
    if (on_runtime_thread()) {
        fatal("Runtime::block_on called on a runtime thread: it would block a thread the task may need; "
              "co_await the task instead");
    }
}

bool Runtime::forked_away() const { return g_forks.load(std::memory_order_relaxed) != forks_at_start_; }

// Counted by the same fork handlers as the runtimes' own stamp.
ForkStamp::ForkStamp() : owner_pid_(::getpid()), forks_at_start_(g_forks.load(std::memory_order_relaxed)) {}

bool ForkStamp::forked_away() const { return g_forks.load(std::memory_order_relaxed) != forks_at_start_; }

void Runtime::refuse_if_forked_away() const {
    if (!forked_away()) return;
    throw Error(fmt::format("this runtime belongs to the parent process {} (its threads stay there and its descriptors "
                            "are shared with it): make a new runtime in this forked process {}",
                            owner_pid_, ::getpid()));
}

void Runtime::abandon_parents_parts() {
    // Joining a thread of the parent would wait for ever; destroying a context would run the
    // destructors of the parent's queued tasks and sockets and close or re-arm descriptors that
    // the parent's contexts still use (the epoll set, the timer), and a work guard's release
    // wakes the parent's reactor. None of it may run here: the parts stay as they are.
    new std::vector<std::thread>(std::move(threads_));
    new std::vector<asio::executor_work_guard<asio::io_context::executor_type>>(std::move(work_));
    new std::vector<std::unique_ptr<RuntimeContext>>(std::move(contexts_));
    threads_.clear();
    work_.clear();
    contexts_.clear();
}

namespace {

// The ClosedWithContext objects of one context. Asio shuts a context's services down (newest
// first, its own scheduler last) each time the context drops its queued work: the handlers the
// objects complete then are queued and dropped in the same round or the next.
class ClosedWithContextService : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit ClosedWithContextService(asio::execution_context& ctx) : service(ctx) {}

    void add(std::weak_ptr<ClosedWithContext> what) {
        std::lock_guard lock(mu_);
        // Forget the ones gone whenever the list has doubled since the last sweep.
        if (items_.size() >= 2 * swept_size_ + 8) {
            std::erase_if(items_, [](const auto& w) { return w.expired(); });
            swept_size_ = items_.size();
        }
        items_.push_back(std::move(what));
    }

    void shutdown() override {
        std::vector<std::weak_ptr<ClosedWithContext>> items;
        {
            std::lock_guard lock(mu_);
            items.swap(items_);
            swept_size_ = 0;
        }
        for (auto& w : items) {
            if (auto what = w.lock()) what->close_with_context();
        }
    }

private:
    std::mutex mu_;
    std::vector<std::weak_ptr<ClosedWithContext>> items_;
    std::size_t swept_size_ = 0;
};

}  // namespace

void close_with_context(const Executor& ex, std::weak_ptr<ClosedWithContext> what) {
    auto& ctx = asio::query(ex, asio::execution::context);
    asio::use_service<ClosedWithContextService>(ctx).add(std::move(what));
}

bool on_runtime_thread() { return t_on_runtime_thread; }

RuntimeContext* current_context() { return t_context; }

namespace {
constexpr std::size_t kNoHome = static_cast<std::size_t>(-1);
// The calling thread's home context, as a number taken in turn (modulo a runtime's context count).
thread_local std::size_t t_home = kNoHome;
std::atomic<std::size_t> g_next_home{0};
}  // namespace

RuntimeContext& Runtime::home_context() {
    if (t_home == kNoHome) t_home = g_next_home.fetch_add(1, std::memory_order_relaxed);
    return *contexts_[t_home % contexts_.size()];
}

void Runtime::spawn(Task<void> task, std::string name) {
    asio::co_spawn(executor(), std::move(task), [name = std::move(name)](std::exception_ptr ep) {
        if (!ep) return;
        auto err = to_error(ep);
        KESTRUM_LOG_WARN(kTarget, "background task failed", log::field("task", name), log::field("err", err));
    });
}

namespace {
using IoExecutor = asio::io_context::executor_type;

// The io_context executor behind `ex`, unwrapping a strand; empty for other executors.
std::optional<IoExecutor> io_executor_of(const Executor& ex) {
    if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
    if (const auto* io = ex.target<IoExecutor>()) return *io;
    return std::nullopt;
}

std::atomic<std::uint64_t> g_off_context_steps{0};

// The contexts of every live Runtime, by their io_context.
struct ContextRegistry {
    std::shared_mutex mu;
    std::unordered_map<const asio::io_context*, RuntimeContext*> contexts;
};

ContextRegistry& context_registry() {
    static auto* registry = new ContextRegistry();
    return *registry;
}
}  // namespace

RuntimeContext::RuntimeContext(Runtime& owner, std::size_t index) : asio::io_context(1), owner_(owner), index_(index) {
    auto& reg = context_registry();
    std::unique_lock lock(reg.mu);
    reg.contexts[this] = this;
}

RuntimeContext::~RuntimeContext() {
    auto& reg = context_registry();
    std::unique_lock lock(reg.mu);
    reg.contexts.erase(this);
}

RuntimeContext* runtime_context_of(const Executor& ex) {
    const auto io = io_executor_of(ex);
    if (!io) return nullptr;
    auto& reg = context_registry();
    std::shared_lock lock(reg.mu);
    auto it = reg.contexts.find(&io->context());
    return it == reg.contexts.end() ? nullptr : it->second;
}

Executor fresh_strand(const Executor& ex) {
    if (auto* ctx = runtime_context_of(ex)) return ctx->owner().executor();
    if (const auto io = io_executor_of(ex)) return asio::make_strand(*io);
    return asio::make_strand(ex);
}

Executor this_thread_or_fresh(const Executor& ex) {
    auto* here = current_context();
    const auto* home = runtime_context_of(ex);
    if (here != nullptr && home != nullptr && &here->owner() == &home->owner()) return here->get_executor();
    return fresh_strand(ex);
}

Executor caller_strand(const Executor& ex) {
    if (runtime_context_of(ex)) return ex;
    return fresh_strand(ex);
}

bool runs_here(const Executor& ex) {
    const auto io = io_executor_of(ex);
    return !io || io->running_in_this_thread();
}

void note_connection_step(const Executor& socket_executor) {
    if (!runs_here(socket_executor)) g_off_context_steps.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t off_context_connection_steps() { return g_off_context_steps.load(std::memory_order_relaxed); }

void set_thread_name(const std::string& name) {
    std::string n = name.substr(0, 15);
    pthread_setname_np(pthread_self(), n.c_str());
}

std::size_t blocking_pool_threads() { return std::max<std::size_t>(16, 2 * std::thread::hardware_concurrency()); }

namespace {
struct BlockingPoolSetup {
    std::mutex mu;
    bool built = false;
    std::string thread_name;
    std::function<void()> on_thread_start;
};

BlockingPoolSetup& blocking_pool_setup() {
    static auto* setup = new BlockingPoolSetup();
    return *setup;
}

// The pool, once built. Never destroyed: jobs may still be running while static destructors
// run. A forked child starts with none (its copy of the parent's pool has no threads).
std::atomic<BlockingPool*> g_blocking_pool{nullptr};

BlockingPool& build_blocking_pool() {
    auto& setup = blocking_pool_setup();
    std::lock_guard lock(setup.mu);
    if (auto* built = g_blocking_pool.load(std::memory_order_acquire)) return *built;
    setup.built = true;
    auto* pool = new BlockingPool(BlockingPool::Options{blocking_pool_threads(), setup.thread_name, setup.on_thread_start});
    g_blocking_pool.store(pool, std::memory_order_release);
    return *pool;
}
}  // namespace

bool configure_blocking_pool(std::string thread_name, std::function<void()> on_thread_start) {
    auto& setup = blocking_pool_setup();
    std::lock_guard lock(setup.mu);
    if (setup.built) return false;
    setup.thread_name = std::move(thread_name);
    setup.on_thread_start = std::move(on_thread_start);
    return true;
}

BlockingPool& blocking_pool() {
    if (auto* pool = g_blocking_pool.load(std::memory_order_acquire)) return *pool;
    return build_blocking_pool();
}

namespace {
// fork() copies a lock in whatever state another thread held it: the registry of contexts is
// held by every runtime_context_of, and a child that found it held would hang making its first
// runtime. So a fork waits until both locks are free and holds them across the fork; the parent
// then releases them, and the child, whose one thread has another id than the one that took
// them (a read-write lock knows its writer by thread id), starts from fresh ones. The child also
// counts the fork (the runtimes it copied are its parent's) and forgets the parent's blocking
// pool, whose threads it does not have.
void before_fork() {
    blocking_pool_setup().mu.lock();
    context_registry().mu.lock();
}

void after_fork_in_parent() {
    context_registry().mu.unlock();
    blocking_pool_setup().mu.unlock();
}

void after_fork_in_child() {
    g_forks.fetch_add(1, std::memory_order_relaxed);
    g_blocking_pool.store(nullptr, std::memory_order_release);
    new (&context_registry().mu) std::shared_mutex();
    new (&blocking_pool_setup().mu) std::mutex();
}

// Installed when the library is loaded, before any thread of it exists.
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}  // namespace

namespace detail {

namespace {
using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

struct Waiting;

// The blocking calls whose awaiters live on one execution context, shared by that context's
// BlockingCalls service and every call it tracks. One mutex guards it and every Waiting
// registered here. A completion is taken out under the mutex but posted after it is released
// (a thread woken by the post would otherwise block on the mutex at once, and a batch whose
// jobs end together would queue on it); `posting` counts the completions taken out and not yet
// posted, and the context's destruction waits until it is 0 before it goes on.
struct Tracker {
    std::mutex mu;
    std::condition_variable job_ended;
    bool closed = false;  // the context is being destroyed: post nothing into it any more
    std::size_t posting = 0;
    // Whether the context's destruction waits on job_ended: only then does a call notify.
    bool shutdown_waiting = false;
    std::unordered_set<std::shared_ptr<Waiting>> pending;  // awaiter not completed yet
};

// A completion taken out of its tracker, posted by post_taken outside the tracker's mutex.
struct TakenCompletion {
    std::shared_ptr<Tracker> tracker;
    Handler handler;
    Executor executor;
    boost::system::error_code ec;
};

std::mutex g_post_pause_mu;
std::shared_ptr<const std::function<void()>> g_post_pause;
std::atomic<bool> g_post_pause_set{false};

void pause_before_completion_post() {
    if (!g_post_pause_set.load(std::memory_order_acquire)) return;
    std::shared_ptr<const std::function<void()>> pause;
    {
        std::lock_guard lock(g_post_pause_mu);
        pause = g_post_pause;
    }
    if (pause) (*pause)();
}

// Posts the completion (the context is alive: its destruction waits for `posting` to drop),
// then gives up its count.
void post_taken(TakenCompletion taken, bool from_pool) {
    if (from_pool) pause_before_completion_post();
    auto ec = taken.ec;
    asio::post(taken.executor, [h = std::move(taken.handler), ec]() mutable { std::move(h)(ec); });
    // The executor refers to the context's services: it goes before the count does.
    { auto gone = std::move(taken.executor); }
    auto& tracker = *taken.tracker;
    bool wake = false;
    {
        std::lock_guard lock(tracker.mu);
        --tracker.posting;
        wake = tracker.shutdown_waiting && tracker.posting == 0;
    }
    if (wake) tracker.job_ended.notify_all();
}

// Shared between the pool job and the awaiter; whichever of "job finished" and "awaiter
// cancelled" comes first completes the awaiter, exactly once. Guarded by tracker->mu.
struct Waiting : std::enable_shared_from_this<Waiting> {
    std::shared_ptr<Tracker> tracker;
    std::optional<Handler> handler;
    // The awaiter's executor. Dropped together with the handler: a strand executor refers to
    // its context's services, so it must not outlive the context either.
    std::optional<Executor> executor;
    // A joined wait ignores cancellation until the job has ended, then reports it.
    bool joined = false;
    bool cancelled = false;
    bool ended = false;  // the job has run to its end

    // Caller holds tracker->mu. Takes the completion out for posting after the lock is
    // released, counted in tracker->posting; none when it was completed already or the
    // context is being destroyed.
    std::optional<TakenCompletion> take_locked(boost::system::error_code ec) {
        if (!handler || tracker->closed) return std::nullopt;
        TakenCompletion taken{tracker, std::move(*handler), std::move(*executor), ec};
        handler.reset();
        executor.reset();
        tracker->pending.erase(shared_from_this());
        ++tracker->posting;
        return taken;
    }

    void cancel() {
        std::optional<TakenCompletion> taken;
        {
            std::lock_guard lock(tracker->mu);
            if (joined) {
                cancelled = true;
                return;
            }
            taken = take_locked(asio::error::operation_aborted);
        }
        if (taken) post_taken(std::move(*taken), false);
    }

    void finish() {
        std::optional<TakenCompletion> taken;
        bool wake = false;
        {
            std::lock_guard lock(tracker->mu);
            ended = true;
            taken = take_locked(cancelled ? boost::system::error_code(asio::error::operation_aborted)
                                          : boost::system::error_code());
            wake = tracker->shutdown_waiting;
        }
        // A destruction waiting for this joined job learns it ended; it still waits for the post.
        if (wake) tracker->job_ended.notify_all();
        if (taken) post_taken(std::move(*taken), true);
    }
};

// Lives as long as its execution context (an io_context, a thread pool). When the context is
// destroyed it first waits for the joined jobs still running (they write into memory that the
// awaiting coroutines own, and they are bounded), then drops every awaiter that has not been
// completed, as the context drops the rest of its pending work. A fire-and-forget job goes on
// running; its completion is simply never posted into the dead context.
class BlockingCalls : public asio::execution_context::service {
public:
    using key_type = BlockingCalls;
    static asio::execution_context::id id;

    explicit BlockingCalls(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), tracker(std::make_shared<Tracker>()) {}

    void shutdown() override {
        std::vector<Handler> orphans;
        std::vector<Executor> executors;
        {
            std::unique_lock lock(tracker->mu);
            tracker->closed = true;
            tracker->shutdown_waiting = true;
            tracker->job_ended.wait(lock, [&] {
                if (tracker->posting > 0) return false;
                for (auto& w : tracker->pending) {
                    if (w->joined && !w->ended) return false;
                }
                return true;
            });
            tracker->shutdown_waiting = false;
            for (auto& w : tracker->pending) {
                if (w->handler) orphans.push_back(std::move(*w->handler));
                if (w->executor) executors.push_back(std::move(*w->executor));
                w->handler.reset();
                w->executor.reset();
            }
            tracker->pending.clear();
        }
        // Destroying a handler destroys the coroutine frames waiting on it: outside the lock.
        orphans.clear();
        executors.clear();
    }

    std::shared_ptr<Tracker> tracker;
};

asio::execution_context::id BlockingCalls::id;

std::shared_ptr<Tracker> tracker_for(const Executor& ex) {
    auto& ctx = asio::query(ex, asio::execution::context);
    return asio::use_service<BlockingCalls>(ctx).tracker;
}

// Not a coroutine: the initiation lambda must not live in a coroutine frame (g++ 12 mishandles
// temporaries inside co_await expressions).
Task<void> start_blocking(std::shared_ptr<BlockingCall> call, std::shared_ptr<Waiting> waiting) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [call, waiting](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            waiting->executor.emplace(asio::get_associated_executor(handler));
            waiting->tracker = tracker_for(*waiting->executor);
            {
                std::lock_guard lock(waiting->tracker->mu);
                // A context being destroyed starts nothing new: the handler is dropped here.
                if (waiting->tracker->closed) return;
                waiting->handler.emplace(std::move(handler));
                waiting->tracker->pending.insert(waiting);
            }
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Waiting>(waiting)](asio::cancellation_type) {
                    if (auto w = weak.lock()) w->cancel();
                });
            }
            blocking_pool().post([call, waiting] {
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

void set_completion_post_pause_for_testing(std::function<void()> pause) {
    std::lock_guard lock(g_post_pause_mu);
    g_post_pause = pause ? std::make_shared<const std::function<void()>>(std::move(pause)) : nullptr;
    g_post_pause_set.store(g_post_pause != nullptr, std::memory_order_release);
}

}  // namespace detail

}  // namespace kestrum::runtime
