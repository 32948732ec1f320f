// Blocking jobs against their awaiters: the joined form never writes into caller memory after
// the call returned, and tearing a runtime down with jobs in flight is safe.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "fixtures/test_support.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/runtime/task.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::runtime {
namespace {

using namespace std::chrono_literals;
using kestrum::testing::run;
using Flag = std::shared_ptr<std::atomic<bool>>;
using Buffer = std::array<char, 256>;

Flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

RuntimeOptions small_runtime(std::size_t threads, std::string name) {
    RuntimeOptions o;
    o.threads = threads;
    o.thread_name = std::move(name);
    return o;
}

// Waits (bounded) until `flag` is set; true when it was.
bool wait_for_flag(const Flag& flag) {
    for (int i = 0; i < 60000 && !flag->load(); ++i) std::this_thread::sleep_for(1ms);
    return flag->load();
}

bool all_of(const Buffer& b, char c) {
    for (char x : b) {
        if (x != c) return false;
    }
    return true;
}

// Occupies every thread of the blocking pool until opened, so a job posted now waits in the
// pool's queue. Opens and waits for its own jobs when destroyed.
class PoolPlug {
public:
    PoolPlug() : open_(new_flag()), ended_(std::make_shared<std::atomic<std::size_t>>(0)) {
        for (std::size_t i = 0; i < blocking_pool_threads(); ++i) {
            blocking_pool().post([open = open_, ended = ended_] {
                while (!open->load()) std::this_thread::sleep_for(1ms);
                ended->fetch_add(1);
            });
        }
    }
    ~PoolPlug() {
        open();
        for (int i = 0; i < 60000 && ended_->load() < blocking_pool_threads(); ++i) std::this_thread::sleep_for(1ms);
    }
    void open() { open_->store(true); }
    Flag opened() const { return open_; }

private:
    Flag open_;
    std::shared_ptr<std::atomic<std::size_t>> ended_;
};

// Sets `seen` once it is cancelled. Run beside an operation under the same cancellation, it
// tells the test (deterministically) that the operation's cancellation has been delivered.
Task<void> flag_on_cancel(Flag seen) {
    try {
        co_await sleep_for(1h);
    } catch (const boost::system::system_error&) {
    }
    seen->store(true);
}

// Copies a pattern into `buffer` on the blocking pool under a 1 ms deadline, as a device or
// host read fills a caller's buffer. True when the deadline cut the call short.
Task<bool> fill_under_deadline(std::shared_ptr<Buffer> buffer, Flag job_ended, Flag cancel_seen, bool joined) {
    auto job = [buffer, job_ended] {
        buffer->fill('J');
        job_ended->store(true);
    };
    auto call = joined ? spawn_blocking_joined(std::move(job)) : spawn_blocking(std::move(job));
    auto watch = flag_on_cancel(std::move(cancel_seen));
    using namespace asio::experimental::awaitable_operators;
    auto both = std::move(call) && std::move(watch);
    bool finished = co_await run_for(1ms, std::move(both));
    co_return !finished;
}

TEST(BlockingTest, JoinedJobNeverWritesAfterTheCallReturned) {
    PoolPlug plug;
    auto buffer = std::make_shared<Buffer>();
    buffer->fill('c');
    auto job_ended = new_flag();
    auto cancel_seen = new_flag();
    // The queued job may start only once the deadline has cancelled its awaiter.
    std::thread opener([cancel_seen, open = plug.opened()] {
        wait_for_flag(cancel_seen);
        open->store(true);
    });
    bool timed_out = run(fill_under_deadline(buffer, job_ended, cancel_seen, true));
    bool ended_at_return = job_ended->load();
    buffer->fill('P');  // the caller reuses its buffer at once
    opener.join();
    plug.open();
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(ended_at_return);
    EXPECT_TRUE(all_of(*buffer, 'P'));
}

// The fire-and-forget form, for contrast: its job is still queued when the call returns and
// writes later. That is why borrowed memory needs the joined form.
TEST(BlockingTest, FireAndForgetJobWritesAfterTheCallReturned) {
    auto buffer = std::make_shared<Buffer>();
    auto job_ended = new_flag();
    bool timed_out = false;
    bool ended_at_return = true;
    {
        PoolPlug plug;
        buffer->fill('c');
        timed_out = run(fill_under_deadline(buffer, job_ended, new_flag(), false));
        ended_at_return = job_ended->load();
        buffer->fill('P');
    }
    ASSERT_TRUE(wait_for_flag(job_ended));
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(ended_at_return);
    EXPECT_TRUE(all_of(*buffer, 'J'));
}

// Sets a flag when destroyed: tells when a blocking job's state (and so the pool's handling
// of its completion) is gone.
struct SetOnDestroy {
    Flag flag;
    ~SetOnDestroy() { flag->store(true); }
};

// Awaits a job that writes into a buffer in this coroutine's own frame.
Task<void> fill_frame_buffer(Flag gate, Flag started, Flag ended) {
    std::array<char, 4096> frame_buffer{};
    char* dst = frame_buffer.data();
    auto job = [dst, gate, started, ended] {
        started->store(true);
        while (!gate->load()) std::this_thread::sleep_for(1ms);
        std::fill(dst, dst + 4096, 'J');
        ended->store(true);
    };
    co_await spawn_blocking_joined(std::move(job));
}

// Awaits a job that owns everything it touches.
Task<void> own_job(Flag gate, Flag started, std::shared_ptr<SetOnDestroy> sentinel) {
    auto job = [gate, started, sentinel] {
        started->store(true);
        while (!gate->load()) std::this_thread::sleep_for(1ms);
    };
    co_await spawn_blocking(std::move(job));
}

TEST(BlockingTest, RuntimeTornDownWithJobsInFlight) {
    auto joined_gate = new_flag(), joined_started = new_flag(), joined_ended = new_flag();
    auto own_gate = new_flag(), own_started = new_flag(), own_state_gone = new_flag();
    auto rt = std::make_unique<Runtime>(small_runtime(2, "teardown"));
    rt->spawn(fill_frame_buffer(joined_gate, joined_started, joined_ended));
    auto sentinel = std::make_shared<SetOnDestroy>();
    sentinel->flag = own_state_gone;
    rt->spawn(own_job(own_gate, own_started, std::move(sentinel)));
    ASSERT_TRUE(wait_for_flag(joined_started));
    ASSERT_TRUE(wait_for_flag(own_started));

    // The joined job may end only while the runtime is being destroyed: destruction must wait
    // for it, since it writes into a coroutine frame that destruction frees.
    auto destroying = new_flag();
    std::thread opener([destroying, joined_gate] {
        wait_for_flag(destroying);
        std::this_thread::sleep_for(20ms);
        joined_gate->store(true);
    });
    destroying->store(true);
    rt.reset();
    EXPECT_TRUE(joined_ended->load());
    opener.join();

    // The other job outlives the runtime; its completion must not reach the destroyed context.
    own_gate->store(true);
    EXPECT_TRUE(wait_for_flag(own_state_gone));
}

// A job's completion is taken out of its context's bookkeeping under the lock and posted after
// it: a runtime destroyed in between must wait for the post, never free the context the
// completion is on its way to.
TEST(BlockingTest, RuntimeDestroyedWhileACompletionIsOnItsWay) {
    auto taken = new_flag(), release = new_flag(), posted = new_flag();
    detail::set_completion_post_pause_for_testing([taken, release, posted] {
        taken->store(true);
        wait_for_flag(release);
        posted->store(true);
    });
    auto gate = new_flag(), started = new_flag(), state_gone = new_flag();
    auto rt = std::make_unique<Runtime>(small_runtime(1, "post-race"));
    auto sentinel = std::make_shared<SetOnDestroy>();
    sentinel->flag = state_gone;
    rt->spawn(own_job(gate, started, std::move(sentinel)));
    ASSERT_TRUE(wait_for_flag(started));
    gate->store(true);
    ASSERT_TRUE(wait_for_flag(taken));

    auto destroying = new_flag();
    std::thread opener([destroying, release] {
        wait_for_flag(destroying);
        std::this_thread::sleep_for(20ms);
        release->store(true);
    });
    destroying->store(true);
    rt.reset();
    EXPECT_TRUE(posted->load());
    opener.join();
    detail::set_completion_post_pause_for_testing({});
    // The posted completion was dropped with the context, and the job's state with it.
    EXPECT_TRUE(wait_for_flag(state_gone));
}

TEST(BlockingTest, CancelledWaitReportsATypedCancellation) {
    auto& rt = kestrum::testing::test_runtime();
    auto h = TaskHandle::spawn(rt, sleep_for(1h));
    h.abort();
    run(h.join());
    ASSERT_TRUE(h.failed());
    auto err = to_error(h.failure()).context("step").context("request");
    EXPECT_TRUE(err.is_cancelled());
    EXPECT_FALSE(err.is_timeout());
}

using RuntimeDeathTest = ::testing::Test;

TEST(RuntimeDeathTest, ShutdownOrBlockOnFromARuntimeThreadIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Runtime rt(small_runtime(1, "death"));
            asio::post(rt.executor(), [&rt] { rt.shutdown(); });
            std::this_thread::sleep_for(60s);
        },
        "Runtime::shutdown called on a runtime thread");
    EXPECT_DEATH(
        {
            Runtime rt(small_runtime(1, "death"));
            asio::post(rt.executor(), [&rt] { rt.block_on(sleep_for(1ms)); });
            std::this_thread::sleep_for(60s);
        },
        "Runtime::block_on called on a runtime thread");
}

}  // namespace
}  // namespace kestrum::runtime
