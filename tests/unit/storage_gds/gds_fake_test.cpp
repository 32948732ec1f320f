// Scenario: the fake cuFile library (through KESTRUM_CUFILE_LIB_PATH) with the fake CUDA
// runtime's simulated device memory, on a real disk that accepts O_DIRECT. Device reads go
// through cuFile; every other destination takes the host read and copy.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cuda/fake_cuda.hpp"
#include "cufile/fake_cufile.hpp"
#include "gds_test_util.hpp"
#include "kestrum/storage/gds.hpp"
#include "kestrum/storage/layout.hpp"
#include "kestrum/runtime/timeout.hpp"
#include "kestrum/storage/storage.hpp"

namespace kestrum::storage {
namespace {

using namespace kestrum::storage::gds_test;
using kestrum::testing::FakeCuda;
using kestrum::testing::FakeCuFile;
using kestrum::testing::FakeDeviceBuffer;

// Drives the GDS backend's reads against a fake cuFile whose call log and knobs are reached
// through one shared instance. The fixture builds a backend on a temporary folder and then resets
// the fake, so a test's log starts after that build. A typical test puts an object file straight
// on disk, sets knobs that shape the fake's answers, and runs a read coroutine to its end. It then
// compares the bytes or error text, the order of cuFile calls, and often the registered buffers
// and open descriptors, which must return to their earlier values on failure too.
class GdsFake : public ::testing::Test {
protected:
    // A skip here leaves `gds_` null, which is harmless because gtest does not run the body of a
    // test skipped in SetUp. The reset comes last so that calls made while building the backend
    // stay out of the logs the tests compare.
    void SetUp() override {
        if (!direct_io_supported(dir_.path())) GTEST_SKIP() << "the test folder does not accept O_DIRECT";
        root_ = dir_.path() / "root";
        gds_ = backend::new_gds_backend(root_);
        reset_fake_cufile();
    }

    // Writes the file directly rather than through the backend, so preparing an object adds
    // nothing to the cuFile log. The third path argument is `len + 1`, which stays nonzero for an
    // empty object: length 0 gives 1, length 8192 gives 8193.
    std::filesystem::path object(const std::string& key, std::size_t len, std::uint8_t seed) {
        auto path = layout::object_path(root_, key, len + 1, 1);
        write_file(path, pattern(len, seed));
        return path;
    }

    // Declared before `gds_`, so it is destroyed after it: the fixture lets go of its backend
    // while the folder still exists.
    TempDir dir_{true};
    std::filesystem::path root_;
    std::shared_ptr<backend::SharedFsBackend> gds_;
};

// SetUp has already built one backend in this process, so the empty log shows that another root,
// made directly or through SharedFsStorage, causes no further cuFile call. The new root directory
// is still created.
TEST_F(GdsFake, BuildingAgainUsesTheOpenDriver) {
    auto again = backend::new_gds_backend(dir_.path() / "other");
    EXPECT_TRUE(FakeCuFile::get().log().empty());
    EXPECT_EQ(again->kind(), SharedFsBackendKind::Gds);
    EXPECT_EQ(again->fmt(), "GdsSharedFsBackend { root_dir: \"" + (dir_.path() / "other").string() + "\" }");
    EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "other"));

    auto storage = SharedFsStorage::new_inner(SharedFsConfig{(dir_.path() / "third").string(), SharedFsBackendKind::Gds},
                                              std::nullopt);
    EXPECT_EQ(storage.backend_kind(), SharedFsBackendKind::Gds);
    EXPECT_TRUE(FakeCuFile::get().log().empty());
}

