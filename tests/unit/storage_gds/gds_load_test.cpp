// Scenarios where the GPUDirect Storage backend cannot be built: the cuFile driver refuses to
// open, or no candidate library loads. Either outcome is kept for the process: a second build
// fails with the same text without trying again.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cufile/fake_cufile.hpp"
#include "gds_test_util.hpp"
#include "kestrum/log/log.hpp"
#include "kestrum/storage/gds.hpp"
#include "kestrum/storage/storage.hpp"

namespace kestrum::storage {
namespace {

using namespace kestrum::storage::gds_test;
using kestrum::testing::FakeCuFile;

std::string build_error(const std::filesystem::path& root) {
    return error_text([&] { backend::new_gds_backend(root); });
}

// Run with FAKE_CUFILE_cuFileDriverOpen_STATUS=5030 and FAKE_CUFILE_cuFileDriverOpen_CUDA_STATUS=35.
TEST(GdsDriverFails, EveryBuildFailsWithTheStoredOutcome) {
    TempDir dir(true);
    const std::string expected = "cuFileDriverOpen failed: cufile status 5030, cuda status 35";
    log::Capture cap;
    EXPECT_EQ(build_error(dir.path() / "a"), expected);
    // The library itself loaded: the event names the candidate and the file actually mapped.
    auto loaded = cap.with_message("libcufile loaded");
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].level, log::Level::debug);
    EXPECT_EQ(loaded[0].target, "kestrum::storage::gds");
    const std::string candidate = std::getenv("KESTRUM_CUFILE_LIB_PATH");
    EXPECT_EQ(*loaded[0].field("candidate"), candidate);
    ASSERT_NE(loaded[0].field("path"), nullptr);
    EXPECT_EQ(*loaded[0].field("path"), std::filesystem::canonical(candidate).string());
    // The root is made before the driver is asked.
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "a"));
    EXPECT_EQ(build_error(dir.path() / "b"), expected);
    EXPECT_EQ(error_text([&] {
                  SharedFsStorage::new_inner(SharedFsConfig{(dir.path() / "c").string(), SharedFsBackendKind::Gds},
                                             std::string("client-1"));
              }),
              expected);
    EXPECT_EQ(FakeCuFile::get().calls(), std::vector<std::string>{"cuFileDriverOpen"});
}

// Run with FAKE_CUFILE_LIBRARY naming the fake; the test points the loader elsewhere itself.
TEST(GdsNoLibrary, TheLoadFailureIsKeptEvenWhenALibraryAppearsLater) {
    TempDir dir(true);
    const auto lib = dir.path() / "libcufile.so";
    ::setenv("KESTRUM_CUFILE_LIB_PATH", lib.c_str(), 1);
    for (const char* name : {"KESTRUM_CUFILE_LIB_DIR", "CUDA_HOME", "CUDA_PATH"}) ::unsetenv(name);

    const auto first = build_error(dir.path() / "root");
    // The last candidate tried is the bare name for the loader's own search.
    EXPECT_EQ(first.rfind("failed to load libcufile for GDS shared-fs backend (last error: libcufile.so: ", 0), 0u)
        << first;
    EXPECT_EQ(first.back(), ')');

    const char* fake = std::getenv("FAKE_CUFILE_LIBRARY");
    ASSERT_NE(fake, nullptr);
    std::filesystem::copy_file(fake, lib);
    EXPECT_EQ(build_error(dir.path() / "root"), first);
}

}  // namespace
}  // namespace kestrum::storage
