// Scenario (with the fake cuFile and fake GPUs): the shared-filesystem tier over a GPUDirect
// Storage backend. A gathered write from device memory stages through a pinned buffer; a
// single-region read into device memory goes through cuFile; the other read forms read the
// file on the host.

#include <gtest/gtest.h>

#include "../tier/shared_fs_steps.hpp"
#include "cuda/fake_cuda.hpp"
#include "cufile/fake_cufile.hpp"
#include "gds_test_util.hpp"
#include "kestrum/transport/pinned_pool/pinned_pool.hpp"

namespace kestrum::tier::shared_fs {
namespace {

using namespace steps;
using kestrum::testing::FakeCuFile;
using kestrum::testing::FakeDeviceBuffer;
using storage::test::pattern;
namespace pp = transport::pinned_pool;

std::size_t count_of(const std::vector<std::string>& calls, const std::string& name) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
}

TEST(GdsTier, DeviceGatheredWriteReadsBackThroughEveryForm) {
    kestrum::testing::TempDir dir(true);
    if (!storage::test::direct_io_supported(dir.path())) GTEST_SKIP() << "the test folder does not accept O_DIRECT";
    storage::gds_test::reset_fake_cufile();
    auto root = dir.path() / "root";
    auto backend = std::make_shared<SharedFsBackend>(
        model::SegmentId{"client-1", 0},
        storage::SharedFsStorage::new_inner(storage::SharedFsConfig{root.string(), storage::SharedFsBackendKind::Gds},
                                            std::nullopt));

    FakeDeviceBuffer first(3000, 0);
    FakeDeviceBuffer second(5000, 0);
    first.fill(pattern(3000, 1));
    second.fill(pattern(5000, 2));
    auto host = pattern(1000, 3);
    constexpr std::uint64_t kStored = 16384;
    Bytes expected = pattern(3000, 1);
    for (auto part : {pattern(5000, 2), host}) expected.insert(expected.end(), part.begin(), part.end());
    expected.resize(kStored, 0);

    auto slot = reserve(backend, "k", 7, kStored);
    run(write_gathered(backend, 7, slot, {{first.at(), 3000}, {second.at(), 5000}, {addr(host.data()), 1000}},
                       kStored));
    EXPECT_EQ(storage::test::slurp(*slot.storage_ref), expected);
    EXPECT_GT(pp::pinned_pool_stats().live, 0u);  // staged through a pinned buffer

    auto& fake = FakeCuFile::get();
    fake.clear_log();
    FakeDeviceBuffer whole(kStored, 0);
    EXPECT_EQ(run(read_scatter(backend, 7, slot, {{whole.at(), kStored}})), kStored);
    EXPECT_EQ(whole.contents(), expected);
    EXPECT_EQ(count_of(fake.calls(), "cuFileRead"), 1u);

    fake.clear_log();
    FakeDeviceBuffer low(8192, 0);
    FakeDeviceBuffer high(8192, 0);
    EXPECT_EQ(run(read_scatter(backend, 7, slot, {{low.at(), 8192}, {high.at(), 8192}})), kStored);
    EXPECT_EQ(low.contents(), Bytes(expected.begin(), expected.begin() + 8192));
    EXPECT_EQ(high.contents(), Bytes(expected.begin() + 8192, expected.end()));

    auto buf = pp::acquire_pinned_buf(kStored);
    ASSERT_TRUE(buf.has_value());
    auto filled = run(read_pinned(backend, slot, std::move(*buf)));
    ASSERT_TRUE(filled.has_value());
    EXPECT_EQ(Bytes(filled->bytes().begin(), filled->bytes().end()), expected);

    EXPECT_EQ(run(read_cloned(backend, 7, slot)), expected);
    // Only the single-region device read used cuFile.
    EXPECT_EQ(count_of(fake.calls(), "cuFileRead"), 0u);
}

}  // namespace
}  // namespace kestrum::tier::shared_fs