// The object is 8292 bytes, two 4096-byte blocks plus 100, and the buffer holds 16384. The log
// must show the file's length as the registered and requested size, not the buffer's capacity.
TEST_F(GdsFake, DeviceReadRegistersReadsAndReleasesInOrder) {
    auto path = object("dev", 8292, 5);
    FakeDeviceBuffer dev(16384, 0);
    // Counted after the object file was written and closed, so a different count at the end means
    // the read left a descriptor open.
    auto fds = open_fds_under(dir_.path());
    EXPECT_EQ(run(read_into_device(gds_, path, dev.at(), 16384)), 8292u);
    auto held = dev.contents();
    EXPECT_EQ(std::vector<std::uint8_t>(held.begin(), held.begin() + 8292), pattern(8292, 5));

    auto log = FakeCuFile::get().log();
    ASSERT_EQ(log.size(), 5u);
    // The descriptor number varies between runs, so only the text before it and the flags after it
    // are compared.
    EXPECT_EQ(log[0].rfind("cuFileHandleRegister fd=", 0), 0u);
    EXPECT_NE(log[0].find("type=1 direct=1"), std::string::npos) << log[0];
    EXPECT_EQ(log[1], "cuFileBufRegister len=8292 flags=0");
    EXPECT_EQ(log[2], "cuFileRead size=8292 file_offset=0 buf_offset=0 -> 8292");
    EXPECT_EQ(log[3], "cuFileBufDeregister");
    // Cut at the first space, because whatever follows the call's name is not part of the
    // expectation.
    EXPECT_EQ(log[4].substr(0, log[4].find(' ')), "cuFileHandleDeregister");
    EXPECT_EQ(FakeCuFile::get().registered_buffers(), 0);
    EXPECT_EQ(open_fds_under(dir_.path()), fds);
}

// With a cap of 4096 bytes per call, 10000 bytes need three reads: 4096 leaves 5904, another 4096
// leaves 1808, and the last takes the rest. File and buffer offsets must advance together, or the
// pattern would land in the wrong place.
TEST_F(GdsFake, ShortReadsContinueWhereTheyStopped) {
    auto path = object("chunks", 10000, 6);
    FakeDeviceBuffer dev(10000, 0);
    FakeCuFile::get().set("READ_MAX_CHUNK", 4096);
    EXPECT_EQ(run(read_into_device(gds_, path, dev.at(), 10000)), 10000u);
    EXPECT_EQ(dev.contents(), pattern(10000, 6));
    std::vector<std::string> reads;
    for (const auto& line : FakeCuFile::get().log()) {
        if (line.rfind("cuFileRead", 0) == 0) reads.push_back(line);
    }
    EXPECT_EQ(reads, (std::vector<std::string>{
                         "cuFileRead size=10000 file_offset=0 buf_offset=0 -> 4096",
                         "cuFileRead size=5904 file_offset=4096 buf_offset=4096 -> 4096",
                         "cuFileRead size=1808 file_offset=8192 buf_offset=8192 -> 1808",
                     }));
}

