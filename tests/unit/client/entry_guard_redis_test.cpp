// The entry guard: after stop, and in a process forked from the one that made the client, every
// entry point refuses its call before any work, whichever way the call runs (a coroutine, a
// blocking call, or a fast path on the caller's thread, the read and the write of a
// shared-filesystem file there included), and no put is acknowledged and no file read or written.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "kestrum/client/read/batch_get.hpp"
#include "kestrum/client/read/lookup.hpp"
#include "kestrum/client/read/remove.hpp"
#include "kestrum/client/write/put.hpp"
#include "kestrum/storage/object_read.hpp"
#include "unit/client/write_test_support.hpp"

namespace kestrum::client::testing {
namespace {

using kestrum::testing::test_runtime;

constexpr std::uint64_t kArena = 1 << 20;
constexpr std::size_t kSize = 4096;

// What an entry point answered: the text of its first refusal, "answered" when an item (or the
// call) succeeded, or "none" for a fast path that handed the call on.
using Call = std::function<std::string()>;

template <class T>
std::string first_answer(const std::vector<Result<T>>& results) {
    if (results.empty()) return "no items";
    for (const auto& r : results) {
        if (r.ok()) return "answered";
    }
    return results.front().error().message();
}

template <class T>
std::string first_answer(const std::optional<std::vector<Result<T>>>& results) {
    return results ? first_answer(*results) : "none";
}

template <class F>
std::string thrown_by(F call) {
    try {
        call();
    } catch (const Error& e) {
        return e.message();
    }
    return "answered";
}

class EntryGuardTest : public SharedFsClientTest {
protected:
    void SetUp() override {
        start_client("g", kArena);
        held.assign(kSize, 0);
        auto acks = put_raw_gather_batch_blocking(test_runtime(), client, {payloads.item("held", kSize, 1)});
        ASSERT_TRUE(acks.at(0).ok()) << acks[0].error().message();
        ASSERT_TRUE(wait_until([&] { return record_of(store, "held").has_value(); }));
        // A shared-filesystem object whose record the client holds: its read runs on the
        // caller's thread while the client takes calls.
        policy->placement = {TierClass::SharedFs};
        acks = put_raw_gather_batch_blocking(test_runtime(), client, {payloads.item("held-fs", kSize, 2)});
        policy->placement = {TierClass::LocalDram};
        ASSERT_TRUE(acks.at(0).ok()) << acks[0].error().message();
        auto items = fs_gets();
        const auto deadline = runtime::RequestDeadline::from_timeout_ms(5000);
        auto served = get_raw_scatter_batch_here(client, items, model::GetOptions::defaults(), deadline);
        ASSERT_EQ(first_answer(served), "answered");
        held.assign(kSize, 0);
        files_after_setup = files_under(root.path());
        storage::set_object_read_pause_for_testing([this](const std::filesystem::path&) { ++file_reads; });
    }
    void TearDown() override {
        storage::set_object_read_pause_for_testing(nullptr);
        SharedFsClientTest::TearDown();
    }

    std::vector<transport::MemRegion> into_held() {
        return {{reinterpret_cast<std::uint64_t>(held.data()), held.size()}};
    }
    std::vector<ScatterGetItem> gets() { return {ScatterGetItem{"held", into_held()}}; }
    std::vector<ScatterGetItem> fs_gets() { return {ScatterGetItem{"held-fs", into_held()}}; }
    std::vector<RangeScatterGetItem> ranges() { return {RangeScatterGetItem{"held", 0, 16, into_held()}}; }

