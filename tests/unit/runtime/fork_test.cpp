// A process forked from one with a running Runtime: the child's copy of the runtime fails at
// once instead of waiting for threads the child does not have, freeing it joins and closes
// nothing, and a runtime made in the child works. Each child runs under a watchdog alarm, so a
// child that hangs fails the test instead of stalling it.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/error/error.hpp"
#include "kestrum/runtime/runtime.hpp"
#include "kestrum/runtime/timeout.hpp"

namespace kestrum::runtime {
namespace {

using namespace std::chrono_literals;

constexpr unsigned kWatchdogSeconds = 60;

RuntimeOptions small_runtime(std::size_t threads, std::string name) {
    RuntimeOptions o;
    o.threads = threads;
    o.thread_name = std::move(name);
    return o;
}

// A little of everything a call uses: a timer on its context and a job on the blocking pool.
Task<int> timer_then_blocking_job(int value) {
    co_await sleep_for(1ms);
    auto job = [value] { return value + 1; };
    co_return co_await spawn_blocking(std::move(job));
}

// Runs `body` in a forked child and returns what went wrong there: the text `body` returned or
// threw, or how the child ended; empty when all went well.
std::string in_child(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe(report) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(report[0]);
        ::alarm(kWatchdogSeconds);
        std::string failure;
        try {
            failure = body();
        } catch (const std::exception& e) {
            failure = std::string("threw: ") + e.what();
        }
        [[maybe_unused]] auto written = ::write(report[1], failure.data(), failure.size());
        ::_exit(failure.empty() ? 0 : 1);
    }
    ::close(report[1]);
    std::string failure;
    char chunk[256];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) != 0;) {
        if (n > 0) failure.append(chunk, static_cast<std::size_t>(n));
        else if (errno != EINTR) break;
    }
    ::close(report[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        return WTERMSIG(status) == SIGALRM ? "the child hung" : "the child died of signal " + std::to_string(WTERMSIG(status));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return failure.empty() ? "the child failed" : failure;
    return failure;
}

TEST(RuntimeFork, ARuntimeFromBeforeTheForkFailsAtOnceInTheChildAndOneMadeThereWorks) {
    auto parents = std::make_unique<Runtime>(small_runtime(2, "fork-parent"));
    // Its threads, a timer and the blocking pool are all in use before the fork.
    ASSERT_EQ(parents->block_on(timer_then_blocking_job(1)), 2);
    const pid_t parent_pid = ::getpid();

    EXPECT_EQ(in_child([&]() -> std::string {
                  if (!parents->forked_away()) return "the parent's runtime does not know it was forked away";
                  try {
                      parents->block_on(timer_then_blocking_job(1));
                      return "block_on on the parent's runtime answered";
                  } catch (const Error& e) {
                      const auto want = fmt::format(
                          "this runtime belongs to the parent process {} (its threads stay there and its "
                          "descriptors are shared with it): make a new runtime in this forked process {}",
                          parent_pid, ::getpid());
                      if (e.message() != want) return "unexpected error: " + e.message();
                  }
                  // Freeing the copy must not join the parent's threads (they are not here).
                  parents.reset();
                  Runtime own(small_runtime(2, "fork-child"));
                  if (own.forked_away()) return "the child's own runtime counts as forked away";
                  const int got = own.block_on(timer_then_blocking_job(41));
                  return got == 42 ? "" : "the child's runtime answered " + std::to_string(got);
              }),
              "");
    // The parent's runtime goes on as before.
    EXPECT_FALSE(parents->forked_away());
    EXPECT_EQ(parents->block_on(timer_then_blocking_job(2)), 3);
}

// Forks taken while other threads keep using the runtime (each context lookup holds the
// registry of contexts for a moment, and blocking jobs come and go): every child still makes a
// runtime of its own and uses it.
TEST(RuntimeFork, ForksWhileTheRuntimeIsBusyLeaveEveryChildAbleToMakeItsOwn) {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's own allocator takes no part in fork here: a child forked while another
    // thread is inside it can find its lock taken for ever, which this test would report as a
    // hang of ours. The plain build runs it.
    GTEST_SKIP() << "forks while other threads allocate are not safe under AddressSanitizer's allocator";
#endif
    Runtime parents(small_runtime(2, "fork-busy"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i) {
        busy.emplace_back([&] {
            while (!stop.load()) (void)runtime_context_of(parents.executor());
        });
    }
    busy.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) parents.block_on(timer_then_blocking_job(i));
    });
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(in_child([round]() -> std::string {
                      Runtime own(small_runtime(1, "fork-own"));
                      const int got = own.block_on(timer_then_blocking_job(round));
                      return got == round + 1 ? "" : "the child's runtime answered " + std::to_string(got);
                  }),
                  "")
            << "round " << round;
    }
    stop = true;
    for (auto& t : busy) t.join();
}

}  // namespace
}  // namespace kestrum::runtime