TEST_F(GdsFake, FailuresGiveTheirTextsAndReleaseEverything) {
    struct Case {
        const char* name;
        // Set on the fake after the per-case reset. READ_INJECT_AT counts reads from 1: with a
        // 4096-byte cap and an injected 0 at read 2, the first read succeeds and the error reports
        // 4096 bytes.
        std::vector<std::pair<const char*, long long>> knobs;
        std::string message;
        // Call names without arguments, in order. What was registered must be undone in reverse: a
        // refused buffer still needs the file handle deregistered, while a refused handle leaves
        // nothing to deregister.
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"no progress at once", {{"READ_INJECT_AT", 1}, {"READ_INJECT_RESULT", 0}},
         "cuFileRead made no progress after 0 bytes",
         {"cuFileHandleRegister", "cuFileBufRegister", "cuFileRead", "cuFileBufDeregister", "cuFileHandleDeregister"}},
        {"no progress after a short read",
         {{"READ_MAX_CHUNK", 4096}, {"READ_INJECT_AT", 2}, {"READ_INJECT_RESULT", 0}},
         "cuFileRead made no progress after 4096 bytes",
         {"cuFileHandleRegister", "cuFileBufRegister", "cuFileRead", "cuFileRead", "cuFileBufDeregister",
          "cuFileHandleDeregister"}},
        {"negative errno", {{"READ_INJECT_AT", 1}, {"READ_INJECT_RESULT", -EIO}}, "cuFileRead failed",
         {"cuFileHandleRegister", "cuFileBufRegister", "cuFileRead", "cuFileBufDeregister", "cuFileHandleDeregister"}},
        {"more bytes than asked", {{"READ_INJECT_AT", 1}, {"READ_INJECT_RESULT", 99999}},
         "cuFileRead read 99999 bytes, expected 8192 bytes",
         {"cuFileHandleRegister", "cuFileBufRegister", "cuFileRead", "cuFileBufDeregister", "cuFileHandleDeregister"}},
        {"file registration refused", {{"cuFileHandleRegister_STATUS", 5010}},
         "cuFileHandleRegister failed: cufile status 5010", {"cuFileHandleRegister"}},
        {"file registration refused with a CUDA status",
         {{"cuFileHandleRegister_STATUS", 5010}, {"cuFileHandleRegister_CUDA_STATUS", 700}},
         "cuFileHandleRegister failed: cufile status 5010, cuda status 700", {"cuFileHandleRegister"}},
        {"buffer registration refused", {{"cuFileBufRegister_STATUS", 5011}},
         "cuFileBufRegister failed: cufile status 5011",
         {"cuFileHandleRegister", "cuFileBufRegister", "cuFileHandleDeregister"}},
    };
    auto path = object("fail", 8192, 7);
    FakeDeviceBuffer dev(8192, 0);
    auto& fake = FakeCuFile::get();
    for (const auto& c : cases) {
        // Called again by hand so that knobs and log lines of the previous case do not leak into
        // this one. `root_` gets the same value, so the object written before the loop is still
        // found.
        SetUp();
        for (const auto& [knob, value] : c.knobs) fake.set(knob, value);
        auto fds = open_fds_under(dir_.path());
        // A placeholder that matches no expected message, so a read that wrongly succeeds fails
        // the comparison below.
        Error failure("none");
        try {
            run(read_into_device(gds_, path, dev.at(), 8192));
        } catch (const Error& e) {
            failure = e;
        }
        EXPECT_EQ(failure.message(), c.message) << c.name;
        EXPECT_EQ(fake.calls(), c.calls) << c.name;
        EXPECT_EQ(fake.registered_buffers(), 0) << c.name;
        EXPECT_EQ(open_fds_under(dir_.path()), fds) << c.name;
        // EIO is 5 on Linux, so the injected -EIO must surface as the OS cause beneath the general
        // "cuFileRead failed" message.
        if (std::string(c.name) == "negative errno") {
            ASSERT_EQ(failure.chain().size(), 2u);
            EXPECT_NE(failure.chain()[1].find("(os error 5)"), std::string::npos) << failure.chain()[1];
        }
    }
}

// The read writes into the caller's device memory, so a caller whose deadline passed keeps
// waiting until the read has ended; nothing lands in its buffer after the call returned.
TEST_F(GdsFake, ACancelledDeviceReadReturnsOnlyOnceTheReadEnded) {
    auto path = object("held", 8192, 4);
    FakeDeviceBuffer dev(8192, 0);
    auto& fake = FakeCuFile::get();
    // Set before the thread starts, so the read cannot finish before the test has looked at it.
    fake.set("READ_HOLD", 1);
    std::atomic<bool> returned{false};
    // Starts with a value, so an empty result at the end can only come from `run_until` reporting
    // that the deadline passed.
    std::optional<std::uint64_t> outcome = 0;
    std::thread caller([&] {
        auto deadline = runtime::Clock::now() + std::chrono::milliseconds(1);
        outcome = run(runtime::run_until(deadline, read_into_device(gds_, path, dev.at(), 8192)));
        returned = true;
    });
    // Waits until the fake reports a held read; otherwise `returned` could be false merely because
    // the caller had not got that far.
    ASSERT_TRUE(eventually([&] { return fake.knob("READ_HELD") == 1; }));
    // Far longer than the 1 ms deadline, which gives a caller that returns too early time to show
    // itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(returned.load());
    fake.set("READ_HOLD", 0);
    // `outcome` is a plain variable written by the thread, so it may be read only after the join.
    caller.join();
    EXPECT_FALSE(outcome.has_value());  // the deadline won
    EXPECT_EQ(dev.contents(), pattern(8192, 4));
    EXPECT_EQ(fake.calls().back(), "cuFileHandleDeregister");
    EXPECT_EQ(fake.registered_buffers(), 0);
}