    // Every entry point of the client, each with a put of a new key or a read of the held one;
    // the coroutine forms and the waits of the blocking ones run on `rt`.
    std::vector<std::pair<std::string, Call>> entry_points(runtime::Runtime& rt) {
        const auto options = model::GetOptions::defaults();
        const auto deadline = [] { return runtime::RequestDeadline::from_timeout_ms(5000); };
        auto* r = &rt;
        return {
            {"put_raw_gather_batch",
             [=, this] { return first_answer(r->block_on(put_raw_gather_batch(client, {payloads.item("new", kSize, 2)}))); }},
            {"put_raw_gather_batch_blocking",
             [=, this] { return first_answer(put_raw_gather_batch_blocking(*r, client, {payloads.item("new", kSize, 2)})); }},
            {"put_raw_gather_batch_blocking of a shared-fs object",
             [=, this] {
                 // Its file is written on the caller's thread.
                 policy->placement = {TierClass::SharedFs};
                 auto answer = first_answer(put_raw_gather_batch_blocking(*r, client, {payloads.item("new-fs", kSize, 3)}));
                 policy->placement = {TierClass::LocalDram};
                 return answer;
             }},
            {"get_raw_scatter_batch",
             [=, this] { return first_answer(r->block_on(get_raw_scatter_batch(client, gets(), options))); }},
            {"get_raw_scatter_batch_here",
             [=, this] {
                 auto items = gets();
                 return first_answer(get_raw_scatter_batch_here(client, items, options, deadline()));
             }},
            {"get_raw_scatter_batch_blocking",
             [=, this] { return first_answer(get_raw_scatter_batch_blocking(*r, client, gets(), options)); }},
            {"get_raw_scatter_batch_here of a shared-fs object",
             [=, this] {
                 auto items = fs_gets();
                 return first_answer(get_raw_scatter_batch_here(client, items, options, deadline()));
             }},
            {"get_raw_scatter_batch_blocking of a shared-fs object",
             [=, this] { return first_answer(get_raw_scatter_batch_blocking(*r, client, fs_gets(), options)); }},
            {"get_raw_range_scatter_batch",
             [=, this] { return first_answer(r->block_on(get_raw_range_scatter_batch(client, ranges(), options))); }},
            {"get_raw_range_scatter_batch_here",
             [=, this] {
                 auto items = ranges();
                 return first_answer(get_raw_range_scatter_batch_here(client, items, options, deadline()));
             }},
            {"get_raw_range_scatter_batch_blocking",
             [=, this] { return first_answer(get_raw_range_scatter_batch_blocking(*r, client, ranges(), options)); }},
            {"lookup_objects", [=, this] { return first_answer(r->block_on(lookup_objects(client, {"held"}))); }},
            {"lookup_objects_blocking", [=, this] { return first_answer(lookup_objects_blocking(*r, client, {"held"})); }},
            {"remove", [=, this] { return thrown_by([&] { r->block_on(remove(client, "held")); }); }},
            {"get_raw_scatter_batch_submit_local",
             [=, this] { return thrown_by([&] { r->block_on(get_raw_scatter_batch_submit_local(client, gets(), options)); }); }},
        };
    }

    std::vector<std::uint8_t> held;
    std::size_t files_after_setup = 0;
    // Object files read (opened and read) since SetUp.
    std::atomic<std::uint64_t> file_reads{0};
};

// After stop every entry point refuses with the same text: no put is acknowledged, nothing is
// read into the caller's memory, nothing reaches the local table or Redis.
TEST_F(EntryGuardTest, AfterStopEveryEntryPointRefuses) {
    run(stop(client));
    const std::string stopped = "client g is stopped: it takes no calls until it is started again";
    for (auto& [name, call] : entry_points(test_runtime())) EXPECT_EQ(call(), stopped) << name;
    EXPECT_EQ(held, std::vector<std::uint8_t>(kSize, 0));
    EXPECT_EQ(file_reads.load(), 0u);
    EXPECT_FALSE(local_objects::LocalObjectTable::lookup_local_now(client->local_table(), "new").has_value());
    EXPECT_FALSE(record_of(store, "new").has_value());
    EXPECT_FALSE(record_of(store, "new-fs").has_value());
    EXPECT_EQ(files_under(root.path()), files_after_setup);
}

// A child forked after the parent used the client: every entry point refuses there at once,
// the caller's-thread put included (it used to be acknowledged, its publication handed to the
// parent's runtime, which has no threads in the child). The calls run on a runtime the child
// makes, so nothing but the client's own guard stands in their way. The child's exit status says
// what it saw: 0 every call refused, 3 a put acknowledged, 4 another answer; a watchdog ends a
// child that hangs. The parent's client works on afterwards.
TEST_F(EntryGuardTest, InAForkedChildEveryEntryPointRefusesBeforeAnyWork) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::alarm(60);
        runtime::RuntimeOptions options;
        options.threads = 1;
        auto* own = new runtime::Runtime(std::move(options));  // left to the process's end
        const std::string refused = fmt::format("client g belongs to the parent process {} ", parent);
        int status = 0;
        for (auto& [name, call] : entry_points(*own)) {
            const auto answer = call();
            if (answer.rfind(refused, 0) == 0) continue;
            std::fprintf(stderr, "%s answered: %s\n", name.c_str(), answer.c_str());
            if (answer == "answered" && name.rfind("put", 0) == 0) ::_exit(3);
            status = 4;
        }
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status)
                                   << (WTERMSIG(status) == SIGALRM ? " (it hung)" : "");
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: a put was acknowledged; 4: another call answered";

    const auto acks = put_raw_gather_batch_blocking(test_runtime(), client, {payloads.item("parent", kSize, 4)});
    ASSERT_TRUE(acks.at(0).ok()) << acks[0].error().message();
    EXPECT_TRUE(wait_until([&] { return record_of(store, "parent").has_value(); }));
}

}  // namespace
}  // namespace kestrum::client::testing
