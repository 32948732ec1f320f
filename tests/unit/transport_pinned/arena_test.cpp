// Scenario: the fake CUDA runtime with one device. The pinned arena with NUMA placement off
// (no sysfs access at all) and on (sysfs files written into a test directory; the memory-policy
// calls are the real ones, observed through the policy the fake runtime sees at each
// allocation).

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cuda/fake_cuda.hpp"
#include "fixtures/test_support.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/transport/cuda/pinned_host_arena.hpp"
#include "kestrum/transport/local_store.hpp"

namespace kestrum::transport::cuda {
namespace {

namespace fs = std::filesystem;
using kestrum::testing::FakeCuda;
using kestrum::testing::TempDir;

// The directory name that FakeSysfs creates and the value expected in the pci_bus_id log field.
// The fake reports upper-case hex digits, so the tree is found only if the arena lowers the case
// first.
constexpr const char* kBusId = "0000:3b:00.0";  // the fake's "0000:3B:00.0" in lower case

// The stream is a temporary, so the file is flushed and closed by the end of the statement, before
// an arena can read it.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Builds one node's meminfo text. An empty optional leaves its line out altogether, which is how
// the tests stage incomplete information. The carriage return after MemFree, the non-numeric
// MemUsed value and the short last line are there for the reader to cope with. Amounts are in KiB,
// while the arena logs bytes: 4096 here shows up as 4194304.
std::string meminfo(int node, std::optional<std::uint64_t> total_kib, std::optional<std::uint64_t> free_kib) {
    std::string text;
    if (total_kib) text += fmt::format("Node {} MemTotal:       {} kB\n", node, *total_kib);
    if (free_kib) text += fmt::format("Node {} MemFree:        {} kB\r\n", node, *free_kib);
    text += fmt::format("Node {} MemUsed:        bad kB\nshort line\n", node);
    return text;
}

// A sysfs tree in a temporary directory, made the one the arena reads.
struct FakeSysfs {
    TempDir dir;
    // An empty optional means that the file does not exist. `node` only picks the nodeN directory
    // for the meminfo file and is independent of the text in numa_node, so a caller that wants
    // both to describe one node must pass matching values, as BindFailuresAllocateUnbound does.
    explicit FakeSysfs(std::optional<std::string> numa_node, int node = 0, std::optional<std::string> node_meminfo = {}) {
        if (numa_node) write_file(dir.path() / "bus/pci/devices" / kBusId / "numa_node", *numa_node);
        if (node_meminfo) write_file(dir.path() / fmt::format("devices/system/node/node{}/meminfo", node), *node_meminfo);
        // The root is process-wide and the latest FakeSysfs wins, even while an earlier one is
        // still alive. Build the tree before creating the arena that should read it.
        set_sysfs_root(dir.str());
    }
};

// The calling thread's memory-policy mode.
int current_policy_mode(unsigned long* mask_word0 = nullptr) {
    int mode = -1;
    unsigned long mask[16] = {};
    // With a null address and no flags the kernel reports the calling thread's own policy: 0 is
    // default, 1 preferred, 2 bind. The 1024 is the mask size in bits, matching 16 words of 64.
    EXPECT_EQ(::syscall(SYS_get_mempolicy, &mode, mask, 1024UL, nullptr, 0UL), 0);
    if (mask_word0) *mask_word0 = mask[0];
    return mode;
}

// The count runs on across tests in a process, so tests compare it with an earlier reading. It is
// also the 1-based number of the latest call, which is what policy_at_call expects.
long long host_alloc_calls() { return FakeCuda::get().calls("cudaHostAlloc"); }

// The policy mode the fake saw at the n-th cudaHostAlloc call.
long long policy_at_call(long long n) {
    return FakeCuda::get().knob(("HOST_ALLOC_POLICY_MODE_" + std::to_string(n)).c_str());
}

// Keeps only this module's events, in the order they were logged. Tests compare the whole list, so
// an extra, missing or reordered warning fails them.
std::vector<std::string> messages(const log::Capture& capture, log::Level level) {
    std::vector<std::string> out;
    for (const auto& e : capture.events())
        if (e.level == level && e.target == "kestrum::transport::cuda") out.push_back(e.message);
    return out;
}

// Second warning expected when the node is known but the bind is skipped or refused. When the node
// cannot be determined, a single other warning is expected instead.
const std::string kWithoutBinding =
    "allocated CUDA pinned host arena without single-NUMA binding; memory may span NUMA nodes";

// The tree is complete and would allow a bind, so the absence of file access can only come from
// placement being off. Nothing in the test bodies switches placement; the process has to be
// started with the setting that the suite needs.
TEST(PinnedArenaNumaOff, OnePlainAllocationAndNoSysfsAccess) {
    FakeSysfs sysfs("0\n", 0, meminfo(0, 1 << 20, 1 << 20));
    // Non-blocking, so that the read at the end returns an error when no event is queued instead
    // of hanging the test.
    int fd = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The watches are added after FakeSysfs has written its files, otherwise those writes would
    // queue open events themselves. A directory watch covers only its direct entries, hence one
    // for each directory that holds a file.
    ASSERT_GE(inotify_add_watch(fd, (sysfs.dir.path() / "bus/pci/devices" / kBusId).c_str(), IN_OPEN | IN_ACCESS), 0);
    ASSERT_GE(inotify_add_watch(fd, (sysfs.dir.path() / "devices/system/node/node0").c_str(), IN_OPEN | IN_ACCESS), 0);

    log::Capture capture;
    const auto before = host_alloc_calls();
    const auto live = FakeCuda::get().live_host_allocs();
    {
        // A size that is no multiple of a page shows that neither the arena's length nor the
        // requested byte count is rounded.
        auto arena = PinnedHostArena::create(12345);
        EXPECT_NE(arena.base(), nullptr);
        EXPECT_EQ(arena.len(), 12345u);
        EXPECT_EQ(host_alloc_calls(), before + 1);
        EXPECT_EQ(FakeCuda::get().knob("LAST_HOST_ALLOC_FLAGS"), 0);
        EXPECT_EQ(FakeCuda::get().knob("LAST_HOST_ALLOC_BYTES"), 12345);
        EXPECT_EQ(FakeCuda::get().live_host_allocs(), live + 1);
    }
    EXPECT_EQ(FakeCuda::get().live_host_allocs(), live);  // freed with cudaFreeHost on drop
    char buf[4096];
    EXPECT_LT(::read(fd, buf, sizeof buf), 0);  // no event: nothing under the sysfs root was opened
    ::close(fd);
    EXPECT_TRUE(messages(capture, log::Level::warn).empty());
}

TEST(PinnedArenaNumaOff, PinnedLocalStoreUsesThePinnedArena) {
    const auto live = FakeCuda::get().live_host_allocs();
    {
        // The inner block destroys the store before the last count, which then shows that the
        // pinned memory was released with it.
        auto store = LocalStore::create(1 << 16, true);
        EXPECT_TRUE(store.is_pinned());
        EXPECT_EQ(FakeCuda::get().live_host_allocs(), live + 1);
        kestrum::testing::run(store.insert(3, 100, Bytes(50, 9)));
        EXPECT_EQ(*kestrum::testing::run(store.get_cloned(3)), Bytes(50, 9));
    }
    EXPECT_EQ(FakeCuda::get().live_host_allocs(), live);
}

TEST(PinnedArenaNumaOn, BindsToTheGpuNodeAndRestores) {
    // 2048 KiB free is 2097152 bytes, above the 1048576 requested, so the free-memory check lets
    // the bind go ahead.
    FakeSysfs sysfs("0\n", 0, meminfo(0, 4096, 2048));
    log::Capture capture;
    auto arena = PinnedHostArena::create(1 << 20);
    EXPECT_EQ(policy_at_call(host_alloc_calls()), 2);  // bound while allocating
    EXPECT_EQ(current_policy_mode(), 0);                // default policy again afterwards
    EXPECT_TRUE(messages(capture, log::Level::warn).empty());
    auto allocating = capture.with_message("allocating CUDA pinned host arena on GPU-local NUMA node");
    ASSERT_EQ(allocating.size(), 1u);
    EXPECT_EQ(allocating[0].level, log::Level::debug);
    EXPECT_EQ(*allocating[0].field("device_id"), "0");
    EXPECT_EQ(*allocating[0].field("pci_bus_id"), kBusId);
    EXPECT_EQ(*allocating[0].field("numa_node"), "0");
    EXPECT_EQ(*allocating[0].field("requested_bytes"), std::to_string(1 << 20));
    EXPECT_EQ(*allocating[0].field("node_mem_total_bytes"), std::to_string(4096ull * 1024));
    EXPECT_EQ(*allocating[0].field("node_mem_free_bytes"), std::to_string(2048ull * 1024));
    EXPECT_EQ(capture.count("allocated CUDA pinned host arena on GPU-local NUMA node"), 1u);
}

TEST(PinnedArenaNumaOn, RestoresASavedNonDefaultPolicy) {
    FakeSysfs sysfs("0", 0, meminfo(0, 4096, 4096));
    // Bit 0 of the first word stands for node 0. The policy belongs to the calling thread, which
    // is also the one that runs create.
    unsigned long preferred_mask[16] = {1};
    ASSERT_EQ(::syscall(SYS_set_mempolicy, 1 /* preferred */, preferred_mask, 1024UL), 0);
    auto arena = PinnedHostArena::create(4096);
    EXPECT_EQ(policy_at_call(host_alloc_calls()), 2);
    unsigned long word0 = 0;
    // Mode and mask are both checked, since restoring the mode alone would lose the preferred
    // node.
    EXPECT_EQ(current_policy_mode(&word0), 1);
    EXPECT_EQ(word0, 1u);
    // Back to the default policy, because other tests in this suite expect mode 0 for unbound
    // allocations and after create.
    ASSERT_EQ(::syscall(SYS_set_mempolicy, 0, nullptr, 0UL), 0);
}

TEST(PinnedArenaNumaOn, MissingNodeMemoryInfoStillBinds) {
    FakeSysfs sysfs("0\n", 0, meminfo(0, 4096, std::nullopt));  // no MemFree line
    log::Capture capture;
    auto arena = PinnedHostArena::create(4096);
    EXPECT_EQ(policy_at_call(host_alloc_calls()), 2);
    EXPECT_EQ(messages(capture, log::Level::warn),
              std::vector<std::string>{"could not read GPU-local NUMA node memory info before pinned arena allocation"});
    auto allocating = capture.with_message("allocating CUDA pinned host arena on GPU-local NUMA node");
    ASSERT_EQ(allocating.size(), 1u);
    // An unknown amount is left out of the event rather than logged as zero; field() gives null
    // for it.
    EXPECT_EQ(allocating[0].field("node_mem_free_bytes"), nullptr);

    FakeSysfs no_file("0\n");  // no meminfo file at all
    log::Capture capture2;
    auto arena2 = PinnedHostArena::create(4096);
    auto read_warn = capture2.with_message("failed to read NUMA node memory info");
    ASSERT_EQ(read_warn.size(), 1u);
    EXPECT_EQ(*read_warn[0].field("node"), "0");
    EXPECT_EQ(*read_warn[0].field("err"), "No such file or directory (os error 2)");
    EXPECT_EQ(policy_at_call(host_alloc_calls()), 2);
}

TEST(PinnedArenaNumaOn, NotEnoughFreeMemoryAllocatesUnbound) {
    FakeSysfs sysfs("0\n", 0, meminfo(0, 8, 1));  // 1024 free bytes
    log::Capture capture;
    // One byte more than the 1 KiB that is free, yet well within the node's total of 8192, so the
    // decision rests on free memory and not on the total.
    auto arena = PinnedHostArena::create(1025);
    EXPECT_EQ(policy_at_call(host_alloc_calls()), 0);
    EXPECT_EQ(messages(capture, log::Level::warn),
              (std::vector<std::string>{"GPU-local NUMA node does not have enough free memory for pinned arena; "
                                        "allocating without single-node NUMA bind",
                                        kWithoutBinding}));
    auto w = capture.with_message(
        "GPU-local NUMA node does not have enough free memory for pinned arena; allocating without single-node NUMA "
        "bind");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(*w[0].field("node_mem_free_bytes"), "1024");
    EXPECT_EQ(*w[0].field("node_mem_total_bytes"), "8192");
}

TEST(PinnedArenaNumaOn, AllocationFailureUnderBindRestoresThenRetries) {
    FakeSysfs sysfs("0\n", 0, meminfo(0, 1 << 20, 1 << 20));
    log::Capture capture;
    // The number of the coming call. If 7 calls were made so far, call 8 fails under the bind and
    // call 9 is the retry.
    const auto first = host_alloc_calls() + 1;
    FakeCuda::get().set("cudaHostAlloc_FAIL_AT", first);
    auto arena = PinnedHostArena::create(4096);
    FakeCuda::get().set("cudaHostAlloc_FAIL_AT", 0);
    EXPECT_EQ(host_alloc_calls(), first + 1);
    EXPECT_EQ(policy_at_call(first), 2);      // the failed call ran under the bind
    EXPECT_EQ(policy_at_call(first + 1), 0);  // the retry ran after the restore
    EXPECT_EQ(current_policy_mode(), 0);
    EXPECT_EQ(messages(capture, log::Level::warn),
              (std::vector<std::string>{
                  "CUDA pinned arena allocation failed under single-node NUMA bind; retrying without NUMA bind",
                  "allocated CUDA pinned host arena after NUMA-bind retry; memory may span NUMA nodes"}));
    auto retry = capture.with_message(
        "CUDA pinned arena allocation failed under single-node NUMA bind; retrying without NUMA bind");
    EXPECT_EQ(*retry[0].field("err"), "cudaHostAlloc failed with status 999 for 4096 bytes");

    // A second failure is the error of create.
    FakeCuda::get().set("cudaHostAlloc_STATUS", 2);
    EXPECT_THROW(PinnedHostArena::create(4096), Error);
    FakeCuda::get().set("cudaHostAlloc_STATUS", 0);
    // The thread's policy must be back to default on the throwing path as well.
    EXPECT_EQ(current_policy_mode(), 0);
}

TEST(PinnedArenaNumaOn, BindFailuresAllocateUnbound) {
    struct Case {
        int node;
        const char* err;
    };
    // Node 1000 passes the arena's own range check and is refused by the system call, hence the
    // errno text. Node 1024 is already turned down by that check, with the arena's own message.
    const Case cases[] = {
        {1000, "Invalid argument (os error 22)"},  // a node this machine does not have
        {1024, "NUMA node 1024 is outside supported mask"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        // The meminfo is written for the same node with ample free memory, so that the bind is the
        // only step that can fail.
        FakeSysfs sysfs(std::to_string(c.node), c.node, meminfo(c.node, 1 << 20, 1 << 20));
        log::Capture capture;
        auto arena = PinnedHostArena::create(4096);
        EXPECT_EQ(policy_at_call(host_alloc_calls()), 0);
        EXPECT_EQ(messages(capture, log::Level::warn),
                  (std::vector<std::string>{"failed to bind pinned arena allocation to GPU-local NUMA node; "
                                            "allocating without single-node NUMA bind",
                                            kWithoutBinding}));
        auto w = capture.with_message(
            "failed to bind pinned arena allocation to GPU-local NUMA node; allocating without single-node NUMA bind");
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(*w[0].field("err"), c.err);
    }
}

TEST(PinnedArenaNumaOn, UnknownNodeFallsBackWithOneWarning) {
    struct Case {
        std::optional<std::string> numa_node;
        const char* warning;
        const char* err;  // nullptr: no err field
    };
    const Case cases[] = {
        {"-1\n", "GPU PCI device reports no NUMA node; pinned arena allocation will use the process default policy",
         nullptr},
        {"node0", "failed to parse PCI NUMA node", "invalid digit found in string"},
        {std::nullopt, "failed to read PCI NUMA node", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        // No meminfo is needed: without a node number there is no node directory to look up.
        FakeSysfs sysfs(c.numa_node);
        log::Capture capture;
        const auto before = host_alloc_calls();
        auto arena = PinnedHostArena::create(4096);
        EXPECT_EQ(host_alloc_calls(), before + 1);
        EXPECT_EQ(policy_at_call(host_alloc_calls()), 0);
        // Exactly one warning: kWithoutBinding must not follow here.
        EXPECT_EQ(messages(capture, log::Level::warn), std::vector<std::string>{c.warning});
        auto w = capture.with_message(c.warning)[0];
        EXPECT_EQ(*w.field("pci_bus_id"), kBusId);
        if (c.err) {
            EXPECT_EQ(*w.field("err"), c.err);
            EXPECT_EQ(*w.field("path"), (sysfs.dir.path() / "bus/pci/devices" / kBusId / "numa_node").string());
        } else {
            EXPECT_EQ(*w.field("numa_node"), "-1");
            EXPECT_EQ(*w.field("device_id"), "0");
        }
    }
}

TEST(PinnedArenaNumaOn, BusIdProblemsFallBack) {
    // The tree would allow a bind, so falling back to the default policy can only be due to the
    // bus id.
    FakeSysfs sysfs("0\n", 0, meminfo(0, 1 << 20, 1 << 20));
    {
        log::Capture capture;
        FakeCuda::get().set("cudaDeviceGetPCIBusId_STATUS", 101);
        auto arena = PinnedHostArena::create(4096);
        // Reset before the checks, because a failing ASSERT leaves the test at once and the fake
        // would go on failing for later tests.
        FakeCuda::get().set("cudaDeviceGetPCIBusId_STATUS", 0);
        auto w = capture.with_message(
            "cudaDeviceGetPCIBusId failed; pinned arena allocation will use the process default NUMA policy");
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(*w[0].field("status"), "101");
        EXPECT_EQ(policy_at_call(host_alloc_calls()), 0);
    }
    {
        log::Capture capture;
        FakeCuda::get().set_pci_bus_id("");
        auto arena = PinnedHostArena::create(4096);
        // Puts back the upper-case id from which the other tests expect kBusId.
        FakeCuda::get().set_pci_bus_id("0000:3B:00.0");
        EXPECT_EQ(capture.count("cudaDeviceGetPCIBusId returned an empty bus id; pinned arena allocation will use "
                                "the process default NUMA policy"),
                  1u);
        EXPECT_EQ(policy_at_call(host_alloc_calls()), 0);
    }
}

}  // namespace
}  // namespace kestrum::transport::cuda