// The device buffer really has 8192 bytes, but the read is told 4096. The limit is the capacity
// passed in, and the check must come before any cuFile call.
TEST_F(GdsFake, AFileLargerThanTheBufferFailsBeforeRegistrationAndClosesIt) {
    auto path = object("big", 8192, 8);
    FakeDeviceBuffer dev(8192, 0);
    auto fds = open_fds_under(dir_.path());
    EXPECT_EQ(error_text([&] { run(read_into_device(gds_, path, dev.at(), 4096)); }),
              "shared-fs object is larger than destination device buffer (4096)");
    EXPECT_TRUE(FakeCuFile::get().log().empty());
    EXPECT_EQ(open_fds_under(dir_.path()), fds);
}

// With zero bytes to transfer, the read returns 0 after registering and releasing the handle, with
// no buffer registration and no cuFileRead.
TEST_F(GdsFake, AnEmptyFileRegistersTheFileButNoBuffer) {
    auto path = object("empty", 0, 0);
    FakeDeviceBuffer dev(4096, 0);
    EXPECT_EQ(run(read_into_device(gds_, path, dev.at(), 4096)), 0u);
    EXPECT_EQ(FakeCuFile::get().calls(), (std::vector<std::string>{"cuFileHandleRegister", "cuFileHandleDeregister"}));
}

// No object is written, so the open itself fails with ENOENT (2). The message names the path, and
// the OS cause is the second entry of the chain.
TEST_F(GdsFake, AMissingFileFailsToOpenWithoutCuFile) {
    FakeDeviceBuffer dev(4096, 0);
    auto path = root_ / "0b" / "object-1-v1.data";
    Error failure("none");
    try {
        run(read_into_device(gds_, path, dev.at(), 4096));
    } catch (const Error& e) {
        failure = e;
    }
    EXPECT_EQ(failure.message(), "open GDS read file " + path.string());
    ASSERT_EQ(failure.chain().size(), 2u);
    EXPECT_NE(failure.chain()[1].find("(os error 2)"), std::string::npos);
    EXPECT_TRUE(FakeCuFile::get().log().empty());
}

// The object's file is recycled and filled with another object's bytes while a device read has
// it open (the read job's pause seam sits between its open and its read): the read fails as
// a removed file does, after releasing its registrations and descriptor, and a second read
// gets the plain removed-file failure.
TEST_F(GdsFake, ADeviceReadOfARecycledFileFailsAsARemovedFile) {
    auto path = object("recycled", 8192, 3);
    FakeDeviceBuffer dev(8192, 0);
    auto fds = open_fds_under(dir_.path());
    // The rename keeps the inode, so the open descriptor now yields the seed 4 bytes. Both
    // patterns are 8192 bytes long, so a length check alone could not notice the swap.
    PauseFirstReadOf pause(path, [&] { recycle_and_refill(path, pattern(8192, 4)); });
    Error failure("none");
    try {
        run(read_into_device(gds_, path, dev.at(), 8192));
    } catch (const Error& e) {
        failure = e;
    }
    ASSERT_TRUE(pause.ran());
    EXPECT_EQ(failure.message(), "No such file or directory (os error 2)");
    // The complete sequence, cuFileRead included, shows that the failure does not cut the read
    // short or skip a release.
    EXPECT_EQ(FakeCuFile::get().calls(),
              (std::vector<std::string>{"cuFileHandleRegister", "cuFileBufRegister", "cuFileRead", "cuFileBufDeregister",
                                        "cuFileHandleDeregister"}));
    EXPECT_EQ(FakeCuFile::get().registered_buffers(), 0);
    EXPECT_EQ(open_fds_under(dir_.path()), fds);
    // The host forms through the GDS backend fail the same way.
    auto again = object("recycled-host", 8192, 5);
    // Needs a fresh object because the first one was renamed away, and its own pause because each
    // one acts on a single path, once.
    PauseFirstReadOf host_pause(again, [&] { recycle_and_refill(again, pattern(8192, 6)); });
    EXPECT_EQ(error_text([&] { run(read_all(gds_, again)); }), "No such file or directory (os error 2)");
    EXPECT_TRUE(host_pause.ran());
}

