// Lifetime and stop-path behaviour shared by every wait primitive: a waiter that is granted
// after its primitive was destroyed, and close() failing current and later waiters.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/rwlock.hpp"
#include "kestrum/runtime/sync.hpp"

namespace kestrum::runtime {
namespace {

using namespace std::chrono_literals;

// Awaits `wait` and drops what it got; sets `done` when the wait succeeded.
template <class T>
Task<void> wait_then_drop(Task<T> wait, std::shared_ptr<bool> done) {
    auto got = co_await std::move(wait);
    *done = true;
}

Task<void> wait_void(Task<void> wait, std::shared_ptr<bool> done) {
    co_await std::move(wait);
    *done = true;
}

// A context driven by the test thread, so the test decides when a parked waiter resumes.
class ManualContext {
public:
    std::future<void> start(Task<void> task) {
        auto fut = asio::co_spawn(ctx_, std::move(task), asio::use_future);
        ctx_.poll();
        return fut;
    }
    // Runs everything that is ready (bounded, so a waiter that was never woken cannot hang the test).
    void run() {
        ctx_.restart();
        ctx_.run_for(60s);
    }

private:
    asio::io_context ctx_;
};

// One primitive, already taken by someone else, so that a new wait parks. `grant` lets the
// parked waiter through; `destroy` destroys the primitive object (its owner going away);
// `close` closes it; `wait` starts one more waiter (the Task is made at once, from the
// object, as a caller does).
struct Taken {
    std::function<Task<void>(std::shared_ptr<bool>)> wait;
    std::function<void()> grant;
    std::function<void()> destroy;
    std::function<void()> close;
};

struct Row {
    const char* name;
    std::function<Taken()> make;
};

Taken taken_semaphore() {
    auto sem = std::make_shared<std::unique_ptr<AsyncSemaphore>>(std::make_unique<AsyncSemaphore>(1));
    auto held = std::make_shared<std::optional<Permit>>((*sem)->try_acquire());
    return {[sem](std::shared_ptr<bool> done) { return wait_then_drop((*sem)->acquire(), std::move(done)); },
            [held] { held->reset(); }, [sem] { sem->reset(); }, [sem] { (*sem)->close(); }};
}

Taken taken_mutex() {
    auto mu = std::make_shared<std::unique_ptr<AsyncMutex>>(std::make_unique<AsyncMutex>());
    auto held = std::make_shared<std::optional<AsyncMutex::Guard>>((*mu)->try_lock());
    return {[mu](std::shared_ptr<bool> done) { return wait_then_drop((*mu)->lock(), std::move(done)); },
            [held] { held->reset(); }, [mu] { mu->reset(); }, [mu] { (*mu)->close(); }};
}

// A reader waits behind a writer, or a writer behind a reader.
Taken taken_rwlock(bool wait_to_write) {
    auto rw = std::make_shared<std::unique_ptr<AsyncRwLock>>(std::make_unique<AsyncRwLock>());
    auto held = std::make_shared<std::optional<AsyncRwLock::Guard>>(wait_to_write ? (*rw)->try_read()
                                                                                  : (*rw)->try_write());
    return {[rw, wait_to_write](std::shared_ptr<bool> done) {
                return wait_then_drop(wait_to_write ? (*rw)->write() : (*rw)->read(), std::move(done));
            },
            [held] { held->reset(); }, [rw] { rw->reset(); }, [rw] { (*rw)->close(); }};
}

Taken taken_notify() {
    auto n = std::make_shared<std::unique_ptr<Notify>>(std::make_unique<Notify>());
    return {[n](std::shared_ptr<bool> done) { return wait_void((*n)->notified(), std::move(done)); },
            [n] { (*n)->notify_one(); }, [n] { n->reset(); }, [n] { (*n)->close(); }};
}

Taken taken_event() {
    auto ev = std::make_shared<std::unique_ptr<Event>>(std::make_unique<Event>());
    return {[ev](std::shared_ptr<bool> done) { return wait_void((*ev)->wait(), std::move(done)); },
            [ev] { (*ev)->set(); }, [ev] { ev->reset(); }, [ev] { (*ev)->close(); }};
}

const Row kRows[] = {
    {"semaphore", taken_semaphore},
    {"mutex", taken_mutex},
    {"rwlock read", [] { return taken_rwlock(false); }},
    {"rwlock write", [] { return taken_rwlock(true); }},
    {"notify", taken_notify},
    {"event", taken_event},
};

// The owner grants the waiter and destroys the primitive before the waiter runs again: the
// waiter must finish from the shared state alone (a sanitizer build sees any read of the
// destroyed object).
TEST(PrimitivesTest, WaiterGrantedAfterItsPrimitiveWasDestroyed) {
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        auto taken = row.make();
        ManualContext ctx;
        auto done = std::make_shared<bool>(false);
        auto fut = ctx.start(taken.wait(done));
        ASSERT_FALSE(*done);
        taken.grant();
        taken.destroy();
        ctx.run();
        ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
        EXPECT_NO_THROW(fut.get());
        EXPECT_TRUE(*done);
    }
}

// The Task is made from the object, which is destroyed before the Task is first awaited.
TEST(PrimitivesTest, WaitMadeBeforeThePrimitiveWasDestroyed) {
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        auto taken = row.make();
        auto done = std::make_shared<bool>(false);
        auto wait = taken.wait(done);
        taken.grant();
        taken.destroy();
        ManualContext ctx;
        auto fut = ctx.start(std::move(wait));
        ctx.run();
        ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
        EXPECT_NO_THROW(fut.get());
        EXPECT_TRUE(*done);
    }
}

