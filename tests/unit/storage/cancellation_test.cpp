// Operations that give a blocking job caller memory, or let it publish a file, under a deadline
// that passes while the job still waits for a thread of the blocking pool: the call returns only
// after the job has ended, so nothing is written into the caller's memory and no file is renamed
// into place after it returned.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "kestrum/runtime/task.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/storage/backend.hpp"
#include "storage_test_util.hpp"

namespace kestrum::storage {
namespace {

using namespace kestrum::storage::test;
using namespace std::chrono_literals;

constexpr std::size_t kLen = 256 * 1024;
constexpr std::uint8_t kPoison = 0xab;

enum class Op { DeviceCopy, HostRead, Write };

struct CancelCase {
    const char* name;
    Op op;
};

void PrintTo(const CancelCase& c, std::ostream* os) { *os << c.name; }

// What one attempt saw; written by the attempt's task, read by the test after the task ended.
struct Attempt {
    const SharedFsStorage* storage = nullptr;
    std::filesystem::path object;     // the file read, or the final path of the write
    std::vector<std::uint8_t> dst;    // the caller's destination (reads)
    runtime::Deadline deadline;
    bool in_time = false;             // the operation finished before the deadline
    bool complete_at_return = false;  // its whole effect was there when the call returned
};

bool all_poison(const std::vector<std::uint8_t>& v) {
    return std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == kPoison; });
}

Task<void> attempt(Op op, Attempt* a) {
    auto expect = pattern(kLen, 3);
    switch (op) {
        case Op::DeviceCopy: {
            auto copy = backend::copy_file_bytes_to_device(expect, reinterpret_cast<std::uint64_t>(a->dst.data()),
                                                           a->dst.size());
            a->in_time = (co_await runtime::run_until(a->deadline, std::move(copy))).has_value();
            a->complete_at_return = a->dst == expect;
            break;
        }
        case Op::HostRead: {
            auto read = a->storage->backend()->read_into(a->object, a->dst.data(), a->dst.size());
            a->in_time = (co_await runtime::run_until(a->deadline, std::move(read))).has_value();
            a->complete_at_return = a->dst == expect;
            break;
        }
        case Op::Write: {
            auto payload = StoragePayload::owned(expect);
            auto write = a->storage->write_payload_to_path(std::move(payload), a->object, 1, 1);
            a->in_time = (co_await runtime::run_until(a->deadline, std::move(write))).has_value();
            a->complete_at_return = std::filesystem::exists(a->object) && slurp(a->object) == expect;
            break;
        }
    }
    // The caller reuses its memory at once.
    std::memset(a->dst.data(), kPoison, a->dst.size());
}

class CancelledBlockingJob : public ::testing::TestWithParam<CancelCase> {};

TEST_P(CancelledBlockingJob, EndsBeforeTheCallReturns) {
    const auto& c = GetParam();
    TempDir dir(true);
    auto storage = storage_at(dir);
    Attempt a;
    a.storage = &storage;
    a.object = layout::object_path(dir.path(), "k", 1, 1);
    a.dst.assign(kLen, 0);
    if (c.op != Op::Write) write_file(a.object, pattern(kLen, 3));

    runtime::TaskHandle task;
    {
        BlockingPoolJam jam;
        a.deadline = runtime::deadline_after(1ms);
        task = runtime::TaskHandle::spawn(test_runtime(), attempt(c.op, &a));
        // Let the deadline pass while the job cannot start. (Should the machine be too slow for
        // that, the operation finishes in time and the checks below still hold.)
        std::this_thread::sleep_until(a.deadline + 100ms);
        jam.release();
        ASSERT_TRUE(eventually([&] { return task.finished(); }));
        EXPECT_FALSE(task.failed());
        // Every job queued behind the jam has been taken up; give a late one time to land.
        jam.wait_drained();
        std::this_thread::sleep_for(200ms);
    }
    // A joined job ran to its end before the call returned, in time or not...
    EXPECT_TRUE(a.complete_at_return) << "in time: " << a.in_time;
    // ...and nothing reached the caller's memory after the return.
    EXPECT_TRUE(all_poison(a.dst));
    if (c.op == Op::Write) {
        // Published whole before the return; no temporary file is left over.
        EXPECT_EQ(slurp(a.object), pattern(kLen, 3));
        EXPECT_EQ(all_files(dir.path()).size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, CancelledBlockingJob,
                         ::testing::Values(CancelCase{"device_copy", Op::DeviceCopy},
                                           CancelCase{"host_read", Op::HostRead}, CancelCase{"write", Op::Write}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrum::storage