// Covers host and managed addresses, a capacity one byte short (4999 for 5000), and null, which is
// accepted for an empty file but refused when there are bytes to copy. The cuFile log must stay
// empty throughout.
TEST_F(GdsFake, DestinationsThatAreNotDeviceMemoryTakeTheHostPath) {
    auto path = object("host", 5000, 9);
    auto empty = object("host-empty", 0, 0);
    auto& cuda = FakeCuda::get();
    auto managed = cuda.managed_alloc(8192, 0);
    std::vector<std::uint8_t> host(8192, 0xee);
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::uint64_t dst;
        std::uint64_t capacity;
        std::string outcome;  // the byte count, or the error text
    };
    const std::vector<Case> cases = {
        {"host memory", path, reinterpret_cast<std::uint64_t>(host.data()), host.size(), "5000"},
        {"managed memory", path, managed, 8192, "5000"},
        {"host buffer too small", path, reinterpret_cast<std::uint64_t>(host.data()), 4999,
         "shared-fs object is larger than destination buffer (4999)"},
        {"null destination, empty file", empty, 0, 0, "0"},
        {"null destination", path, 0, 8192, "destination buffer pointer is null"},
    };
    for (const auto& c : cases) {
        // Holds either the byte count as text or the error message, so successes and failures
        // share one comparison.
        std::string outcome;
        try {
            outcome = std::to_string(run(read_into_device(gds_, c.path, c.dst, c.capacity)));
        } catch (const Error& e) {
            outcome = e.message();
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }
    EXPECT_EQ(std::vector<std::uint8_t>(host.begin(), host.begin() + 5000), pattern(5000, 9));
    // Managed memory can be read through an ordinary host pointer, so the bytes are compared
    // without a copy back from the device.
    const auto* m = reinterpret_cast<const std::uint8_t*>(managed);
    EXPECT_EQ(std::vector<std::uint8_t>(m, m + 5000), pattern(5000, 9));
    EXPECT_TRUE(FakeCuFile::get().log().empty());
    cuda.device_free(managed);
}

TEST_F(GdsFake, HostOperationsRecreateTheRootFirst) {
    auto path = object("gone", 4096, 1);
    EXPECT_EQ(run(read_all(gds_, path)), pattern(4096, 1));
    std::vector<std::uint8_t> host(4096);
    EXPECT_EQ(run(read_into_host(gds_, path, host.data(), host.size())), 4096u);
    EXPECT_EQ(host, pattern(4096, 1));

    // Takes the whole root away under a live backend. The delete that follows must succeed
    // although its file is missing, and must leave the root directory in place again.
    std::filesystem::remove_all(root_);
    run(delete_file(gds_, root_ / "0b" / "object-1-v1.data"));  // missing: counts as deleted
    EXPECT_TRUE(std::filesystem::is_directory(root_));
    EXPECT_TRUE(FakeCuFile::get().log().empty());
}

}  // namespace
}  // namespace kestrum::storage