// What a finished waiter reports: "ok", "closed", or the text of another failure.
std::string outcome(std::future<void>& fut) {
    if (fut.wait_for(0s) != std::future_status::ready) return "still waiting";
    try {
        fut.get();
        return "ok";
    } catch (const Error& e) {
        return e.is_closed() ? "closed" : e.full_text();
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(PrimitivesTest, CloseFailsParkedAndLaterWaiters) {
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        auto taken = row.make();
        ManualContext ctx;
        auto parked_done = std::make_shared<bool>(false);
        auto parked = ctx.start(taken.wait(parked_done));
        taken.close();
        ctx.run();
        EXPECT_EQ(outcome(parked), "closed");

        // Later waiters fail at once, even when what they wait for is then given.
        auto later_done = std::make_shared<bool>(false);
        auto later = ctx.start(taken.wait(later_done));
        taken.grant();
        ctx.run();
        EXPECT_EQ(outcome(later), "closed");
        EXPECT_FALSE(*parked_done || *later_done);
    }
}

TEST(PrimitivesTest, ClosedErrorKeepsItsCauseThroughContext) {
    AsyncSemaphore sem(0);
    sem.close();
    ManualContext ctx;
    auto fut = ctx.start(wait_then_drop(sem.acquire(), std::make_shared<bool>(false)));
    ctx.run();
    try {
        fut.get();
        FAIL() << "acquire on a closed semaphore succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "semaphore closed");
        EXPECT_TRUE(e.context("reserve a slot").context("put").is_closed());
    }
    EXPECT_TRUE(sem.is_closed());
    EXPECT_FALSE(sem.try_acquire().has_value());
}

TEST(PrimitivesTest, EventSetBeforeCloseStaysSet) {
    Event ev;
    ev.set();
    ev.close();
    ManualContext ctx;
    auto fut = ctx.start(wait_void(ev.wait(), std::make_shared<bool>(false)));
    ctx.run();
    EXPECT_EQ(outcome(fut), "ok");
    EXPECT_TRUE(ev.is_set());
}

TEST(PrimitivesTest, CloseFailsABlockedRwLockCaller) {
    AsyncRwLock rw;
    auto writer = rw.try_write();
    ASSERT_TRUE(writer);
    std::promise<std::string> got;
    auto result = got.get_future();
    std::thread blocked([&] {
        try {
            auto g = rw.read_blocking();
            got.set_value("granted");
        } catch (const Error& e) {
            got.set_value(e.is_closed() ? "closed" : e.full_text());
        }
    });
    // Close whether or not the thread has queued yet: either way it must fail.
    rw.close();
    EXPECT_EQ(result.get(), "closed");
    blocked.join();
    EXPECT_THROW(rw.write_blocking(), Error);
}

// A thread outside the runtime that blocks for a mutex keeps its place among the coroutines
// queued before it: it is granted only after the waiter ahead of it has had the mutex and let
// it go, and a close fails it.
TEST(PrimitivesTest, ABlockedMutexCallerKeepsItsTurnAndFailsOnClose) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "granted");
        AsyncMutex mu;
        auto holder = mu.try_lock();
        ASSERT_TRUE(holder);
        ManualContext ctx;
        auto ahead_done = std::make_shared<bool>(false);
        auto ahead = ctx.start(wait_then_drop(mu.lock(), ahead_done));
        std::atomic<bool> ahead_seen{false};
        std::promise<std::string> got;
        auto result = got.get_future();
        std::thread blocked([&] {
            try {
                auto g = mu.lock_blocking();
                ahead_seen = *ahead_done;
                got.set_value("granted");
            } catch (const Error& e) {
                got.set_value(e.is_closed() ? "closed" : e.full_text());
            }
        });
        for (int i = 0; i < 60000 && mu.waiters() < 2; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(mu.waiters(), 2u);
        if (close) {
            mu.close();
            EXPECT_EQ(result.get(), "closed");
        } else {
            holder.reset();
            // The coroutine ahead holds it now; the thread still waits.
            EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
            ctx.run();
            EXPECT_EQ(outcome(ahead), "ok");
            EXPECT_EQ(result.get(), "granted");
            EXPECT_TRUE(ahead_seen.load());
        }
        blocked.join();
        ctx.run();
    }
}

// The read-write lock's blocking reader, as a caller's own thread uses it, keeps its place too:
// behind a coroutine writer that queued before it (while a reader held the lock), it is not let
// in beside the holding reader, is granted only after that writer has had the lock and let it
// go, and a close fails it.
TEST(PrimitivesTest, ABlockedRwLockReaderKeepsItsTurnBehindAQueuedWriterAndFailsOnClose) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "closed" : "granted");
        AsyncRwLock rw;
        auto holder = rw.try_read();
        ASSERT_TRUE(holder);
        ManualContext ctx;
        auto writer_done = std::make_shared<bool>(false);
        // start() runs the writer until it queues behind the holding reader. (ctx.run() here
        // would sit out its whole bound: the parked writer keeps the context busy.)
        auto writer = ctx.start(wait_then_drop(rw.write(), writer_done));
        ASSERT_FALSE(*writer_done);
        ASSERT_FALSE(rw.try_read());
        std::atomic<bool> writer_seen{false};
        std::promise<std::string> got;
        auto result = got.get_future();
        std::thread blocked([&] {
            try {
                auto g = rw.read_blocking();
                writer_seen = *writer_done;
                got.set_value("granted");
            } catch (const Error& e) {
                got.set_value(e.is_closed() ? "closed" : e.full_text());
            }
        });
        // Shared with the holder it would be granted at once; it must wait behind the writer.
        EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
        if (close) {
            rw.close();
            EXPECT_EQ(result.get(), "closed");
        } else {
            holder.reset();
            ctx.run();
            EXPECT_EQ(outcome(writer), "ok");
            EXPECT_EQ(result.get(), "granted");
            EXPECT_TRUE(writer_seen.load());
        }
        blocked.join();
        ctx.run();
    }
}

}  // namespace
}  // namespace kestrum::runtime
